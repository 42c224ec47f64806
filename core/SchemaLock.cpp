// The schema lock: statements share the schema, a schema change takes it
// alone. A wanted change keeps new shared users out (writer preference) and
// starts once the users already inside have left. Waiters sleep on a
// condition under controlLock, so a waiting thread holds no lock.
//
// A statement's shared use is one atomic count and one look at the change's
// flag: every statement of every connection passes here twice, and the
// server's controlLock, which also guards the executor pool, is taken only
// while a change is wanted. The count and the flags are sequentially
// consistent: a user counts itself in and then looks at the flag, a change
// sets its flag and then looks at the count, so at least one of them sees
// the other and nobody is inside together with a running change.
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "core/ServerState.h"

namespace qv {

namespace {

// One user less; the last one out wakes a change that waits for it. The
// change looks at the count under controlLock before it sleeps, so the
// wake-up is sent with that lock taken once after the count went down.
void countOut(ServerState& s) {
    int users = s.threadsUsingSchema.load();
    do {
        // An unmatched release must not let a change start while
        // statements still run.
        if (users == 0) return;
    } while (!s.threadsUsingSchema.compare_exchange_weak(users, users - 1));
    if (users == 1 && s.wantsToChangeSchema.load()) {
        { std::lock_guard guard(s.controlLock); }
        s.schemaSignal.notify_all();
    }
}

// Counts a user in unless `keptOut` is set; with it set, waits under
// controlLock until it is clear and counts in there (a change sets its
// flags under controlLock, so none can start in between).
void countIn(ServerState& s, const std::atomic<bool>& keptOut) {
    if (!keptOut.load()) {
        s.threadsUsingSchema.fetch_add(1);
        if (!keptOut.load()) return;
        countOut(s);
    }
    std::unique_lock guard(s.controlLock);
    s.schemaSignal.wait(guard, [&] { return !keptOut.load(); });
    s.threadsUsingSchema.fetch_add(1);
}

} // namespace

void ServerObject::obtainSchema() {
    ServerState& s = serverState();
    countIn(s, s.wantsToChangeSchema);
}

void ServerObject::obtainSchemaInTransaction() {
    ServerState& s = serverState();
    countIn(s, s.schemaChangeRunning);
}

void ServerObject::releaseSchema() { countOut(serverState()); }

void ServerObject::wantsToChangeSchema(ClientConn* conn) {
    // Re-entry by the holder: its statements call in again while it holds
    // the change.
    if (conn && conn->isChangingSchema()) return;
    ServerState& s = serverState();
    std::unique_lock guard(s.controlLock);
    s.schemaSignal.wait(guard, [&s] { return !s.wantsToChangeSchema.load(); });
    s.wantsToChangeSchema = true;
    if (conn) conn->setChangeSchema(true);
    for (;;) {
        s.schemaSignal.wait(guard, [&s] { return s.threadsUsingSchema.load() == 0; });
        s.schemaChangeRunning = true;
        if (s.threadsUsingSchema.load() == 0) break;
        // A statement of a transaction counted itself in at the same
        // moment: it runs first, and those that saw the change running wait
        // for this one to clear it.
        s.schemaChangeRunning = false;
        s.schemaSignal.notify_all();
    }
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

int ServerObject::threadsUsingSchema() { return serverState().threadsUsingSchema.load(); }

bool ServerObject::isSchemaChangeWanted() { return serverState().wantsToChangeSchema.load(); }

} // namespace qv
