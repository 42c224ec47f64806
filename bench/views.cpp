// Sub-queries and views through the executor against SQLite on the same data
// in the same run: "SELECT ... WHERE k IN (SELECT ...)" uncorrelated over
// 100,000 rows, a correlated EXISTS over 10,000 outer rows with an index on
// the inner column (keys.k), and a SELECT through a view of one table.
//
//   table big (k INTEGER, pad TEXT of 40 characters), k = 1..100,000;
//   table keys (k INTEGER), every 100th k (1,000 rows);
//   table outer10 (k INTEGER), k = 1..10,000;
//   view bv: the rows of big with k below 50,000.
// Both sides run statement texts (SQLite through prepare-step-finalize) and
// read every cell of the answer.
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
#include <unistd.h>

namespace {

using namespace qv;

constexpr int32_t kRows = 100000;

const std::string& root() { return qvbench::installation("views"); }

using qvbench::Client;

Ref<staticTable> makeTable(const char* name, bool withPad) {
    if (withPad) return qvbench::listedTable(name, {{"k", 'I'}, {"pad", 'C'}});
    return qvbench::listedTable(name, {{"k", 'I'}});
}

struct World {
    Ref<staticTable> big, keys, outer10;
    sqlite3* db = nullptr;
    Ref<executor> ex;
    Ref<ClientConn> conn;
    Client client;

    int32_t run(const std::string& sql) {
        ex->execSQL(sql.c_str(), conn.get());
        return ex->rowsChanged();
    }
    int32_t lite(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        int32_t rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < sqlite3_column_count(s); ++c) benchmark::DoNotOptimize(sqlite3_column_text(s, c));
        }
        sqlite3_finalize(s);
        return rows;
    }

    World() {
        root();
        ServerObject::openCommandLog((root() + "/Databases/bench.db/database.dbs").c_str(), true);
        big = makeTable("big", true);
        keys = makeTable("keys", false);
        outer10 = makeTable("outer10", false);
        // CREATE INDEX is one of the schema statements the server installs.
        executor::installSchemaStatements();
        ex = make<executor>();
        ex->init();
        ex->setResultChannel(&client);
        conn = qvbench::adminConnection();
        std::string file = root() + "/lite.db";
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE big (k INTEGER, pad TEXT); CREATE TABLE keys (k INTEGER); "
                     "CREATE TABLE outer10 (k INTEGER)",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int32_t i = 1; i <= kRows; ++i) {
            std::string pad = "row " + std::to_string(i) + " of the benchmark table";
            pad.resize(40, '.');
            std::string sql = "INSERT INTO big (k, pad) VALUES (" + std::to_string(i) + ", '" + pad + "')";
            run(sql);
            lite(sql);
            if (i <= 10000) {
                std::string o = "INSERT INTO outer10 (k) VALUES (" + std::to_string(i) + ")";
                run(o);
                lite(o);
            }
            if (i % 100 == 0) {
                std::string key = "INSERT INTO keys (k) VALUES (" + std::to_string(i) + ")";
                run(key);
                lite(key);
            }
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (ex->execSQL("CREATE INDEX keys k", conn.get()) != 1)
            std::fprintf(stderr, "CREATE INDEX keys k: %s\n", ex->lastStatementError());
        lite("CREATE INDEX keys_k ON keys (k)");
        run("CREATE VIEW bv AS SELECT b.k, b.pad FROM big b WHERE b.k < 50000");
        lite("CREATE VIEW bv AS SELECT b.k, b.pad FROM big b WHERE b.k < 50000");
        // The statements measured find the same rows on both sides.
        for (const char* sql : {kIn, kExists, kView}) {
            int32_t ours = run(sql), theirs = lite(sql);
            if (ours != theirs) std::fprintf(stderr, "%s: %d rows here, %d in SQLite\n", sql, ours, theirs);
        }
    }
    static constexpr const char* kIn = "SELECT k, pad FROM big WHERE k IN (SELECT k FROM keys)";
    static constexpr const char* kExists =
        "SELECT k FROM outer10 WHERE EXISTS (SELECT k FROM keys WHERE keys.k = outer10.k)";
    static constexpr const char* kView = "SELECT k, pad FROM bv WHERE k > 49000";
};

// Built once, by the first benchmark before its timed loop: the 2 x 100,000
// inserts are set-up, not part of any statement measured.
World& world() {
    static World* w = new World;
    return *w;
}

void BM_Qv_InSubQuery(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.run(World::kIn));
}
void BM_Lite_InSubQuery(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.lite(World::kIn));
}
void BM_Qv_CorrelatedExists(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.run(World::kExists));
}
void BM_Lite_CorrelatedExists(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.lite(World::kExists));
}
void BM_Qv_SelectThroughView(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.run(World::kView));
}
void BM_Lite_SelectThroughView(benchmark::State& s) {
    World& w = world();  // built before the clock runs
    for (auto _ : s) benchmark::DoNotOptimize(w.lite(World::kView));
}

BENCHMARK(BM_Qv_InSubQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lite_InSubQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qv_CorrelatedExists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lite_CorrelatedExists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qv_SelectThroughView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lite_SelectThroughView)->Unit(benchmark::kMillisecond);

} // namespace
