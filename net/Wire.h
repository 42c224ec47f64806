// Frames of the network layer (docs/formats/wire.md): a 12-byte header and a
// payload that is one dictionary in the encoding of docs/formats/dictionary.md.
//
// Encoding gathers: large text and data values are not copied but referred
// to, so a frame goes to the socket with one gathered write straight from the
// caller's dictionary. Decoding copies each value once, out of the received
// payload.
#pragma once

#include "core/Dictionary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace qv::net {

enum class FrameKind : uint8_t {
    Request = 1,  // payload: the request dictionary
    Reply = 2,    // payload: the reply dictionary
    NoAnswer = 3, // empty payload: the peer's answer to that request is nil
    Hello = 4,    // first frame of each side: a dictionary of connection facts
};

// Requests travel on one of two channels: the main one (the client's own
// connection) or the callback channel (requests a server sends to the
// client's callback object).
enum class Channel : uint8_t { Main = 0, Callback = 1 };

inline constexpr size_t kHeaderSize = 12;
// The largest payload accepted; a frame announcing more closes its
// connection. Large enough for a whole database archive.
inline constexpr uint32_t kMaxPayload = 1u << 30;

struct FrameHeader {
    uint32_t length = 0;
    FrameKind kind = FrameKind::Request;
    Channel channel = Channel::Main;
    uint32_t id = 0;
};

// Writes the header into out[0..kHeaderSize).
void writeHeader(char* out, const FrameHeader& header);
// Reads a header; false when it is not one this side accepts (unknown kind
// or channel, reserved bits set, payload over the cap, a NoAnswer with a
// payload).
bool readHeader(const char* in, FrameHeader& header);

// One dictionary encoded as pieces for a gathered write. The pieces point
// into this object and into the encoded dictionary, which must both stay
// alive and unchanged until the write is done.
class EncodedPayload {
public:
    EncodedPayload() = default;
    EncodedPayload(const EncodedPayload&) = delete;
    EncodedPayload& operator=(const EncodedPayload&) = delete;

    // The encoded size; over kMaxPayload when the dictionary cannot be sent.
    size_t size() const { return tooLarge_ ? size_t(kMaxPayload) + 1 : size_; }
    void markTooLarge() { tooLarge_ = true; }
    // Appends the pieces, in order, to iov.
    void appendTo(std::vector<iovec>& iov) const;

    // The msgpack stream interface: short writes are copied, long ones are
    // referred to.
    void write(const char* bytes, size_t n);

private:
    struct Piece {
        bool owned;
        size_t offset; // into own_ when owned
        const char* at;
        size_t length;
    };
    std::string own_;
    std::vector<Piece> pieces_;
    size_t size_ = 0;
    bool tooLarge_ = false;
};

// Encodes the dictionary into out (which must be empty).
void encodePayload(const Dictionary& dictionary, EncodedPayload& out);
// The dictionary encoded in bytes[0..n); nothing when they are not exactly
// one well-formed dictionary within the frame limits.
std::optional<Dictionary> decodePayload(const char* bytes, size_t n);

} // namespace qv::net
