// The real Quorvale program changed through SQL clients (the client library,
// found through the name server), killed with SIGKILL and started again:
// what was acknowledged comes back from the command log, what was not does
// not, rights come back with them, and a clean stop needs no recovery.
#include "client/Quorvale.h"
#include "server/ProgramFixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

using namespace qvtest;

namespace {

using Table = std::vector<std::vector<std::string>>;

// A connection whose rows are read cell by cell (no bound buffers, which
// stay bound for the connection's later results).
class Connection : public qv::QuorvaleAdvancedConnection {
public:
    std::string cell(int column) {
        const std::string* value = currentValue(column);
        return value ? *value : "NULL";
    }
};

class Recovery : public WithNameServer {
protected:
    // Starts the program and waits for its start-up to complete (the n-th
    // "complete" of the message log).
    std::unique_ptr<Program> start(const std::string& db) {
        const size_t before = count(db, "&" + db + ": complete");
        auto p = server(db, db + std::to_string(++starts_) + ".out");
        EXPECT_TRUE(eventually([&] { return count(db, "&" + db + ": complete") > before; }, 30)) << messages(db);
        return p;
    }
    static void stop(Program& p) {
        ::kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.waitExit(20), 0);
    }
    // A connection logged in as "admin"; the name server may still list a
    // killed predecessor for a moment, so the connect is retried.
    static std::unique_ptr<Connection> connect(const std::string& db) {
        auto c = std::make_unique<Connection>();
        int code = 0;
        EXPECT_TRUE(eventually([&] { return c->connectToDatabase(db.c_str(), "*", "", "", &code); }, 20)) << code;
        return c;
    }
    static bool run(qv::Quorvale& c, const std::string& sql) {
        c.clearCommands();
        c.makeCommand(sql.c_str());
        return c.executeCommand();
    }
    // Every row of a query, each cell as text ("NULL" for a NULL).
    static Table rows(Connection& c, const std::string& sql) {
        Table out;
        if (!run(c, sql)) {
            ADD_FAILURE() << sql << ": " << c.serverMessage();
            return out;
        }
        const int n = c.resultColumnCount();
        while (c.nextRow()) {
            std::vector<std::string> row;
            for (int i = 0; i < n; ++i) row.push_back(c.cell(i));
            out.push_back(row);
        }
        return out;
    }

    // Whether "joe" may read and (when tried) insert into items.
    static std::pair<bool, bool> joeMay(const std::string& db, bool tryInsert = true) {
        Connection joe;
        int code = 0;
        if (!joe.connectToDatabase(db.c_str(), "*", "joe", "", &code)) {
            ADD_FAILURE() << "joe's login: " << code;
            return {false, false};
        }
        const bool reads = run(joe, "select num from items");
        const bool inserts = tryInsert && run(joe, "insert into items (num, qty, name) values (99, 0, 'joe')");
        return {reads, inserts};
    }

    int starts_ = 0;
};

