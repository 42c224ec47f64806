// The row statements through the executor against SQLite on the same
// 100,000 rows in the same run: single-row INSERT, UPDATE by id, DELETE by
// id and SELECT by id, each 100,000 times as statement texts, and SELECT ...
// ORDER BY over every row streamed to a stand-in client.
//
// Our side runs each text whole (tokenizing, dispatch under the schema
// lock, the statement, the result stream) and writes the command log as the
// server does (INSERT with its row-id text). SQLite runs on a file with
// synchronous=OFF, each text through prepare-step-finalize (it parses every
// text, as we do: "Lite"), and once more reusing one prepared statement
// with bound values ("LitePrepared").
//
//   table bench (k INTEGER, pad TEXT of 40 characters); our row id is
//   "_rowid", SQLite's "id INTEGER PRIMARY KEY"; both hold ids 1..100,000.
//
// Then UPDATE and DELETE by a column with a unique index ("num", with an
// indexed "grp" of 1,000 values, as the end-to-end table) on 2,000 and on
// 100,000 rows: a search through the index costs the same at both sizes.
// Last, 1, 8 and 32 writers at once (UPDATE by num, INSERT), each with its
// own executor and connection: what the table's locks cost as writers queue.
#include "bench/BenchInstallation.h"
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

using namespace qv;

constexpr int32_t kRows = 100000;

const std::string& root() { return qvbench::installation("rows"); }

std::string padFor(int64_t i) { return qvbench::rowText(i); }

using qvbench::Client;

Ref<staticTable> makeTable(const char* name) { return qvbench::listedTable(name, {{"k", 'I'}, {"pad", 'C'}}); }

struct World {
    Ref<staticTable> bench, victims, inserts, small, large, smallVictims, largeVictims;
    sqlite3* db = nullptr;
    Ref<executor> ex;
    Ref<ClientConn> conn;
    Client client;

