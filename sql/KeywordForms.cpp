#include "sql/KeywordForms.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace qv {
namespace {

using Cond = KeywordForm::Cond;

// Order matters inside each letter: a longer form stands before a shorter one
// that begins it ("DELETE FROM " before "DELETE ", "NOT IN " before "NOT ").
constexpr KeywordForm kA[] = {
    {"AND ", 4, tok::And, Cond::Plain},
    {"AS ", 3, tok::As, Cond::Plain},
    {"AVG(", 3, tok::Avg, Cond::Plain},
    {"ASC", 3, tok::Asc, Cond::WordEnd},
    {"ALL", 3, tok::All, Cond::WordEnd},
    {"ACCESS ", 7, tok::Access, Cond::Plain},
    {"ALTER TABLE ", 12, tok::AlterTable, Cond::Plain},
    {"ADD COLUMN ", 11, tok::AddColumn, Cond::Plain},
};
constexpr KeywordForm kB[] = {
    {"BEGIN TRANSACTION ", 18, tok::BeginTransaction, Cond::Plain},
    {"BIND ", 5, tok::Bind, Cond::Plain},
    {"BACKUP DATABASE;", 16, tok::Backup, Cond::Plain},
};
constexpr KeywordForm kC[] = {
    {"CREATE DATABASE ", 16, tok::CreateDatabase, Cond::Plain},
    {"CREATE TABLE ", 13, tok::CreateTable, Cond::Plain},
    {"CREATE VIEW ", 12, tok::CreateView, Cond::Plain},
    {"CREATE INDEX ", 13, tok::CreateIndex, Cond::Plain},
    {"CREATE UNIQUE INDEX ", 20, tok::CreateUniqueIndex, Cond::Plain},
    {"COUNT(", 5, tok::Count, Cond::Plain},
    {"COMMIT;", 7, tok::Commit, Cond::Plain},
    {"COMMIT", 6, tok::Commit, Cond::NoAlnum},
    {"CLOSE(", 6, tok::Close, Cond::Plain},
    {"COLUMN ", 7, tok::Column, Cond::Plain},
    {"CHOOSE(", 6, tok::FnChoose, Cond::Plain},
};
constexpr KeywordForm kD[] = {
    {"DIFFERENCE(", 10, tok::Difference, Cond::Plain},
    {"DELETE FROM ", 12, tok::Delete, Cond::Plain},
    {"DEFAULT ", 8, tok::Default, Cond::Plain},
    {"DELETEBLOB(", 11, tok::DeleteBlob, Cond::Plain},
    {"DELETE ", 7, tok::Delete, Cond::Plain},
    {"DATATYPE ", 9, tok::DataType, Cond::Plain},
    {"DAY(", 3, tok::FnDay, Cond::Plain},
    {"DATE(", 4, tok::FnDate, Cond::Plain},
    {"DATETOCHAR(", 10, tok::FnDateToChar, Cond::Plain},
    {"DISTINCT ", 9, tok::Distinct, Cond::Plain},
    {"DECREMENT ", 10, tok::Decrement, Cond::Plain},
    {"DROP TABLE ", 11, tok::Drop, Cond::Plain},
    {"DROP VIEW ", 10, tok::Drop, Cond::Plain},
    {"DROP ", 5, tok::Drop, Cond::Plain},
    {"DO ", 3, tok::Do, Cond::Plain},
    {"DESCRIBE RESULTS ", 17, tok::DescribeResults, Cond::Plain},
    {"DESC", 4, tok::Desc, Cond::WordEnd},
};
constexpr KeywordForm kE[] = {
    {"END TRANSACTION ", 16, tok::EndTransaction, Cond::Plain},
    {"ELSE ", 5, tok::Else, Cond::Plain},
    {"ENDIF ", 6, tok::EndIf, Cond::Plain},
    {"ENDWHILE ", 9, tok::EndWhile, Cond::Plain},
    {"EXIT;", 5, tok::Exit, Cond::Plain},
    {"EXECUTE ", 8, tok::Execute, Cond::Plain},
    {"EXISTS ", 7, tok::Exists, Cond::Plain},
};
constexpr KeywordForm kF[] = {
    {"FROM ", 5, tok::From, Cond::Plain},
    {"FV(", 3, tok::Fv, Cond::Plain},
    {"FOR UPDATE ", 11, tok::ForUpdate, Cond::Plain},
    {"FOR ", 4, tok::For, Cond::Plain},
    {"FIND(", 4, tok::FnFind, Cond::Plain},
};
constexpr KeywordForm kG[] = {
    {"GRANT ", 6, tok::Grant, Cond::Plain},
    {"GROUP BY ", 9, tok::GroupBy, Cond::Plain},
    {"GETROW", 6, tok::GetRow, Cond::Plain},
};
constexpr KeywordForm kH[] = {
    {"HAVING ", 7, tok::Having, Cond::Plain},
    {"HOUR(", 4, tok::FnHour, Cond::Plain},
    {"HOLDLOCK ", 8, tok::ForUpdate, Cond::Plain},
    {"HOLDLOCK,", 8, tok::ForUpdate, Cond::Plain},
};
constexpr KeywordForm kI[] = {
    {"INSERT INTO ", 12, tok::InsertInto, Cond::Plain},
    {"INSERT ", 7, tok::InsertInto, Cond::Plain},
    {"INCREMENT ", 10, tok::Increment, Cond::Plain},
    {"IF(", 2, tok::FnIf, Cond::Plain},
    {"INSTRING(", 9, tok::InString, Cond::Plain},
    {"ISNULL(", 7, tok::IsNull, Cond::Plain},
    {"IN ", 2, tok::In, Cond::Plain},
    {"IN(", 2, tok::In, Cond::Plain},
    {"INSERTBLOB(", 11, tok::InsertBlob, Cond::Plain},
    {"INDEXOF(", 7, tok::FnIndexOf, Cond::Plain},
    {"INDEX ", 6, tok::Index, Cond::Plain},
    {"INDEX,", 5, tok::Index, Cond::Plain},
    {"INDEX)", 5, tok::Index, Cond::Plain},
    {"IS NOT ", 7, tok::NotEqual, Cond::Plain},
    {"IS ", 3, tok::Equal, Cond::Plain},
    {"INT(", 3, tok::FnInt, Cond::Plain},
};
constexpr KeywordForm kL[] = {
    {"LIKE ", 5, tok::Like, Cond::Plain},
    {"LOCK RECORD ", 12, tok::LockRecord, Cond::Plain},
    {"LOAD ", 5, tok::Load, Cond::Plain},
    {"LEFT(", 4, tok::FnLeft, Cond::Plain},
    {"LENGTH(", 6, tok::FnLength, Cond::Plain},
    {"LOWER(", 5, tok::FnLower, Cond::Plain},
};
constexpr KeywordForm kM[] = {
    {"MATCH ", 6, tok::Match, Cond::Plain},
    {"MAX(", 3, tok::Max, Cond::Plain},
    {"MIN(", 3, tok::Min, Cond::Plain},
    {"MONTH(", 5, tok::FnMonth, Cond::Plain},
    {"MONTHBEG(", 8, tok::FnMonthBeg, Cond::Plain},
    {"MINUTE(", 6, tok::FnMinute, Cond::Plain},
};
constexpr KeywordForm kN[] = {
    {"NOT IN(", 6, tok::NotIn, Cond::Plain},
    {"NOT IN ", 6, tok::NotIn, Cond::Plain},
    {"NOT ", 4, tok::Not, Cond::Plain},
    {"NESTED TRANSACTION", 18, tok::NestedTransaction, Cond::Plain},
    {"NESTED COMMIT", 13, tok::NestedCommit, Cond::Plain},
    {"NESTED ROLLBACK", 15, tok::NestedRollback, Cond::Plain},
    {"NULL", 4, tok::String, Cond::NoAlnumUnderscore},
    {"NONE ", 5, tok::None, Cond::ExactCase},
    {"NEWID FOR ", 10, tok::NewIdFor, Cond::Plain},
    {"NEWID(", 6, tok::NewIdCall, Cond::Plain},
    {"NOTIFY(", 7, tok::Notify, Cond::Plain},
    {"NO INDEX ", 9, tok::NoIndex, Cond::Plain},
    {"NOW(", 3, tok::FnNow, Cond::Plain},
    {"NULLVALUE(", 9, tok::FnNullValue, Cond::Plain},
};
constexpr KeywordForm kO[] = {
    {"ORDER BY ", 9, tok::OrderBy, Cond::Plain},
    {"OR ", 3, tok::Or, Cond::Plain},
    {"OPEN(", 5, tok::Open, Cond::Plain},
    {"ON ", 3, tok::On, Cond::Plain},
};
constexpr KeywordForm kP[] = {
    {"PV(", 3, tok::Pv, Cond::Plain},
    {"PROCEDURE ", 10, tok::Procedure, Cond::Plain},
    {"PROPER(", 6, tok::FnProper, Cond::Plain},
};
constexpr KeywordForm kQ[] = {
    {"QUARTER(", 7, tok::FnQuarter, Cond::Plain},
    {"QUARTERBEG(", 10, tok::FnQuarterBeg, Cond::Plain},
};
constexpr KeywordForm kR[] = {
    {"RENAME ", 7, tok::Rename, Cond::Plain},
    {"ROLLBACK LOCKS", 14, tok::RollbackLocks, Cond::Plain},
    {"REMOVE COLUMN ", 14, tok::RemoveColumn, Cond::Plain},
    {"REMOVE INDEX ", 13, tok::RemoveIndex, Cond::Plain},
    {"ROLLBACK;", 9, tok::Rollback, Cond::Plain},
    {"ROLLBACK ", 9, tok::Rollback, Cond::Plain},
    {"ROWSAFFECTED", 12, tok::RowsAffected, Cond::Plain},
    {"REPLACESUBSTRING(", 17, tok::ReplaceSubstring, Cond::Plain},
    {"READ(", 5, tok::Read, Cond::Plain},
    {"READCH(", 7, tok::ReadCh, Cond::Plain},
    {"READTOKEN(", 10, tok::ReadToken, Cond::Plain},
    {"REMOVE TRIGGER ", 15, tok::RemoveTrigger, Cond::Plain},
    {"REMOVE PROCEDURE ", 17, tok::RemoveProcedure, Cond::Plain},
    {"RIGHT(", 5, tok::FnRight, Cond::Plain},
    {"REPLACE(", 7, tok::FnReplace, Cond::Plain},
};
constexpr KeywordForm kS[] = {
    {"SELECT ", 7, tok::Select, Cond::Plain},
    {"SET DEFAULTS ", 13, tok::SetDefaults, Cond::Plain},
    {"START TRANSACTION", 17, tok::StartTransaction, Cond::Plain},
    {"SUM(", 3, tok::Sum, Cond::Plain},
    {"SETMESSAGE(", 11, tok::SetMessage, Cond::Plain},
    {"SET ID SEED ", 12, tok::SetIdSeed, Cond::Plain},
    {"SET SERVER SEED ", 16, tok::SetServerSeed, Cond::Plain},
    {"SET ", 4, tok::Set, Cond::Plain},
    {"SYSTIME", 7, tok::SysTime, Cond::Plain},
    {"SYSDATE", 7, tok::SysDate, Cond::Plain},
    {"SYSDATABASE", 11, tok::SysDatabase, Cond::Plain},
    {"SUBSTRING(", 9, tok::FnSubstring, Cond::Plain},
    {"SOUNDSLIKE(", 11, tok::SoundsLikeCall, Cond::Plain},
    {"SQRT(", 5, tok::Sqrt, Cond::Plain},
    {"SYSTEM(", 7, tok::System, Cond::Plain},
    {"SYSLOGIN", 8, tok::SysLogin, Cond::Plain},
    {"SYSGROUP", 8, tok::SysGroup, Cond::Plain},
};
constexpr KeywordForm kT[] = {
    {"TO ", 3, tok::To, Cond::Plain},
    {"THEN ", 5, tok::Then, Cond::Plain},
    {"TRIGGER ", 8, tok::Trigger, Cond::Plain},
    {"TAIL ", 5, tok::Tail, Cond::Plain},
    {"TRIM(", 4, tok::FnTrim, Cond::Plain},
};
constexpr KeywordForm kU[] = {
    {"UPDATE ", 7, tok::Update, Cond::Plain},
    {"UNIQUE INDEX", 12, tok::Unique, Cond::Plain},
    {"UNLOCK RECORD ", 14, tok::UnlockRecord, Cond::Plain},
    {"UPPER(", 5, tok::FnUpper, Cond::Plain},
    {"UNIQUE", 6, tok::Unique, Cond::NoAlnumUnderscore},
};
constexpr KeywordForm kV[] = {
    {"VALUES", 6, tok::Values, Cond::NoAlnum},
    {"VOIDLOG ", 8, tok::VoidLog, Cond::Plain},
};
constexpr KeywordForm kW[] = {
    {"WHERE ", 6, tok::Where, Cond::Plain},
    {"WITH ", 5, tok::With, Cond::Plain},
    {"WHILE ", 6, tok::While, Cond::Plain},
    {"WRITE TABLE ", 12, tok::WriteTables, Cond::Plain},
    {"WRITE TABLES ", 13, tok::WriteTables, Cond::Plain},
    {"WRITE(", 6, tok::Write, Cond::Plain},
    {"WRITELN(", 8, tok::WriteLn, Cond::Plain},
    {"WORD INDEX", 10, tok::WordIndex, Cond::Plain},
};
constexpr KeywordForm kX[] = {
    {"XOR ", 4, tok::Xor, Cond::Plain},
};
constexpr KeywordForm kY[] = {
    {"YEAR(", 4, tok::FnYear, Cond::Plain},
};

template <size_t N>
constexpr std::span<const KeywordForm> of(const KeywordForm (&forms)[N]) {
    return {forms, N};
}

constexpr std::span<const KeywordForm> kByLetter[26] = {
    of(kA), of(kB), of(kC), of(kD), of(kE), of(kF), of(kG), of(kH), of(kI),
    {},     {},     of(kL), of(kM), of(kN), of(kO), of(kP), of(kQ), of(kR),
    of(kS), of(kT), of(kU), of(kV), of(kW), of(kX), of(kY), {},
};

// Every form starts with two upper-case letters, the first being its list's:
// the lexer relies on both.
constexpr bool wellFormed() {
    for (size_t letter = 0; letter < 26; ++letter) {
        for (const KeywordForm& f : kByLetter[letter]) {
            if (f.text.size() < 2 || f.text[0] != static_cast<char>('A' + letter)) return false;
            if (f.text[1] < 'A' || f.text[1] > 'Z') return false;
            if (f.consumed == 0 || f.consumed > f.text.size()) return false;
        }
    }
    return true;
}
static_assert(wellFormed());

// The same forms grouped by their first two letters, each group in its
// letter's order. Forms whose second letters differ never match the same
// text, so within a group the order is all that matters.
constexpr size_t kFormCount = [] {
    size_t n = 0;
    for (const auto& letter : kByLetter) n += letter.size();
    return n;
}();

// Beside each form, what a word is filtered by (see kKeywordRunLengths): the
// length of the run of letters the form begins with, plus kRunEndsForm when
// that run is the whole form.
constexpr uint8_t kRunEndsForm = 0x80;

constexpr size_t kHeadBytes = 8;
constexpr size_t kPatternBytes = 16;

// Where byte i of an 8-byte word read from memory lands in the word.
constexpr size_t shiftOf(size_t i) {
    return std::endian::native == std::endian::little ? 8 * i : 8 * (kHeadBytes - 1 - i);
}

// Bytes 0 to n-1 of an 8-byte word read from memory.
constexpr uint64_t firstBytes(size_t n) {
    uint64_t mask = 0;
    for (size_t i = 0; i < n && i < kHeadBytes; ++i) mask |= uint64_t{0xFF} << shiftOf(i);
    return mask;
}

// The place in memory of the first byte of a word that is not zero.
inline size_t firstSetByte(uint64_t word) {
    return static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(word)
                                                                          : std::countl_zero(word)) / 8;
}

