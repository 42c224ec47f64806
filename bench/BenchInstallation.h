// What the engine-level benchmarks share: a temporary installation with one
// database "bench" in normal operation, removed when the program ends, and
// the padded row text of their tables.
#pragma once

#include "core/ServerObject.h"
#include "storage/IndexControl.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace qvbench {

// The installation directory, made on the first call (QV_ROOT points at it
// from then on); tag names the benchmark in the directory's name.
inline const std::string& installation(const char* tag) {
    static const std::string dir = [tag] {
        std::string d = std::filesystem::temp_directory_path().string() + "/qv-bench-" + tag + "-" +
                        std::to_string(::getpid());
        std::filesystem::create_directories(d + "/logs");
        std::filesystem::create_directories(d + "/Databases/bench.db/index");
        std::filesystem::create_directories(d + "/work/bench");
        ::setenv("QV_ROOT", d.c_str(), 1);
        qv::ServerObject::setDatabaseName("bench");
        qv::ServerObject::setNormalOperation(true);
        qv::IndexControl::forceRebuild(true);
        return d;
    }();
    static const bool removed = [] {
        std::atexit([] { std::filesystem::remove_all(dir); });
        return true;
    }();
    (void)removed;
    return dir;
}

// Row i's 40-character text.
inline std::string rowText(int64_t i) {
    std::string text = "row " + std::to_string(i) + " of the benchmark table";
    text.resize(40, '.');
    return text;
}

} // namespace qvbench
