/*
 * Converts between text and numbers without signed overflow. atoll and ahextoll gather an unsigned
 * value and apply the sign at the end, while lltoas splits the sign off first and prints the
 * magnitude; this way INT64_MIN, whose magnitude does not fit an int64_t, needs no special path.
 * The qv_ functions filter the text into a small stack buffer, let the C library read that, and
 * clamp the integer results.
 */
#include "core/Numbers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace qv {
namespace {

// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX.
constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(INT64_MAX) + 1;

// value as a negative number; the magnitude of INT64_MIN included.
int64_t negated(uint64_t magnitude) { return static_cast<int64_t>(0 - magnitude); }

uint64_t magnitudeOf(int64_t value) {
    // The cast comes before the subtraction because unsigned arithmetic wraps in a defined way,
    // where -INT64_MIN would overflow.
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr std::array<int8_t, 256> makeIdDigits() {
    // Starting from zeros makes a character outside the alphabet count like 'a'. The places run
    // from 0 to 25 for a to z, 26 to 51 for A to Z and 52 to 61 for the digits.
    std::array<int8_t, 256> digits{};
    for (int i = 0; kIdAlphabet[i] != '\0'; ++i) digits[static_cast<unsigned char>(kIdAlphabet[i])] = static_cast<int8_t>(i);
    return digits;
}
constexpr auto kIdDigits = makeIdDigits();

constexpr int kMaxKept = 39;

// The digits, "-" and "." of text, at most kMaxKept of them, in buffer.
void keepNumberCharacters(const char* text, char (&buffer)[kMaxKept + 1]) {
    int kept = 0;
    // The limit counts characters kept, not characters read, so skipped ones use up no room and
    // the last byte stays free for the NUL.
    for (const char* p = text; *p != '\0' && kept < kMaxKept; ++p) {
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') buffer[kept++] = *p;
    }
    buffer[kept] = '\0';
}

// Reading stops at a "." and at a "-" that follows a digit, so "1-2" gives 1 here, while atoll
// makes -12 of it.
long long keptInteger(const char* text) {
    if (text == nullptr) return 0;
    char kept[kMaxKept + 1];
    keepNumberCharacters(text, kept);
    return std::strtoll(kept, nullptr, 10);  // saturates rather than overflows
}

} // namespace

int64_t llabs(int64_t value) {
    if (value == INT64_MIN) return INT64_MAX;
    return value < 0 ? -value : value;
}

int64_t atoll(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    if (!(*p >= '0' && *p <= '9')) {
        while (*p != '\0' && !(*p >= '0' && *p <= '9') && *p != '-') ++p;
    }
    bool negative = false;
    uint64_t magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p == '-') {
            negative = true;
        } else if (*p >= '0' && *p <= '9') {
            // With 922337203685477580 read so far, a digit 8 passes the test below and gives
            // exactly 2^63. A digit 9 lowers the bound to 922337203685477579, so the magnitude is
            // set to 2^63 instead.
            const unsigned digit = static_cast<unsigned>(*p - '0');
            // Stops growing at 2^63, the largest magnitude either sign can use.
            magnitude = magnitude > (kMinMagnitude - digit) / 10 ? kMinMagnitude : magnitude * 10 + digit;
        } else {
            break;
        }
    }
    if (negative) return negated(magnitude);
    // Without a sign the largest value is one less than 2^63, so a magnitude that stopped there
    // comes down to INT64_MAX.
    return static_cast<int64_t>(std::min<uint64_t>(magnitude, INT64_MAX));
}

int64_t ahextoll(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    // p[1] is looked at only after a '0', so never past the NUL. An upper-case "0X" is not a
    // prefix: "0X1f" stops at the X and gives 0.
    if (p[0] == '0' && p[1] == 'x') p += 2;
    uint64_t bits = 0;
    for (int d; (d = hexDigit(*p)) >= 0; ++p) bits = (bits << 4) | static_cast<uint64_t>(d);
    return negative ? negated(bits) : static_cast<int64_t>(bits);
}

char* lltoas(int64_t value, char* buffer, size_t size, char separator) {
    // Written backwards into a scratch of our own stack, then copied forward.
    char reversed[kLongLongTextSize];
    size_t n = 0;
    uint64_t magnitude = magnitudeOf(value);
    int digits = 0;
    do {
        // Placed before a further digit and not after a full group, so 123456 becomes 123,456 with
        // nothing in front.
        if (separator != '\0' && digits > 0 && digits % 3 == 0) reversed[n++] = separator;
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (value < 0) reversed[n++] = '-';
    if (!buffer || n + 1 > size) return nullptr;
    for (size_t i = 0; i < n; ++i) buffer[i] = reversed[n - 1 - i];
    buffer[n] = '\0';
    return buffer;
}

std::string lltoa(int64_t value) { return lltoas(value, '\0'); }

std::string lltoas(int64_t value, char separator) {
    char buffer[kLongLongTextSize];
    return lltoas(value, buffer, sizeof buffer, separator);
}

int64_t idToLongLong(const char* text) {
    if (text == nullptr) return 0;
    int64_t value = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        if (!ended && text[i] == '\0') ended = true;
        const int digit = ended ? 0 : kIdDigits[static_cast<unsigned char>(text[i])];
        // "b" gives 1 * 62 * 62 * 62 = 238328, the same as "baaa", because missing places and 'a'
        // both count as 0.
        value = value * 62 + digit;
    }
    return value;
}

int qv_atoi(const char* text) { return static_cast<int>(std::clamp<long long>(keptInteger(text), INT_MIN, INT_MAX)); }

int32_t qv_atol(const char* text) {
    return static_cast<int32_t>(std::clamp<long long>(keptInteger(text), INT32_MIN, INT32_MAX));
}

// The filter also drops the letter of an exponent, so "1e3" is read as 13.
double qv_atof(const char* text) {
    if (text == nullptr) return 0.0;
    char kept[kMaxKept + 1];
    keepNumberCharacters(text, kept);
    return std::strtod(kept, nullptr);
}

} // namespace qv