// A form's texts as words to compare a statement's bytes with.
struct FormKey {
    // The first eight letters of the form's run (all when it is shorter), in
    // lower case but as written for an ExactCase form, and their mask: the
    // statement's bytes there are letters, so setting bit 0x20 of each puts
    // them in lower case.
    uint64_t head;
    uint64_t headMask;
    uint8_t headBytes;
    // The form's first 16 bytes as words: bit 0x20 to set at its letters
    // (none for ExactCase), the bytes wanted then, and which bytes count.
    uint64_t lower[2];
    uint64_t pattern[2];
    uint64_t mask[2];
    uint8_t patternBytes;
};

struct PairIndex {
    KeywordForm forms[kFormCount];
    uint8_t runs[kFormCount];
    FormKey keys[kFormCount];
    uint16_t begin[26 * 26 + 1];
};

constexpr uint8_t runOf(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z'))) ++n;
    return static_cast<uint8_t>(n | (n == text.size() ? kRunEndsForm : 0));
}

constexpr FormKey keyOf(const KeywordForm& f, size_t letters) {
    FormKey key{};
    const bool exact = f.cond == KeywordForm::Cond::ExactCase;
    for (size_t i = 0; i < f.text.size() && i < kPatternBytes; ++i) {
        const char c = f.text[i];
        const bool letter = c >= 'A' && c <= 'Z';
        uint64_t byte = static_cast<unsigned char>(c);
        if (letter && !exact) {
            byte |= 0x20;
            key.lower[i / kHeadBytes] |= uint64_t{0x20} << shiftOf(i % kHeadBytes);
        }
        key.pattern[i / kHeadBytes] |= byte << shiftOf(i % kHeadBytes);
        key.mask[i / kHeadBytes] |= uint64_t{0xFF} << shiftOf(i % kHeadBytes);
        if (i < letters && i < kHeadBytes) key.head |= byte << shiftOf(i);
    }
    key.headMask = firstBytes(letters);
    key.headBytes = static_cast<uint8_t>(letters < kHeadBytes ? letters : kHeadBytes);
    key.patternBytes = static_cast<uint8_t>(f.text.size() < kPatternBytes ? f.text.size() : kPatternBytes);
    return key;
}

