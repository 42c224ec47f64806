// The sounds-like comparison: two words are alike when their four-character
// codes agree. A code is the word's first character (refined, below) followed
// by three digits for the consonants after it:
//   b f p v 1   c g j k q s x z 2   d t 3   l 4   m n 5   r 6
// a, e, h, i, o, u, w, y and everything that is not an ASCII letter (bytes
// above 0x7F included) are skipped; a digit equal to the word's previous digit
// is dropped even when skipped characters stood between them; the end of the
// word gives "0", which is never dropped. Refining: "kn" reads as n, "cer" and
// "cir" as s, "ph" as f and "ps" as s, without regard to case; ASCII capitals
// read as small letters.
//
// Every function works only on its arguments, so any number of threads may
// compute codes at once.
#pragma once

namespace qv {

// The refined character at *position (see above); *position moves past the
// letters it consumed. At the end of the text answers NUL and stays.
char refineSound(const char** position);
// The digit of the next coded consonant from *position on, which moves past
// it; "0" at the end of the text, where *position stays.
char getnextch(const char** position);
// The next digit that differs from *previous (or "0"), which becomes the new
// *previous. Start each word with *previous = NUL.
char getnext(const char** position, char* previous);

// Writes the four-character code of the word and a NUL into code. Answers
// false, with code empty, for a NULL or empty word.
bool soundexCode(const char* word, char code[5]);
// True when both words are non-empty and their codes agree.
bool soundexCompare(const char* a, const char* b);

} // namespace qv
