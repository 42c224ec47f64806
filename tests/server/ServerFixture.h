// A database served in this process on loopback: a temporary installation
// with free ports, its own name server program, the stand-in statements and
// the in-process server of the database "shop".
#pragma once

#include "core/Scrambler.h"
#include "net/NetConnection.h"
#include "net/NetTestSupport.h"
#include "executor/ResultRows.h"
#include "server/InProcessServer.h"
#include "server/StandIn.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace qvtest {

inline constexpr const char* kDatabase = "shop";

class Served : public ::testing::Test {
protected:
    void SetUp() override {
        if (useNameServer()) {
            nameserver_ = std::make_unique<Program>(qvtest::programPath("nameserver"), std::vector<std::string>{},
                                                    install.root.file("nameserver.out"));
            ASSERT_GT(nameserver_->pid(), 0);
            ASSERT_TRUE(eventually([] { return qv::NetConnection::nameserver() != nullptr; }, 30))
                << nameserver_->output();
        }
        standin::install();
        ASSERT_TRUE(server.start(kDatabase, executors(), useNameServer()));
        port_ = freePort();
        ASSERT_TRUE(server.serveOnPort(port_));
    }
    virtual int executors() { return 5; }
    // Without it (the default) clients connect to the server's port.
    virtual bool useNameServer() { return false; }

    // A plain connection to the served database, not logged in.
    qv::Ref<qv::NetConnection> connect() {
        auto c = qv::make<qv::NetConnection>();
        EXPECT_TRUE(c->connectToPort(port_, "127.0.0.1"));
        return c;
    }
    static qv::Dictionary registration(const std::string& login, const std::string& password) {
        return {{"action", "call_register"}, {"dblogin", login},       {"dbpassword", password},
                {"userlogin", "tester"},     {"hostName", "localhost"}, {"databaseName", kDatabase},
                {"processId", "42"}};
    }
    // A connection logged in as login.
    qv::Ref<qv::NetConnection> login(const std::string& name = "", const std::string& password = "") {
        auto c = connect();
        std::optional<qv::Dictionary> r = c->sendDictionary(registration(name, password));
        EXPECT_TRUE(r && r->textOr("result") == "succeed") << name;
        return c;
    }
    // The command log's statements, unscrambled.
    static std::vector<std::string> commandLog() {
        std::vector<std::string> lines;
        std::ifstream in(qv::server::InProcessServer::databaseDirectory(kDatabase) + "/database.dbs",
                         std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            std::string text = qv::scrambler::unscrambleLine(line);
            if (!text.empty()) lines.push_back(text);
        }
        return lines;
    }

    // The rows of a query run as the server's own statement (no client),
    // each cell as text ("NULL" for a NULL).
    Rows rows(const char* sql, size_t columns = 0) {
        int changed = 0;
        std::optional<std::string> bytes = server.server()->localExecute(sql, &changed);
        if (!bytes) return {};
        if (columns == 0) {
            // The select list's length: commas before FROM.
            std::string text(sql);
            std::string list = text.substr(0, text.find(" from "));
            columns = 1 + static_cast<size_t>(std::count(list.begin(), list.end(), ','));
        }
        return resultRows(*bytes, columns);
    }

    Installation install;
    int port_ = 0;
    std::unique_ptr<Program> nameserver_;
    qv::server::InProcessServer server;
};

} // namespace qvtest