constexpr PairIndex buildPairs() {
    PairIndex index{};
    size_t cursor = 0;
    for (size_t first = 0; first < 26; ++first) {
        for (size_t second = 0; second < 26; ++second) {
            index.begin[first * 26 + second] = static_cast<uint16_t>(cursor);
            for (const KeywordForm& f : kByLetter[first]) {
                if (static_cast<size_t>(f.text[1] - 'A') == second) {
                    index.runs[cursor] = runOf(f.text);
                    index.keys[cursor] = keyOf(f, index.runs[cursor] & ~kRunEndsForm);
                    index.forms[cursor++] = f;
                }
            }
        }
    }
    index.begin[26 * 26] = static_cast<uint16_t>(cursor);
    return index;
}

constexpr PairIndex kPairs = buildPairs();


constexpr char kEndMark = '$';
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// What a blank of a keyword form also matches: a script written one word a
// line reads as written.
inline bool isBlankLike(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Matches one keyword form at text[at], whose first two letters the caller
// has matched without regard to case and whose run of letters is at least
// formLetters long. A blank of the form also matches a tab
// or carriage return; a blank that ends the form also matches the end of the
// statement (the end of the text or a "$"), so a statement may end in a
// keyword. Answers the characters to take, or 0 when the form does not match.
inline size_t matchForm(std::string_view text, size_t at, const KeywordForm& form, const FormKey& key) {
    const std::string_view f = form.text;
    const char* t = text.data() + at;
    const size_t avail = text.size() - at;
    const size_t last = f.size() - 1;
    const bool exact = form.cond == KeywordForm::Cond::ExactCase;
    const size_t common = std::min(f.size(), avail);
    size_t k = exact ? 0 : 2;
    // Where 16 bytes can be read: the form's first letters at once, then the
    // whole form as written with plain blanks; only what that does not settle
    // (a tab or newline for a blank, a longer form) is compared byte by byte.
    if (avail >= kPatternBytes) {
        uint64_t word[2];
        std::memcpy(word, t, kPatternBytes);
        const uint64_t head = exact ? word[0] : word[0] | 0x2020202020202020ULL;
        if ((head & key.headMask) != key.head) return 0;
        // The first byte that differs from the form as written: all before it
        // match; past a letter or a punctuation mark nothing can.
        const uint64_t low = ((word[0] | key.lower[0]) & key.mask[0]) ^ key.pattern[0];
        const uint64_t high = ((word[1] | key.lower[1]) & key.mask[1]) ^ key.pattern[1];
        if (low | high) {
            k = low ? firstSetByte(low) : kHeadBytes + firstSetByte(high);
            if (f[k] != ' ') return 0;
        } else {
            k = key.patternBytes;
        }
    }
    for (; k < common; ++k) {
        const char want = f[k];
        const char have = t[k];
        if (want == ' ') {
            if (isBlankLike(have)) continue;
            if (k == last && have == kEndMark) return std::min<size_t>(form.consumed, last);
            return 0;
        }
        if ((exact ? have : upper(have)) != want) return 0;
    }
    if (avail < f.size()) {
        if (avail == last && f[last] == ' ') return std::min<size_t>(form.consumed, last);
        return 0;
    }
    const bool atEnd = avail == f.size();
    const char next = atEnd ? '\0' : t[f.size()];
    switch (form.cond) {
    case KeywordForm::Cond::WordEnd:
        if (!atEnd && !isBlankLike(next) && next != ',' && next != kEndMark) return 0;
        break;
    case KeywordForm::Cond::NoAlnum:
        if (!atEnd && isAlnum(next)) return 0;
        break;
    case KeywordForm::Cond::NoAlnumUnderscore:
        if (!atEnd && (isAlnum(next) || next == '_')) return 0;
        break;
    case KeywordForm::Cond::Plain:
    case KeywordForm::Cond::ExactCase:
        break;
    }
    return form.consumed;
}


// A run's length must fit beside the flag.
constexpr bool runsFit() {
    for (const auto& letter : kByLetter) {
        for (const KeywordForm& f : letter) {
            if (f.text.size() >= kRunEndsForm) return false;
        }
    }
    return true;
}
static_assert(runsFit());

constexpr std::array<uint32_t, 26 * 26> buildRunLengths() {
    std::array<uint32_t, 26 * 26> lengths{};
    for (size_t slot = 0; slot < 26 * 26; ++slot) {
        for (size_t k = kPairs.begin[slot]; k < kPairs.begin[slot + 1]; ++k) {
            const uint8_t run = kPairs.runs[k];
            const size_t letters = run & ~kRunEndsForm;
            if (letters < 31) lengths[slot] |= uint32_t{1} << letters;
            else lengths[slot] |= uint32_t{1} << 31;
            // Every longer run, the form being a prefix of it.
            if (run & kRunEndsForm) lengths[slot] |= letters < 31 ? ~((uint32_t{2} << letters) - 1) : 0;
        }
    }
    return lengths;
}

} // namespace

