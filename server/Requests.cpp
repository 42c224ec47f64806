// The blob requests and the shutdown request.
//
// The blob store checks every key it is handed (DocumentServer::isValidKey),
// so no request can reach a file outside the store. Each blob operation
// sets the memory clean-up timer: reading and removing set it to 600
// seconds before they start; storing switches it off while it stores and
// sets it to 600 seconds afterwards, whatever the outcome.
#include "server/ServerObject.h"

#include "server/ServerState.h"
#include "storage/DocumentServer.h"

namespace qv::server {

namespace {
void setMemoryTimer(int seconds) {
    std::lock_guard guard(ServerObject::controlLock());
    poolState().timers.resetMemory = seconds;
}
} // namespace

Dictionary ServerObject::call_getFile(const char* key) {
    setMemoryTimer(kMemoryTimer);
    std::optional<std::string> bytes;
    if (documentServer_ && key) bytes = documentServer_->_getFile(key);
    if (!bytes) return Dictionary{{"result", "failed"}};
    return Dictionary{{"action", "object"}, {"parameter", "object"}, {"data", Value::bytes(std::move(*bytes))}};
}

bool ServerObject::call_removeFile(const char* key) {
    setMemoryTimer(kMemoryTimer);
    return documentServer_ && key && documentServer_->_removeFile(key);
}

std::optional<std::string> ServerObject::call_insertFile(const char* key, const void* contents, size_t size) {
    setMemoryTimer(kTimerOff);
    std::optional<std::string> stored;
    if (documentServer_) {
        std::string_view data(static_cast<const char*>(contents), contents ? size : 0);
        if (key) {
            if (documentServer_->_insertBlob(data, key)) stored = key;
        } else {
            stored = documentServer_->_insertBlob(data);
        }
    }
    setMemoryTimer(kMemoryTimer);
    return stored;
}

int ServerObject::connectRemoteServer(const char*, const char*, const char*) { return 0; }

void ServerObject::removeProxy(const char*) { std::lock_guard guard(controlLock()); }

void ServerObject::proxyDeliveredMessage(const char*) { std::lock_guard guard(controlLock()); }

void ServerObject::proxyInsertFile(const char*, const void*, size_t, const char*) {
    setMemoryTimer(kTimerOff);
    setMemoryTimer(kMemoryTimer);
}

std::optional<std::string> ServerObject::proxyExecuteSQL(const char* sql, const char*) {
    int rows = 0;
    return localExecute(sql, &rows);
}

void ServerObject::call_terminate() {
    if (terminate_) terminate_();
}

} // namespace qv::server
