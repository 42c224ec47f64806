/*
 * Builds a throwaway directory tree under /tmp on the first call of root() and points the process
 * at it through QV_ROOT and the current directory. The path helpers and clearFiles() go through
 * root(), so calling one of them also triggers that set-up. streamOf() and writeFile() do not, so
 * a relative path given to writeFile() lands in the tree only after root() has run.
 */
#include "fuzz/FuzzSupport.h"

#include "core/Paths.h"
#include "core/ServerObject.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qvfuzz {

namespace fs = std::filesystem;

const std::string& root() {
    // Made once and never destroyed: targets may use it from exit handlers.
    static const std::string* path = [] {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/qvfuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        auto* made = new std::string(pattern);
        ::setenv("QV_ROOT", made->c_str(), 1);
        ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
        fs::create_directories(*made + "/logs");
        fs::create_directories(*made + "/Databases/store.db/index");
        fs::create_directories(*made + "/work/store");
        if (::chdir((*made + "/work").c_str()) != 0) std::abort();
        qv::ServerObject::setDatabaseName("store");
        // atexit takes no captures, so the handler fetches the path through root() again.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root(), ec);
        });
        return made;
    }();
    return *path;
}

std::string indexDirectory() { return root() + "/Databases/store.db/index"; }
std::string workDirectory() { return root() + "/work"; }

void clearFiles() {
    for (const std::string& dir : {workDirectory(), indexDirectory()}) {
        // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) fs::remove(entry.path(), ec);
        }
    }
}

FILE* streamOf(std::string_view bytes) {
    FILE* f = std::tmpfile();
    if (!f) std::abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Switching from writing to reading needs a reposition, and readers must start at byte 0.
    std::rewind(f);
    return f;
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool confinedToWorkDirectory(std::string_view bytes) { return bytes.find('/') == std::string_view::npos; }

} // namespace qvfuzz
