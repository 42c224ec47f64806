// The collation: how texts order for ORDER BY and how they compare without
// regard to case for equality, field-index order and LIKE.
//
// Each host configures it with two character lists of equal length (the host
// settings "SortChars" and "SortCharsCaps"): the i-th characters of the two
// lists are the small and the capital form of one letter. Two weight tables of
// 256 ints are built from them:
//   case weights  both forms of a letter weigh 2 + i;
//   sort weights  the small form weighs 2 + 2i, the capital 3 + 2i;
// every byte not listed takes the next weights after the listed ones, in byte
// order, so listed characters order before blanks, punctuation and unlisted
// letters. In both tables the newline weighs 0 and NUL 1: a text of one
// newline (the NULL value of a text column) orders before every other text,
// the empty one included.
//
// Thread safety: the tables in force are immutable and published through one
// atomic pointer. Readers never lock; setSingleString builds a new pair and
// publishes it, and a pair once published is never freed, so a comparison that
// began under the old tables finishes on them.
#pragma once

namespace qv {

inline constexpr const char* kDefaultSortChars = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr const char* kDefaultSortCharsCaps = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Builds both tables from the small-letter list and the capital list and puts
// them in force. Answers 1, or 0 and leaves the tables in force untouched when
// either list is NULL or the two differ in length. A character listed twice
// takes the weights of its later place. Until the first successful call the
// tables of the default lists are in force.
int setSingleString(const char* smallLetters, const char* capitals);

// Start-up rule for the two host settings (either may be NULL when absent):
// the host's lists when both are present and of equal length, else the default
// lists. Answers 1 when the host's lists were taken.
int initCollation(const char* sortChars, const char* sortCharsCaps);

struct CollationTables {
    int caseWeight[256];
    int sortWeight[256];
    // For each byte the other byte of the same case weight, or the byte itself:
    // each place of the lists gives its case weight to two characters and
    // every unlisted byte weighs alone, so no case weight covers more than two.
    unsigned char casePartner[256];

    bool operator==(const CollationTables&) const = default;
};

// The tables in force, indexed by unsigned char. References and pointers stay
// valid for the life of the process; a caller that reads more than one table
// takes them from one collationTables() so that they agree.
const CollationTables& collationTables();
const int* singleMatch();      // case weights
const int* singleSortMatch();  // sort weights

// Compares at most n bytes of two NUL-terminated texts by sort weight: -1, 0
// or 1. A NULL pointer orders before every text (two NULLs are equal); n below
// 1 gives 0. A text that ends where the other goes on orders first, unless the
// other goes on with a newline.
int XQsortCmp(const char* a, const char* b, int n);
// The same by case weight: texts that differ only in case are equal.
int XQcaseCmp(const char* a, const char* b, int n);
// True when the two characters have the same case weight.
bool XQcharCaseCmp(char a, char b);

} // namespace qv
