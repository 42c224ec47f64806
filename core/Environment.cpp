#include "core/Environment.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qv::env {

namespace {

// The variable's whole value read as a T; nothing when it is unset, empty
// or not a T from its first character to its last.
template <class T>
std::optional<T> parsed(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    T n{};
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

} // namespace

std::string text(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

int port(const char* name, int fallback) {
    std::optional<int> n = parsed<int>(name);
    return n && *n >= 1 && *n <= 65535 ? *n : fallback;
}

double seconds(const char* name, double fallback) {
    std::optional<double> s = parsed<double>(name);
    // A year is far beyond any wait the system makes; larger values would
    // overflow the clocks the waits are measured on.
    return s && std::isfinite(*s) && *s > 0 && *s <= 366.0 * 24 * 3600 ? *s : fallback;
}

} // namespace qv::env
