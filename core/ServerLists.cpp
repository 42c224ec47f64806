// ServerObject: the table, view and connection lists and the blob deletion
// queue.
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/ServerState.h"
#include "core/Text.h"

#include <cstring>

namespace qv {

namespace {
constexpr uint32_t kBlobKeyLength = 8;
constexpr uint32_t kBlobSlot = 20;
} // namespace

// The lists are made under a once-flag rather than their own lock, so that a
// first use by a caller that already holds the list's lock cannot deadlock.
QVList* ServerObject::tableList() {
    ServerState& s = serverState();
    std::call_once(s.tableListMade, [&s] { s.dbTableList = make<QVList>(); });
    return s.dbTableList.get();
}

void ServerObject::lockTableList() { XQ_lock_mutex(serverState().tableListLock); }
void ServerObject::unlockTableList() { XQ_unlock_mutex(serverState().tableListLock); }

QVList* ServerObject::viewList() {
    ServerState& s = serverState();
    std::call_once(s.viewListMade, [&s] { s.viewList = make<QVList>(); });
    return s.viewList.get();
}

void ServerObject::lockViewList() { XQ_lock_mutex(serverState().viewLock); }
void ServerObject::unlockViewList() { XQ_unlock_mutex(serverState().viewLock); }

void ServerObject::setDirtyViewList() { serverState().viewListIsDirty.store(true); }
bool ServerObject::takeDirtyViewList() { return serverState().viewListIsDirty.exchange(false); }

QVList* ServerObject::connectionList() {
    ServerState& s = serverState();
    std::call_once(s.connectionListMade, [&s] { s.connectionList = make<QVList>(); });
    return s.connectionList.get();
}

void ServerObject::markBlobForDelete(const char* key) {
    if (!key || !isNormalOperation() || std::strlen(key) != kBlobKeyLength) return;
    char slot[kBlobSlot] = {};
    copyLimited(slot, sizeof slot, key);
    ServerState& s = serverState();
    std::lock_guard guard(s.deleteBlobLock);
    if (!s.deleteBlobQueue) s.deleteBlobQueue = make<QVStorage>(10, kBlobSlot, "blob deletion queue");
    s.deleteBlobQueue->addElement(slot);
}

Ref<QVStorage> ServerObject::takeBlobDeleteQueue() {
    ServerState& s = serverState();
    std::lock_guard guard(s.deleteBlobLock);
    Ref<QVStorage> taken;
    taken.swap(s.deleteBlobQueue);
    return taken;
}

} // namespace qv
