// The executor pool and the statement run: first-come first-served waiting
// with one executor, growth when open transactions hold every executor, a
// transaction's own executor, the command log of a statement that changed
// data, the timers.
#include "server/ServerFixture.h"

#include <future>

using namespace qv;
using namespace qvtest;
using Server = qv::server::ServerObject;

namespace {

class OneExecutor : public Served {
protected:
    int executors() override { return 1; }
    Ref<ClientConn> client(const char* login) {
        auto c = make<ClientConn>();
        c->setLogin(login);
        c->setGroup("admin");
        return c;
    }
    // Runs a statement on a thread of its own.
    std::future<std::optional<Dictionary>> run(const char* sql, ClientConn* conn) {
        return std::async(std::launch::async, [this, sql, conn] {
            int rows = 0;
            return server.server()->localExecute(sql, conn, &rows);
        });
    }
    static bool within(std::future<std::optional<Dictionary>>& f, double seconds = 10) {
        return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }
};

} // namespace

TEST_F(OneExecutor, ClientsWaitAndAreServedInTheOrderTheyStartedToWait) {
    std::vector<Ref<ClientConn>> clients{client("a"), client("b"), client("c"), client("d")};
    std::vector<std::future<std::optional<Dictionary>>> runs;
    runs.push_back(run("select x from _WAIT", clients[0].get()));
    ASSERT_TRUE(eventually([] { return standin::waitingSelects() == 1; }));
    for (int i = 1; i < 4; ++i) {
        runs.push_back(run("select x from _WAIT", clients[i].get()));
        ASSERT_TRUE(eventually([i] { return Server::waitingCount() == i; })) << i;
    }
    EXPECT_EQ(Server::taskCount(), 1);
    EXPECT_EQ(Server::timers().resetLog, Server::kTimerOff);
    EXPECT_EQ(Server::timers().resetMemory, Server::kTimerOff);
    standin::release();
    for (auto& r : runs) {
        ASSERT_TRUE(within(r));
        std::optional<Dictionary> reply = r.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->textOr("action"), "done");
    }
    std::lock_guard g(standin::store().m);
    EXPECT_EQ(standin::store().selectOrder, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Server::maxExecutor(), 1);
    EXPECT_EQ(Server::taskCount(), 0);
    EXPECT_EQ(Server::timers().sinceLastCmd, 0);
    EXPECT_EQ(Server::timers().resetMemory, Server::kMemoryTimer);
}

TEST_F(OneExecutor, ThePoolGrowsWhenOpenTransactionsHoldEveryExecutor) {
    auto a = client("a"), b = client("b"), c = client("c");
    auto started = run("START TRANSACTION", a.get());
    ASSERT_TRUE(within(started));
    ASSERT_TRUE(started.get());
    ASSERT_NE(a->executorObj(), nullptr);

    // Every executor is held by a transaction: the next client gets a new
    // one at once.
    auto blocked = run("select x from _WAIT", b.get());
    ASSERT_TRUE(eventually([] { return standin::waitingSelects() == 1; }));
    EXPECT_EQ(Server::maxExecutor(), 2);

    // The pool is exhausted now, but not by transactions alone: c waits,
    // while a's statements run on its own executor.
    auto waiting = run("select login from _SYS_USERS", c.get());
    ASSERT_TRUE(eventually([] { return Server::waitingCount() == 1; }));
    auto own = run("select login from _SYS_USERS", a.get());
    ASSERT_TRUE(within(own));
    std::optional<Dictionary> reply = own.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->textOr("parameter"), "1");
    EXPECT_EQ(Server::waitingCount(), 1);
    EXPECT_EQ(Server::maxExecutor(), 2);

    standin::release();
    ASSERT_TRUE(within(blocked));
    ASSERT_TRUE(within(waiting));
    EXPECT_EQ(waiting.get()->textOr("parameter"), "1");
    auto rolledBack = run("ROLLBACK", a.get());
    ASSERT_TRUE(within(rolledBack));
    EXPECT_EQ(a->executorObj(), nullptr);
    EXPECT_EQ(Server::maxExecutor(), 2);  // it never shrinks
}

TEST_F(OneExecutor, AStatementThatChangedDataIsLoggedAndAFailedOneIsNot) {
    auto a = client("a");
    const size_t before = commandLog().size();
    int rows = -5;
    std::optional<Dictionary> reply = server.server()->localExecute(
        "insert into _SYS_USERS (login, password, usergroup, fullname) values ('kim', '', 'staff', 'Kim')", a.get(),
        &rows);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->textOr("parameter"), "1");
    EXPECT_FALSE(reply->has("error"));
    EXPECT_EQ(rows, 1);
    reply = server.server()->localExecute("insert into NOWHERE (a) values ('1')", a.get(), &rows);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->textOr("error").find("insert error: table not found."), std::string::npos);
    EXPECT_FALSE(reply->has("parameter"));
    std::vector<std::string> log = commandLog();
    ASSERT_EQ(log.size(), before + 1);
    // The new row's id goes with it, so that a replay makes the same row.
    EXPECT_EQ(log.back().rfind(
                  "insert into _SYS_USERS (login, password, usergroup, fullname) values ('kim', '', 'staff', 'Kim') "
                  "SET _rowid ",
                  0),
              0u)
        << log.back();
    // Without an address for the row count there is no reply.
    EXPECT_FALSE(server.server()->localExecute("select login from _SYS_USERS", a.get(), nullptr));

    // Without a client: the result bytes, or -1 after a failure without any.
    std::optional<std::string> bytes = server.server()->localExecute("select login from _SYS_USERS where login = 'kim'", &rows);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("kim\0", 4));
    EXPECT_EQ(rows, 1);
    EXPECT_FALSE(server.server()->localExecute("frobnicate", &rows));
    EXPECT_EQ(rows, -1);
}

TEST_F(OneExecutor, WithAHundredExecutorsHeldByTransactionsTheNextClientWaits) {
    std::vector<Ref<ClientConn>> holders;
    for (int i = 0; i < Server::kMaxExecutors; ++i) {
        holders.push_back(client(("t" + std::to_string(i)).c_str()));
        int rows = 0;
        ASSERT_TRUE(server.server()->localExecute("START TRANSACTION", holders.back().get(), &rows)) << i;
    }
    EXPECT_EQ(Server::maxExecutor(), Server::kMaxExecutors);
    auto outsider = client("out");
    auto waiting = run("select login from _SYS_USERS", outsider.get());
    ASSERT_TRUE(eventually([] { return Server::waitingCount() == 1; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    int rows = 0;
    ASSERT_TRUE(server.server()->localExecute("ROLLBACK", holders[37].get(), &rows));
    ASSERT_TRUE(within(waiting));
    EXPECT_EQ(waiting.get()->textOr("parameter"), "1");
    EXPECT_EQ(Server::maxExecutor(), Server::kMaxExecutors);
    for (auto& h : holders) server.server()->localExecute("ROLLBACK", h.get(), &rows);
}
