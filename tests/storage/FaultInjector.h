// File-level faults for the storage tests, the way crashes, full disks and
// bad sectors leave a table's files: cut a file short (or lengthen it with a
// hole of zeros), change bytes in place, remove a file, and block a path so
// that nothing can be opened or made there until it is unblocked.
//
// Faults act on the files only; a table that holds a file open keeps its
// descriptor, so tests apply them to saved files and then load the table
// again from its inventory, or close the descriptor first.
#pragma once

#include "core/Bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qvtest {

struct FaultInjector {
    // The file becomes length bytes long: cut short, or lengthened with
    // zeros (a hole, as a crash leaves after the length was written but not
    // the blocks).
    static void truncate(const std::string& path, int64_t length) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0) << path;
    }
    // Writes bytes at offset, in place.
    static void poke(const std::string& path, int64_t offset, const void* bytes, size_t n) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << path;
        f.seekp(offset);
        f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        ASSERT_TRUE(f.good()) << path;
    }
    // A 16-bit word of a stored record or a 32-bit word of a page, little-endian.
    static void poke16(const std::string& path, int64_t offset, uint16_t value) {
        unsigned char b[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
        poke(path, offset, b, 2);
    }
    static void poke32(const std::string& path, int64_t offset, int32_t value) {
        unsigned char b[4];
        qv::putLE32s(b, value);
        poke(path, offset, b, 4);
    }
    // Flips the bits of mask in the byte at offset.
    static void flipByte(const std::string& path, int64_t offset, unsigned char mask = 0xFF) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << path;
        f.seekg(offset);
        char c = 0;
        f.get(c);
        f.seekp(offset);
        f.put(static_cast<char>(c ^ static_cast<char>(mask)));
        ASSERT_TRUE(f.good()) << path;
    }
    static void remove(const std::string& path) {
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::remove(path, ec)) << path;
    }
    // Nothing can be opened, read, written or made at path: what is there
    // is put aside and a directory takes its place. unblock restores it.
    static void block(const std::string& path) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) std::filesystem::rename(path, path + ".aside", ec);
        ASSERT_FALSE(ec) << path;
        ASSERT_TRUE(std::filesystem::create_directory(path, ec)) << path;
    }
    static void unblock(const std::string& path) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (std::filesystem::exists(path + ".aside", ec)) std::filesystem::rename(path + ".aside", path, ec);
        ASSERT_FALSE(ec) << path;
    }
};

} // namespace qvtest
