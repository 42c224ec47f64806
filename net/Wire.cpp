#include "net/Wire.h"

#include "core/Bytes.h"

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

namespace {

using Packer = msgpack::packer<EncodedPayload>;

// A collection or value whose size does not fit a MessagePack length could
// only be sent cut short: the payload is marked too large instead.
bool fits(size_t n, EncodedPayload& out) {
    if (n <= kMaxPayload) return true;
    out.markTooLarge();
    return false;
}

void pack(Packer& p, EncodedPayload& out, const Dictionary& d);

void pack(Packer& p, EncodedPayload& out, const Value& v) {
    const auto n = [](size_t size) { return static_cast<uint32_t>(size); };
    switch (v.kind()) {
    case Value::Kind::Text:
        if (fits(v.str().size(), out)) p.pack_str(n(v.str().size())).pack_str_body(v.str().data(), n(v.str().size()));
        break;
    case Value::Kind::Data:
        if (fits(v.str().size(), out)) p.pack_bin(n(v.str().size())).pack_bin_body(v.str().data(), n(v.str().size()));
        break;
    case Value::Kind::Array:
        if (!fits(v.asArray()->size(), out)) break;
        p.pack_array(n(v.asArray()->size()));
        for (const Value& e : *v.asArray()) pack(p, out, e);
        break;
    case Value::Kind::Dictionary:
        pack(p, out, *v.asDictionary());
        break;
    }
}

void pack(Packer& p, EncodedPayload& out, const Dictionary& d) {
    if (!fits(d.size(), out)) return;
    p.pack_map(static_cast<uint32_t>(d.size()));
    for (const auto& [key, value] : d) {
        if (!fits(key.size(), out)) return;
        p.pack_str(static_cast<uint32_t>(key.size())).pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        pack(p, out, value);
    }
}

// Strings and data stay in the received payload while it is parsed, so each
// is copied once, into its value.
bool referToPayload(msgpack::type::object_type, std::size_t, void*) { return true; }

bool toValue(const msgpack::object& o, Value& out);

bool toDictionary(const msgpack::object& o, Dictionary& out) {
    if (o.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return false;
        Value v;
        if (!toValue(kv.val, v)) return false;
        out.insert_or_assign(std::string(kv.key.via.str.ptr, kv.key.via.str.size), std::move(v));
    }
    return true;
}

bool toValue(const msgpack::object& o, Value& out) {
    switch (o.type) {
    case msgpack::type::STR:
        out = Value(std::string(o.via.str.ptr, o.via.str.size));
        return true;
    case msgpack::type::BIN:
        out = Value::bytes(std::string(o.via.bin.ptr, o.via.bin.size));
        return true;
    case msgpack::type::ARRAY: {
        Array a;
        a.reserve(o.via.array.size);
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
            if (!toValue(o.via.array.ptr[i], a.emplace_back())) return false;
        }
        out = Value(std::move(a));
        return true;
    }
    case msgpack::type::MAP: {
        Dictionary d;
        if (!toDictionary(o, d)) return false;
        out = Value(std::move(d));
        return true;
    }
    default:
        return false;
    }
}

} // namespace

void encodePayload(const Dictionary& dictionary, EncodedPayload& out) {
    Packer p(out);
    pack(p, out, dictionary);
}

std::optional<Dictionary> decodePayload(const char* bytes, size_t n) {
    const DecodeLimits limits; // entry and depth limits of every dictionary
    try {
        size_t offset = 0;
        msgpack::unpack_limit limit(limits.maxEntries, limits.maxEntries, kMaxPayload, kMaxPayload, 0,
                                    limits.maxDepth);
        msgpack::object_handle handle = msgpack::unpack(bytes, n, offset, referToPayload, nullptr, limit);
        if (offset != n) return std::nullopt;
        Dictionary d;
        if (!toDictionary(handle.get(), d)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qv::net
