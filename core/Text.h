// Text helpers. Texts are bytes: nothing here knows an encoding.
//
// The system keeps a number of length limits that users can see (names of 49
// characters, messages of 2047, values of 255, ...). Every such limit is kept
// through these helpers, so the rule "cut at the limit, never overrun" lives in
// one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Length limits of the system's fixed-size text fields (bytes, without the
// terminating NUL).
namespace limits {
inline constexpr size_t kName = 49;      // table, column, user and database names
inline constexpr size_t kValue = 255;    // one value text
inline constexpr size_t kPath = 249;     // a path built by the server
inline constexpr size_t kMessage = 2047; // one server message
} // namespace limits

// The text cut to at most max bytes.
inline std::string limitText(std::string_view text, size_t max) {
    return std::string(text.substr(0, max));
}

// Copies text into buffer of size bytes (size >= 1), cutting it to size-1
// bytes and terminating it; answers buffer.
char* copyLimited(char* buffer, size_t size, std::string_view text) noexcept;

} // namespace qv
