// Searches against SQLite in the same run, on the same data: a table t of
// 100,000 rows of the storage benchmark's shape (row id with its unique
// index; a, indexed, 1000 distinct values; b, unindexed, the row number; a
// 40-character text) and a table u of 10,000 rows (k, indexed, the row
// number; c, unindexed, k mod 100). Both sides answer every row: ours
// reads a value of each slot of each joined row the way SELECT writes its
// result (while the search stands on the row when there is no ORDER BY,
// from the kept and ordered list by key otherwise), SQLite steps through
// its result reading a column. SQLite runs in memory; our tables buffer
// every page.
//
//   point   the row of one row id
//   range   a < 10: 1% of the rows, through the index on a on both sides
//           (ours walks the index's keys in number order); range_kept and
//           join_kept read the same rows through the kept list
//   scan    b = 50000 on the unindexed column
//   join    t.a = u.k AND u.c = 5, ours with the join-order optimizer
//   order   every row of t ORDER BY a (ties), then b descending
#include "bench/BenchInstallation.h"
#include "core/Bytes.h"
#include "core/ServerObject.h"
#include "sql/InfoRoot.h"
#include "sql/KeptRowReader.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace qv;

constexpr int32_t kRows = 100000;
constexpr int32_t kJoinRows = 10000;
constexpr int32_t kCol = Table::kHiddenColumns;

const std::string& root() { return qvbench::installation("search"); }

std::string textFor(int64_t i) { return qvbench::rowText(i); }


struct World {
    Ref<staticTable> t, u;
    sqlite3* db = nullptr;
    int64_t firstRowId = 0;

    World() {
        root();
        t = qvbench::listedTable("t", {{"a", 'I', 2}, {"b", 'I', 0}, {"s", 'C', 0}});
        u = qvbench::listedTable("u", {{"k", 'I', 2}, {"c", 'I', 0}});
        Ref<ValueRow> row = make<ValueRow>();
        for (int32_t i = 1; i <= kRows; ++i) {
            row->reinit();
            const int64_t id = t->uniqueRowIDForColumn(0);
            if (i == 1) firstRowId = id;
            row->setLongLong(0, id);
            row->setText(1, "");
            row->setText(2, "");
            row->setInt(kCol, i % 1000);
            row->setInt(kCol + 1, i);
            row->setText(kCol + 2, textFor(i).c_str());
            t->addRecord(row.get());
        }
        for (int32_t i = 1; i <= kJoinRows; ++i) {
            row->reinit();
            qvbench::startRow(*row, *u);
            row->setInt(kCol, i);
            row->setInt(kCol + 1, i % 100);
            u->addRecord(row.get());
        }
        sqlite3_open(":memory:", &db);
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT); CREATE INDEX ta ON t(a);"
             "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, c INTEGER); CREATE INDEX uk ON u(k); BEGIN");
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 1; i <= kRows; ++i) {
            const std::string text = textFor(i);
            sqlite3_bind_int64(ins, 1, firstRowId + i - 1);
            sqlite3_bind_int(ins, 2, i % 1000);
            sqlite3_bind_int(ins, 3, i);
            sqlite3_bind_text(ins, 4, text.c_str(), 40, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_prepare_v2(db, "INSERT INTO u VALUES (?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 1; i <= kJoinRows; ++i) {
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, i);
            sqlite3_bind_int(ins, 3, i % 100);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        exec("COMMIT; ANALYZE");
    }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

World& world() {
    static World w;
    return w;
}

// Reads column field of every slot of every kept row, as SELECT writes a
// kept (ordered) result: each row's records pinned by key through the
// writer's reader; answers the number of rows.
int64_t consume(sList& list, int32_t slots) {
    int64_t sum = 0;
    KeptRowReader reader(list, slots);
    for (int32_t i = 0, n = list.count(); i < n; ++i) {
        const std::array<RecordPin, tempRecord::kSlots>& pins = *reader.pinsOf(i);
        for (int32_t s = 0; s < slots; ++s) {
            const RecordPin& pin = pins[static_cast<size_t>(s)];
            if (pin) sum += getLE32s(pin.get()->getField(kCol));
        }
    }
    benchmark::DoNotOptimize(sum);
    return list.count();
}

// Runs the search reading column field of every slot of each row while the
// search stands on it, as SELECT writes a result without ORDER BY (the
// rows' views, an empty or viewless slot pinned by key); answers the
// number of rows.
int64_t stream(InfoRoot& root, int32_t slots) {
    int64_t sum = 0;
    const int64_t rows = root.doSearch([&](tempRecord& row) {
        for (int32_t s = 0; s < slots; ++s) {
            RecordPin hold;
            const record* r = row.readRow(s, hold);
            if (r) sum += getLE32s(r->getField(kCol));
        }
    });
    benchmark::DoNotOptimize(sum);
    return rows;
}

int64_t sqliteRows(const char* sql, int bindValue = -1) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(world().db, sql, -1, &st, nullptr);
    if (bindValue >= 0) sqlite3_bind_int64(st, 1, bindValue);
    int64_t rows = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += sqlite3_column_int(st, 0);
        ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
    return rows;
}

