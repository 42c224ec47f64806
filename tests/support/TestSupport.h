// Fixtures shared by the tests: temporary directories and free loopback ports.
#pragma once

#include <string>

namespace qvtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes text to a new or replaced file.
void writeFile(const std::string& path, const std::string& text);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (and is free for UDP too).
int freePort();

} // namespace qvtest