    // The server's road: run, then log with the row-id text.
    void run(const std::string& sql) {
        if (ex->execSQL(sql.c_str(), conn.get()) == 1 && ex->shouldlog() == 1) {
            if (ex->rowidString()[0])
                ServerObject::doCmdLog(sql.c_str(), ex->rowidString());
            else
                ServerObject::doCmdLog(sql.c_str());
        }
    }
    void lite(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) benchmark::DoNotOptimize(sqlite3_column_text(s, c));
        }
        sqlite3_finalize(s);
    }

    World() {
        root();
        ServerObject::openCommandLog((root() + "/Databases/bench.db/database.dbs").c_str(), true);
        bench = makeTable("bench");
        victims = makeTable("victims");
        inserts = makeTable("inserts");
        ex = make<executor>();
        ex->init();
        ex->setResultChannel(&client);
        conn = qvbench::adminConnection();
        std::string file = root() + "/lite.db";
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA synchronous=OFF; CREATE TABLE bench (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT);"
                     "CREATE TABLE victims (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT);"
                     "CREATE TABLE inserts (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT)",
                     nullptr, nullptr, nullptr);
        for (const char* t : {"bench", "victims"}) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int32_t i = 1; i <= kRows; ++i) {
                std::string values = "(k, pad) VALUES (" + std::to_string(i) + ", '" + padFor(i) + "') SET _rowid " +
                                     std::to_string(i);
                run(std::string("INSERT INTO ") + t + " " + values);
                lite(std::string("INSERT INTO ") + t + " (id, k, pad) VALUES (" + std::to_string(i) + ", " +
                     std::to_string(i) + ", '" + padFor(i) + "')");
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // The indexed tables: num unique, grp indexed.
        for (auto [table, name, rows] : {std::tuple{&small, "small", 2000}, std::tuple{&large, "large", kRows},
                                         std::tuple{&smallVictims, "smallvictims", 2000},
                                         std::tuple{&largeVictims, "largevictims", kRows}}) {
            *table = qvbench::listedTable(name, {{"num", 'I', 1}, {"grp", 'I', 2}, {"pad", 'C'}});
            for (int32_t i = 1; i <= rows; ++i)
                run(std::string("INSERT INTO ") + name + " (num, grp, pad) VALUES (" + std::to_string(i) + ", " +
                    std::to_string(i % 1000) + ", '" + padFor(i) + "')");
        }
        // The statements measured find what they should.
        ex->execSQL("SELECT k, pad FROM bench WHERE _rowid = 5", conn.get());
        if (ex->rowsChanged() != 1) std::fprintf(stderr, "SELECT by id found %d rows\n", ex->rowsChanged());
        ex->execSQL("SELECT k, pad FROM bench ORDER BY k DESC", conn.get());
        if (ex->rowsChanged() != kRows) std::fprintf(stderr, "ORDER BY wrote %d rows\n", ex->rowsChanged());
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

std::string insertText(int64_t i) {
    return "INSERT INTO inserts (k, pad) VALUES (" + std::to_string(i) + ", '" + padFor(i) + "')";
}
std::string updateText(int64_t i) { return "UPDATE bench SET k = k + 1 WHERE _rowid = " + std::to_string(i); }
std::string selectText(int64_t i) { return "SELECT k, pad FROM bench WHERE _rowid = " + std::to_string(i); }
std::string deleteText(int64_t i) { return "DELETE FROM victims WHERE _rowid = " + std::to_string(i); }
std::string liteText(std::string text) {
    auto at = text.find("_rowid");
    if (at != std::string::npos) text.replace(at, 6, "id");
    return text;
}

void BM_Qv_Insert(benchmark::State& s) {
    World& w = world();
    int64_t i = 0;
    for (auto _ : s) w.run(insertText(++i));
}
void BM_Lite_Insert(benchmark::State& s) {
    World& w = world();
    int64_t i = 0;
    for (auto _ : s) w.lite(insertText(++i));
}
void BM_LitePrepared_Insert(benchmark::State& s) {
    World& w = world();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.db, "INSERT INTO inserts (k, pad) VALUES (?, ?)", -1, &st, nullptr);
    int64_t i = 0;
    for (auto _ : s) {
        ++i;
        std::string pad = padFor(i);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_text(st, 2, pad.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

template <std::string (*Text)(int64_t)>
void qvById(benchmark::State& s) {
    World& w = world();
    int64_t i = 0;
    for (auto _ : s) w.run(Text(i++ % kRows + 1));
}
template <std::string (*Text)(int64_t)>
void liteById(benchmark::State& s) {
    World& w = world();
    int64_t i = 0;
    for (auto _ : s) w.lite(liteText(Text(i++ % kRows + 1)));
}
template <std::string (*Text)(int64_t)>
void litePreparedById(benchmark::State& s) {
    World& w = world();
    std::string sql = liteText(Text(0));
    sql[sql.rfind('0')] = '?';
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.db, sql.c_str(), -1, &st, nullptr);
    int64_t i = 0;
    for (auto _ : s) {
        sqlite3_bind_int64(st, 1, i++ % kRows + 1);
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

void BM_Qv_OrderByAll(benchmark::State& s) {
    World& w = world();
    for (auto _ : s) w.run("SELECT k, pad FROM bench ORDER BY k DESC");
}
void BM_Lite_OrderByAll(benchmark::State& s) {
    World& w = world();
    for (auto _ : s) w.lite("SELECT k, pad FROM bench ORDER BY k DESC");
}

// Every statement benchmark runs 100,000 statements; the deletes take each
// id once, SQLite's unprepared and prepared runs on tables of their own
// rows (the prepared run deletes what is left: nothing, as the plain run
// took every row first, so it runs on the inserts table's ids instead).
void BM_LitePrepared_Delete(benchmark::State& s) {
    World& w = world();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.db, "DELETE FROM inserts WHERE id = ?", -1, &st, nullptr);
    int64_t i = 0;
    for (auto _ : s) {
        sqlite3_bind_int64(st, 1, ++i);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// UPDATE / DELETE by the uniquely indexed num of a table of `rows` rows.
template <int32_t Rows>
void qvUpdateByNum(benchmark::State& s) {
    World& w = world();
    const std::string table = Rows == kRows ? "large" : "small";
    int64_t i = 0;
    for (auto _ : s)
        w.run("UPDATE " + table + " SET grp = grp + 1 WHERE num = " + std::to_string(i++ % Rows + 1));
}
template <int32_t Rows>
void qvDeleteByNum(benchmark::State& s) {
    World& w = world();
    const std::string table = Rows == kRows ? "largevictims" : "smallvictims";
    int64_t i = 0;
    for (auto _ : s) w.run("DELETE FROM " + table + " WHERE num = " + std::to_string(i++ % Rows + 1));
}

// Writers to one table at once, each with its own executor and client
// connection, as the server's request threads: UPDATE by num on the large
// table, and single-row INSERT. Items per second is the total throughput.
void qvConcurrentWriters(benchmark::State& s, bool update) {
    world();  // the tables, made before the timed loop
    Ref<executor> own = make<executor>();
    own->init();
    Client client;
    own->setResultChannel(&client);
    Ref<ClientConn> conn = qvbench::adminConnection();
    const int64_t base = 10000000LL * (s.thread_index() + 1);
    int64_t i = 0;
    for (auto _ : s) {
        ++i;
        const std::string sql =
            update ? "UPDATE large SET grp = grp + 1 WHERE num = " + std::to_string((base + i * 7919) % kRows + 1)
                   : "INSERT INTO inserts (k, pad) VALUES (" + std::to_string(base + i) + ", '" + padFor(i) + "')";
        if (own->execSQL(sql.c_str(), conn.get()) == 1 && own->shouldlog() == 1 && !own->loggedApplied())
            ServerObject::doCmdLog(sql.c_str(), own->rowidString()[0] ? own->rowidString() : nullptr);
    }
    s.SetItemsProcessed(s.iterations());
}

constexpr int64_t kStatements = kRows;

BENCHMARK(BM_Qv_Insert)->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lite_Insert)->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LitePrepared_Insert)->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvById<selectText>)->Name("BM_Qv_SelectById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(liteById<selectText>)->Name("BM_Lite_SelectById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(litePreparedById<selectText>)->Name("BM_LitePrepared_SelectById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvById<updateText>)->Name("BM_Qv_UpdateById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(liteById<updateText>)->Name("BM_Lite_UpdateById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(litePreparedById<updateText>)->Name("BM_LitePrepared_UpdateById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvById<deleteText>)->Name("BM_Qv_DeleteById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(liteById<deleteText>)->Name("BM_Lite_DeleteById")->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LitePrepared_Delete)->Iterations(kStatements)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvUpdateByNum<2000>)->Name("BM_Qv_UpdateByNum/2000rows")->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvUpdateByNum<kRows>)->Name("BM_Qv_UpdateByNum/100000rows")->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvDeleteByNum<2000>)->Name("BM_Qv_DeleteByNum/2000rows")->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(qvDeleteByNum<kRows>)->Name("BM_Qv_DeleteByNum/100000rows")->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(qvConcurrentWriters, update, true)->Name("BM_Qv_WritersUpdateByNum")->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(qvConcurrentWriters, insert, false)->Name("BM_Qv_WritersInsert")->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Qv_OrderByAll)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lite_OrderByAll)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