constexpr std::array<uint32_t, 26 * 26> kKeywordRunLengths = buildRunLengths();

std::span<const KeywordForm> keywordForms(char upperLetter) noexcept {
    if (upperLetter < 'A' || upperLetter > 'Z') return {};
    return kByLetter[upperLetter - 'A'];
}

std::span<const KeywordForm> keywordForms(char upperFirst, char upperSecond) noexcept {
    if (upperFirst < 'A' || upperFirst > 'Z' || upperSecond < 'A' || upperSecond > 'Z') return {};
    const size_t slot = keywordPair(upperFirst, upperSecond);
    return {kPairs.forms + kPairs.begin[slot], kPairs.forms + kPairs.begin[slot + 1]};
}

KeywordMatch matchKeyword(std::string_view text, size_t at, size_t letters, size_t pair) noexcept {
    for (size_t k = kPairs.begin[pair], end = kPairs.begin[pair + 1]; k < end; ++k) {
        const uint8_t run = kPairs.runs[k];
        const size_t formLetters = run & ~kRunEndsForm;
        if (formLetters != letters && !((run & kRunEndsForm) && formLetters < letters)) continue;
        if (const size_t count = matchForm(text, at, kPairs.forms[k], kPairs.keys[k])) {
            return {static_cast<uint32_t>(count), kPairs.forms[k].number};
        }
    }
    return {0, tok::End};
}

} // namespace qv
