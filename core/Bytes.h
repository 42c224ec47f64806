// Little-endian encoding of the integers and doubles in binary files, and
// the large byte blocks that frames and archives travel in.
//
// Every binary file of the system is read and written through these helpers,
// never through struct overlays, so the layout is the same on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qv {

inline void putLE32(unsigned char* p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint32_t getLE32(const unsigned char* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void putLE32s(unsigned char* p, int32_t v) noexcept { putLE32(p, static_cast<uint32_t>(v)); }
inline int32_t getLE32s(const unsigned char* p) noexcept { return static_cast<int32_t>(getLE32(p)); }

inline void putLE64(unsigned char* p, uint64_t v) noexcept {
    putLE32(p, static_cast<uint32_t>(v));
    putLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t getLE64(const unsigned char* p) noexcept {
    return static_cast<uint64_t>(getLE32(p)) | static_cast<uint64_t>(getLE32(p + 4)) << 32;
}
inline void putLE64s(unsigned char* p, int64_t v) noexcept { putLE64(p, static_cast<uint64_t>(v)); }
inline int64_t getLE64s(const unsigned char* p) noexcept { return static_cast<int64_t>(getLE64(p)); }

inline void putLEDouble(unsigned char* p, double v) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLE64(p, bits);
}
inline double getLEDouble(const unsigned char* p) noexcept {
    uint64_t bits = getLE64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One large run of bytes (a received frame, an archive being made): an
// anonymous mapping whose pages are taken only as they are first written, so
// a block sized in advance costs address space, not memory, until it fills;
// it grows by moving its pages, never by copying them. A large block is
// unmapped on a thread of its own when it goes, off its last holder's path.
// Not copyable; shared through std::shared_ptr when its bytes are handed on
// (SharedBytes).
class ByteBlock {
public:
    // A block that takes up to capacity bytes; nullptr when the address
    // space cannot be had.
    static std::shared_ptr<ByteBlock> make(size_t capacity);
    ~ByteBlock();
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    // Bytes written so far, from the start.
    size_t size() const noexcept { return size_; }
    // What the block takes without growing.
    size_t capacity() const noexcept { return capacity_; }
    // Room for at least `more` bytes after size(). Growing moves the pages
    // (never copies them) and so moves data(): only a block nobody refers
    // into yet may grow. false when the room cannot be had.
    bool reserve(size_t more);
    // Appends n bytes (at most capacity() - size()). Bytes that already lie
    // at data() + size() (written there in place) are only counted.
    void append(const void* bytes, size_t n) noexcept;
    // Counts n bytes written in place at data() + size().
    void added(size_t n) noexcept { size_ += n; }
    std::string_view view() const noexcept { return {data_, size_}; }

private:
    ByteBlock(char* data, size_t mapped, size_t capacity) noexcept
        : data_(data), mapped_(mapped), capacity_(capacity) {}
    char* data_;
    size_t mapped_;   // length of the mapping (whole pages)
    size_t capacity_; // what was asked for
    size_t size_ = 0;
};

// Bytes that live in a block shared with others (a received frame's buffer):
// copies share the block, and the last one to go frees it. The bytes never
// change while any copy lives.
class SharedBytes {
public:
    SharedBytes() = default;
    // bytes must lie in memory that owner keeps alive and unchanged.
    SharedBytes(std::shared_ptr<const void> owner, std::string_view bytes) noexcept
        : owner_(std::move(owner)), bytes_(bytes) {}
    // The whole of what a block holds now; the block must not grow after.
    explicit SharedBytes(const std::shared_ptr<ByteBlock>& block) noexcept
        : owner_(block), bytes_(block ? block->view() : std::string_view()) {}

    std::string_view view() const noexcept { return bytes_; }
    const char* data() const noexcept { return bytes_.data(); }
    size_t size() const noexcept { return bytes_.size(); }

private:
    std::shared_ptr<const void> owner_;
    std::string_view bytes_;
};

} // namespace qv
