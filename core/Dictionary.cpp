/*
 * Gives values and dictionaries their read access and turns dictionaries into MessagePack bytes
 * and back. Decoding runs in two passes: msgpack first parses the bytes, under the limits, into
 * objects that still point into the input, then the two mutually recursive unpack overloads build
 * Values from them. Encoding is handed to codec::encodeTo. Large data may stay in the decoded
 * buffer, kept alive through its owner, and str() then makes its copy lazily, once.
 */
#include "core/Dictionary.h"

#include "core/DictionaryCodec.h"

#include <msgpack.hpp>
#include <mutex>

namespace qv {

namespace {
// str() answers a reference, so its empty result needs an object that outlives the call.
const std::string kEmpty;
} // namespace

// Held by shared_ptr, so copies of a Value share one block and one lazily made text. The flag and
// text are mutable because the holder is const.
struct Value::Shared {
    explicit Shared(SharedBytes b) : bytes(std::move(b)) {}
    SharedBytes bytes;
    // str()'s copy, made once by whichever reader asks first.
    mutable std::once_flag copied;
    mutable std::string copy;
};

Value Value::bytes(SharedBytes data) {
    Value v;
    v.v_ = SharedData{std::make_shared<const Shared>(std::move(data))};
    return v;
}

// Compares contents, not pointers: equal bytes in two different blocks are equal.
bool Value::SharedData::operator==(const SharedData& o) const noexcept {
    return shared->bytes.view() == o.shared->bytes.view();
}

const std::string& Value::str() const noexcept {
    if (auto* t = std::get_if<std::string>(&v_)) return *t;
    if (auto* d = std::get_if<Bytes>(&v_)) return d->data;
    if (auto* d = std::get_if<SharedData>(&v_)) {
        const Shared& s = *d->shared;
        // Concurrent first readers wait here until the copy is complete; later calls skip it, so
        // the reference stays stable.
        std::call_once(s.copied, [&s] { s.copy.assign(s.bytes.data(), s.bytes.size()); });
        return s.copy;
    }
    return kEmpty;
}

std::string_view Value::view() const noexcept {
    if (auto* t = std::get_if<std::string>(&v_)) return *t;
    if (auto* d = std::get_if<Bytes>(&v_)) return d->data;
    if (auto* d = std::get_if<SharedData>(&v_)) return d->shared->bytes.view();
    return {};
}

bool Value::isShared() const noexcept { return v_.index() == kSharedIndex; }

const std::string* Dictionary::text(std::string_view key) const {
    auto it = find(key);
    return it != end() && it->second.isText() ? &it->second.str() : nullptr;
}

std::string Dictionary::textOr(std::string_view key, std::string_view fallback) const {
    const std::string* t = text(key);
    return t ? *t : std::string(fallback);
}

// Goes through str(), so shared data is copied on first use; dataView avoids that.
const std::string* Dictionary::data(std::string_view key) const {
    auto it = find(key);
    return it != end() && it->second.isData() ? &it->second.str() : nullptr;
}

std::optional<std::string_view> Dictionary::dataView(std::string_view key) const {
    auto it = find(key);
    // Nothing is distinct from an empty view, which means the key holds data of zero bytes.
    if (it == end() || !it->second.isData()) return std::nullopt;
    return it->second.view();
}

const Dictionary* Dictionary::dictionary(std::string_view key) const {
    auto it = find(key);
    return it != end() ? it->second.asDictionary() : nullptr;
}

const Array* Dictionary::array(std::string_view key) const {
    auto it = find(key);
    return it != end() ? it->second.asArray() : nullptr;
}

namespace {

// Strings and data stay in the input while it is parsed, so each is copied
// once, into its value.
bool referToInput(msgpack::type::object_type, std::size_t, void*) { return true; }

// The decoded bytes' owner, when large data may be shared from them.
using Owner = std::shared_ptr<const void>;

bool unpack(const msgpack::object& o, Dictionary& out, const Owner& owner);

bool unpack(const msgpack::object& o, Value& out, const Owner& owner) {
    switch (o.type) {
    case msgpack::type::STR:
        out = Value(std::string(o.via.str.ptr, o.via.str.size));
        return true;
    case msgpack::type::BIN:
        // With an owner, 65536 bytes are shared and 65535 copied; without one everything is
        // copied, as nothing would keep the input alive.
        if (owner && o.via.bin.size >= kShareDataFrom) {
            out = Value::bytes(SharedBytes(owner, std::string_view(o.via.bin.ptr, o.via.bin.size)));
        } else {
            out = Value::bytes(std::string(o.via.bin.ptr, o.via.bin.size));
        }
        return true;
    case msgpack::type::ARRAY: {
        Array a;
        a.reserve(o.via.array.size);
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
            // Elements gather in a local array, so a failed one leaves out untouched.
            Value e;
            if (!unpack(o.via.array.ptr[i], e, owner)) return false;
            a.push_back(std::move(e));
        }
        out = Value(std::move(a));
        return true;
    }
    case msgpack::type::MAP: {
        Dictionary d;
        if (!unpack(o, d, owner)) return false;
        out = Value(std::move(d));
        return true;
    }
    default:
        // Nil, booleans, numbers and extension types have no Value form; one of them anywhere
        // fails the whole decode.
        return false;
    }
}

// On failure out keeps the entries inserted so far; the callers discard it.
bool unpack(const msgpack::object& o, Dictionary& out, const Owner& owner) {
    if (o.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return false;
        Value v;
        if (!unpack(kv.val, v, owner)) return false;
        // A repeated key is accepted and its last value wins.
        out.insert_or_assign(std::string(kv.key.via.str.ptr, kv.key.via.str.size), std::move(v));
    }
    return true;
}

} // namespace

std::string encode(const Dictionary& dictionary) {
    msgpack::sbuffer buffer;
    codec::encodeTo(buffer, dictionary);
    return std::string(buffer.data(), buffer.size());
}

std::optional<Dictionary> decode(std::string_view bytes, const DecodeLimits& limits) {
    return decode(bytes, limits, nullptr);
}

std::optional<Dictionary> decode(std::string_view bytes, const DecodeLimits& limits, const Owner& owner) {
    try {
        size_t offset = 0;
        // The order is array, map, string, binary, extension, depth. The depth limit also bounds
        // the recursion of unpack.
        msgpack::unpack_limit limit(limits.maxEntries, limits.maxEntries, limits.maxBytes, limits.maxBytes, 0,
                                    limits.maxDepth);
        msgpack::object_handle handle =
            msgpack::unpack(bytes.data(), bytes.size(), offset, referToInput, nullptr, limit);
        // The bytes 80 80 hold two empty maps: parsing stops at offset 1 of 2, so they are
        // refused.
        if (offset != bytes.size()) return std::nullopt;  // trailing bytes
        Dictionary d;
        if (!unpack(handle.get(), d, owner)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        // msgpack reports truncated input and exceeded limits by throwing; callers see only an
        // empty result.
        return std::nullopt;
    }
}

} // namespace qv
