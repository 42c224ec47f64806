// Little-endian encoding of the integers and doubles in binary files.
//
// Every binary file of the system is read and written through these helpers,
// never through struct overlays, so the layout is the same on every host.
#pragma once

#include <cstdint>
#include <cstring>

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

} // namespace qv
