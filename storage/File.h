// One page file (a table's data file or record list file) and the
// process-wide pool that keeps at most kMaxOpenFiles descriptors open.
//
// When one more file must be opened, the pool closes the descriptor of the
// least recently used file that nobody is using at that moment (a light
// close: the object, its path and its place stay); that file opens itself
// again when it is next used. Callers never see whether a file was closed in
// between, as long as they keep to the calling order:
//
//     file->lock();                 // one use: the descriptor stays open
//     int fd = file->file();        // as often as needed; -1 on failure
//     QV_rread(fd, ...) / QV_rwrite(fd, ...)
//     file->unlock();               // use given back, last-use stamp renewed
//
// Locks: a file's own mutex guards its descriptor, use count and stamp; the
// pool mutex guards the pool list and count. A thread may hold a file's
// mutex while it makes room (file mutex, then pool mutex). The pool only
// ever try-locks another file's mutex and skips a file it cannot take, so a
// thread taking that file into use can never deadlock against it.
//
// Failures are lines of the message log; the callers' requests go on.
#pragma once

#include "core/QVObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

struct iovec;

namespace qv {

class File : public QVObject {
public:
    static constexpr int kMaxOpenFiles = 49;

    // A File open on path, or nullptr ("Open file %s failed!" is logged).
    // The mode text is kept for information only ("w+" is kept as "a+"):
    // every page file is opened for reading and writing, created when
    // missing and never truncated.
    static Ref<File> newFile(const char* path, const char* mode);

    File();
    ~File() override;

    // Opens (or opens again, on another path) this object; false when the
    // path cannot be opened, the object then holds no descriptor.
    bool openFile(const char* path, const char* mode);
    // Replaces the kept mode text (at most 9 characters).
    void setParam(const char* mode);
    const char* param() const noexcept { return fileParam_; }
    const std::string& fileName() const noexcept { return fileName_; }

    // Takes a use: the file is reopened when it was closed and is not closed
    // by the pool until the matching unlock.
    void lock();
    // Gives a use back and renews the last-use stamp.
    void unlock();
    // The descriptor, reopening the file first when it is closed; -1 when
    // that fails. Only valid while the caller holds a use.
    int file();
    bool isLocked();
    // The last-use stamp; for a closed file the current counter value, so
    // open files are chosen for closing first.
    int64_t timeStamp();

    // Opens a closed file again; true when it is open afterwards.
    bool reopenFile();
    // Closes the descriptor unless the file is in use (false then).
    bool lightCloseFile();
    // Closes the descriptor; a later use reopens the file.
    void closeFile();

    // Makes every write so far durable; false ("file sync failed" logged)
    // when the file cannot be opened or the device refuses.
    bool syncFile();
    // The file's length in bytes, or -1 when it cannot be opened or read.
    int64_t fileLength();

    // Whether a descriptor is open now (for tests and diagnostics).
    bool isOpen();
    // The file's own mutex, so a test can hold it the way a thread taking
    // the file into use does.
    std::mutex& fileMutex() noexcept { return fileLock_; }

