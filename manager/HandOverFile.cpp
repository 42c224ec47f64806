/*
 * Puts a login, as three lines of text, into one fixed-name file, and returns its path only once
 * the whole text is written and the descriptor closed.
 */
#include "manager/HandOverFile.h"

#include "core/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

std::string handOverText(const std::string& database, const std::string& address, const std::string& login,
                         const std::string& password) {
    return database + "@" + address + "\n" + login + "\n" + password + "\n";
}

std::optional<std::string> handOverDirectory() { return QV_handOverDirectory(true); }

std::optional<std::string> writeHandOverFile(const std::string& text) {
    std::optional<std::string> dir = handOverDirectory();
    if (!dir) return std::nullopt;
    std::string path = *dir + "/isql.tmp";
    // O_EXCL|O_NOFOLLOW: a file or link left in the way is removed, never
    // written through.
    unlink(path.c_str());
    // Mode 0600 applies from creation, so permissions are never wider for a moment.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    size_t done = 0;
    // write may take only part: if 25 of 40 bytes go, the next pass sends the other 15.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(path.c_str());
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so its failure also discards the file.
    if (close(fd) != 0) {
        unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

void removeHandOverFile(const std::string& path) { unlink(path.c_str()); }

} // namespace qv
