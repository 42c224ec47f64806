// The housekeeping loop, the checkpoint and the shutdown request.
#include "server/ServerProcess.h"

#include "core/Process.h"
#include "core/QVList.h"
#include "core/QVStorage.h"
#include "core/ServerObject.h"
#include "server/ServerState.h"
#include "server/TableListSnapshot.h"
#include "sql/InfoRoot.h"
#include "storage/InterTransaction.h"
#include "storage/StaticTable.h"

#include <cstdio>
#include <cstring>
#include <chrono>
#include <csignal>
#include <thread>

namespace qv::server {

namespace {

constexpr int kTick = 5;
constexpr int kTableCleanup = 300;
constexpr int32_t kManyDeletes = 10000;

bool timerOff(int t) { return t == ServerObject::kTimerOff; }

std::vector<staticTable*> allTables() { return storedTables(); }

volatile std::sig_atomic_t stopSignal = 0;

} // namespace

void ServerProcess::onStopSignal(int) { stopSignal = 1; }
bool ServerProcess::stopSignalled() { return stopSignal != 0; }

void ServerProcess::terminate() {
    std::lock_guard guard(qv::ServerObject::controlLock());
    if (cleanupOnExit_) poolState().timers.resetLog = -1;
    terminate_ = true;
}

void ServerProcess::deleteBlobs() {
    Ref<QVStorage> queue = qv::ServerObject::takeBlobDeleteQueue();
    if (!queue || !documents_) return;
    for (uint32_t i = 0; i < queue->count(); ++i) {
        const char* key = static_cast<const char*>(queue->elementAt(i));
        if (key && key[0]) documents_->removeFileNoFree(key);
    }
}

void ServerProcess::cleanupTables() {
    for (staticTable* t : allTables()) {
        if (t->deleteCount() > kManyDeletes) staticTable::rebuildTable(t);
    }
}

bool ServerProcess::resetLog(bool takeIntents) {
    qv::ServerObject::messageNotifyNoLock("Cleaning up database.");
    const std::string log = DatabaseFiles::paths().commandLog();
    qv::ServerObject::closeCommandLog();
    bool reopened = false;
    bool dumped = DatabaseFiles::saveDBSNormal(true, takeIntents, [&] {
        reopened = qv::ServerObject::openCommandLog(log.c_str(), true);
        return reopened;
    });
    if (!dumped) {
        // A dump that failed keeps every logged statement: the log goes on
        // where it was.
        if (!reopened) reopened = qv::ServerObject::openCommandLog(log.c_str(), false);
        qv::ServerObject::logMessage("Checkpoint failed: the master dump was not written; the command log is kept.");
        if (!reopened) std::fputs("Quorvale Error - could not open database file for output\n", stdout);
        return false;
    }
    qv::ServerObject::messageNotifyNoLock("Database clean.");
    qv::ServerObject::setNormalOperation(true);
    return true;
}

void ServerProcess::beginLoop() {
    tableCleanupTimer_ = kTableCleanup;
    // The start-up saved: lastOperation is that save's number (not -1), so
    // the first change ticks the operation file past the inventory.
    qv::ServerObject::setLastOperation(qv::ServerObject::operationNumber());
    ServerObject::setServerStarted(true);
}

bool ServerProcess::tick() {
    deleteBlobs();
    std::unique_lock<std::mutex> lock(qv::ServerObject::controlLock());
    PoolState& s = poolState();
    ServerObject::Timers& timers = s.timers;
    const bool running = s.taskCount > 0;
    const bool waiting = !s.taskList.empty();
    if (!running && timers.sinceLastCmd == 1 &&
        qv::ServerObject::operationNumber() != qv::ServerObject::lastOperation()) {
        if (DatabaseFiles::saveChanges()) qv::ServerObject::setLastOperation(qv::ServerObject::operationNumber());
    }
    if (timers.sinceLastCmd == 0) timers.sinceLastCmd = 1;
    tableCleanupTimer_ -= kTick;
    if (!timerOff(timers.resetLog)) timers.resetLog -= kTick;
    if (!timerOff(timers.resetMemory)) timers.resetMemory -= kTick;

    const bool checkpointDue = timers.resetLog < 0 && !timerOff(timers.resetLog);
    if (checkpointDue) {
        if (!running && !waiting && !InterTransaction::activeTransaction()) {
            // The dump waits for write intents, which wait under
            // controlLock: release it and keep statements out with the
            // exclusive schema lock instead.
            lock.unlock();
            qv::ServerObject::wantsToChangeSchema(nullptr);
            // A transaction begun before the schema lock was had would hold
            // intents the dump waits for while its next statement waits for
            // the schema: try again at the next tick instead.
            const bool ran = !InterTransaction::activeTransaction();
            if (ran) {
                for (staticTable* t : allTables()) staticTable::rebuildTable(t);
                resetLog(true);
            }
            qv::ServerObject::releaseChangeSchema(nullptr);
            lock.lock();
            if (ran && timers.resetLog < 0) timers.resetLog = ServerObject::kTimerOff;
        }
    } else if (terminate_ && !running && !waiting) {
        lock.unlock();
        qv::ServerObject::closeCommandLog();
        return false;
    }
    const bool idle = s.taskCount == 0 && s.taskList.empty();
    if (tableCleanupTimer_ < 0 && idle && !InterTransaction::activeTransaction()) {
        cleanupTables();
        tableCleanupTimer_ = kTableCleanup;
    }
    if (timers.resetMemory < 0 && !timerOff(timers.resetMemory)) {
        // Each message probe takes msgLock itself, inside controlLock.
        if (idle && !InterTransaction::activeTransaction() && !qv::ServerObject::isSendingMessages() &&
            qv::ServerObject::queuedMessageBatches() == 0) {
            ServerObject::cleanupExecutors();
            InfoRoot::cleanup();
            cleanupTables();
            if (documents_) documents_->cleanup();
            timers.resetMemory = ServerObject::kTimerOff;
        } else {
            timers.resetMemory = ServerObject::kMemoryTimer;
        }
    }
    lock.unlock();
    qv::ServerObject::wakeMessageSender();
    qv::ServerObject::controlSignal().notify_all();
    return true;
}

void ServerProcess::runLoop() {
    beginLoop();
    while (tick()) {
        // Five seconds between ticks; a stop signal ends the wait early so
        // the process goes at once when nothing runs.
        for (int slice = 0; slice < kTick * 10 && !stopSignalled(); ++slice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stopSignalled() && !terminate_) terminate();
    }
}

} // namespace qv::server
