// Stored rows against SQLite in the same run, on the same machine, with the
// same row shape: an integer id (here the row id, with its unique index),
// two integers (the first indexed, 1000 distinct values), a 40-character
// text. Neither side syncs: SQLite inserts in one transaction with
// synchronous=OFF and journal_mode=MEMORY.
//
// Per size: insert every row (and, apart, every row with a distinct
// indexed value in random order: "RandomKeys"), point lookups (by record key, an array lookup
// here; by id through the unique index; by id in SQLite), a full scan
// summing a column, range conditions of 1% of the rows over the indexed
// column, and updates of 10% of the rows. The "heap_MB" counter
// is the heap the side holds once its rows are in (glibc's mallinfo2 for
// the storage engine, once the notification sender has delivered the
// change notifications the inserts queued; sqlite3_memory_highwater for
// SQLite). "mapped_MB" is what our side holds beyond that in blocks glibc
// maps on their own (large arrays), which uordblks leaves out.
//
// Set fairly: our side runs with the index log open, as the server does
// (every index change is a log line, held and written 256 KiB at a time;
// the timed part ends with the save's write of what is still held). SQLite's lookups of one batch run in
// one read transaction (BEGIN ... COMMIT around the batch), so it does not
// take and drop its file lock per statement. Two SQLite peers: the plain
// one, and "Mmap" with mmap_size covering the whole file (its pages read
// without a copy). "SqliteOurHeap" is the plain peer with its page cache
// set to the heap our side holds, so memory is compared at equal memory.
#include "bench/BenchInstallation.h"
#include "core/Bytes.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/IndexControl.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/TableCursor.h"
#include "storage/UniqueIndexControl.h"
#include "storage/XQList.h"
#include "storage/ValueRow.h"
#include "storage/XQEnumerator.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using namespace qv;

constexpr int32_t kDistinct = 1000;

// The installation, with the index log open (its lines held until a save)
// and the notification sender running, as the server has them.
const std::string& root() {
    static const bool logOpen = [] {
        IndexControl::holdLinesUntilSave(true);
        IndexControl::initLogFile((qvbench::installation("storage") + "/work/bench/index.log").c_str());
        ServerObject::startMessageThread();
        return true;
    }();
    (void)logOpen;
    return qvbench::installation("storage");
}

std::string textFor(int64_t i) { return qvbench::rowText(i); }

size_t heapInUse() { return mallinfo2().uordblks; }
// What glibc serves by mmap (blocks past its threshold) is not in uordblks.
size_t mappedInUse() { return mallinfo2().hblkhd; }

struct OurSide {
    Ref<staticTable> table;
    size_t heap = 0;
};

struct SqliteSide {
    sqlite3* db = nullptr;
    ~SqliteSide() { sqlite3_close(db); }
};

std::map<int64_t, std::unique_ptr<OurSide>> ours;
std::map<int64_t, std::unique_ptr<SqliteSide>> theirs;

// The indexed column's value of row i: i % 1000 for the tables the other
// benchmarks read; for the random-order insert a distinct value per row in
// scrambled order (i times an odd constant is a bijection on 32 bits), so
// every row enters a new key in the middle of the ordinary index.
using ValueOf = int32_t (*)(int64_t i);
int32_t sharedValue(int64_t i) { return static_cast<int32_t>(i % kDistinct); }
int32_t scrambledValue(int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u); }

