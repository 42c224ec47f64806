#include "core/Collation.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {
namespace {

using Weights = CollationTables;

constexpr size_t textLength(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Weight 0 marks "not given yet" while building: listed and unlisted bytes
// all receive 2 or more, and the newline and NUL weights are set last.
constexpr Weights buildWeights(const char* smallLetters, const char* capitals, int length) {
    Weights w{};
    for (int i = 0; i < length; ++i) {
        const auto s = static_cast<unsigned char>(smallLetters[i]);
        const auto c = static_cast<unsigned char>(capitals[i]);
        w.caseWeight[s] = 2 + i;
        w.caseWeight[c] = 2 + i;
        w.sortWeight[s] = 2 + 2 * i;
        w.sortWeight[c] = 3 + 2 * i;
    }
    int nextCase = 2 + length;
    int nextSort = 2 + 2 * length;
    for (int b = 0; b < 256; ++b) {
        if (w.caseWeight[b] == 0) w.caseWeight[b] = nextCase++;
        if (w.sortWeight[b] == 0) w.sortWeight[b] = nextSort++;
    }
    w.caseWeight[static_cast<unsigned char>('\n')] = 0;
    w.sortWeight[static_cast<unsigned char>('\n')] = 0;
    w.caseWeight[0] = 1;
    w.sortWeight[0] = 1;
    for (int b = 0; b < 256; ++b) {
        w.casePartner[b] = static_cast<unsigned char>(b);
        for (int other = 0; other < 256; ++other) {
            if (other != b && w.caseWeight[other] == w.caseWeight[b]) w.casePartner[b] = static_cast<unsigned char>(other);
        }
    }
    return w;
}

constexpr Weights kDefaultWeights =
    buildWeights(kDefaultSortChars, kDefaultSortCharsCaps, static_cast<int>(textLength(kDefaultSortChars)));

std::atomic<const Weights*> inForce{&kDefaultWeights};

// Every pair ever published, so that none is freed under a reader. A pair equal
// to one already built is reused, which bounds this by the number of distinct
// configurations a process sees.
std::mutex publishLock;
std::deque<Weights>& published() {
    static std::deque<Weights> all;
    return all;
}

// The first index in [from, to) where the two byte runs differ, or to; both
// runs must be readable up to to. Sixteen or eight bytes a step; a short rest
// is read as the run's last eight bytes when those lie past from, since the
// bytes before the rest are known equal.
size_t firstDifference(const unsigned char* x, const unsigned char* y, size_t from, size_t to) {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= to; i += 16) {
        const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
        const auto differ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(vx, vy))) ^ 0xFFFFu;
        if (differ != 0) return i + static_cast<size_t>(std::countr_zero(differ));
    }
#endif
    auto wordDifference = [x, y](size_t at) -> size_t {
        uint64_t wx;
        uint64_t wy;
        std::memcpy(&wx, x + at, 8);
        std::memcpy(&wy, y + at, 8);
        const uint64_t d = wx ^ wy;
        if (d == 0) return 8;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
        return static_cast<size_t>(bit) / 8;
    };
    for (; i + 8 <= to; i += 8) {
        const size_t d = wordDifference(i);
        if (d < 8) return i + d;
    }
    if (i < to && to >= from + 8) {
        const size_t d = wordDifference(to - 8);
        return d < 8 ? to - 8 + d : to;
    }
    while (i < to && x[i] == y[i]) ++i;
    return i;
}

int signOf(int wx, int wy) { return wx < wy ? -1 : (wx > wy ? 1 : 0); }

// Equal bytes weigh the same, and only NUL weighs 1, so equal NULs mean both
// texts ended and unequal bytes of equal weight are never NUL. Most texts that
// differ do so in their first bytes, which are settled one by one. Past them,
// both texts are measured (never past n: index key slots hold no NUL), equal
// texts are settled by memcmp, others walked many bytes a step. Nothing is
// read past either text's NUL nor past n, which is why the C library's single
// pass is not copied: it reads whole aligned blocks beyond the end.
constexpr size_t kHead = 2;

int compareBy(const int* w, const char* a, const char* b, int n) {
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    if (n < 1) return 0;
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    const size_t limit = static_cast<size_t>(n);
    const size_t head = std::min(limit, kHead);
    for (size_t i = 0; i < head; ++i) {
        const unsigned cx = x[i];
        const unsigned cy = y[i];
        if (cx == cy) {
            if (cx == 0) return 0;
            continue;
        }
        if (w[cx] != w[cy]) return signOf(w[cx], w[cy]);
    }
    if (head == limit) return 0;
    const size_t lengthA = head + strnlen(a + head, limit - head);
    const size_t lengthB = head + strnlen(b + head, limit - head);
    // Equal texts (duplicates in an ordering, the hit of an index lookup) are
    // common enough to settle at the C library's speed first.
    if (lengthA == lengthB && std::memcmp(a + head, b + head, lengthA - head) == 0) return 0;
    const size_t common = std::min(lengthA, lengthB);
    for (size_t i = firstDifference(x, y, head, common); i < common; i = firstDifference(x, y, i + 1, common)) {
        if (w[x[i]] != w[y[i]]) return signOf(w[x[i]], w[y[i]]);
    }
    if (common == limit) return 0;
    // The shorter text ends here (both may): its NUL against the other's byte.
    return signOf(w[x[common]], w[y[common]]);
}

} // namespace

int setSingleString(const char* smallLetters, const char* capitals) {
    if (smallLetters == nullptr || capitals == nullptr) return 0;
    const size_t length = std::strlen(smallLetters);
    // Longer lists could not be weighed in an int; no character set has them.
    if (length != std::strlen(capitals) || length > INT_MAX / 4) return 0;
    const Weights built = buildWeights(smallLetters, capitals, static_cast<int>(length));

    std::lock_guard<std::mutex> hold(publishLock);
    const Weights* chosen = nullptr;
    if (built == kDefaultWeights) chosen = &kDefaultWeights;
    for (const Weights& w : published()) {
        if (chosen == nullptr && w == built) chosen = &w;
    }
    if (chosen == nullptr) chosen = &published().emplace_back(built);
    inForce.store(chosen, std::memory_order_release);
    return 1;
}

int initCollation(const char* sortChars, const char* sortCharsCaps) {
    if (setSingleString(sortChars, sortCharsCaps) == 1) return 1;
    setSingleString(kDefaultSortChars, kDefaultSortCharsCaps);
    return 0;
}

const CollationTables& collationTables() { return *inForce.load(std::memory_order_acquire); }
const int* singleMatch() { return collationTables().caseWeight; }
const int* singleSortMatch() { return collationTables().sortWeight; }

int XQsortCmp(const char* a, const char* b, int n) { return compareBy(singleSortMatch(), a, b, n); }
int XQcaseCmp(const char* a, const char* b, int n) { return compareBy(singleMatch(), a, b, n); }

bool XQcharCaseCmp(char a, char b) {
    const int* w = singleMatch();
    return w[static_cast<unsigned char>(a)] == w[static_cast<unsigned char>(b)];
}

} // namespace qv
