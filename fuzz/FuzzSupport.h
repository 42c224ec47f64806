// Shared set-up of the fuzz targets: one temporary installation per process
// (QV_ROOT, the database "store" with its logs and index directories), the
// working directory inside it, and inputs as streams.
//
// Every file a target makes lies in that installation: targets that read
// paths out of their input refuse inputs that could name anything outside
// it (see confinedToWorkDirectory), and the installation is removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qvfuzz {

// The installation directory, made on first use.
const std::string& root();
// "<root>/Databases/store.db/index", where index files live.
std::string indexDirectory();
// "<root>/work", the working directory of the process (tables the targets
// make themselves keep their files in its "store" directory).
std::string workDirectory();
// Removes the files (not the directories) of the working and index
// directories, so that one input's files never meet the next's.
void clearFiles();

// The bytes as a read-only stream (an empty input gives an empty stream);
// close it with std::fclose.
FILE* streamOf(std::string_view bytes);
// Writes the bytes to the file at path, replacing it.
void writeFile(const std::string& path, std::string_view bytes);

// Whether names read out of the input can only name files in the working
// directory: no "/" anywhere, so no absolute path and no way up.
bool confinedToWorkDirectory(std::string_view bytes);

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a finding when a property does not hold.
#define QV_FUZZ_CHECK(condition)                                                       \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                          \
        }                                                                              \
    } while (0)

} // namespace qvfuzz