TEST_F(Recovery, AcknowledgedChangesSurviveAKillAndUncommittedOnesDoNot) {
    const std::string db = "crash";
    // A text of line breaks, a quote and tabs, and a statement longer than
    // any line buffer the log reader might have.
    const std::string broken = "two\nlines\r\tand ''quotes''";
    // Cut anywhere, it would set every row's qty.
    const std::string longWhere = "update items set qty = 7" + std::string(30000, ' ') + "where num = 3";
    std::string blob(20000, '\0');
    std::mt19937 random(11);
    for (char& b : blob) b = static_cast<char>(random());
    std::string key;
    Table before;
    {
        auto server = start(db);
        auto c = connect(db);
        ASSERT_TRUE(run(*c, "create table items (num int, qty int, name char(40), doc object)")) << c->serverMessage();
        ASSERT_TRUE(run(*c, "create unique index items num")) << c->serverMessage();
        ASSERT_TRUE(run(*c, "create index items qty")) << c->serverMessage();
        // A plain user who may read the table and not change it.
        ASSERT_TRUE(run(*c, "insert into _SYS_USERS (login, password, usergroup, fullname) "
                            "values ('joe', '', 'staff', 'Joe')"))
            << c->serverMessage();
        ASSERT_TRUE(run(*c, "GRANT joe ACCESS +s -iud TO items")) << c->serverMessage();
        EXPECT_EQ(joeMay(db), (std::pair{true, false}));
        for (int i = 1; i <= 6; ++i) {
            ASSERT_TRUE(run(*c, "insert into items (num, qty, name) values (" + std::to_string(i) + ", " +
                                    std::to_string(i * 10) + ", 'n" + std::to_string(i) + "')"))
                << c->serverMessage();
        }
        ASSERT_TRUE(run(*c, "update items set qty = 99, name = 'changed' where num = 2")) << c->serverMessage();
        ASSERT_TRUE(run(*c, "delete from items where num = 4")) << c->serverMessage();
        ASSERT_TRUE(run(*c, "insert into items (num, qty, name)\nvalues (7,\n 70, '" + broken + "')"))
            << c->serverMessage();
        ASSERT_TRUE(run(*c, longWhere)) << c->serverMessage();
        std::optional<std::string> stored = c->insertBinary(blob.data(), blob.size(), "noise.bin");
        ASSERT_TRUE(stored);
        key = *stored;
        ASSERT_TRUE(run(*c, "insert into items (num, qty, name, doc) values (8, 80, 'blob', '" + key + "')"))
            << c->serverMessage();
        // A committed transaction comes back whole.
        ASSERT_TRUE(run(*c, "START TRANSACTION"));
        ASSERT_TRUE(run(*c, "insert into items (num, qty, name) values (9, 90, 'committed')"));
        ASSERT_TRUE(run(*c, "update items set qty = 91 where num = 9"));
        ASSERT_TRUE(run(*c, "COMMIT")) << c->serverMessage();
        before = rows(*c, "select _rowid, num, qty, name, doc from items order by num");
        ASSERT_EQ(before.size(), 8u);
        // Neither a transaction left open nor anything after the kill.
        auto other = connect(db);
        ASSERT_TRUE(run(*other, "START TRANSACTION"));
        ASSERT_TRUE(run(*other, "insert into items (num, qty, name) values (10, 100, 'uncommitted')"));
        ASSERT_TRUE(run(*other, "update items set qty = 0 where num = 1"));
        server->kill();
    }
    {
        auto server = start(db);
        const std::string log = messages(db);
        EXPECT_NE(log.find("Recovering data...", log.rfind("Checking Files...")), std::string::npos) << log;
        auto c = connect(db);
        Table after = rows(*c, "select _rowid, num, qty, name, doc from items order by num");
        EXPECT_EQ(after, before);
        ASSERT_EQ(after.size(), 8u);
        EXPECT_EQ(after[1][3], "changed");
        EXPECT_EQ(after[2][2], "7");  // the long statement ran whole
        EXPECT_EQ(after[5][3], broken.substr(0, broken.find("''")) + "'quotes'");
        EXPECT_EQ(after[6][4], key);  // the logged key, not a new blob
        std::optional<std::string> back = c->getBinaryWithId(key.c_str());
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == blob);
        // The indexes were rebuilt from the rows.
        EXPECT_EQ(rows(*c, "select name from items where num = 9"), (Table{{"committed"}}));
        EXPECT_EQ(rows(*c, "select num from items where qty = 99"), (Table{{"2"}}));
        EXPECT_TRUE(rows(*c, "select num from items where num = 10").empty());
        // The replayed rights (a refused change would count as a change:
        // the refusal is tried after the clean restart below).
        EXPECT_EQ(joeMay(db, false), (std::pair{true, false}));
        // A clean stop with nothing changed since the recovery's save.
        stop(*server);
    }
    {
        auto server = start(db);
        const std::string log = messages(db);
        EXPECT_NE(log.find("Recovery skipped...", log.rfind("Checking Files...")), std::string::npos) << log;
        auto c = connect(db);
        EXPECT_EQ(rows(*c, "select _rowid, num, qty, name, doc from items order by num"), before);
        EXPECT_EQ(joeMay(db), (std::pair{true, false}));  // the rights saved after the replay
        EXPECT_FALSE(run(*c, "insert into items (num, qty, name) values (2, 1, 'duplicate')"));
        // New rows continue after the recovered row ids, never reusing the
        // deleted row's.
        ASSERT_TRUE(run(*c, "insert into items (num, qty, name) values (11, 110, 'later')"));
        Table last = rows(*c, "select _rowid from items where num = 11");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_GT(std::stoll(last[0][0]), std::stoll(before.back()[0]));
        stop(*server);
    }
}

