/*
 * Copies a text into a fixed-size buffer, cutting it so the terminating NUL still fits.
 */
#include "core/Text.h"

#include <cstring>

namespace qv {

char* copyLimited(char* buffer, size_t size, std::string_view text) noexcept {
    if (size == 0) return buffer;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

} // namespace qv
