#include "net/Wire.h"

#include "core/Bytes.h"
#include "core/DictionaryCodec.h"

#include <msgpack.hpp>
#include <vector>

namespace qv::net {

namespace {

// Values at least this long are referred to instead of copied.
constexpr size_t kReferenceFrom = 4096;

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

std::optional<Dictionary> decodePayload(const char* bytes, size_t n) {
    DecodeLimits limits; // entry and depth limits of every dictionary
    limits.maxBytes = kMaxPayload;
    if (!soundShape(reinterpret_cast<const unsigned char*>(bytes), n, limits.maxDepth)) return std::nullopt;
    return decode(std::string_view(bytes, n), limits);
}

} // namespace qv::net
