#include "core/Collation.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

namespace qv {
namespace {

struct Weights {
    int caseWeight[256];
    int sortWeight[256];

    bool operator==(const Weights&) const = default;
};

constexpr size_t textLength(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Weight 0 marks "not given yet" while building: every weight steps 3 and 4
// hand out is 2 or more, and the two special ones are set last.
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
    w.caseWeight['\n'] = 0;
    w.sortWeight['\n'] = 0;
    w.caseWeight[0] = 1;
    w.sortWeight[0] = 1;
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

const Weights& weights() { return *inForce.load(std::memory_order_acquire); }

int compareBy(const int* w, const char* a, const char* b, int n) {
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (int i = 0; i < n; ++i) {
        const unsigned cx = x[i];
        const unsigned cy = y[i];
        // Equal bytes weigh the same; only NUL weighs 1, so equal NULs mean
        // both texts ended. Unequal bytes of equal weight are never NUL.
        if (cx == cy) {
            if (cx == 0) return 0;
            continue;
        }
        const int wx = w[cx];
        const int wy = w[cy];
        if (wx != wy) return wx < wy ? -1 : 1;
    }
    return 0;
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

const int* singleMatch() { return weights().caseWeight; }
const int* singleSortMatch() { return weights().sortWeight; }

int XQsortCmp(const char* a, const char* b, int n) { return compareBy(singleSortMatch(), a, b, n); }
int XQcaseCmp(const char* a, const char* b, int n) { return compareBy(singleMatch(), a, b, n); }

bool XQcharCaseCmp(char a, char b) {
    const int* w = singleMatch();
    return w[static_cast<unsigned char>(a)] == w[static_cast<unsigned char>(b)];
}

} // namespace qv