void insertRows(benchmark::State& state, std::map<int64_t, std::unique_ptr<OurSide>>& into, const char* prefix,
                ValueOf valueOf) {
    int64_t n = state.range(0);
    root();
    for (auto _ : state) {
        into.erase(n);
        size_t before = heapInUse();
        size_t mappedBefore = mappedInUse();
        auto side = std::make_unique<OurSide>();
        QVList columns;
        const char* names[] = {"a", "b", "t"};
        char types[] = {'I', 'I', 'C'};
        for (int i = 0; i < 3; ++i) {
            auto* f = new FieldDescriptor;
            f->setFieldName(names[i]);
            f->setFieldType(types[i]);
            f->setLength(i == 2 ? 40 : 4);
            f->setIndexType(i == 0 ? 2 : 0);
            columns.addObject(f);
        }
        side->table = make<staticTable>();
        std::string name = prefix;
        name += std::to_string(n);
        side->table->initWithName(name.c_str());
        side->table->createTableFromList(columns);
        side->table->createIndexes();
        columns.freeObjects();
        Ref<ValueRow> row = make<ValueRow>();
        row->setTableHook(side->table.get());
        for (int64_t i = 1; i <= n; ++i) {
            row->reinit();
            qvbench::startRow(*row, *side->table);
            row->setInt(6, valueOf(i));
            row->setInt(7, static_cast<int32_t>(i));
            row->setText(8, textFor(i).c_str());
            if (!side->table->addRecord(row.get())) state.SkipWithError("insert refused");
        }
        // The save's write of the index log lines still held is part of it.
        if (!IndexControl::writeHeldLines()) state.SkipWithError("index log not written");
        // Every insert queues a change notification; the server's sender
        // delivers and frees the batches, so the heap is taken once it has.
        ServerObject::wakeMessageSender();
        while (ServerObject::queuedMessageBatches() > 0 || ServerObject::isSendingMessages()) {
            ServerObject::wakeMessageSender();
            usleep(1000);
        }
        side->heap = heapInUse() - before;
        state.counters["heap_MB"] = static_cast<double>(side->heap) / 1e6;
        state.counters["mapped_MB"] = (static_cast<double>(mappedInUse()) - static_cast<double>(mappedBefore)) / 1e6;
        into[n] = std::move(side);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void insertOurs(benchmark::State& state) { insertRows(state, ours, "t", sharedValue); }

// Held only so the heap stays in use while it is measured; the next size's
// run drops the one before.
std::map<int64_t, std::unique_ptr<OurSide>> oursScrambled;
void insertOursRandomKeys(benchmark::State& state) {
    oursScrambled.clear();
    insertRows(state, oursScrambled, "r", scrambledValue);
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        sqlite3_free(error);
    }
}

// Which SQLite peer a benchmark runs: the plain one, the one reading
// through a mapping, or the plain one with its cache at our heap.
enum Peer : int64_t { kPlain = 0, kMmap = 1, kOurHeap = 2 };

int64_t sideKey(int64_t n, int64_t peer) { return n * 4 + peer; }

void insertSqliteRows(benchmark::State& state, std::map<int64_t, std::unique_ptr<SqliteSide>>& into, const char* prefix,
                      ValueOf valueOf) {
    int64_t n = state.range(0);
    int64_t peer = state.range(1);
    root();
    for (auto _ : state) {
        into.erase(sideKey(n, peer));
        std::string path = root() + "/" + prefix + std::to_string(n) + "-" + std::to_string(peer) + ".db";
        std::filesystem::remove(path);
        auto side = std::make_unique<SqliteSide>();
        sqlite3_open(path.c_str(), &side->db);
        sqlite3_int64 base = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        exec(side->db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
        if (peer == kMmap) exec(side->db, "PRAGMA mmap_size=4000000000;");
        if (peer == kOurHeap) {
            // The cache in KiB (a negative cache_size), at our side's heap.
            auto it = ours.find(n);
            int64_t kib = it != ours.end() && it->second ? static_cast<int64_t>(it->second->heap / 1024) : 2000;
            exec(side->db, ("PRAGMA cache_size=-" + std::to_string(kib) + ";").c_str());
        }
        exec(side->db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, t TEXT);"
                       "CREATE INDEX ta ON t(a);");
        exec(side->db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(side->db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
        for (int64_t i = 1; i <= n; ++i) {
            std::string text = textFor(i);
            sqlite3_bind_int64(insert, 1, i);
            sqlite3_bind_int(insert, 2, valueOf(i));
            sqlite3_bind_int(insert, 3, static_cast<int>(i));
            sqlite3_bind_text(insert, 4, text.c_str(), 40, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(side->db, "COMMIT");
        state.counters["heap_MB"] = static_cast<double>(sqlite3_memory_highwater(0) - base) / 1e6;
        into[sideKey(n, peer)] = std::move(side);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void insertSqlite(benchmark::State& state) { insertSqliteRows(state, theirs, "sqlite", sharedValue); }

std::map<int64_t, std::unique_ptr<SqliteSide>> theirsScrambled;
void insertSqliteRandomKeys(benchmark::State& state) {
    theirsScrambled.clear();
    insertSqliteRows(state, theirsScrambled, "sqlite-random", scrambledValue);
}

constexpr int kLookups = 100000;

void lookupOursByRecordKey(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    std::mt19937 rng(7);
    int32_t n = side->table->getElementList()->maxKey();
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            staticRecord* rec = side->table->getElementList()->findRecord(static_cast<int32_t>(rng() % static_cast<uint32_t>(n)));
            sum += rec->getField(7)[0];
            rec->unlock();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void lookupOursById(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    auto* ids = dynamic_cast<UniqueFieldIndex*>(side->table->getHashTable());
    std::mt19937 rng(7);
    uint32_t n = static_cast<uint32_t>(state.range(0));
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            staticRecord* rec = side->table->getElementList()->findRecord(ids->valueForUniqueValue(1 + rng() % n));
            sum += rec->getField(7)[0];
            rec->unlock();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void lookupSqliteById(benchmark::State& state) {
    SqliteSide* side = theirs[sideKey(state.range(0), state.range(1))].get();
    if (!side) return state.SkipWithError("no table");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(side->db, "SELECT b, t FROM t WHERE id = ?", -1, &select, nullptr);
    std::mt19937 rng(7);
    uint32_t n = static_cast<uint32_t>(state.range(0));
    int64_t sum = 0;
    for (auto _ : state) {
        // One read transaction per batch, as a server statement's reads.
        exec(side->db, "BEGIN");
        for (int i = 0; i < kLookups; ++i) {
            sqlite3_bind_int64(select, 1, 1 + rng() % n);
            if (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int(select, 0);
            sqlite3_reset(select);
        }
        exec(side->db, "COMMIT");
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void scanOurs(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    int64_t sum = 0;
    for (auto _ : state) {
        Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(side->table->getElementList());
        while (staticRecord* rec = rows->nextObject()) sum += getLE32s(rec->getField(7));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The page-at-a-time read path a search walks.
void scanOursByPages(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    int64_t sum = 0;
    for (auto _ : state) {
        TableCursor rows(side->table->getElementList());
        while (const RowView* row = rows.next()) sum += getLE32s(row->getField(7));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void scanSqlite(benchmark::State& state) {
    SqliteSide* side = theirs[sideKey(state.range(0), state.range(1))].get();
    if (!side) return state.SkipWithError("no table");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(side->db, "SELECT b FROM t", -1, &select, nullptr);
    int64_t sum = 0;
    for (auto _ : state) {
        while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int(select, 0);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Range conditions over the indexed column "a" (1000 values): each range
// holds 10 values, 1% of the rows. Ours walks the index in number order
// (findNumberRange) and reads the rows through the table cursor; SQLite runs
// one SELECT over its index on a per range, the batch in one transaction.
constexpr int kRanges = 20;

void rangeOurs(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    FieldIndex* index = side->table->fieldIndex(Table::kHiddenColumns);
    if (!index || !index->walksNumerically()) return state.SkipWithError("no number order");
    int64_t sum = 0, rows = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRanges; ++r) {
            const int32_t low = (r * 47) % (kDistinct - 10);
            XQList hits;
            index->findNumberRange(low, low + 9, &hits);
            std::vector<int32_t> keys;
            keys.reserve(static_cast<size_t>(hits.count()));
            for (int32_t i = 0; i < hits.count(); ++i) keys.push_back(hits.locationAt(i));
            TableCursor cursor(side->table->getElementList(), std::move(keys));
            while (const RowView* row = cursor.next()) {
                sum += getLE32s(row->getField(7));
                ++rows;
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(rows);
}

void rangeSqlite(benchmark::State& state) {
    SqliteSide* side = theirs[sideKey(state.range(0), state.range(1))].get();
    if (!side) return state.SkipWithError("no table");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(side->db, "SELECT b FROM t WHERE a BETWEEN ? AND ?", -1, &select, nullptr);
    int64_t sum = 0, rows = 0;
    for (auto _ : state) {
        exec(side->db, "BEGIN");
        for (int r = 0; r < kRanges; ++r) {
            const int low = (r * 47) % (kDistinct - 10);
            sqlite3_bind_int(select, 1, low);
            sqlite3_bind_int(select, 2, low + 9);
            while (sqlite3_step(select) == SQLITE_ROW) {
                sum += sqlite3_column_int(select, 0);
                ++rows;
            }
            sqlite3_reset(select);
        }
        exec(side->db, "COMMIT");
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(rows);
}

void updateOurs(benchmark::State& state) {
    OurSide* side = ours[state.range(0)].get();
    if (!side) return state.SkipWithError("no table");
    int32_t n = static_cast<int32_t>(state.range(0));
    Ref<ValueRow> change = make<ValueRow>();
    int32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int32_t key = 0; key < n; key += 10) {
            staticRecord* rec = side->table->getElementList()->findRecord(key);
            change->reinit();
            change->setInt(7, key + round);
            rec->updateUsing(change.get());
            rec->unlock();
        }
    }
    state.SetItemsProcessed(state.iterations() * (n / 10));
}

void updateSqlite(benchmark::State& state) {
    SqliteSide* side = theirs[sideKey(state.range(0), state.range(1))].get();
    if (!side) return state.SkipWithError("no table");
    int64_t n = state.range(0);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(side->db, "UPDATE t SET b = ? WHERE id = ?", -1, &update, nullptr);
    int round = 0;
    for (auto _ : state) {
        ++round;
        exec(side->db, "BEGIN");
        for (int64_t id = 1; id <= n; id += 10) {
            sqlite3_bind_int64(update, 1, id + round);
            sqlite3_bind_int64(update, 2, id);
            sqlite3_step(update);
            sqlite3_reset(update);
        }
        exec(side->db, "COMMIT");
    }
    sqlite3_finalize(update);
    state.SetItemsProcessed(state.iterations() * (n / 10));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond); }
void once(benchmark::internal::Benchmark* b) { sizes(b); b->Iterations(1); }
void peers(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rows", "peer"})->ArgsProduct({{100000, 1000000}, {kPlain, kMmap, kOurHeap}})->Unit(benchmark::kMillisecond);
}
void plainOnce(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rows", "peer"})->ArgsProduct({{100000, 1000000}, {kPlain}})->Unit(benchmark::kMillisecond)->Iterations(1);
}
void peersOnce(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rows", "peer"})
        ->ArgsProduct({{100000, 1000000}, {kPlain, kMmap, kOurHeap}})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

} // namespace

BENCHMARK(insertOurs)->Apply(once);
BENCHMARK(insertSqlite)->Apply(peersOnce);
BENCHMARK(lookupOursByRecordKey)->Apply(sizes);
BENCHMARK(lookupOursById)->Apply(sizes);
BENCHMARK(lookupSqliteById)->Apply(peers);
BENCHMARK(scanOurs)->Apply(sizes);
BENCHMARK(scanOursByPages)->Apply(sizes);
BENCHMARK(scanSqlite)->Apply(peers);
BENCHMARK(rangeOurs)->Apply(sizes);
BENCHMARK(rangeSqlite)->Apply(peers);
BENCHMARK(updateOurs)->Apply(sizes);
BENCHMARK(updateSqlite)->Apply(peers);
BENCHMARK(insertOursRandomKeys)->Apply(once);
BENCHMARK(insertSqliteRandomKeys)->Apply(plainOnce);
