// The Quorvale program itself, started in a temporary installation with
// free ports and its own name server, stopped by process id.
#include "core/Bytes.h"
#include "core/Dictionary.h"
#include "net/NetConnection.h"
#include "core/Paths.h"
#include "core/QVList.h"
#include "core/ServerObject.h"
#include "server/ProgramFixture.h"
#include "server/DatabaseFiles.h"
#include "server/StoredTables.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"
#include "storage/XQEnumerator.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qvtest;
using qv::server::DatabaseFiles;
using qv::server::DatabasePaths;

namespace {

// These tests work on both sides of a process boundary. The server under test is a separate
// program, while prepareDump() and savedRows() use the same storage code inside the test process
// to write its input and read its files afterwards. That code keeps the database name, the paths
// and the table list in process-wide state, so both helpers set name and paths anew on each call,
// and savedRows() is called only once the server has ended.
class ProgramTest : public WithNameServer {
protected:
    // A master dump holding one table with the given rows, written by this
    // process's own dump writer into the database's directory.
    void prepareDump(const std::string& db, const std::string& table, const std::vector<std::string>& names,
                     const std::string& file = "") {
        DatabasePaths p{qv::QV_databasePath(), db};
        std::filesystem::create_directories(p.indexDirectory());
        std::filesystem::create_directories(p.workDirectory());
        std::filesystem::create_directories(install.root.file("logs"));
        qv::ServerObject::setDatabaseName(db.c_str());
        DatabaseFiles::setPaths(p);
        qv::staticTable* t = makeStoredTable(table.c_str(), {{"name", 'C', 30}});
        for (const std::string& n : names) insertTexts(t, {n});
        ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));
        // Moving the dump away lets a test call this twice for one database: once for a safety
        // copy, once for the working file.
        if (!file.empty()) std::filesystem::rename(p.dump(), file);
        // Without this the next call would dump this table as well, since the table list is shared
        // by the whole process.
        clearTableList();
        // The test's own table files go: the server makes its own.
        std::filesystem::remove_all(p.workDirectory());
        std::filesystem::remove_all(p.indexDirectory());
    }
    // The rows (row id and name) of a table as the server left them in its
    // inventory.
    std::vector<std::pair<int64_t, std::string>> savedRows(const std::string& db, const std::string& table) {
        DatabaseFiles::setPaths({qv::QV_databasePath(), db});
        qv::ServerObject::setDatabaseName(db.c_str());
        std::vector<std::pair<int64_t, std::string>> out;
        // A failed load comes back as one row with the impossible id -1 and the server's messages
        // as its name, so that a failing comparison prints the reason. An unknown table gives no
        // rows at all.
        if (!DatabaseFiles::loadFromInventory()) return {{-1, messages(db)}};
        // The loaded tables stay in place after the return, so a caller can go on to ask
        // tableNamed() about them.
        qv::Table* t = DatabaseFiles::tableNamed(table.c_str());
        if (!t) return {};
        qv::Ref<qv::XQEnumerator> e = qv::XQEnumerator::startEnumerationFor(t->getElementList());
        while (qv::staticRecord* r = e->nextObject()) {
            // Field 0 holds the row id as 8 little-endian bytes; field 6 is the table's first
            // declared column, here the name.
            out.emplace_back(qv::getLE64s(r->getField(0)), reinterpret_cast<const char*>(r->getField(6)));
        }
        return out;
    }
};

TEST(ProgramCommandLine, TextsAndExitStatuses) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    };
    // No argument at all is a request for help and ends with 0, while an empty argument is a bad
    // name and ends with 2, like "..", a leading dash, a space or a slash.
    const std::vector<Case> cases = {
        {{}, "usage: Quorvale [databasename]\n", 0},
        {{"-MachLaunch"},
         "You can not run Quorvale from the workspace manager.\nTo start Quorvale, run the Quorvale Manager.\n", 0},
        {{""}, "", 2},
        {{".."}, "", 2},
        {{"-x"}, "", 2},
        {{"a b"}, "", 2},
        {{"a/b"}, "", 2},
    };
    int i = 0;
    for (const Case& c : cases) {
        Program p(programPath("Quorvale"), c.args, dir.file("out" + std::to_string(i++)));
        EXPECT_EQ(p.waitExit(), c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        // Only the texts of status 0 are compared whole; for a refused name it is enough that the
        // message contains the reason.
        if (c.status == 0) EXPECT_EQ(p.output(), c.output);
        else EXPECT_NE(p.output().find("not a valid database name"), std::string::npos);
    }
}