// Runs a one-table search of t with the conditions the filer files; kept:
// through the kept list as an ordered result is read (ORDER BY keys when
// ordered).
template <class Filer>
int64_t oursOnT(Filer file, bool ordered = false, bool kept = false) {
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("t", "", &status);
    file(root);
    if (ordered) {
        root.order(0, kCol, 0, nullptr, 0);
        root.order(1, kCol + 1, 0, nullptr, 1);
        root.order(2, -1, 0, nullptr, 0);
    }
    root.obtainReadPermissions();
    int64_t n = 0;
    if (ordered || kept) {
        std::unique_ptr<sList> list = root.doSearch();
        n = consume(*list, 1);
    } else {
        n = stream(root, 1);
    }
    root.releaseReadPermissions();
    return n;
}

// One SQLite query, all its rows read.
void querySQLite(benchmark::State& state, const char* sql) {
    world();
    int64_t rows = 0;
    for (auto _ : state) rows += sqliteRows(sql);
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void point_Quorvale(benchmark::State& state) {
    World& w = world();
    std::mt19937 rng(3);
    int64_t rows = 0;
    for (auto _ : state) {
        const std::string id = std::to_string(w.firstRowId + static_cast<int64_t>(rng() % kRows));
        rows += oursOnT([&](InfoRoot& r) {
            int32_t st = 0;
            r.addMatch("t", "_rowid", 40, 'N', id.c_str(), 0, &st, false);
        });
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void point_SQLite(benchmark::State& state) {
    World& w = world();
    std::mt19937 rng(3);
    int64_t rows = 0;
    for (auto _ : state) {
        rows += sqliteRows("SELECT a FROM t WHERE id = ?", static_cast<int>(w.firstRowId + rng() % kRows));
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void range(benchmark::State& state, bool kept) {
    world();
    int64_t rows = 0;
    for (auto _ : state) {
        rows += oursOnT(
            [](InfoRoot& r) {
                int32_t st = 0;
                r.addMatch("t", "a", 36, 'N', "10", 0, &st, false);
            },
            false, kept);
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void range_Quorvale(benchmark::State& state) { range(state, false); }
// The same rows through the kept list (the road of UPDATE, DELETE, GROUP BY
// and FOR UPDATE).
void range_kept_Quorvale(benchmark::State& state) { range(state, true); }

void scan_Quorvale(benchmark::State& state) {
    world();
    int64_t rows = 0;
    for (auto _ : state) {
        rows += oursOnT([](InfoRoot& r) {
            int32_t st = 0;
            r.addMatch("t", "b", 40, 'N', "50000", 0, &st, false);
        });
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void fileJoin(InfoRoot& r) {
    int32_t st = 0;
    r.addComplexMatch("t", "a", 40, 'N', "u", "k", &st, false);
    r.addMatch("u", "c", 40, 'N', "5", 0, &st, false);
}

void join(benchmark::State& state, bool kept) {
    world();
    int64_t rows = 0;
    for (auto _ : state) {
        InfoRoot first;
        int32_t st = 0;
        first.storeTable("t", "", &st);
        first.storeTable("u", "", &st);
        fileJoin(first);
        InfoRoot second;
        InfoRoot* root = &first;
        if (first.optimize()) {
            for (int32_t p = 0; first.tableNameUsingOptOrder(p); ++p) {
                second.storeTable(first.tableNameUsingOptOrder(p), first.tableAliasUsingOptOrder(p), &st);
            }
            fileJoin(second);
            root = &second;
        }
        root->obtainReadPermissions();
        if (kept) {
            std::unique_ptr<sList> list = root->doSearch();
            rows += consume(*list, 2);
        } else {
            rows += stream(*root, 2);
        }
        root->releaseReadPermissions();
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void join_Quorvale(benchmark::State& state) { join(state, false); }
void join_kept_Quorvale(benchmark::State& state) { join(state, true); }

void order_Quorvale(benchmark::State& state) {
    world();
    int64_t rows = 0;
    for (auto _ : state) rows += oursOnT([](InfoRoot&) {}, true);
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(point_Quorvale)->Unit(benchmark::kMicrosecond);
BENCHMARK(point_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(range_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK(range_kept_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(querySQLite, range_SQLite, "SELECT a FROM t WHERE a < 10")->Unit(benchmark::kMillisecond);
BENCHMARK(scan_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(querySQLite, scan_SQLite, "SELECT a FROM t WHERE b = 50000")->Unit(benchmark::kMillisecond);
BENCHMARK(join_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK(join_kept_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(querySQLite, join_SQLite, "SELECT t.a, u.k FROM t, u WHERE t.a = u.k AND u.c = 5")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(order_Quorvale)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(querySQLite, order_SQLite, "SELECT a FROM t ORDER BY a, b DESC")->Unit(benchmark::kMillisecond);
