// The in-process engine for executor tests: a database in a temporary
// installation directory, the server-wide state without the network, a
// recording stand-in for the client's connection, an "admin" and a plain
// client, and the command log read back unscrambled.
//
// run() takes the road the server takes with a client's statement: the
// executor runs it, and when it answered 1 and its log mark is set the
// statement (with its row-id text) goes to the command log.
#pragma once

#include "core/ClientConn.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "storage/InterTransaction.h"
#include "storage/StoredTableFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// The client's side of a result stream: records the header and every
// chunk, and answers each chunk from a script ("more", "abort", or "" for
// no answer at all); past the script it answers "more".
class RecordingClient final : public qv::ResultChannel {
public:
    void sendHeader(const qv::Dictionary& header) override {
        std::lock_guard g(m_);
        headers.push_back(header);
    }
    std::optional<qv::Dictionary> sendChunk(const void* bytes, size_t length) override {
        std::lock_guard g(m_);
        chunks.emplace_back(static_cast<const char*>(bytes), length);
        std::string answer = "more";
        if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        }
        if (answer.empty()) return std::nullopt;
        qv::Dictionary reply;
        reply["action"] = answer;
        return reply;
    }

    std::deque<std::string> script;
    std::vector<qv::Dictionary> headers;
    std::vector<std::string> chunks;

private:
    std::mutex m_;
};

inline std::string commandLogPath() { return storageRoot() + "/Databases/store.db/database.dbs"; }

// The command log's statements, unscrambled, in order.
inline std::vector<std::string> commandLog() {
    std::vector<std::string> lines;
    std::ifstream in(commandLogPath(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::string text = qv::scrambler::unscrambleLine(line);
        if (!text.empty()) lines.push_back(text);
    }
    return lines;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        storageRoot();
        ASSERT_TRUE(qv::ServerObject::openCommandLog(commandLogPath().c_str(), true));
        admin = qv::make<qv::ClientConn>();
        admin->setLogin("admin");
        admin->setGroup("admin");
        plain = qv::make<qv::ClientConn>();
        plain->setLogin("joe");
        plain->setGroup("staff");
        ex = qv::make<qv::executor>();
        ex->init();
        ex->setResultChannel(&client);
    }
    void TearDown() override {
        for (qv::ClientConn* c : {admin.get(), plain.get()}) {
            if (qv::InterTransaction* t = c->interTransaction()) t->release();
            c->removeAllLocks();
        }
        qv::ServerObject::closeCommandLog();
    }

    // The server's road for one client statement.
    int32_t run(const char* sql, qv::ClientConn* conn, qv::executor* on = nullptr) {
        qv::executor& e = on ? *on : *ex;
        int32_t done = e.execSQL(sql, conn);
        // As the server's statement run: a write statement that logged
        // itself under its lock is not logged again.
        if (done == 1 && e.shouldlog() == 1 && !e.loggedApplied()) {
            if (e.rowidString()[0])
                qv::ServerObject::doCmdLog(sql, e.rowidString());
            else
                qv::ServerObject::doCmdLog(sql);
        }
        return done;
    }
    int32_t run(const char* sql) { return run(sql, plain.get()); }

    // The result bytes of the last query: its chunks, then the final bytes.
    std::string resultBytes() {
        std::string bytes;
        for (const std::string& c : client.chunks) bytes += c;
        int32_t n = 0;
        if (const char* p = ex->getBuffer(&n)) bytes.append(p, static_cast<size_t>(n));
        return bytes;
    }

    qv::Ref<qv::ClientConn> admin;
    qv::Ref<qv::ClientConn> plain;
    qv::Ref<qv::executor> ex;
    RecordingClient client;
};

} // namespace qvtest
