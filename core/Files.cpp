/*
 * Wraps C streams and descriptor I/O so that failures come back as return values. Opens and closes
 * hold systemLock for that one operation; reads and writes take no lock. The positional page calls
 * leave the descriptor's offset alone, while the sequential pair continues from where QV_rseek or
 * the last transfer left it. The transfer loops resume after partial transfers and interrupted
 * calls, so one call handles the whole request.
 */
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
    // The C library would create files 0666 less the umask: open the
    // descriptor ourselves so that a new file is its owner's alone.
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return nullptr;
    }
    // The "+" may stand anywhere in the mode, so "rb+" and "r+b" open alike.
    const bool update = std::strchr(mode, '+') != nullptr;
    flags |= update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    // fdopen gets only the letter and "+": creation, truncation and exclusivity were already
    // settled by the flags given to open.
    const char* streamMode = mode[0] == 'r' ? (update ? "r+" : "r") : mode[0] == 'w' ? (update ? "w+" : "w")
                                                                                   : (update ? "a+" : "a");
    std::lock_guard guard(systemLock());
    int fd = ::open(path, flags | O_CLOEXEC, kOwnerFileMode);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, streamMode);
    // Without a stream nobody else owns the descriptor, so it is closed here or it would leak.
    if (!stream) ::close(fd);
    return stream;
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
    // The peeked byte goes back, so fgets sees the line from its first character. A line longer
    // than size-1 bytes comes out over several calls, and only its last part had a newline to cut.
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
    return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, kOwnerFileMode);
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
    // pread may deliver less than asked, so the loop continues behind the bytes already read until
    // n are there or the file ends. When a read fails, the buffer may be partly overwritten and
    // *got is left unset.
    while (done < n) {
        ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    // Reading 4096 bytes at offset 8192 of a 10000-byte file gets 1808 bytes; the other 2288
    // become zeros, so no stale buffer content passes for page data.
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
            // Earlier rounds may already have changed the file, so false does not mean that
            // nothing was written.
            return false;
        }
        // A write that makes no progress counts as a failure; retrying it could loop for ever.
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
    // As in the positional form the tail is zeroed, but here the caller is not told how many bytes
    // the file held.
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
        // Only an interrupted sync is tried again; any other error is reported at once.
        if (errno != EINTR) return false;
    }
}

int QV_open(const char* path, int flags, unsigned mode) {
    std::lock_guard guard(systemLock());
    return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

void QV_rclose(int fd) {
    if (fd < 0) return;
    std::lock_guard guard(systemLock());
    ::close(fd);
}

} // namespace qv
