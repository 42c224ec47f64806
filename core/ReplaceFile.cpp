#include "core/ReplaceFile.h"
#include "core/Files.h"
#include "core/Locks.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::atomic<testhooks::ReplaceFileHook> replaceHook{nullptr};

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool QV_replaceFile(const char* path, std::string_view bytes) {
    if (!path || !*path) return false;
    const std::string target(path);

    // Unique per process and call, so two writers of one file never share a
    // temporary file; the last rename wins whole.
    static std::atomic<uint32_t> serial{0};
    const std::string temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(serial.fetch_add(1));

    struct stat old;
    const bool hadOld = ::stat(path, &old) == 0;
    int fd = QV_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, kOwnerFileMode);
    if (fd < 0) return false;

    // Owner-only whatever the umask; a replaced file keeps no more than its
    // owner's bits, so a file once left open to others is closed again.
    const mode_t mode = hadOld ? (old.st_mode & 0700) : kOwnerFileMode;
    bool ok = QV_rwrite(fd, bytes.data(), bytes.size());
    if (ok) ok = ::fchmod(fd, mode) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    QV_rclose(fd);

    if (ok) {
        if (auto hook = replaceHook.load()) hook(temporary.c_str());
        ok = ::rename(temporary.c_str(), path) == 0;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }

    // The rename itself is durable only once the directory is flushed.
    int dir = QV_open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        QV_rclose(dir);
    }
    return true;
}

namespace testhooks {
void setReplaceFileHook(ReplaceFileHook hook) { replaceHook.store(hook); }
} // namespace testhooks

} // namespace qv
