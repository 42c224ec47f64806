#include "net/Wire.h"

#include "core/Bytes.h"
#include "core/DictionaryCodec.h"

#include <msgpack.hpp>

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

std::optional<Dictionary> decodePayload(const char* bytes, size_t n) {
    DecodeLimits limits; // entry and depth limits of every dictionary
    limits.maxBytes = kMaxPayload;
    return decode(std::string_view(bytes, n), limits);
}

} // namespace qv::net
