// Statements through the executor (no network) against SQLite's
// prepare-step-finalize of the same statement texts, on the same 100,000
// rows in the same run: table bench (num, indexed, the row number; k,
// unindexed, the row number; pad, a 40-character text).
//
//   point    SELECT pad FROM bench WHERE num = <n>, the value in the text
//            ("id" is an older name of the row id in our tables, so the
//            indexed column is called num on both sides)
//   count    SELECT COUNT(*), SUM(k) FROM bench
//   stream   SELECT pad FROM bench WHERE k < 1001: 1,000 rows streamed to a
//            stand-in client (SQLite steps through them reading the text)
//   all      SELECT num, k, pad FROM bench: every row streamed (SQLite
//            steps through them reading every column as text, as our cells
//            are)
//
// Our side runs every statement whole through the executor's SELECT:
// tokenizing, dispatch under the schema lock, the select list, the WHERE
// builder, the search, the result stream or the aggregates. SQLite runs in
// memory; our tables buffer every page.
#include "bench/BenchInstallation.h"
#include "core/Bytes.h"
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "sql/InfoRoot.h"
#include "sql/TokenNumbers.h"
#include "sql/tempRecord.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv;

constexpr int32_t kRows = 100000;
constexpr int32_t kCol = Table::kHiddenColumns;

const std::string& root() { return qvbench::installation("executor"); }

std::string padFor(int64_t i) { return qvbench::rowText(i); }

// The client: takes the header and every chunk and asks for more.
using qvbench::Client;

struct World {
    Ref<staticTable> t;
    sqlite3* db = nullptr;
    Ref<executor> ex;
    Ref<ClientConn> conn;
    Client client;

    World() {
        root();
        t = qvbench::listedTable("bench", {{"num", 'I', 2}, {"k", 'I'}, {"pad", 'C'}});
        Ref<ValueRow> row = make<ValueRow>();
        for (int32_t i = 1; i <= kRows; ++i) {
            row->reinit();
            qvbench::startRow(*row, *t);
            row->setInt(kCol, i);
            row->setInt(kCol + 1, i);
            row->setText(kCol + 2, padFor(i).c_str());
            t->addRecord(row.get());
        }
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE bench (num INTEGER, k INTEGER, pad TEXT); CREATE INDEX bnum ON bench(num); BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO bench VALUES (?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 1; i <= kRows; ++i) {
            const std::string pad = padFor(i);
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, i);
            sqlite3_bind_text(ins, 3, pad.c_str(), 40, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

        ex = make<executor>();
        ex->init();
        ex->setResultChannel(&client);
        conn = make<ClientConn>();
        conn->setLogin("bench");
    }
};

World& world() {
    static World w;
    return w;
}

// Rows (or result bytes) one SQLite statement answers.
int64_t sqliteRun(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(world().db, sql, -1, &st, nullptr);
    int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        n += text ? 1 : 0;
        benchmark::DoNotOptimize(sqlite3_column_text(st, sqlite3_column_count(st) - 1));
    }
    sqlite3_finalize(st);
    return n;
}

int64_t oursRun(const char* sql) {
    World& w = world();
    if (w.ex->execSQL(sql, w.conn.get()) != 1) {
        std::fprintf(stderr, "%s: %s\n", sql, w.ex->lastStatementError());
        std::abort();
    }
    return w.ex->rowsChanged();
}

std::string pointSQL(int64_t i) { return "SELECT pad FROM bench WHERE num = " + std::to_string(1 + (i * 7919) % kRows); }

void point_Quorvale(benchmark::State& state) {
    world();
    int64_t i = 0, rows = 0;
    for (auto _ : state) rows += oursRun(pointSQL(i++).c_str());
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
void point_SQLite(benchmark::State& state) {
    world();
    int64_t i = 0, rows = 0;
    for (auto _ : state) rows += sqliteRun(pointSQL(i++).c_str());
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

const char* kCount = "SELECT COUNT(*), SUM(k) FROM bench";
void count_Quorvale(benchmark::State& state) {
    world();
    for (auto _ : state) oursRun(kCount);
    int32_t n = 0;
    const char* bytes = world().ex->getBuffer(&n);
    if (n < 1 || std::strcmp(bytes, "100000") != 0) state.SkipWithError("wrong count");
}
void count_SQLite(benchmark::State& state) {
    world();
    for (auto _ : state) sqliteRun(kCount);
}

// The rows one side's statement answers per iteration, as a counter.
template <typename Run>
void rowsPerRun(benchmark::State& state, Run run) {
    world();
    int64_t rows = 0;
    for (auto _ : state) rows += run();
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

const char* kStream = "SELECT pad FROM bench WHERE k < 1001";
void stream_Quorvale(benchmark::State& state) {
    rowsPerRun(state, [] { return oursRun(kStream); });
}
void stream_SQLite(benchmark::State& state) {
    rowsPerRun(state, [] { return sqliteRun(kStream); });
}

const char* kAll = "SELECT num, k, pad FROM bench";
void all_Quorvale(benchmark::State& state) {
    rowsPerRun(state, [] { return oursRun(kAll); });
}
void all_SQLite(benchmark::State& state) {
    rowsPerRun(state, [] {
        int64_t rows = 0;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(world().db, kAll, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            ++rows;
        }
        sqlite3_finalize(st);
        return rows;
    });
}

BENCHMARK(point_Quorvale);
BENCHMARK(point_SQLite);
BENCHMARK(count_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK(count_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(stream_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK(stream_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(all_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK(all_SQLite)->Unit(benchmark::kMillisecond);

} // namespace
