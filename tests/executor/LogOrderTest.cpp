// The command log holds the statements of one table in the order they were
// applied: two connections change one row at the same time with changes that
// do not commute, and the log replayed in its own order gives the row's final
// value. Also: each statement is in the log once, and a transaction's
// changes still reach it in its COMMIT block.
#include "EngineFixture.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {

class LogOrder : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        t = makeTable("t", {{"a", 'I'}, {"name", 'C', 20}});
        other = qv::make<qv::ClientConn>();
        other->setLogin("ann");
        other->setGroup("admin");
    }
    void TearDown() override {
        dropFromTableList(t.get());
        Engine::TearDown();
    }
    // The one value of a one-cell result.
    std::string cell(const char* sql) {
        client.chunks.clear();
        EXPECT_EQ(run(sql, admin.get()), 1) << ex->lastStatementError();
        std::string bytes;
        for (const std::string& c : client.chunks) bytes += c;
        int32_t n = 0;
        if (const char* p = ex->getBuffer(&n)) bytes.append(p, static_cast<size_t>(n));
        return bytes.substr(0, bytes.find('\0'));
    }

    qv::Ref<qv::staticTable> t;
    qv::Ref<qv::ClientConn> other;
};

// "a = 0 - a" and "a = a + 1" do not commute: a log in any other order than
// the applied one replays to another value (almost surely, over 800 changes).
TEST_F(LogOrder, TwoWritersOfOneTableAreLoggedInTheOrderTheyWereApplied) {
    ASSERT_EQ(run("INSERT INTO t (a, name) VALUES (1, 'x')", admin.get()), 1);
    const char* negate = "UPDATE t SET a = 0 - a WHERE name = 'x'";
    const char* add = "UPDATE t SET a = a + 1 WHERE name = 'x'";
    constexpr int kEach = 400;
    auto writer = [this](qv::ClientConn* conn, const char* sql) {
        qv::Ref<qv::executor> e = qv::make<qv::executor>();
        e->init();
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(run(sql, conn, e.get()), 1);
    };
    std::thread first(writer, admin.get(), negate);
    std::thread second(writer, other.get(), add);
    first.join();
    second.join();

    std::vector<std::string> log = commandLog();
    ASSERT_EQ(log.size(), 1u + 2 * kEach);  // each statement once
    long long value = 1;
    int negates = 0, adds = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        if (log[i] == negate) {
            value = -value;
            ++negates;
        } else if (log[i] == add) {
            value += 1;
            ++adds;
        } else {
            ADD_FAILURE() << log[i];
        }
    }
    EXPECT_EQ(negates, kEach);
    EXPECT_EQ(adds, kEach);
    EXPECT_EQ(cell("SELECT a FROM t WHERE name = 'x'"), std::to_string(value));
}

TEST_F(LogOrder, InsertsOfTwoWritersAreEachLoggedOnceWithTheirRowIds) {
    constexpr int kEach = 100;
    auto writer = [this](qv::ClientConn* conn, int base) {
        qv::Ref<qv::executor> e = qv::make<qv::executor>();
        e->init();
        for (int i = 0; i < kEach; ++i) {
            std::string sql = "INSERT INTO t (a, name) VALUES (" + std::to_string(base + i) + ", 'w')";
            EXPECT_EQ(run(sql.c_str(), conn, e.get()), 1);
        }
    };
    std::thread first(writer, admin.get(), 0);
    std::thread second(writer, other.get(), 1000);
    first.join();
    second.join();
    std::vector<std::string> log = commandLog();
    ASSERT_EQ(log.size(), 2u * kEach);
    // The row ids are handed out under the write lock as well: the log's
    // ids rise in log order.
    long long previous = -1;
    for (const std::string& line : log) {
        size_t at = line.find(" SET _rowid ");
        ASSERT_NE(at, std::string::npos) << line;
        long long id = std::stoll(line.substr(at + 12));
        EXPECT_GT(id, previous) << line;
        previous = id;
    }
}

TEST_F(LogOrder, ATransactionsChangesReachTheLogAtItsCommitOnly) {
    ASSERT_EQ(run("INSERT INTO t (a, name) VALUES (1, 'x')", admin.get()), 1);
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    ASSERT_EQ(run("UPDATE t SET a = a + 1 WHERE name = 'x'", admin.get()), 1);
    ASSERT_EQ(run("DELETE FROM t WHERE name = 'nobody'", admin.get()), 1);
    EXPECT_EQ(commandLog().size(), 1u);
    ASSERT_EQ(run("COMMIT", admin.get()), 1);
    std::vector<std::string> log = commandLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(std::find(log.begin(), log.end(), "UPDATE t SET a = a + 1 WHERE name = 'x'"), log.end());
    EXPECT_EQ(cell("SELECT a FROM t WHERE name = 'x'"), "2");
}

} // namespace
