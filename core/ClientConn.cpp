/*
 * Keeps a client's identity texts and carries its connection to its end, which may come while a
 * statement still runs. dealloc tells ServerObject first, then either runs completeFree or, with
 * isActive_ set, leaves that to the setActive(false) that ends the statement. Both decide under
 * activeLock_, so whichever comes second sees the other's flag.
 */
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "core/Text.h"

#include <atomic>

namespace qv {

namespace {
// Null until the engine installs its hook; completeFree then skips the call.
std::atomic<ClientConn::EngineRelease> engineRelease{nullptr};

void copyField(char* field, size_t size, const char* text) { copyLimited(field, size, text ? text : ""); }
} // namespace

void ClientConn::setEngineRelease(EngineRelease release) { engineRelease.store(release); }

void ClientConn::setLogin(const char* text) { copyField(login_, sizeof login_, text); }
void ClientConn::setUnixLogin(const char* text) { copyField(unixLogin_, sizeof unixLogin_, text); }
void ClientConn::setGroup(const char* text) { copyField(group_, sizeof group_, text); }
void ClientConn::setPassword(const char* digest) { copyField(password_, sizeof password_, digest); }
void ClientConn::setHost(const char* text) { copyField(hostname_, sizeof hostname_, text); }
void ClientConn::setProcessID(const char* text) { copyField(processID_, sizeof processID_, text); }
void ClientConn::setMessage(const char* text) { copyField(message_, sizeof message_, text); }

bool ClientConn::isActive() {
    std::lock_guard guard(activeLock_);
    return isActive_;
}

bool ClientConn::isDelayedFree() {
    std::lock_guard guard(activeLock_);
    return delayedFree_;
}

void ClientConn::setActive(bool active) {
    bool complete;
    {
        std::lock_guard guard(activeLock_);
        isActive_ = active;
        complete = !active && delayedFree_;
        if (complete) delayedFree_ = false;
    }
    // Called after the guard's scope because completeFree takes activeLock_ itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (complete) completeFree();
}

void ClientConn::dealloc() {
    {
        std::lock_guard guard(activeLock_);
        if (deallocated_) return;
        // Separate from freed_: after a delayed dealloc this is true while freed_ is still false.
        deallocated_ = true;
    }
    ServerObject::willFreeClientConnection(this);
    {
        std::lock_guard guard(activeLock_);
        // The running statement still uses the locks, the transaction and
        // the executor: its end completes the free.
        if (isActive_) {
            delayedFree_ = true;
            return;
        }
    }
    completeFree();
}

void ClientConn::completeFree() {
    {
        std::lock_guard guard(activeLock_);
        // The destructor comes here even after a finished dealloc; this keeps the executor and the
        // locks from being released twice.
        if (freed_) return;
        freed_ = true;
    }
    // The executor goes back only once no statement runs on it.
    if (QVObject* executor = executorObj_) {
        // Cleared before the hand-over, so the connection never points at an executor it has given
        // back.
        executorObj_ = nullptr;
        ServerObject::freeExecutor(executor);
    }
    if (lockList_.count() > 0 || interTransaction_) {
        if (EngineRelease release = engineRelease.load()) release(this);
    }
    netConnection_ = nullptr;
}

ClientConn::~ClientConn() {
    if (!deallocated_) ServerObject::willFreeClientConnection(this);
    completeFree();
}

} // namespace qv
