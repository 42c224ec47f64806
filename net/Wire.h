// Frames of the network layer (docs/formats/wire.md): a 12-byte header and a
// payload that is one dictionary in the encoding of docs/formats/dictionary.md.
//
// Encoding gathers: large text and data values are not copied but referred
// to, so a frame goes to the socket with one gathered write straight from the
// caller's dictionary. Decoding copies each value once, out of the received
// payload, except the large data values of a large frame: those stay in the
// frame's own block and are shared from it (SharedBytes).
#pragma once

#include "core/Bytes.h"
#include "core/Dictionary.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
// one well-formed dictionary within the frame limits. With an owner (which
// keeps the bytes alive and unchanged), data values of kShareDataFrom bytes
// and more refer into the bytes instead of being copied.
std::optional<Dictionary> decodePayload(const char* bytes, size_t n,
                                        const std::shared_ptr<const void>& owner = nullptr);

// Frames of at least this payload are received into a block of their own.
// Smaller ones fit the buffer a connection keeps between frames, whose pages
// are already there: a block of its own would have to take them anew.
inline constexpr uint32_t kLargeFrame = 4u << 20;

// The receive buffer of one connection. Frames are read into a buffer that
// grows only with bytes that have arrived (at most doubling what it holds)
// and shrinks back once a large one is through. A frame of kLargeFrame bytes
// or more (more than the buffer keeps) gets a block of its own, of exactly its size, taken as soon as its
// header is here: the block's pages are taken only as the bytes arrive, the
// bytes are read in once and never moved, and the block becomes the owner
// of the frame's large data values, which are shared from it, not copied.
class ReceiveBuffer {
public:
    enum class Parse { Frame, More, Broken };

    // The next whole frame, taken off the buffer: its header and, but for
    // a NoAnswer, its decoded dictionary. Broken: a header this side does
    // not accept, a payload over limit, or bytes that are no dictionary.
    Parse next(uint32_t limit, FrameHeader& header, std::optional<Dictionary>& body);
    // Room for at least one more byte; false when none can be had.
    bool makeRoom();
    // Where the next bytes read go, and how many may go there (never past
    // the end of a large frame, so a large frame's block holds it alone).
    char* space() { return large_ ? large_->data() + large_->size() : data_.get() + end_; }
    size_t spaceLeft() const { return large_ ? large_->capacity() - large_->size() : capacity_ - end_; }
    void added(size_t n) {
        if (large_) {
            large_->added(n);
        } else {
            end_ += n;
        }
    }
    // Part of a frame is here.
    bool partial() const { return large_ || end_ > begin_; }
    // Bytes of the frame being received that have arrived.
    size_t buffered() const { return large_ ? large_->size() : end_ - begin_; }
    // The payload length the frame being received announced, 0 if unknown.
    uint32_t announced() const { return announced_; }
    // Frames taken off so far.
    uint64_t frames() const { return frames_; }

private:
    // Moves the large frame begun in the buffer into a block of its own;
    // false (the frame stays in the buffer) when no block can be had.
    bool takeLarge(uint32_t length);
    Parse frameTaken();

    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    // malloc'd, so that growing a frame's buffer is a realloc: the
    // allocator remaps large pages instead of copying and touching them anew.
    std::unique_ptr<char, Free> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    uint32_t announced_ = 0;
    uint64_t frames_ = 0;
    // The large frame being received, header included; its capacity is the
    // frame's whole size.
    std::shared_ptr<ByteBlock> large_;
};

} // namespace qv::net