TEST_F(ProgramTest, NewDatabaseSecondInstanceOwnerOnlyFilesAndStopByPid) {
    auto s = server("fresh");
    ASSERT_TRUE(waitMessage("fresh", "complete")) << messages("fresh");
    std::string log = messages("fresh");
    EXPECT_LT(log.find("Checking Files..."), log.find("Recovering data..."));
    EXPECT_NE(log.find(" 5 Executors"), std::string::npos);
    // Polled rather than checked once, because the marker may go, and the remote directory may
    // appear, a little after the "complete" message.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(install.root.file("fresh.start")); }, 10));
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_directory(install.root.file("Databases/fresh.db/remote")); }, 10));
    for (const char* f : {"Databases/fresh.db/database.dbf", "Databases/fresh.db/database.dbs", "work/fresh/inventory"}) {
        struct stat st{};
        ASSERT_EQ(::stat(install.root.file(f).c_str(), &st), 0) << f;
        // The mask 077 picks the group and other bits: mode 0600 leaves 0, while 0640 would leave
        // 040 and fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << f;
    }
    // Needs its own output file, because the first instance is still running with "fresh.out".
    auto second = server("fresh", "second.out");
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->output(), "server already running\n");
    ::kill(s->pid(), SIGTERM);
    EXPECT_EQ(s->waitExit(10), 0);
}

// Three states follow one another: a bare dump forces a recovery, the clean stop lets the next
// start skip it, and the SIGKILL after that must cost no rows. The ids 1 to 3 follow the order in
// which the dump's rows were inserted.
TEST_F(ProgramTest, DumpRecoveredThenCleanRestartAndCrashKeepRowsWithTheirIds) {
    prepareDump("shop", "items", {"apple", "pear", "plum"});
    {
        auto s = server("shop");
        ASSERT_TRUE(waitMessage("shop", "complete")) << messages("shop");
        EXPECT_NE(messages("shop").find("Recovering data..."), std::string::npos);
        ::kill(s->pid(), SIGTERM);
        ASSERT_EQ(s->waitExit(10), 0);
    }
    {
        auto s = server("shop", "again.out");
        // The message log is carried on across starts, so the second start is recognised by the
        // second "complete".
        ASSERT_TRUE(waitMessage("shop", "complete", 2)) << messages("shop");
        EXPECT_NE(messages("shop").find("Recovery skipped..."), std::string::npos);
        s->kill();  // SIGKILL: no goodbye
    }
    std::vector<std::pair<int64_t, std::string>> rows = savedRows("shop", "items");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::pair<int64_t, std::string>{1, "apple"}));
    EXPECT_EQ(rows[2], (std::pair<int64_t, std::string>{3, "plum"}));
}

TEST_F(ProgramTest, AllFourSafetyCopiesAreReadInsteadOfTheWorkingFiles) {
    DatabasePaths p{qv::QV_databasePath(), "copies"};
    // The copy and the working dump hold different tables, so the table found at the end shows
    // which of the two was read.
    prepareDump("copies", "fromcopy", {"c"}, DatabasePaths::safetyCopy(p.dump()));
    prepareDump("copies", "fromwork", {"w"});
    // The other three files get a copy too, as the test is about a complete set of four. They are
    // empty except for the views file, which needs its "@end" line.
    for (const std::string& f : {p.commandLog(), p.permissions(), p.views()}) {
        writeFile(DatabasePaths::safetyCopy(f), f == p.views() ? "@end\n" : "");
        writeFile(f, f == p.views() ? "@end\n" : "");
    }
    auto s = server("copies");
    ASSERT_TRUE(waitMessage("copies", "complete")) << messages("copies");
    ::kill(s->pid(), SIGTERM);
    ASSERT_EQ(s->waitExit(10), 0);
    EXPECT_EQ(savedRows("copies", "fromcopy").size(), 1u);
    EXPECT_EQ(DatabaseFiles::tableNamed("fromwork"), nullptr);
    // A start that has used the copies must also remove them, or the next one would read them
    // again in place of newer working files.
    for (const std::string& f : p.safetyCopied()) {
        EXPECT_FALSE(std::filesystem::exists(DatabasePaths::safetyCopy(f))) << f;
    }
}

