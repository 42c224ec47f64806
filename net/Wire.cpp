#include "net/Wire.h"

#include "core/Bytes.h"
#include "core/DictionaryCodec.h"

#include <algorithm>
#include <cstring>
#include <msgpack.hpp>
#include <vector>

namespace qv::net {

namespace {

// Values at least this long are referred to instead of copied.
constexpr size_t kReferenceFrom = 4096;

constexpr size_t kFirstBuffer = 64 * 1024;
// A buffer above this goes back to the first size once it is empty, so a
// large frame's memory does not stay with an idle connection.
constexpr size_t kKeepBuffer = kLargeFrame;

} // namespace

void writeHeader(char* out, const FrameHeader& h) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    putLE32(p, h.length);
    p[4] = static_cast<unsigned char>(h.kind);
    p[5] = static_cast<unsigned char>(h.channel);
    p[6] = 0;
    p[7] = 0;
    putLE32(p + 8, h.id);
}

bool readHeader(const char* in, FrameHeader& h) {
    auto* p = reinterpret_cast<const unsigned char*>(in);
    uint32_t length = getLE32(p);
    if (p[4] < 1 || p[4] > 4 || p[5] > 1 || p[6] != 0 || p[7] != 0) return false;
    if (length > kMaxPayload) return false;
    h.length = length;
    h.kind = static_cast<FrameKind>(p[4]);
    h.channel = static_cast<Channel>(p[5]);
    h.id = getLE32(p + 8);
    if (h.kind == FrameKind::NoAnswer && length != 0) return false;
    if (h.kind != FrameKind::NoAnswer && length == 0) return false; // a dictionary is never empty bytes
    return true;
}

void EncodedPayload::write(const char* bytes, size_t n) {
    if (n == 0) return;
    if (n >= kReferenceFrom) {
        pieces_.push_back({false, 0, bytes, n});
    } else if (!pieces_.empty() && pieces_.back().owned) {
        own_.append(bytes, n);
        pieces_.back().length += n;
    } else {
        pieces_.push_back({true, own_.size(), nullptr, n});
        own_.append(bytes, n);
    }
    size_ += n;
}

void EncodedPayload::appendTo(std::vector<iovec>& iov) const {
    for (const Piece& p : pieces_) {
        const char* at = p.owned ? own_.data() + p.offset : p.at;
        iov.push_back({const_cast<char*>(at), p.length});
    }
}

void encodePayload(const Dictionary& dictionary, EncodedPayload& out) {
    // A size over a frame's could only be sent cut short: the payload is
    // marked too large instead, and the request answers nil.
    if (!codec::encodeTo(out, dictionary, kMaxPayload)) out.markTooLarge();
}

namespace {

// Walks the encoding without building anything: YES when the bytes are one
// value whose every count fits in the bytes that follow it, within the
// depth. The decoder makes room for a container as soon as it reads its
// count, so a count the frame cannot back would cost memory out of all
// proportion to the frame; once this holds, decoding costs a small multiple
// of the frame's size.
bool soundShape(const unsigned char* p, size_t n, size_t maxDepth) {
    // Values still to read at each open level.
    std::vector<uint64_t> open{1};
    size_t at = 0;
    auto need = [&](uint64_t k) { return k <= n - at; };
    auto big = [&](int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | p[at + static_cast<size_t>(i)];
        at += static_cast<size_t>(width);
        return v;
    };
    while (!open.empty()) {
        if (open.back() == 0) {
            open.pop_back();
            continue;
        }
        --open.back();
        if (at >= n) return false;
        const unsigned char c = p[at++];
        uint64_t skip = 0, items = 0;
        bool container = false;
        if (c <= 0x7f || c >= 0xe0 || (c >= 0xc0 && c <= 0xc3)) {
            skip = 0;
        } else if (c >= 0x80 && c <= 0x8f) {
            container = true, items = 2u * (c & 0x0f);
        } else if (c >= 0x90 && c <= 0x9f) {
            container = true, items = c & 0x0f;
        } else if (c >= 0xa0 && c <= 0xbf) {
            skip = c & 0x1f;
        } else {
            switch (c) {
            case 0xc4: case 0xd9: if (!need(1)) return false; skip = big(1); break;
            case 0xc5: case 0xda: if (!need(2)) return false; skip = big(2); break;
            case 0xc6: case 0xdb: if (!need(4)) return false; skip = big(4); break;
            case 0xc7: if (!need(1)) return false; skip = big(1) + 1; break;
            case 0xc8: if (!need(2)) return false; skip = big(2) + 1; break;
            case 0xc9: if (!need(4)) return false; skip = big(4) + 1; break;
            case 0xca: skip = 4; break;
            case 0xcb: skip = 8; break;
            case 0xcc: case 0xd0: skip = 1; break;
            case 0xcd: case 0xd1: skip = 2; break;
            case 0xce: case 0xd2: skip = 4; break;
            case 0xcf: case 0xd3: skip = 8; break;
            case 0xd4: skip = 2; break;
            case 0xd5: skip = 3; break;
            case 0xd6: skip = 5; break;
            case 0xd7: skip = 9; break;
            case 0xd8: skip = 17; break;
            case 0xdc: if (!need(2)) return false; container = true, items = big(2); break;
            case 0xdd: if (!need(4)) return false; container = true, items = big(4); break;
            case 0xde: if (!need(2)) return false; container = true, items = 2 * big(2); break;
            case 0xdf: if (!need(4)) return false; container = true, items = 2 * big(4); break;
            default: return false; // 0xc1 is never used
            }
        }
        if (container) {
            // Every value takes at least one byte.
            if (!need(items) || open.size() > maxDepth) return false;
            open.push_back(items);
        } else {
            if (!need(skip)) return false;
            at += static_cast<size_t>(skip);
        }
    }
    return at == n;
}

} // namespace

