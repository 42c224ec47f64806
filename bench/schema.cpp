// Schema statements against SQLite in the same run, on the same 1,000,000
// rows (a: a pseudo-random integer, b: the row number):
//
//   create_index  CREATE INDEX t a through the executor (the index built
//                 under the table's write lock from every row), against
//                 SQLite's CREATE INDEX ON t(a); each dropped again untimed
//   rebuild       "rebuild t": every row copied into a new table with new
//                 files, against SQLite's VACUUM of the same rows. The copy
//                 runs on several threads (three making row images, the
//                 copier placing them, the pager's page writer, the record
//                 list's run writer, helpers faulting in the next blocks of
//                 page and list buffers (up to four threads for a large
//                 block), one per index built meanwhile; the old pages
//                 and files are let go on a background thread), where VACUUM
//                 runs on one: compare the wall times (the CPU column is the
//                 copier's alone)
//
// SQLite runs on a file with synchronous off; our tables buffer every page.
// No catalogue table exists here, so the statements' catalogue rows are not
// written (their statements fail with a message each); the work measured is
// the index build and the copy.
#include "bench/BenchInstallation.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace qv;

constexpr int32_t kRows = 1000000;
constexpr int32_t kCol = Table::kHiddenColumns;

const std::string& root() { return qvbench::installation("schema"); }

int32_t valueOf(int32_t i) { return static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) % 1000003u); }

Table* ourTable() {
    QVList* tables = ServerObject::tableList();
    return tables->count() ? static_cast<Table*>(tables->objectAt(0)) : nullptr;
}

struct World {
    sqlite3* db = nullptr;
    Ref<executor> ex;

    World() {
        root();
        Ref<staticTable> t = qvbench::listedTable("t", {{"a", 'I'}, {"b", 'I'}}, 40000, 8000);
        Ref<ValueRow> row = make<ValueRow>();
        for (int32_t i = 1; i <= kRows; ++i) {
            row->reinit();
            qvbench::startRow(*row, *t);
            row->setInt(kCol, valueOf(i));
            row->setInt(kCol + 1, i);
            t->addRecord(row.get());
        }
        ex = make<executor>();
        ex->init();
        executor::installSchemaStatements();

        std::string file = root() + "/sqlite.db";
        sqlite3_open(file.c_str(), &db);
        exec("PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;"
             "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER); BEGIN");
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 1; i <= kRows; ++i) {
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, valueOf(i));
            sqlite3_bind_int(ins, 3, i);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        exec("COMMIT");
    }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

World& world() {
    static World w;
    return w;
}

void BM_OursCreateIndex(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        if (w.ex->execSQL("create index t a", nullptr) != 1) state.SkipWithError("create index failed");
        state.PauseTiming();
        FieldDescriptor* a = ourTable()->getFieldObjectNamed("a");
        a->setIndexType(0);
        a->dropIndex();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OursCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SqliteCreateIndex(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        w.exec("CREATE INDEX ta ON t(a)");
        state.PauseTiming();
        w.exec("DROP INDEX ta");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OursRebuild(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        if (w.ex->execSQL("rebuild t", nullptr) != 1) state.SkipWithError("rebuild failed");
        state.PauseTiming();
        auto* t = static_cast<staticTable*>(ourTable());
        t->setBufferLength(40000);
        t->setListLength(8000);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OursRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteVacuum(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) w.exec("VACUUM");
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteVacuum)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
