#include "core/Like.h"

#include "core/Collation.h"

#include <cstddef>
#include <cstring>

namespace qv {
namespace {

inline bool isRun(unsigned char c) { return c == '%' || c == '*'; }
inline bool isOne(unsigned char c) { return c == '?' || c == '_'; }

// True when the k pattern characters at piece fit the text at t, which holds
// at least k more characters.
inline bool fits(const int* w, const unsigned char* piece, size_t k, const unsigned char* t) {
    for (size_t j = 0; j < k; ++j) {
        const unsigned char pc = piece[j];
        if (!isOne(pc) && w[pc] != w[t[j]]) return false;
    }
    return true;
}

// The first place in [from, stop) holding byte c, or stop.
inline const unsigned char* find(const unsigned char* from, const unsigned char* stop, unsigned char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(stop - from));
    return at != nullptr ? static_cast<const unsigned char*>(at) : stop;
}

// Below this many places a plain walk beats the calls into memchr.
constexpr ptrdiff_t kShortRange = 64;

// The leftmost place in [t, last] where the piece of k characters fits, or
// nullptr. Over a long range only places where the piece's first literal
// meets one of the (at most two) bytes of its case weight are tried; memchr
// finds those.
const unsigned char* leftmostFit(const CollationTables& tables, const unsigned char* piece, size_t k,
                                 const unsigned char* t, const unsigned char* last) {
    size_t j = 0;
    while (j < k && isOne(piece[j])) ++j;
    if (j == k) return t;
    if (last - t < kShortRange) {
        for (const unsigned char* q = t; q <= last; ++q) {
            if (fits(tables.caseWeight, piece, k, q)) return q;
        }
        return nullptr;
    }
    const unsigned char literal = piece[j];
    const unsigned char partner = tables.casePartner[literal];
    const unsigned char* const stop = last + j + 1;
    const unsigned char* nextLiteral = find(t + j, stop, literal);
    const unsigned char* nextPartner = partner == literal ? stop : find(t + j, stop, partner);
    for (;;) {
        const bool literalFirst = nextLiteral < nextPartner;
        const unsigned char* const candidate = literalFirst ? nextLiteral : nextPartner;
        if (candidate == stop) return nullptr;
        if (fits(tables.caseWeight, piece, k, candidate - j)) return candidate - j;
        if (literalFirst) {
            nextLiteral = find(candidate + 1, stop, literal);
        } else {
            nextPartner = find(candidate + 1, stop, partner);
        }
    }
}

} // namespace

// The pattern is a fixed piece, then runs of "%" each followed by a fixed
// piece (possibly empty at the end). Pieces have fixed lengths and "?" fits
// any character, so if the pattern matches with a middle piece at some place,
// it also matches with that piece moved to its leftmost fit: what follows only
// gains room. Placing middle pieces leftmost, the first piece at the start and
// the last one at the end therefore decides the match without backtracking.
int XQlikecmp(const char* text, const char* pattern) {
    const CollationTables& tables = collationTables();
    const int* w = tables.caseWeight;
    const auto* t = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    const auto* p = reinterpret_cast<const unsigned char*>(pattern != nullptr ? pattern : "");
    const unsigned char* const end = t + std::strlen(reinterpret_cast<const char*>(t));

    while (*p != 0 && !isRun(*p)) {
        if (t == end) return 1;
        if (!isOne(*p) && w[*p] != w[*t]) return 1;
        ++p;
        ++t;
    }
    if (*p == 0) return t == end ? 0 : 1;

    for (;;) {
        while (isRun(*p)) ++p;
        if (*p == 0) return 0;
        if (t == end) return 1;
        const unsigned char* const piece = p;
        while (*p != 0 && !isRun(*p)) ++p;
        const size_t k = static_cast<size_t>(p - piece);
        if (k > static_cast<size_t>(end - t)) return 1;
        if (*p == 0) return fits(w, piece, k, end - k) ? 0 : 1;
        const unsigned char* const q = leftmostFit(tables, piece, k, t, end - k);
        if (q == nullptr) return 1;
        t = q + k;
    }
}

} // namespace qv