std::optional<Dictionary> decodePayload(const char* bytes, size_t n, const std::shared_ptr<const void>& owner) {
    DecodeLimits limits; // entry and depth limits of every dictionary
    limits.maxBytes = kMaxPayload;
    if (!soundShape(reinterpret_cast<const unsigned char*>(bytes), n, limits.maxDepth)) return std::nullopt;
    return decode(std::string_view(bytes, n), limits, owner);
}

// ---------------------------------------------------------------- receive buffer

bool ReceiveBuffer::makeRoom() {
    if (large_) return large_->size() < large_->capacity();
    if (!data_) {
        data_.reset(static_cast<char*>(std::malloc(kFirstBuffer)));
        if (!data_) return false;
        capacity_ = kFirstBuffer;
    }
    if (end_ < capacity_) return true;
    if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        return true;
    }
    // Full of one frame that has not all arrived: at most double, and never
    // past the frame's end.
    const size_t whole = kHeaderSize + static_cast<size_t>(announced_);
    const size_t grown = std::min(whole, capacity_ * 2);
    if (grown <= capacity_) return false;
    char* bigger = static_cast<char*>(std::realloc(data_.get(), grown));
    if (!bigger) return false;
    (void)data_.release();
    data_.reset(bigger);
    capacity_ = grown;
    return true;
}

bool ReceiveBuffer::takeLarge(uint32_t length) {
    std::shared_ptr<ByteBlock> block = ByteBlock::make(kHeaderSize + static_cast<size_t>(length));
    if (!block) return false;
    // What arrived of the frame is all the buffer holds: a frame not yet
    // complete is the last thing in it.
    block->append(data_.get() + begin_, end_ - begin_);
    large_ = std::move(block);
    begin_ = end_ = 0;
    if (capacity_ > kKeepBuffer) {
        data_.reset();
        capacity_ = 0;
    }
    return true;
}

ReceiveBuffer::Parse ReceiveBuffer::frameTaken() {
    announced_ = 0;
    ++frames_;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (capacity_ > kKeepBuffer) {
            data_.reset(); // makeRoom takes the first size again
            capacity_ = 0;
        }
    }
    return Parse::Frame;
}

ReceiveBuffer::Parse ReceiveBuffer::next(uint32_t limit, FrameHeader& header, std::optional<Dictionary>& body) {
    if (large_) {
        if (large_->size() < large_->capacity()) return Parse::More;
        // The header was accepted when the block was taken.
        (void)readHeader(large_->data(), header);
        // The frame's block now belongs to its dictionary's shared values
        // (if any) and goes when the last of them does.
        std::shared_ptr<ByteBlock> block = std::move(large_);
        body = decodePayload(block->data() + kHeaderSize, header.length, block);
        if (!body) return Parse::Broken;
        return frameTaken();
    }
    const size_t have = end_ - begin_;
    if (have < kHeaderSize) {
        announced_ = 0;
        return Parse::More;
    }
    if (!readHeader(data_.get() + begin_, header) || header.length > limit) return Parse::Broken;
    announced_ = header.length;
    if (have - kHeaderSize < header.length) {
        if (header.length >= kLargeFrame) (void)takeLarge(header.length);
        return Parse::More;
    }
    const char* payload = data_.get() + begin_ + kHeaderSize;
    body.reset();
    if (header.kind != FrameKind::NoAnswer) {
        body = decodePayload(payload, header.length);
        // A payload that is no dictionary means the peer does not speak this
        // protocol: nothing after it can be trusted.
        if (!body) return Parse::Broken;
    }
    begin_ += kHeaderSize + header.length;
    return frameTaken();
}

} // namespace qv::net
