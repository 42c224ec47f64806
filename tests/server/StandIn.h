// Stand-ins kept where they show the server's road better than a real
// statement can: a SELECT from the table "_WAIT" blocks until release() (the
// pool tests hold an executor with it), every SELECT records the login of
// its connection in the run order, and NEWID FOR "broken" fails after it
// wrote result bytes (a failed statement that carries data). Every other
// statement runs through the executor's real handlers (the server installs
// the schema statements at its set-up).
#pragma once

#include "core/ClientConn.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest::standin {

struct Store {
    std::mutex m;
    std::vector<std::string> selectOrder;  // logins, in the order SELECTs began
    std::condition_variable waitRelease;
    int waiting = 0;
    bool released = false;
};

inline Store& store() {
    static Store* s = new Store;
    return *s;
}

inline void release() {
    std::lock_guard g(store().m);
    store().released = true;
    store().waitRelease.notify_all();
}

inline int waitingSelects() {
    std::lock_guard g(store().m);
    return store().waiting;
}

// The real handlers the stand-ins hand every other statement to.
inline qv::executor::Handler& realSelect() {
    static qv::executor::Handler h = nullptr;
    return h;
}
inline qv::executor::Handler& realNewId() {
    static qv::executor::Handler h = nullptr;
    return h;
}

// The table name after FROM (or after NEWID FOR), read with the statement's
// own token cursor.
inline std::string tableAfter(qv::executor& ex, int32_t keyword) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    for (int32_t t; (t = ex.nextToken(i, text)) != 0;)
        if (t == keyword) return ex.nextToken(i, text) == qv::tok::Label ? text : std::string();
    return {};
}

inline int32_t select(qv::executor& ex, qv::ClientConn* conn) {
    std::string name = tableAfter(ex, qv::tok::From);
    {
        std::unique_lock lock(store().m);
        store().selectOrder.push_back(conn ? conn->login() : "");
        if (name == "_WAIT") {
            ++store().waiting;
            store().waitRelease.wait(lock, [] { return store().released; });
            --store().waiting;
            return 1;
        }
    }
    return realSelect()(ex, conn);
}

// NEWID FOR broken: one row, then a failure (a statement that fails with
// result bytes left).
inline int32_t newId(qv::executor& ex, qv::ClientConn* conn) {
    if (tableAfter(ex, qv::tok::NewIdFor) != "broken") return realNewId()(ex, conn);
    ex.beginResult({{"broken", "id", 'C'}}, 1);
    ex.beginRow();
    ex.putText("id-broken");
    ex.endResult();
    return ex.statementError("Seed file unreadable.");
}

// Installs the stand-ins over the real handlers (again after the server's
// set-up installed its own: the saved real ones stay).
inline void install() {
    if (qv::executor::installedHandler(qv::tok::Select) != &select)
        realSelect() = qv::executor::installedHandler(qv::tok::Select);
    if (qv::executor::installedHandler(qv::tok::NewIdFor) != &newId)
        realNewId() = qv::executor::installedHandler(qv::tok::NewIdFor);
    qv::executor::installHandler(qv::tok::NewIdFor, &newId);
    qv::executor::installHandler(qv::tok::Select, &select);
}

} // namespace qvtest::standin
