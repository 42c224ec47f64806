// The process-wide state behind the class side of ServerObject. Internal to
// the ServerObject implementation files; everyone else goes through
// ServerObject.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"
#include "core/QVStorage.h"
#include "core/XQDefaults.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class ServerObject;

struct ServerState {
    std::mutex operationTickLock;
    std::mutex tableListLock;
    std::mutex controlLock;
    std::mutex viewLock;
    std::mutex logLock;
    std::mutex msgLock;
    std::mutex deleteBlobLock;
    std::condition_variable msgSignal;
    std::condition_variable controlSignal;
    // Schema waiters sleep here under controlLock, apart from controlSignal,
    // so a schema release wakes only them.
    std::condition_variable schemaSignal;

    std::atomic<ServerObject*> globalObject{nullptr};
    char databaseName[52] = "";
    // QV_processID() once initAction ran: that text is never freed, and no
    // copy can cut a long host name.
    std::atomic<const char*> serverID{""};

    std::atomic<bool> normalOperation{false};
    std::atomic<bool> trainIndexFlag{false};
    std::atomic<bool> distributedIds{false};
    std::atomic<char> distributedChar{0};
    std::atomic<int32_t> clientServerId{0};

    // The schema lock (SchemaLock.cpp): shared users count themselves in
    // and out without a lock; the flags change under controlLock.
    std::atomic<int> threadsUsingSchema{0};
    std::atomic<bool> wantsToChangeSchema{false};
    // The change has started (no shared user left); until then it is only
    // wanted.
    std::atomic<bool> schemaChangeRunning{false};

    std::once_flag tableListMade, viewListMade, connectionListMade, defaultObjectMade;
    Ref<QVList> dbTableList;
    Ref<QVList> viewList;
    Ref<QVList> connectionList;
    std::atomic<bool> viewListIsDirty{false};
    Ref<XQDefaults> defaultObject;

    // Under deleteBlobLock.
    Ref<QVStorage> deleteBlobQueue;
};

// Made on first use and never destroyed, so no thread can outlive it.
ServerState& serverState();

} // namespace qv
