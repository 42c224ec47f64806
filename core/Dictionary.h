// Dictionaries of texts and byte data: the one value shape that crosses
// processes (network requests and replies) and that settings files archive.
//
// A value is a text, a piece of byte data (any bytes, zeros included), an
// array of values or a nested dictionary. Texts and data are both byte
// strings; they differ in what the sender meant, and the encoding keeps the
// difference. The encoding is MessagePack (docs/formats/dictionary.md).
//
// Byte data may also refer into a shared block instead of holding its own
// copy (Value::bytes(SharedBytes)): a large value decoded from a received
// frame keeps the frame's buffer alive rather than being copied out of it.
// view() reads either form without a copy; str() answers a std::string, made
// once, on first use, from a shared value.
#pragma once

#include "core/Bytes.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

class Value;
class Dictionary;
using Array = std::vector<Value>;

namespace detail {
// A heap cell with value semantics, so that a value can hold a dictionary of
// values.
template <class T>
class Box {
public:
    explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(o.get())) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) { p_ = std::make_unique<T>(o.get()); return *this; }
    Box& operator=(Box&&) noexcept = default;
    // A moved-from box reads as an empty T.
    const T& get() const {
        static const T empty{};
        return p_ ? *p_ : empty;
    }
    bool operator==(const Box& o) const { return get() == o.get(); }

private:
    std::unique_ptr<T> p_;
};
} // namespace detail

class Value {
public:
    enum class Kind { Text, Data, Array, Dictionary };

    Value() : v_(std::string()) {}
    Value(std::string text) : v_(std::move(text)) {}
    Value(const char* text) : v_(std::string(text ? text : "")) {}
    Value(std::string_view text) : v_(std::string(text)) {}
    Value(qv::Array array) : v_(std::move(array)) {}
    Value(qv::Dictionary dictionary);
    // Byte data rather than text.
    static Value bytes(std::string data) {
        Value v;
        v.v_ = Bytes{std::move(data)};
        return v;
    }
    // Byte data that stays in its shared block (no copy is made).
    static Value bytes(SharedBytes data);

    Kind kind() const noexcept { return v_.index() == kSharedIndex ? Kind::Data : static_cast<Kind>(v_.index()); }
    bool isText() const noexcept { return kind() == Kind::Text; }
    bool isData() const noexcept { return kind() == Kind::Data; }

    // The text, or data bytes, of a text or data value; "" for the others.
    // Of shared data, a copy made on the first call (safe from any thread).
    const std::string& str() const noexcept;
    // The same bytes without a copy, valid while the value lives.
    std::string_view view() const noexcept;
    // YES for data that refers into a shared block.
    bool isShared() const noexcept;
    const qv::Array* asArray() const noexcept { return std::get_if<qv::Array>(&v_); }
    const qv::Dictionary* asDictionary() const noexcept;

    bool operator==(const Value& o) const;

private:
    struct Bytes {
        std::string data;
        bool operator==(const Bytes&) const = default;
    };
    // Data in a shared block: the bytes and their copy for str()
    // (Dictionary.cpp). An alternative of its own, so that a value is no
    // larger than a text.
    struct Shared;
    struct SharedData {
        std::shared_ptr<const Shared> shared;
        bool operator==(const SharedData& o) const noexcept;
    };
    static constexpr size_t kSharedIndex = 4;
    std::variant<std::string, Bytes, qv::Array, detail::Box<qv::Dictionary>, SharedData> v_;
};

class Dictionary : public std::map<std::string, Value, std::less<>> {
public:
    using std::map<std::string, Value, std::less<>>::map;

    // The text at key; nullptr when absent or not a text.
    const std::string* text(std::string_view key) const;
    // The text at key, or fallback.
    std::string textOr(std::string_view key, std::string_view fallback = {}) const;
    // The byte data at key; nullptr when absent or not data.
    const std::string* data(std::string_view key) const;
    // The byte data at key without a copy (Value::view); nothing when absent
    // or not data.
    std::optional<std::string_view> dataView(std::string_view key) const;
    const Dictionary* dictionary(std::string_view key) const;
    const Array* array(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != end(); }
};

inline Value::Value(qv::Dictionary dictionary) : v_(detail::Box<qv::Dictionary>(std::move(dictionary))) {}
inline const qv::Dictionary* Value::asDictionary() const noexcept {
    auto* box = std::get_if<detail::Box<qv::Dictionary>>(&v_);
    return box ? &box->get() : nullptr;
}
inline bool Value::operator==(const Value& o) const {
    // Data compares by its bytes, whichever form holds them.
    if (isData() && o.isData()) return view() == o.view();
    return v_ == o.v_;
}

// Limits applied when decoding bytes that came from outside.
struct DecodeLimits {
    size_t maxBytes = 64u << 20;  // one string or data value
    size_t maxEntries = 1u << 20; // entries of one array or dictionary
    size_t maxDepth = 16;         // nesting of arrays and dictionaries
};

// The dictionary's encoding.
std::string encode(const Dictionary& dictionary);
// The dictionary encoded in bytes; nothing when the bytes are not exactly one
// well-formed encoded dictionary within the limits.
std::optional<Dictionary> decode(std::string_view bytes, const DecodeLimits& limits = {});
// Data values of at least this many bytes decoded with an owner refer into
// the decoded bytes instead of being copied.
inline constexpr size_t kShareDataFrom = 64u << 10;
// As decode(); bytes lie in memory owner keeps alive and unchanged, and data
// values of kShareDataFrom bytes and more are shared from it, not copied.
std::optional<Dictionary> decode(std::string_view bytes, const DecodeLimits& limits,
                                 const std::shared_ptr<const void>& owner);

} // namespace qv
