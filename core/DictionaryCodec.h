// The MessagePack walk behind encode() (core/Dictionary.h), for writers that
// need their own output stream: the network layer writes frames as gathered
// pieces instead of one string. Format: docs/formats/dictionary.md.
#pragma once

#include "core/Dictionary.h"

#include <cstdint>
#include <msgpack.hpp>

namespace qv::codec {

// Writes the dictionary's encoding to out, any msgpack buffer (a class with
// write(const char*, size_t)). Answers false, leaving what was written
// incomplete, when a string, data value or collection holds more than
// maxSize bytes or entries (maxSize at most UINT32_MAX, the format's limit).
template <class Stream>
bool encodeTo(Stream& out, const Dictionary& dictionary, size_t maxSize = UINT32_MAX);

namespace detail {

template <class Stream>
bool pack(msgpack::packer<Stream>& p, const Dictionary& d, size_t maxSize);

template <class Stream>
bool pack(msgpack::packer<Stream>& p, const Value& v, size_t maxSize) {
    const auto n = [](size_t size) { return static_cast<uint32_t>(size); };
    switch (v.kind()) {
    case Value::Kind::Text:
        if (v.view().size() > maxSize) return false;
        p.pack_str(n(v.view().size())).pack_str_body(v.view().data(), n(v.view().size()));
        return true;
    case Value::Kind::Data:
        // view(): shared data goes out from its block, never through a copy.
        if (v.view().size() > maxSize) return false;
        p.pack_bin(n(v.view().size())).pack_bin_body(v.view().data(), n(v.view().size()));
        return true;
    case Value::Kind::Array:
        if (v.asArray()->size() > maxSize) return false;
        p.pack_array(n(v.asArray()->size()));
        for (const Value& e : *v.asArray()) {
            if (!pack(p, e, maxSize)) return false;
        }
        return true;
    case Value::Kind::Dictionary:
        return pack(p, *v.asDictionary(), maxSize);
    }
    return false;
}

template <class Stream>
bool pack(msgpack::packer<Stream>& p, const Dictionary& d, size_t maxSize) {
    if (d.size() > maxSize) return false;
    p.pack_map(static_cast<uint32_t>(d.size()));
    for (const auto& [key, value] : d) {
        if (key.size() > maxSize) return false;
        p.pack_str(static_cast<uint32_t>(key.size())).pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        if (!pack(p, value, maxSize)) return false;
    }
    return true;
}

} // namespace detail

template <class Stream>
bool encodeTo(Stream& out, const Dictionary& dictionary, size_t maxSize) {
    msgpack::packer<Stream> p(out);
    return detail::pack(p, dictionary, maxSize < UINT32_MAX ? maxSize : UINT32_MAX);
}

} // namespace qv::codec
