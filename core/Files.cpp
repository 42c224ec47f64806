#include "core/Files.h"
#include "core/Locks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace qv {

FILE* QV_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    size_t len = std::strlen(mode);
    if (len > 11) return nullptr;
    char withCloexec[16];
    std::memcpy(withCloexec, mode, len + 1);
    if (!std::strchr(mode, 'e')) {
        withCloexec[len] = 'e';
        withCloexec[len + 1] = '\0';
    }
    std::lock_guard guard(systemLock());
    return std::fopen(path, withCloexec);
}

int QV_fclose(FILE* stream) {
    if (!stream) return EOF;
    std::lock_guard guard(systemLock());
    return std::fclose(stream);
}

char* QV_fgets(char* buffer, int size, FILE* stream) {
    if (!buffer || size <= 0 || !stream) return nullptr;
    return std::fgets(buffer, size, stream);
}

char* QV_fgets_nocr(char* buffer, int size, FILE* stream) {
    if (!buffer || size <= 0 || !stream) return nullptr;
    // fgets would write the buffer's first byte even at end of file on some
    // libraries; peek first so the buffer stays untouched there.
    int c = std::fgetc(stream);
    if (c == EOF) return nullptr;
    std::ungetc(c, stream);
    if (!std::fgets(buffer, size, stream)) return nullptr;
    if (char* nl = std::strchr(buffer, '\n')) *nl = '\0';
    return buffer;
}

int QV_fgetc(FILE* stream) {
    if (!stream) return -1;
    int c = std::fgetc(stream);
    return c == EOF ? -1 : c;
}

size_t QV_read(FILE* stream, void* buffer, size_t n) {
    if (!stream || !buffer) return 0;
    return std::fread(buffer, 1, n, stream);
}

int QV_ropen(const char* path) {
    if (!path) return -1;
    std::lock_guard guard(systemLock());
    return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

bool QV_rseek(int fd, int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

bool QV_rflush(int) { return true; }

bool QV_rread(int fd, void* buffer, size_t n, int64_t offset, size_t* got) {
    if (fd < 0 || offset < 0) return false;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    std::memset(out + done, 0, n - done);
    if (got) *got = done;
    return true;
}

bool QV_rwrite(int fd, const void* buffer, size_t n, int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    auto* in = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, in + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool QV_rread(int fd, void* buffer, size_t n) {
    if (fd < 0) return false;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    std::memset(out + done, 0, n - done);
    return true;
}

bool QV_rwrite(int fd, const void* buffer, size_t n) {
    if (fd < 0) return false;
    auto* in = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, in + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool QV_rsync(int fd) {
    if (fd < 0) return false;
    for (;;) {
        if (::fdatasync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void QV_rclose(int fd) {
    if (fd < 0) return;
    std::lock_guard guard(systemLock());
    ::close(fd);
}

} // namespace qv