TEST_F(ProgramTest, ExecutorCountsFromTheHostSettings) {
    struct Case {
        const char* value;
        const char* text;
    };
    int n = 0;
    // The setting is held between 1 and 100: 0 becomes 1 and 250 becomes 100. Without a setting
    // there are 5.
    for (const Case& c : {Case{"0", " 1 Executors"}, Case{"250", " 100 Executors"}, Case{nullptr, " 5 Executors"}}) {
        qv::Dictionary settings;
        if (c.value) settings["Executors"] = c.value;
        writeFile(install.root.file("QvDefaults"), qv::encode(settings));
        // A new database for each case, so that its message log holds only this start's executor
        // count.
        const std::string db = "count" + std::to_string(n++);
        auto s = server(db);
        ASSERT_TRUE(waitMessage(db, "complete")) << messages(db);
        EXPECT_NE(messages(db).find(c.text), std::string::npos) << c.text;
        s->kill();
    }
}

} // namespace

namespace {

// The reliability check (tests/reliability.sh runs it; too long for the
// suite): the server is killed at random moments of its start-up, its
// recovery and its exit checkpoint, 50 times, and must then still hold every
// row with its row id, with the row-id index agreeing.
TEST_F(ProgramTest, DISABLED_KilledAtRandomMomentsLosesNothing) {
    constexpr int kRows = 200;
    std::vector<std::string> names;
    for (int i = 1; i <= kRows; ++i) names.push_back("row" + std::to_string(i));
    prepareDump("rel", "items", names);
    // With this setting SIGTERM leads to an exit checkpoint, which the odd rounds need as their
    // target.
    writeFile(install.root.file("QvDefaults"), qv::encode(qv::Dictionary{{"CleanupOnExit", "1"}}));
    const char* seedText = std::getenv("QV_RELIABILITY_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    // Printed so that the same delays can be repeated through QV_RELIABILITY_SEED.
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    // Compared with an earlier count, never with a fixed number: a round killed during start-up
    // may or may not have reached its "complete".
    auto completes = [&] { return count("rel", "&rel: complete"); };
    const int rounds = std::getenv("QV_RELIABILITY_ROUNDS") ? std::atoi(std::getenv("QV_RELIABILITY_ROUNDS")) : 50;
    for (int round = 0; round < rounds; ++round) {
        const size_t before = completes();
        auto s = server("rel", "rel" + std::to_string(round) + ".out");
        // Even rounds kill 0 to 1499 ms after the launch; odd rounds wait for the start-up, send
        // SIGTERM and kill 0 to 399 ms later.
        if (round % 2 == 0) {
            // Somewhere in the start-up or the recovery.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        } else {
            // Somewhere in the exit checkpoint (dump, safety copies, log).
            ASSERT_TRUE(eventually([&] { return completes() > before; }, 30)) << messages("rel");
            ::kill(s->pid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        }
        s->kill();
    }
    {
        // One undisturbed start and clean stop, so that whatever the last kill left is recovered
        // and saved before the files are read.
        const size_t before = completes();
        auto s = server("rel", "final.out");
        ASSERT_TRUE(eventually([&] { return completes() > before; }, 30)) << messages("rel");
        ::kill(s->pid(), SIGTERM);
        ASSERT_EQ(s->waitExit(20), 0);
    }
    std::vector<std::pair<int64_t, std::string>> rows = savedRows("rel", "items");
    // After a failed load the only row carries the server's messages, which are printed here.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << (rows.empty() ? "" : rows[0].second);
    qv::Table* t = DatabaseFiles::tableNamed("items");
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(rows[i], (std::pair<int64_t, std::string>{i + 1, "row" + std::to_string(i + 1)}));
        // Checks the row-id index apart from the rows: index 0 must hold id 1 and "row1", and id 1
        // must also be marked as used.
        EXPECT_TRUE(t->isRowidUsed(i + 1, nullptr)) << i + 1;
    }
    std::printf("%d kill/restart rounds, %d rows intact\n", rounds, kRows);
}

} // namespace
