// A directory tree as a value, so that tests compare whole trees.
#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <map>
#include <string>

namespace qvtest {

// Every path below top, relative to it -> "dir" or the file's bytes; empty
// when top does not exist.
inline std::map<std::string, std::string> tree(const std::filesystem::path& top) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(top)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(top)) {
        out[std::filesystem::relative(e.path(), top).generic_string()] = e.is_directory() ? "dir" : readFile(e.path());
    }
    return out;
}

} // namespace qvtest
