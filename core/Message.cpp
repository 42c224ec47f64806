/*
 * Builds and reads a batch in one fixed buffer. Appending moves length_ and reading moves
 * readPos_, so the two do not disturb each other.
 */
#include "core/Message.h"

#include <cstring>

namespace qv {

namespace {
constexpr char kEscape = '\\';

bool needsEscape(char c) { return c == '{' || c == '}' || c == kEscape; }
} // namespace

Message::Message(const char* batch) {
    size_t n = batch ? std::strlen(batch) : 0;
    // A longer batch may be cut inside an item; nextString then drops that unfinished item.
    if (n > kMaxText) n = kMaxText;
    std::memcpy(msgString_, batch ? batch : "", n);
    msgString_[n] = '\0';
    length_ = n;
}

bool Message::canFit(size_t n) const noexcept { return length_ + n + 5 < kBufferSize; }

bool Message::setCStringValue(const char* text) {
    if (!text) text = "";
    // The escaped size is measured before anything is written, so a refused item leaves the batch
    // as it was. "a{b" counts 4 and takes 6 bytes with its braces.
    size_t escaped = 0;
    for (const char* p = text; *p; ++p) escaped += needsEscape(*p) ? 2 : 1;
    if (!canFit(escaped)) return false;
    char* out = msgString_ + length_;
    *out++ = '{';
    for (const char* p = text; *p; ++p) {
        if (needsEscape(*p)) *out++ = kEscape;
        *out++ = *p;
    }
    *out++ = '}';
    *out = '\0';
    length_ = static_cast<size_t>(out - msgString_);
    return true;
}

bool Message::nextString(std::string& text) {
    if (readPos_ >= length_ || msgString_[readPos_] != '{') return false;
    std::string item;
    for (size_t i = readPos_ + 1; i < length_; ++i) {
        char c = msgString_[i];
        // The byte after an escape is taken literally, so an escaped "}" does not end the item.
        if (c == kEscape && i + 1 < length_) {
            item.push_back(msgString_[++i]);
        } else if (c == '}') {
            readPos_ = i + 1;
            // The caller's text is set only once the closing brace is found; on false it keeps its
            // old value.
            text = std::move(item);
            return true;
        } else {
            item.push_back(c);
        }
    }
    readPos_ = length_;  // an unterminated item ends the batch
    return false;
}

} // namespace qv
