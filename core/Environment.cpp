#include "core/Environment.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv::env {

std::string text(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

int port(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    int n = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, n);
    if (ec != std::errc() || ptr != end || n < 1 || n > 65535) return fallback;
    return n;
}

double seconds(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    double s = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, s);
    // A year is far beyond any wait the system makes; larger values would
    // overflow the clocks the waits are measured on.
    if (ec != std::errc() || ptr != end || !std::isfinite(s) || s <= 0 || s > 366.0 * 24 * 3600) return fallback;
    return s;
}

} // namespace qv::env
