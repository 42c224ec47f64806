#include "storage/File.h"

#include "core/Files.h"
#include "core/QVList.h"
#include "core/ServerObject.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

namespace qv {

// Process-wide; never destroyed, so files freed while the process ends still
// find it.
struct FilePool {
    std::mutex lock;
    QVList list;   // every File that opened once, in order of that open
    int count = 0; // files of the list whose descriptor is open
    std::atomic<int64_t> stamps{0};

    static FilePool& shared() {
        static FilePool* pool = new FilePool;
        return *pool;
    }
};

namespace {
void logLine(const char* format, const std::string& path) {
    std::string line = format;
    size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, path);
    ServerObject::logMessage(line.c_str());
}
} // namespace

Ref<File> File::newFile(const char* path, const char* mode) {
    Ref<File> f = make<File>();
    if (!f->openFile(path, mode)) return nullptr;
    return f;
}

File::File() = default;

File::~File() {
    // Out of the list first, so the pool no longer considers this file.
    removeFileFromList(this);
    closeFile();
}

int64_t File::takeStamp() { return FilePool::shared().stamps.fetch_add(1); }

bool File::openFile(const char* path, const char* mode) {
    // A mapping of the file this object had open must not answer for the
    // next one. (A light close keeps it: the file stays the same.)
    unmap();
    std::lock_guard guard(fileLock_);
    closeLocked();
    fileName_ = path ? path : "";
    setParam(mode && std::strcmp(mode, "w+") == 0 ? "a+" : mode);
    lastAccessed_ = takeStamp();
    lockCount_ = 0;
    openingFile();
    int fd = QV_ropen(fileName_.c_str());
    if (fd < 0) {
        logLine("Open file %s failed!", fileName_);
        closingFile();
        return false;
    }
    fp_ = fd;
    addFileToList(this);
    return true;
}

void File::setParam(const char* mode) {
    std::memset(fileParam_, 0, sizeof fileParam_);
    if (mode) std::strncpy(fileParam_, mode, sizeof fileParam_ - 1);
}

void File::lock() {
    std::lock_guard guard(fileLock_);
    ++lockCount_;
    if (fp_ < 0) reopenLocked();
}

void File::unlock() {
    std::lock_guard guard(fileLock_);
    if (lockCount_ > 0) --lockCount_;
    lastAccessed_ = takeStamp();
}

int File::file() {
    std::lock_guard guard(fileLock_);
    if (fp_ < 0) reopenLocked();
    return fp_;
}

bool File::isLocked() {
    std::lock_guard guard(fileLock_);
    return lockCount_ > 0;
}

bool File::isOpen() {
    std::lock_guard guard(fileLock_);
    return fp_ >= 0;
}

int64_t File::timeStamp() {
    std::lock_guard guard(fileLock_);
    return fp_ >= 0 ? lastAccessed_ : FilePool::shared().stamps.load();
}

bool File::reopenFile() {
    std::lock_guard guard(fileLock_);
    return reopenLocked();
}

bool File::reopenLocked() {
    if (fp_ >= 0) return true;
    lastAccessed_ = takeStamp();
    openingFile();
    int fd = QV_ropen(fileName_.c_str());
    if (fd < 0) {
        logLine("Reopen file %s failed!", fileName_);
        closingFile();
        return false;
    }
    fp_ = fd;
    return true;
}

bool File::lightCloseFile() {
    std::lock_guard guard(fileLock_);
    if (lockCount_ != 0) return false;
    closeLocked();
    return true;
}

void File::closeFile() {
    unmap();
    std::lock_guard guard(fileLock_);
    closeLocked();
}

bool File::copyMapped(void* bytes, size_t size, int64_t offset, int fd) {
    std::shared_ptr<const void> hold;
    const unsigned char* view = viewMapped(size, offset, fd, hold);
    if (!view) return false;
    std::memcpy(bytes, view, size);
    return true;
}

const unsigned char* File::viewIfMapped(size_t size, int64_t offset, std::shared_ptr<const void>& hold) {
    if (offset < 0) return nullptr;
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    // A caller that holds the current mapping already needs neither the
    // lock nor another count of the hold: the mapping it holds stays until
    // it lets go, and no other mapping can have its address meanwhile. The
    // length is read first; it is stored after its base (release), so a
    // length of a newer mapping comes with that mapping's base, never with
    // the held one's.
    if (const void* held = hold.get()) {
        const uint64_t length = hintLength_.load(std::memory_order_acquire);
        if (held == hintBase_.load(std::memory_order_relaxed) && end <= length) {
            return static_cast<const unsigned char*>(held) + offset;
        }
    }
    std::shared_lock shared(mapLock_);
    if (!map_ || end > mapLength_) return nullptr;
    if (hold != mapHold_) hold = mapHold_;
    return map_ + offset;
}

