// Reading the lines of a table's inventory block (the text lines each
// storage object writes about itself into the server's inventory file).
//
// Every line ends with a newline. Each reader takes one whole line, so a
// line that is longer than its buffer is cut, never split into two lines.
// Each answers false at the end of the stream or when the line is not of its
// kind, so a truncated block is noticed instead of read as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv {

// The first word of the next line (a name or a path), cut to size-1 bytes.
bool readWordLine(FILE* stream, char* buffer, size_t size);
// The next line whole, its newline cut, at most size-1 bytes kept.
bool readWholeLine(FILE* stream, char* buffer, size_t size);
// A decimal int line (leading blanks and a sign allowed, text after the
// digits ignored); values beyond an int32 give its nearest end.
bool readIntLine(FILE* stream, int32_t* value);

} // namespace qv
