#include "core/Dictionary.h"

#include "core/DictionaryCodec.h"

#include <msgpack.hpp>

namespace qv {

namespace {
const std::string kEmpty;
} // namespace

const std::string& Value::str() const noexcept {
    if (auto* t = std::get_if<std::string>(&v_)) return *t;
    if (auto* d = std::get_if<Bytes>(&v_)) return d->data;
    return kEmpty;
}

const std::string* Dictionary::text(std::string_view key) const {
    auto it = find(key);
    return it != end() && it->second.isText() ? &it->second.str() : nullptr;
}

std::string Dictionary::textOr(std::string_view key, std::string_view fallback) const {
    const std::string* t = text(key);
    return t ? *t : std::string(fallback);
}

const std::string* Dictionary::data(std::string_view key) const {
    auto it = find(key);
    return it != end() && it->second.isData() ? &it->second.str() : nullptr;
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

bool unpack(const msgpack::object& o, Dictionary& out);

bool unpack(const msgpack::object& o, Value& out) {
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
            Value e;
            if (!unpack(o.via.array.ptr[i], e)) return false;
            a.push_back(std::move(e));
        }
        out = Value(std::move(a));
        return true;
    }
    case msgpack::type::MAP: {
        Dictionary d;
        if (!unpack(o, d)) return false;
        out = Value(std::move(d));
        return true;
    }
    default:
        return false;
    }
}

bool unpack(const msgpack::object& o, Dictionary& out) {
    if (o.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return false;
        Value v;
        if (!unpack(kv.val, v)) return false;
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
    try {
        size_t offset = 0;
        msgpack::unpack_limit limit(limits.maxEntries, limits.maxEntries, limits.maxBytes, limits.maxBytes, 0,
                                    limits.maxDepth);
        msgpack::object_handle handle =
            msgpack::unpack(bytes.data(), bytes.size(), offset, referToInput, nullptr, limit);
        if (offset != bytes.size()) return std::nullopt;  // trailing bytes
        Dictionary d;
        if (!unpack(handle.get(), d)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qv
