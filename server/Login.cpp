// The login: a client is logged in when its login and the digest of its
// password match exactly one row of _SYS_USERS.
#include "server/ServerObject.h"

#include "core/Digest.h"
#include "core/QVList.h"
#include "executor/executor.h"
#include "server/ServerState.h"

#include <cstring>

namespace qv::server {

namespace {

// A text as an SQL string literal: every quote and every backslash doubled,
// so that the tokenizer reads back exactly the text, whatever it holds.
std::string literal(const char* text) {
    std::string out = "'";
    for (const char* p = text; *p; ++p) {
        if (*p == '\'' || *p == '\\') out += *p;
        out += *p;
    }
    out += '\'';
    return out;
}

} // namespace

std::string ServerObject::makePW(const char* password) { return passwordDigest(password ? password : ""); }

int ServerObject::map(char c) { return digestWeight(c); }

Ref<ClientConn> ServerObject::internalConnection() {
    auto conn = make<ClientConn>();
    conn->setLogin("admin");
    conn->setGroup("admin");
    conn->setPassword("");
    conn->setMessage("");
    return conn;
}

bool ServerObject::findUserExecute(const char* login, const char* digest, std::string& group) {
    Ref<ClientConn> internal = internalConnection();
    PoolState& p = poolState();
    executor* ex = nullptr;
    {
        // A lookup does not queue behind waiting statements: it takes the
        // first executor that comes free.
        std::unique_lock lock(controlLock());
        ex = waitForFreeExecutor(lock);
        ++p.taskCount;
    }
    std::string query = "select usergroup from _SYS_USERS where login = " + literal(login ? login : "") +
                        " and password = " + literal(digest ? digest : "");
    bool found = false;
    if (ex->execSQL(query.c_str(), internal.get()) == 1 && ex->rowsChanged() == 1) {
        int32_t length = 0;
        const char* bytes = ex->getBuffer(&length);
        if (bytes && length > 0) {
            group.assign(bytes, strnlen(bytes, static_cast<size_t>(length)));
            found = true;
        }
    }
    {
        std::lock_guard guard(controlLock());
        ex->execUnlock();
        ex->transactionEnabled(false);
        --p.taskCount;
        p.timers.sinceLastCmd = 0;
    }
    controlSignal().notify_all();
    return found;
}

Ref<ClientConn> ServerObject::call_register(const char* login, const char* password, const char*, const char* host,
                                            const char*, const char* processId, int* returnCode) {
    int ignored = 0;
    int& rc = returnCode ? *returnCode : ignored;
    rc = kLoginStarted;
    std::string name = login ? login : "";
    // The login is held in a 52-byte field of the protocol: a longer one
    // matches no user rather than being cut to someone else's.
    if (name.size() > 51) {
        rc = kLoginNoUser;
        return nullptr;
    }
    std::string digest;
    if (name.empty()) {
        name = "admin";
    } else {
        digest = makePW(password);
    }
    std::string group;
    if (!findUserExecute(name.c_str(), digest.c_str(), group)) {
        rc = kLoginNoUser;
        return nullptr;
    }
    auto conn = make<ClientConn>();
    conn->setLogin(name.c_str());
    conn->setPassword(digest.c_str());
    conn->setGroup(group.c_str());
    conn->setHost(std::string(host ? host : "").substr(0, 49).c_str());
    conn->setProcessID(std::string(processId ? processId : "").substr(0, 49).c_str());
    conn->setMessage("");
    {
        std::lock_guard guard(controlLock());
        connectionList()->addObject(conn.get());
    }
    rc = kLoginOK;
    return conn;
}

} // namespace qv::server
