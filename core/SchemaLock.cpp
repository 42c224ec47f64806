// The schema lock: statements share the schema, a schema change takes it
// alone. A wanted change keeps new shared users out (writer preference) and
// starts once the users already inside have left. Waiters sleep on a
// condition under controlLock, so a waiting thread holds no lock.
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "core/ServerState.h"

namespace qv {

void ServerObject::obtainSchema() {
    ServerState& s = serverState();
    std::unique_lock guard(s.controlLock);
    s.schemaSignal.wait(guard, [&s] { return !s.wantsToChangeSchema; });
    ++s.threadsUsingSchema;
}

void ServerObject::obtainSchemaInTransaction() {
    ServerState& s = serverState();
    std::unique_lock guard(s.controlLock);
    s.schemaSignal.wait(guard, [&s] { return !s.schemaChangeRunning; });
    ++s.threadsUsingSchema;
}

void ServerObject::releaseSchema() {
    ServerState& s = serverState();
    bool last = false;
    {
        std::lock_guard guard(s.controlLock);
        // An unmatched release must not let a change start while
        // statements still run.
        if (s.threadsUsingSchema == 0) return;
        last = --s.threadsUsingSchema == 0;
    }
    if (last) s.schemaSignal.notify_all();
}

void ServerObject::wantsToChangeSchema(ClientConn* conn) {
    // Re-entry by the holder: its statements call in again while it holds
    // the change.
    if (conn && conn->isChangingSchema()) return;
    ServerState& s = serverState();
    std::unique_lock guard(s.controlLock);
    s.schemaSignal.wait(guard, [&s] { return !s.wantsToChangeSchema; });
    s.wantsToChangeSchema = true;
    if (conn) conn->setChangeSchema(true);
    s.schemaSignal.wait(guard, [&s] { return s.threadsUsingSchema == 0; });
    s.schemaChangeRunning = true;
}

void ServerObject::releaseChangeSchema(ClientConn* conn) {
    if (conn && !conn->isChangingSchema()) return;
    ServerState& s = serverState();
    {
        std::lock_guard guard(s.controlLock);
        s.wantsToChangeSchema = false;
        s.schemaChangeRunning = false;
        if (conn) conn->setChangeSchema(false);
    }
    s.schemaSignal.notify_all();
}

int ServerObject::threadsUsingSchema() {
    ServerState& s = serverState();
    std::lock_guard guard(s.controlLock);
    return s.threadsUsingSchema;
}

bool ServerObject::isSchemaChangeWanted() {
    ServerState& s = serverState();
    std::lock_guard guard(s.controlLock);
    return s.wantsToChangeSchema;
}

} // namespace qv
