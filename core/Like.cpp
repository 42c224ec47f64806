#include "core/Like.h"

#include "core/Collation.h"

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

} // namespace

// The pattern is a fixed piece, then runs of "%" each followed by a fixed
// piece (possibly empty at the end). Pieces have fixed lengths and "?" fits
// any character, so if the pattern matches with a middle piece at some place,
// it also matches with that piece moved to its leftmost fit: what follows only
// gains room. Placing middle pieces leftmost, the first piece at the start and
// the last one at the end therefore decides the match without backtracking.
int XQlikecmp(const char* text, const char* pattern) {
    const int* w = singleMatch();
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
        const unsigned char* const last = end - k;
        const unsigned char* q = t;
        while (q <= last && !fits(w, piece, k, q)) ++q;
        if (q > last) return 1;
        t = q + k;
    }
}

} // namespace qv