    // Mapped reads: copies size bytes at offset from a read-only shared
    // mapping of the file, made (or made again, at the file's current
    // length) when the bytes lie past the one there is; false when the file
    // does not hold them all or cannot be mapped, and the caller reads with
    // pread. The caller holds a use and passes its descriptor. Writes stay
    // pwrite (the mapping is shared, so it sees them). Page files are never
    // truncated; the mapping goes when the file is closed or the object
    // goes, so before a file is dropped or replaced.
    bool copyMapped(void* bytes, size_t size, int64_t offset, int fd);
    // The same bytes without a copy: a pointer into the mapping, kept valid
    // by hold (which outlives any later mapping, unmap or close of the file:
    // a mapping goes only when its last holder lets it go). nullptr when
    // copyMapped would answer false. The bytes are read-only.
    const unsigned char* viewMapped(size_t size, int64_t offset, int fd, std::shared_ptr<const void>& hold);
    // The same from the mapping there is, without a use of the file or its
    // descriptor (a mapping stays valid when the pool closes an idle file's
    // descriptor); nullptr when the mapping does not cover the bytes, and
    // the caller goes through viewMapped.
    const unsigned char* viewIfMapped(size_t size, int64_t offset, std::shared_ptr<const void>& hold);
    void unmap();
    // The bytes mapped now (for tests and diagnostics).
    size_t mappedLength();
    // Asks the processor to start loading the mapped byte at offset, so
    // that a lookup's cache misses overlap its other work instead of
    // following each other. Only a hint: no byte is read and no lock taken;
    // nothing when no mapping covers offset. A mapping that went meanwhile
    // costs nothing either, as a prefetch never faults.
    void prefetchMapped(int64_t offset) const noexcept {
        const unsigned char* base = hintBase_.load(std::memory_order_relaxed);
        if (base && offset >= 0 && static_cast<uint64_t>(offset) < hintLength_.load(std::memory_order_relaxed)) {
            __builtin_prefetch(base + offset);
        }
    }

    // The pool ------------------------------------------------------------

    // Number of pool files whose descriptor is open.
    static int poolCount();
    // Number of files in the pool list.
    static int poolSize();

private:
    friend struct FilePool;

    // Makes room for self, which is about to open: counts it open and, above
    // kMaxOpenFiles, lightly closes the least recently used idle file.
    void openingFile();
    static void closingFile();
    static void addFileToList(File* f);
    static void removeFileFromList(File* f);
    static int64_t takeStamp();

    // Under fileLock_.
    bool reopenLocked();
    void closeLocked();

    int fp_ = -1;
    std::string fileName_;
    char fileParam_[10] = "";
    int lockCount_ = 0;
    int64_t lastAccessed_ = 0;
    bool inPoolList_ = false;
    std::mutex fileLock_;
    // Taken alone, inside a use: shared for a copy, alone for a new mapping.
    std::shared_mutex mapLock_;
    // The current mapping; pages that view it hold it too (viewMapped).
    std::shared_ptr<const void> mapHold_;
    unsigned char* map_ = nullptr;
    size_t mapLength_ = 0;
    // map_ and mapLength_ for prefetchMapped, which reads them without
    // mapLock_ (set with them, under it alone).
    std::atomic<const unsigned char*> hintBase_{nullptr};
    std::atomic<uint64_t> hintLength_{0};
};

// Page I/O of the data and record list files: one whole page at offset,
// under a use of the file. Failures are message log lines: seekFailed when
// there is no file or no descriptor, else readFailed, "block write failed\n"
// or "block flush failed\n". A read that ends early at the end of the file
// succeeds, zero-filled, and *got (when given) receives the bytes the file
// held.
// The page at offset as a view of the file's mapping (File::viewMapped),
// under a use of the file; nullptr, with nothing logged, when there is no
// file or descriptor or the file does not hold the whole page: the caller
// then reads it with readPageBlock.
const unsigned char* viewPageBlock(File* file, size_t size, int64_t offset, std::shared_ptr<const void>& hold);
bool readPageBlock(File* file, void* bytes, size_t size, int64_t offset, const char* seekFailed,
                   const char* readFailed, size_t* got = nullptr);
bool writePageBlock(File* file, const void* bytes, size_t size, int64_t offset, const char* seekFailed);
// The n buffers one after another at offset, with as few positional writes
// as the system allows (pwritev); the same failures as writePageBlock.
bool writePageBlocks(File* file, const struct iovec* blocks, int n, int64_t offset, const char* seekFailed);
// One run of pages of pageSize bytes each: pages[i] is (its file, its page
// number, its image). Writes them with writePageBlocks when they are one
// file's pages of consecutive numbers; otherwise logs seekFailed and writes
// nothing.
struct RunPage {
    File* file;
    int32_t number;
    const void* image;
};
bool writePageRun(const RunPage* pages, int32_t n, size_t pageSize, const char* seekFailed);

} // namespace qv
