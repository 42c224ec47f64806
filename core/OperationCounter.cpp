// ServerObject: the operation counter, the operation file and the
// index-dirty flag.
// Format of the operation file: docs/formats/operation-file.md.
//
// The counter moves once per save cycle: the first change after a save
// moves it (and the operation file) one ahead of the number the save wrote
// into the inventory; the next save catches up. At start, equal numbers mean
// the database was saved after its last change. operationTickLock guards the
// counter, lastOperation and the file; it is never taken inside logLock.
#include "core/ReplaceFile.h"
#include "core/ServerMessagesInternal.h"
#include "core/ServerObject.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qv {

namespace {

constexpr const char* kOperationFileFault = "Could not write the operation file: the change is not recorded.";

struct OperationCounter {
    // Under operationTickLock.
    int32_t operationNumber = 0;
    int32_t lastOperation = 0;
    std::string operationFile;

    std::atomic<bool> indexesAreDirty{false};
    std::atomic<ServerObject::IndexesSavedProbe> indexesSavedProbe{nullptr};
};

OperationCounter& counter() {
    static OperationCounter& c = *new OperationCounter;
    return c;
}

// Replaced whole, so a crash leaves the old number or the new one.
bool writeOperationFile(const OperationCounter& c, int32_t number) {
    if (c.operationFile.empty()) return true;
    return QV_replaceFile(c.operationFile.c_str(), std::to_string(number) + "\n");
}

} // namespace

void ServerObject::setOperationFilePath(const char* path) {
    OperationCounter& c = counter();
    std::lock_guard guard(operationTickLock());
    c.operationFile = path ? path : "";
}

bool ServerObject::initTickOperation() {
    OperationCounter& c = counter();
    bool written;
    {
        std::lock_guard guard(operationTickLock());
        written = writeOperationFile(c, c.operationNumber);
    }
    if (!written) detail::postAbortMessage(kOperationFileFault);
    return written;
}

bool ServerObject::tickOperation() {
    OperationCounter& c = counter();
    bool written = true;
    {
        std::lock_guard guard(operationTickLock());
        if (c.operationNumber == c.lastOperation) {
            int32_t next = c.operationNumber + 1;
            written = writeOperationFile(c, next);
            // Left behind on failure, so the next change writes it again.
            if (written) c.operationNumber = next;
        }
    }
    if (!written) detail::postAbortMessage(kOperationFileFault);
    return written;
}

int32_t ServerObject::operationNumber() {
    std::lock_guard guard(operationTickLock());
    return counter().operationNumber;
}

void ServerObject::setOperationNumber(int32_t number) {
    std::lock_guard guard(operationTickLock());
    counter().operationNumber = number;
}

int64_t ServerObject::timeStamp() { return static_cast<int64_t>(operationNumber()); }

int32_t ServerObject::lastOperation() {
    std::lock_guard guard(operationTickLock());
    return counter().lastOperation;
}

void ServerObject::setLastOperation(int32_t number) {
    std::lock_guard guard(operationTickLock());
    counter().lastOperation = number;
}

bool ServerObject::setIndexesDirty(bool dirty) {
    counter().indexesAreDirty.store(dirty);
    return dirty ? tickOperation() : true;
}

bool ServerObject::indexesAreDirty() {
    OperationCounter& c = counter();
    if (!c.indexesAreDirty.load()) return false;
    IndexesSavedProbe probe = c.indexesSavedProbe.load();
    return !(probe && probe());
}

void ServerObject::setIndexesSavedProbe(IndexesSavedProbe probe) { counter().indexesSavedProbe.store(probe); }

} // namespace qv