// The reliability check (tests/reliability.sh runs it; too long for the
// suite). Eight clients insert and update, alone and in two-row
// transactions, recording what the server acknowledged; the server is killed
// at a random moment (of the work, or of its exit checkpoint), started again
// and compared: every acknowledged change is there, an unacknowledged one is
// there whole or not at all, nothing else is, and the indexes agree with the
// rows. QV_RELIABILITY_ROUNDS rounds (50), QV_RELIABILITY_SEED repeats one.
TEST_F(Recovery, DISABLED_EightClientsKilledAtRandomLoseNothingAcknowledged) {
    constexpr int kClients = 8;
    const std::string db = "rel8";
    writeFile(install.root.file("QvDefaults"), qv::encode(qv::Dictionary{{"CleanupOnExit", "1"}}));
    const char* seedText = std::getenv("QV_RELIABILITY_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    const int rounds = std::getenv("QV_RELIABILITY_ROUNDS") ? std::atoi(std::getenv("QV_RELIABILITY_ROUNDS")) : 50;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);

    // What a client knows of its rows: the updates acknowledged per key, and
    // the statement that was under way when the server went.
    struct Row {
        int updates = 0;
        bool pendingUpdate = false;  // an update without its answer
    };
    struct Client {
        std::map<long, Row> rows;  // acknowledged inserts
        std::vector<long> keys;    // the same keys, for picking one
        // Sent without an answer: one insert, or the two of a transaction
        // whose COMMIT was not answered.
        std::vector<long> pending;
        long next = 0;
        size_t acknowledged = 0;
    };
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) clients[i].next = static_cast<long>(i) * 100000000L;

    {
        auto server = start(db);
        auto c = connect(db);
        ASSERT_TRUE(run(*c, "create table acks (k int, c int, v int)"));
        ASSERT_TRUE(run(*c, "create unique index acks k"));
        ASSERT_TRUE(run(*c, "create index acks c"));
        server->kill();
    }
    size_t totalAcknowledged = 0;
    for (int round = 0; round < rounds; ++round) {
        auto server = start(db);
        std::atomic<bool> stopping{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i, clientSeed = rng()] {
                Client& me = clients[static_cast<size_t>(i)];
                std::mt19937 r(clientSeed);
                auto conn = std::make_unique<Connection>();
                if (!conn->connectToDatabase(db.c_str(), "*", "", "", nullptr)) return;
                auto insert = [&](long k) {
                    return "insert into acks (k, c, v) values (" + std::to_string(k) + ", " + std::to_string(i) + ", 0)";
                };
                while (!stopping) {
                    const unsigned what = r() % 10;
                    if (what < 5 || me.keys.empty()) {
                        const long k = me.next++;
                        me.pending = {k};
                        if (!run(*conn, insert(k))) return;
                        me.pending.clear();
                        me.rows[k];
                        me.keys.push_back(k);
                    } else if (what < 8) {
                        const long k = me.keys[r() % me.keys.size()];
                        Row& row = me.rows[k];
                        row.pendingUpdate = true;
                        if (!run(*conn, "update acks set v = v + 1 where k = " + std::to_string(k))) return;
                        row.pendingUpdate = false;
                        ++row.updates;
                    } else {
                        const long a = me.next++, b = me.next++;
                        me.pending = {a, b};
                        if (!run(*conn, "START TRANSACTION") || !run(*conn, insert(a)) || !run(*conn, insert(b)) ||
                            !run(*conn, "COMMIT")) {
                            return;
                        }
                        me.pending.clear();
                        for (long k : {a, b}) {
                            me.rows[k];
                            me.keys.push_back(k);
                        }
                    }
                    ++me.acknowledged;
                }
            });
        }
        if (round % 5 == 4) {
            // Somewhere in the exit checkpoint.
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 700));
            stopping = true;
            for (std::thread& t : threads) t.join();
            ::kill(server->pid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            server->kill();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1300));
            server->kill();
            stopping = true;
            for (std::thread& t : threads) t.join();
        }
        server.reset();

        // Compare with the restarted server.
        auto checker = start(db);
        auto c = connect(db);
        Table all = rows(*c, "select k, c, v from acks");
        std::map<long, std::pair<int, int>> found;  // k -> (client, v)
        for (const auto& row : all) {
            const long k = std::stol(row[0]);
            ASSERT_TRUE(found.emplace(k, std::pair{std::stoi(row[1]), std::stoi(row[2])}).second)
                << "round " << round << ": key " << k << " twice";
        }
        size_t expected = 0;
        for (int i = 0; i < kClients; ++i) {
            Client& me = clients[static_cast<size_t>(i)];
            // Not acknowledged: there whole (both rows of a transaction), or
            // not at all; from here on it counts as what the server holds.
            size_t there = 0;
            for (long k : me.pending) there += found.count(k);
            EXPECT_TRUE(there == 0 || there == me.pending.size()) << "round " << round << ": half a transaction";
            if (there == me.pending.size()) {
                for (long k : me.pending) {
                    me.rows[k];
                    me.keys.push_back(k);
                }
            }
            me.pending.clear();
            for (auto& [k, row] : me.rows) {
                auto it = found.find(k);
                ASSERT_NE(it, found.end()) << "round " << round << ": acknowledged key " << k << " lost";
                EXPECT_EQ(it->second.first, i);
                const int v = it->second.second;
                if (row.pendingUpdate && v == row.updates + 1) row.updates = v;
                EXPECT_EQ(v, row.updates) << "round " << round << ": key " << k;
                row.pendingUpdate = false;
            }
            expected += me.rows.size();
            // The index of c agrees with the rows.
            Table byClient = rows(*c, "select k from acks where c = " + std::to_string(i));
            EXPECT_EQ(byClient.size(), me.rows.size()) << "round " << round << " client " << i;
            totalAcknowledged += me.acknowledged;
            me.acknowledged = 0;
        }
        EXPECT_EQ(found.size(), expected) << "round " << round << ": rows nobody sent";
        // The unique index of k agrees with the rows.
        for (int probe = 0; probe < 20 && !found.empty(); ++probe) {
            auto it = found.begin();
            std::advance(it, static_cast<long>(rng() % found.size()));
            EXPECT_EQ(rows(*c, "select v from acks where k = " + std::to_string(it->first)),
                      (Table{{std::to_string(it->second.second)}}));
        }
        c.reset();
        checker->kill();
        if (::testing::Test::HasFailure()) break;
        std::printf("round %d: %zu rows, %zu acknowledged statements so far\n", round + 1, expected,
                    totalAcknowledged);
        std::fflush(stdout);
    }
}

} // namespace