const unsigned char* File::viewMapped(size_t size, int64_t offset, int fd, std::shared_ptr<const void>& hold) {
    if (offset < 0 || fd < 0) return nullptr;
    uint64_t end = static_cast<uint64_t>(offset) + size;
    {
        std::shared_lock shared(mapLock_);
        if (map_ && end <= mapLength_) {
            hold = mapHold_;
            return map_ + offset;
        }
    }
    std::unique_lock alone(mapLock_);
    if (!map_ || end > mapLength_) {
        // Only what the file holds now is mapped: a mapping past its end
        // would fault on access.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < end) return nullptr;
        size_t length = static_cast<size_t>(st.st_size);
        void* fresh = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (fresh == MAP_FAILED) return nullptr;
        // The old mapping goes with its last holder: a page may still view it.
        mapHold_ = std::shared_ptr<const void>(fresh, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
        map_ = static_cast<unsigned char*>(fresh);
        mapLength_ = length;
        hintBase_.store(map_, std::memory_order_relaxed);
        hintLength_.store(length, std::memory_order_release);
    }
    if (hold != mapHold_) hold = mapHold_;
    return map_ + offset;
}

void File::unmap() {
    std::unique_lock alone(mapLock_);
    mapHold_.reset();
    map_ = nullptr;
    mapLength_ = 0;
    hintLength_.store(0, std::memory_order_relaxed);
    hintBase_.store(nullptr, std::memory_order_relaxed);
}

size_t File::mappedLength() {
    std::shared_lock shared(mapLock_);
    return mapLength_;
}

void File::closeLocked() {
    if (fp_ < 0) return;
    QV_rclose(fp_);
    fp_ = -1;
    closingFile();
}

// The pool ---------------------------------------------------------------

void File::openingFile() {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    if (++pool.count <= kMaxOpenFiles) return;

    // The least recently used file that is not in use; among equal stamps
    // the earliest in the list. A file whose mutex is busy is being taken
    // into use right now: it is skipped, never waited for.
    File* chosen = nullptr;
    int64_t oldest = 0;
    int64_t now = pool.stamps.load();
    for (uint32_t i = 0; i < pool.list.count(); ++i) {
        auto* g = static_cast<File*>(pool.list.objectAt(i));
        if (g == this || !g->fileLock_.try_lock()) continue;
        bool idle = g->lockCount_ == 0;
        int64_t stamp = g->fp_ >= 0 ? g->lastAccessed_ : now;
        g->fileLock_.unlock();
        if (!idle) continue;
        if (!chosen || stamp < oldest) {
            chosen = g;
            oldest = stamp;
        }
    }
    if (!chosen) {
        ServerObject::logMessage("ERROR: could not find file to close!!!");
        return;
    }
    if (!chosen->fileLock_.try_lock()) {
        ServerObject::logMessage("ERROR: could not close file, reopened by another thread!!!");
        return;
    }
    if (chosen->lockCount_ != 0) {
        chosen->fileLock_.unlock();
        ServerObject::logMessage("ERROR: could not close file, reopened by another thread!!!");
        return;
    }
    if (chosen->fp_ >= 0) {
        QV_rclose(chosen->fp_);
        chosen->fp_ = -1;
        --pool.count;
    }
    chosen->fileLock_.unlock();
}

void File::closingFile() {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    --pool.count;
}

void File::addFileToList(File* f) {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    if (f->inPoolList_) return;
    pool.list.addObject(f);
    f->inPoolList_ = true;
}

void File::removeFileFromList(File* f) {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    if (!f->inPoolList_) return;
    pool.list.removeListObject(f);
    f->inPoolList_ = false;
}

const unsigned char* viewPageBlock(File* file, size_t size, int64_t offset, std::shared_ptr<const void>& hold) {
    if (!file) return nullptr;
    // Bytes the mapping covers need no use of the file: one shared hold of
    // the mapping lock instead of three of the file's mutex.
    if (const unsigned char* mapped = file->viewIfMapped(size, offset, hold)) return mapped;
    file->lock();
    int fd = file->file();
    const unsigned char* view = fd >= 0 ? file->viewMapped(size, offset, fd, hold) : nullptr;
    file->unlock();
    return view;
}

bool readPageBlock(File* file, void* bytes, size_t size, int64_t offset, const char* seekFailed,
                   const char* readFailed, size_t* got) {
    if (!file) {
        ServerObject::logMessage(seekFailed);
        return false;
    }
    {
        std::shared_ptr<const void> hold;
        if (const unsigned char* mapped = file->viewIfMapped(size, offset, hold)) {
            std::memcpy(bytes, mapped, size);
            if (got) *got = size;
            return true;
        }
    }
    file->lock();
    bool ok = false;
    int fd = file->file();
    if (fd < 0) {
        ServerObject::logMessage(seekFailed);
    } else if (file->copyMapped(bytes, size, offset, fd)) {
        if (got) *got = size;
        ok = true;
    } else if (!QV_rread(fd, bytes, size, offset, got)) {
        ServerObject::logMessage(readFailed);
    } else {
        ok = true;
    }
    file->unlock();
    return ok;
}

bool writePageBlock(File* file, const void* bytes, size_t size, int64_t offset, const char* seekFailed) {
    if (!file) {
        ServerObject::logMessage(seekFailed);
        return false;
    }
    file->lock();
    bool ok = false;
    int fd = file->file();
    if (fd < 0) {
        ServerObject::logMessage(seekFailed);
    } else if (!QV_rwrite(fd, bytes, size, offset)) {
        ServerObject::logMessage("block write failed\n");
    } else if (!QV_rflush(fd)) {
        ServerObject::logMessage("block flush failed\n");
    } else {
        ok = true;
    }
    file->unlock();
    return ok;
}

bool writePageRun(const RunPage* pages, int32_t n, size_t pageSize, const char* seekFailed) {
    if (n <= 0) return true;
    File* file = pages[0].file;
    int32_t first = pages[0].number;
    std::vector<iovec> images(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // A run is one file's pages in order, or nothing is written.
        if (pages[i].file != file || pages[i].number != first + i || first < 0) {
            ServerObject::logMessage(seekFailed);
            return false;
        }
        images[static_cast<size_t>(i)] = {const_cast<void*>(pages[i].image), pageSize};
    }
    return writePageBlocks(file, images.data(), n, static_cast<int64_t>(first) * static_cast<int64_t>(pageSize),
                           seekFailed);
}

bool writePageBlocks(File* file, const struct iovec* blocks, int n, int64_t offset, const char* seekFailed) {
    if (!file) {
        ServerObject::logMessage(seekFailed);
        return false;
    }
    std::vector<iovec> rest(blocks, blocks + n);
    file->lock();
    int fd = file->file();
    bool ok = fd >= 0;
    if (!ok) ServerObject::logMessage(seekFailed);
    size_t at = 0;
    while (ok && at < rest.size()) {
        int count = static_cast<int>(std::min<size_t>(rest.size() - at, IOV_MAX));
        ssize_t w = ::pwritev(fd, rest.data() + at, count, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ServerObject::logMessage("block write failed\n");
            ok = false;
            break;
        }
        offset += w;
        // A short write goes on from the first byte it did not take.
        auto left = static_cast<size_t>(w);
        while (at < rest.size() && left >= rest[at].iov_len) left -= rest[at++].iov_len;
        if (left > 0) {
            rest[at].iov_base = static_cast<unsigned char*>(rest[at].iov_base) + left;
            rest[at].iov_len -= left;
        }
    }
    file->unlock();
    return ok;
}

bool File::syncFile() {
    lock();
    int fd = file();
    bool ok = fd >= 0 && QV_rsync(fd);
    unlock();
    if (!ok) ServerObject::logMessage(("file sync failed: " + fileName_).c_str());
    return ok;
}

int64_t File::fileLength() {
    lock();
    int fd = file();
    struct stat st {};
    int64_t length = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    unlock();
    return length;
}

int File::poolCount() {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    return pool.count;
}

int File::poolSize() {
    FilePool& pool = FilePool::shared();
    std::lock_guard guard(pool.lock);
    return static_cast<int>(pool.list.count());
}

} // namespace qv
