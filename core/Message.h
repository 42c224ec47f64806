// A batch of server messages for the administration console.
//
// The batch is the concatenation of items "{" text "}" in a 3000-byte buffer,
// NUL-terminated, never longer than 2996 bytes. Inside an item the bytes "{",
// "}" and "\" are written with a "\" before them, so an item text holding a
// brace can neither split nor forge items; nextString() undoes this.
// The format is described in docs/formats/message-batch.md.
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <string>

namespace qv {

class Message : public QVObject {
public:
    static constexpr size_t kBufferSize = 3000;
    static constexpr size_t kMaxText = 2996;

    Message() { msgString_[0] = '\0'; }
    // Wraps a received batch text (cut to the batch size) for reading.
    explicit Message(const char* batch);

    // YES when an item of n text bytes fits: current length + n + 5 < 3000.
    bool canFit(size_t n) const noexcept;
    // Appends one item. NO (and nothing appended) when the item, escaped,
    // would pass the batch size; canFit() of the raw length answers that in
    // advance for texts without braces or backslashes.
    bool setCStringValue(const char* text);
    const char* cstringValue() const noexcept { return msgString_; }
    size_t length() const noexcept { return length_; }

    // The next item's text, unescaped, in turn from the first; false after
    // the last item (or at a malformed rest of the batch).
    bool nextString(std::string& text);
    // Restarts nextString() at the first item.
    void rewind() noexcept { readPos_ = 0; }

private:
    char msgString_[kBufferSize];
    size_t length_ = 0;
    size_t readPos_ = 0;
};

} // namespace qv
