// The page buffer against raw positional I/O of 20000-byte blocks on the
// same data file, in the same run: cold reads (the page is not buffered,
// the operating system's cache holds it, as it does for the raw reads),
// buffer hits, and writes, random and sequential.
//
// The table holds one record per page (records of 19000 bytes), so every
// record fetched on a page that is not buffered costs one page read, and
// every changed page the buffer lets go costs one page write.
//
// A second table holds many records per page (127 records of 140 bytes, the
// most a page's slots take), so the per-record cost shows: a scan of it
// through record objects and through the page-at-a-time cursor, paired step
// by step with raw reads of the same pages walking the same slots, and
// buffer hits on it.
#include "core/Bytes.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/DataPage.h"
#include "storage/Pager.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"
#include "storage/TableCursor.h"
#include "storage/XQEnumerator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using namespace qv;

constexpr int32_t kPages = 2000;
constexpr int32_t kRecordSize = 19000;
constexpr int32_t kBuffer = 40;
constexpr int kSteps = 1 << 16;

struct Fixture {
    std::string root;
    std::string dataPath;
    std::string inventory;  // the pager's and the list's lines
    std::vector<int32_t> randomPages;
    Table table;

    int32_t pages;
    int32_t perPage;

    Fixture(int32_t pageCount, int32_t recordsPerPage, int32_t recordSize) : pages(pageCount), perPage(recordsPerPage) {
        char dir[] = "/tmp/qvbench.XXXXXX";
        root = ::mkdtemp(dir);
        ::setenv("QV_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/logs");
        std::filesystem::create_directories(root + "/Databases/bench.db");
        ServerObject::setDatabaseName("bench");
        table.setTableName("bench");
        dataPath = root + "/data_1.dta";
        Ref<Pager> pager = make<Pager>(&table);
        pager->openReadFile(dataPath.c_str());
        Ref<StaticList> list = make<StaticList>();
        list->openReadFile((root + "/list_1.lst").c_str());
        list->setDataPager(pager.get());
        for (int32_t i = 0; i < pages * perPage; ++i) {
            staticRecord* rec = pager->getFreeStaticRecord();
            rec->setOwner(list.get());
            pager->allocateRecord(rec, recordSize);
            std::memset(rec->data(), 0, static_cast<size_t>(recordSize));
            putRecordWord(rec->data(), 8);
            putRecordWord(rec->data() + 2, static_cast<uint16_t>(recordSize - 8));
            rec->data()[8] = static_cast<unsigned char>(i);
            rec->takeLayout();
            list->addObject(rec);
            rec->dataPage()->setDirty();
        }
        list->saveChanges();
        char* text = nullptr;
        size_t size = 0;
        FILE* out = ::open_memstream(&text, &size);
        pager->saveInventoryToFile(out);
        list->saveInventoryToFile(out);
        std::fclose(out);
        inventory.assign(text, size);
        std::free(text);
        list.reset();
        pager.reset();

        std::mt19937 random(42);
        for (int i = 0; i < kSteps; ++i) randomPages.push_back(static_cast<int32_t>(random() % pages));
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f(kPages, 1, kRecordSize);
    return f;
}

constexpr int32_t kDensePages = 400;
constexpr int32_t kDensePerPage = DataPage::kMaxSlots;
constexpr int32_t kDenseRecordSize = 140;

Fixture& denseFixture() {
    static Fixture f(kDensePages, kDensePerPage, kDenseRecordSize);
    return f;
}

// A table as a restarted server has it: nothing buffered.
struct ColdTable {
    Ref<Pager> pager;
    Ref<StaticList> list;
    explicit ColdTable(int32_t bufferLength, Fixture& f = fixture()) {
        FILE* in = ::fmemopen(f.inventory.data(), f.inventory.size(), "r");
        pager = Pager::createFromInventory(in, &f.table);
        list = StaticList::createFromInventory(in, pager.get());
        std::fclose(in);
        pager->setBufferLength(bufferLength);
    }
    ~ColdTable() {
        list.reset();
        pager.reset();
    }
};

// The record of key, locked; a missing one ends the benchmark with an error.
staticRecord* fetch(benchmark::State& state, StaticList& list, int32_t key) {
    staticRecord* rec = list.findRecord(key);
    if (!rec) state.SkipWithError("record missing");
    return rec;
}

int32_t pageAt(bool sequential, int64_t step) {
    return sequential ? static_cast<int32_t>(step % kPages) : fixture().randomPages[step % kSteps];
}

// Reads --------------------------------------------------------------------

// Raw reads into one block, or into as many rotating blocks as the buffer
// holds, as any page buffer must: then each read lands in memory that is
// not in the processor's caches.
void BM_RawRead(benchmark::State& state) {
    bool sequential = state.range(0) != 0;
    size_t count = static_cast<size_t>(state.range(1));
    int fd = ::open(fixture().dataPath.c_str(), O_RDONLY);
    std::vector<std::vector<unsigned char>> blocks(count, std::vector<unsigned char>(DataPage::kPageSize));
    int64_t step = 0;
    for (auto _ : state) {
        std::vector<unsigned char>& block = blocks[static_cast<size_t>(step) % count];
        int32_t page = pageAt(sequential, step++);
        benchmark::DoNotOptimize(::pread(fd, block.data(), block.size(), static_cast<off_t>(page) * DataPage::kPageSize));
        benchmark::DoNotOptimize(block[8]);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * DataPage::kPageSize);
}
BENCHMARK(BM_RawRead)->ArgNames({"sequential", "blocks"})->ArgsProduct({{0, 1}, {1, kBuffer}});

void BM_PagerColdRead(benchmark::State& state) {
    bool sequential = state.range(0) != 0;
    ColdTable t(kBuffer);
    int64_t step = 0;
    for (auto _ : state) {
        staticRecord* rec = fetch(state, *t.list, pageAt(sequential, step++));
        if (!rec) break;
        benchmark::DoNotOptimize(rec->getField(0)[0]);
        rec->unlock();
    }
    state.SetBytesProcessed(state.iterations() * DataPage::kPageSize);
}
BENCHMARK(BM_PagerColdRead)->ArgName("sequential")->Arg(0)->Arg(1);

// Cold reads while other threads run buffer hits, of their own tables or
// of the same one. Each miss recycles a page that holds a record object;
// when other threads look in the same table, that needs the announcements'
// barrier, which the clock hand spreads over the pages it meets next.
// Against BM_PagerColdRead/sequential:0 (no other thread) in the same run.
void BM_PagerColdReadBesideReaders(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const bool shared = state.range(1) != 0;
    ColdTable t(kBuffer);
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int r = 0; r < readers; ++r) {
        others.emplace_back([&done, &t, shared, r] {
            ColdTable own(kBuffer);
            StaticList& list = shared ? *t.list : *own.list;
            int64_t step = r;
            while (!done.load(std::memory_order_relaxed)) {
                staticRecord* rec = list.findRecord(fixture().randomPages[step++ % kSteps] % kBuffer);
                if (!rec) return;
                benchmark::DoNotOptimize(rec->getField(0)[0]);
                rec->unlock();
            }
        });
    }
    int64_t step = 0;
    for (auto _ : state) {
        staticRecord* rec = fetch(state, *t.list, pageAt(false, step++));
        if (!rec) break;
        benchmark::DoNotOptimize(rec->getField(0)[0]);
        rec->unlock();
    }
    done.store(true);
    for (auto& o : others) o.join();
    state.SetBytesProcessed(state.iterations() * DataPage::kPageSize);
}
BENCHMARK(BM_PagerColdReadBesideReaders)->ArgNames({"readers", "shared"})->ArgsProduct({{1, 4}, {0, 1}})->UseRealTime();

// Raw reads and cold pager reads alternated step by step, each timed on its
// own, so both meet the same load of the machine: the counters give the
// mean of each and their ratio. The two read different pages (half the file
// apart), so neither finds the other's bytes in the processor's caches.
void reportPaired(benchmark::State& state, double rawNs, double pagerNs, int64_t steps) {
    double n = static_cast<double>(steps ? steps : 1);
    state.counters["raw_ns"] = rawNs / n;
    state.counters["pager_ns"] = pagerNs / n;
    state.counters["ratio"] = rawNs > 0 ? pagerNs / rawNs : 0;
}

int32_t otherPage(bool sequential, int64_t step) {
    return sequential ? static_cast<int32_t>((step + kPages / 2) % kPages) : pageAt(false, step + kSteps / 2);
}

void BM_ColdReadPaired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bool sequential = state.range(0) != 0;
    ColdTable t(kBuffer);
    int fd = ::open(fixture().dataPath.c_str(), O_RDONLY);
    std::vector<std::vector<unsigned char>> blocks(kBuffer, std::vector<unsigned char>(DataPage::kPageSize));
    double rawNs = 0, pagerNs = 0;
    int64_t step = 0;
    for (auto _ : state) {
        int32_t page = pageAt(sequential, step);
        std::vector<unsigned char>& block = blocks[step % kBuffer];
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(
            ::pread(fd, block.data(), block.size(), static_cast<off_t>(otherPage(sequential, step)) * DataPage::kPageSize));
        benchmark::DoNotOptimize(block[8]);
        auto t1 = Clock::now();
        staticRecord* rec = fetch(state, *t.list, page);
        if (!rec) break;
        benchmark::DoNotOptimize(rec->getField(0)[0]);
        rec->unlock();
        auto t2 = Clock::now();
        rawNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        pagerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++step;
    }
    ::close(fd);
    reportPaired(state, rawNs, pagerNs, step);
}
BENCHMARK(BM_ColdReadPaired)->ArgName("sequential")->Arg(0)->Arg(1);

// A record whose page is buffered: the record list's live object.
void BM_PagerBufferHit(benchmark::State& state) {
    ColdTable t(kBuffer);
    for (int32_t k = 0; k < kBuffer; ++k) {
        if (staticRecord* rec = fetch(state, *t.list, k)) rec->unlock();
    }
    int64_t step = 0;
    for (auto _ : state) {
        staticRecord* rec = fetch(state, *t.list, fixture().randomPages[step++ % kSteps] % kBuffer);
        if (!rec) break;
        benchmark::DoNotOptimize(rec->getField(0)[0]);
        rec->unlock();
    }
}
BENCHMARK(BM_PagerBufferHit);

// The memory-speed reference for a hit: a hash lookup of a buffered block
// and one value read from it.
void BM_MemoryLookup(benchmark::State& state) {
    std::unordered_map<int32_t, std::vector<unsigned char>> blocks;
    for (int32_t k = 0; k < kBuffer; ++k) blocks[k].assign(DataPage::kPageSize, static_cast<unsigned char>(k));
    int64_t step = 0;
    for (auto _ : state) {
        auto it = blocks.find(fixture().randomPages[step++ % kSteps] % kBuffer);
        benchmark::DoNotOptimize(it->second[524]);
    }
}
BENCHMARK(BM_MemoryLookup);

// Writes -------------------------------------------------------------------

// One page read and one page written per step, as a changed page leaves the
// buffer for each page that enters it.
void BM_RawReadWrite(benchmark::State& state) {
    bool sequential = state.range(0) != 0;
    int fd = ::open(fixture().dataPath.c_str(), O_RDWR);
    std::vector<unsigned char> block(DataPage::kPageSize);
    std::vector<int32_t> recent(kBuffer, -1);
    int64_t step = 0;
    for (auto _ : state) {
        int32_t page = pageAt(sequential, step);
        benchmark::DoNotOptimize(::pread(fd, block.data(), block.size(), static_cast<off_t>(page) * DataPage::kPageSize));
        int32_t leaving = recent[step % kBuffer];
        if (leaving >= 0) {
            benchmark::DoNotOptimize(
                ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(leaving) * DataPage::kPageSize));
        }
        recent[step % kBuffer] = page;
        ++step;
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * DataPage::kPageSize);
}
BENCHMARK(BM_RawReadWrite)->ArgName("sequential")->Arg(0)->Arg(1);

void BM_PagerChangeRecords(benchmark::State& state) {
    bool sequential = state.range(0) != 0;
    ColdTable t(kBuffer);
    int64_t step = 0;
    for (auto _ : state) {
        staticRecord* rec = fetch(state, *t.list, pageAt(sequential, step++));
        if (!rec) break;
        // As every writer does: a page that views the file's read-only
        // mapping becomes the buffer's own copy before its first write.
        rec->dataPage()->makeWritable();
        rec->getField(0)[0] = static_cast<unsigned char>(step);
        rec->dataPage()->setDirty();
        rec->unlock();
    }
    state.SetBytesProcessed(state.iterations() * DataPage::kPageSize);
}
BENCHMARK(BM_PagerChangeRecords)->ArgName("sequential")->Arg(0)->Arg(1);

// Changing one record per step against a raw read and write per step,
// alternated and timed apart as above.
void BM_ChangePaired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bool sequential = state.range(0) != 0;
    ColdTable t(kBuffer);
    int fd = ::open(fixture().dataPath.c_str(), O_RDWR);
    std::vector<std::vector<unsigned char>> blocks(kBuffer, std::vector<unsigned char>(DataPage::kPageSize));
    std::vector<int32_t> recent(kBuffer, -1);
    double rawNs = 0, pagerNs = 0;
    int64_t step = 0;
    for (auto _ : state) {
        int32_t page = pageAt(sequential, step);
        int32_t rawPage = otherPage(sequential, step);
        std::vector<unsigned char>& block = blocks[step % kBuffer];
        int32_t leaving = recent[step % kBuffer];
        auto t0 = Clock::now();
        // The raw side writes back the block it read 40 steps ago, so the
        // file keeps its pages.
        if (leaving >= 0) {
            benchmark::DoNotOptimize(
                ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(leaving) * DataPage::kPageSize));
        }
        benchmark::DoNotOptimize(::pread(fd, block.data(), block.size(), static_cast<off_t>(rawPage) * DataPage::kPageSize));
        auto t1 = Clock::now();
        staticRecord* rec = fetch(state, *t.list, page);
        if (!rec) break;
        // As every writer does: a page that views the file's read-only
        // mapping becomes the buffer's own copy before its first write.
        rec->dataPage()->makeWritable();
        rec->getField(0)[0] = static_cast<unsigned char>(step);
        rec->dataPage()->setDirty();
        rec->unlock();
        auto t2 = Clock::now();
        recent[step % kBuffer] = rawPage;
        rawNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        pagerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++step;
    }
    ::close(fd);
    reportPaired(state, rawNs, pagerNs, step);
}
BENCHMARK(BM_ChangePaired)->ArgName("sequential")->Arg(0)->Arg(1);

// Writing out every changed buffered page against the same raw writes.
void BM_RawWriteBuffer(benchmark::State& state) {
    int fd = ::open(fixture().dataPath.c_str(), O_RDWR);
    // The pages' own bytes, so the file stays a valid data file.
    std::vector<std::vector<unsigned char>> blocks(kBuffer, std::vector<unsigned char>(DataPage::kPageSize));
    for (int32_t p = 0; p < kBuffer; ++p) {
        benchmark::DoNotOptimize(::pread(fd, blocks[p].data(), DataPage::kPageSize, static_cast<off_t>(p) * DataPage::kPageSize));
    }
    for (auto _ : state) {
        for (int32_t p = 0; p < kBuffer; ++p) {
            benchmark::DoNotOptimize(
                ::pwrite(fd, blocks[p].data(), DataPage::kPageSize, static_cast<off_t>(p) * DataPage::kPageSize));
        }
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kBuffer * DataPage::kPageSize);
}
BENCHMARK(BM_RawWriteBuffer);

void BM_PagerSaveChanges(benchmark::State& state) {
    ColdTable t(kBuffer);
    std::vector<DataPage*> pages;
    for (int32_t k = 0; k < kBuffer; ++k) {
        staticRecord* rec = fetch(state, *t.list, k);
        if (!rec) return;
        pages.push_back(rec->dataPage());
        rec->unlock();
    }
    for (auto _ : state) {
        for (DataPage* page : pages) page->setDirty();
        t.pager->saveChanges();
    }
    state.SetBytesProcessed(state.iterations() * kBuffer * DataPage::kPageSize);
}
BENCHMARK(BM_PagerSaveChanges);

// Many records per page ------------------------------------------------------

// One whole scan per step on each side, timed apart: raw reads of every
// page (into as many rotating blocks as the buffer holds) walking every
// slot for one byte of each record, then the pager's scan; per record.
template <typename Scan>
void densePaired(benchmark::State& state, Scan scan) {
    using Clock = std::chrono::steady_clock;
    Fixture& f = denseFixture();
    ColdTable t(kBuffer, f);
    int fd = ::open(f.dataPath.c_str(), O_RDONLY);
    std::vector<std::vector<unsigned char>> blocks(kBuffer, std::vector<unsigned char>(DataPage::kPageSize));
    double rawNs = 0, pagerNs = 0;
    int64_t steps = 0, rawSum = 0, pagerSum = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int32_t p = 0; p < f.pages; ++p) {
            std::vector<unsigned char>& block = blocks[static_cast<size_t>(p % kBuffer)];
            benchmark::DoNotOptimize(::pread(fd, block.data(), block.size(), static_cast<off_t>(p) * DataPage::kPageSize));
            int32_t n = getLE32s(block.data());
            for (int32_t s = 0; s < n && s < DataPage::kMaxSlots; ++s) {
                int32_t offset = getLE32s(block.data() + 4 + 4 * s);
                if (offset > 0 && offset + 8 < DataPage::kPageSize) rawSum += block[static_cast<size_t>(offset) + 8];
            }
        }
        auto t1 = Clock::now();
        pagerSum += scan(t);
        auto t2 = Clock::now();
        rawNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        pagerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++steps;
    }
    ::close(fd);
    if (rawSum != pagerSum) state.SkipWithError("the scans disagree");
    reportPaired(state, rawNs, pagerNs, steps * f.pages * f.perPage);
}

void BM_DenseScanObjectsPaired(benchmark::State& state) {
    densePaired(state, [](ColdTable& t) {
        int64_t sum = 0;
        Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(t.list.get());
        while (staticRecord* rec = rows->nextObject()) sum += rec->getField(0)[0];
        return sum;
    });
}
BENCHMARK(BM_DenseScanObjectsPaired)->Unit(benchmark::kMillisecond);

void BM_DenseScanCursorPaired(benchmark::State& state) {
    densePaired(state, [](ColdTable& t) {
        int64_t sum = 0;
        TableCursor rows(t.list.get());
        while (const RowView* row = rows.next()) sum += row->getField(0)[0];
        return sum;
    });
}
BENCHMARK(BM_DenseScanCursorPaired)->Unit(benchmark::kMillisecond);

// Buffer hits among the records of buffered pages, many per page: the cost
// of a hit per record, against BM_MemoryLookup.
void BM_DenseBufferHit(benchmark::State& state) {
    Fixture& f = denseFixture();
    ColdTable t(kBuffer, f);
    int32_t records = kBuffer * f.perPage;
    for (int32_t k = 0; k < records; ++k) {
        if (staticRecord* rec = fetch(state, *t.list, k)) rec->unlock();
    }
    int64_t step = 0;
    for (auto _ : state) {
        int32_t key = static_cast<int32_t>((static_cast<int64_t>(f.randomPages[step % kSteps]) * 7919 + step) % records);
        ++step;
        staticRecord* rec = fetch(state, *t.list, key);
        if (!rec) break;
        benchmark::DoNotOptimize(rec->getField(0)[0]);
        rec->unlock();
    }
}
BENCHMARK(BM_DenseBufferHit);

// Hits and the bare hash lookup alternated in batches, each batch timed on
// its own, so both meet the same load of the machine (the lookup's time
// alone swings twofold between runs on a shared machine): the counters give
// the mean of each and their ratio. Both pick their keys the same way from
// as many records. Argument 0 hits the one-record pages, 1 the dense
// table's.
void BM_BufferHitPaired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 256;
    bool dense = state.range(0) != 0;
    Fixture& f = dense ? denseFixture() : fixture();
    ColdTable t(kBuffer, f);
    int32_t records = dense ? kBuffer * f.perPage : kBuffer;
    for (int32_t k = 0; k < records; ++k) {
        if (staticRecord* rec = fetch(state, *t.list, k)) rec->unlock();
    }
    // The reference: a hash of as many entries as there are buffered records,
    // each to its record's bytes in a buffered block; one value read. With
    // one record per page that is the plain block lookup of BM_MemoryLookup.
    std::vector<std::vector<unsigned char>> blocks(kBuffer);
    for (int32_t k = 0; k < kBuffer; ++k) blocks[k].assign(DataPage::kPageSize, static_cast<unsigned char>(k));
    std::unordered_map<int32_t, const unsigned char*> entries;
    int32_t room = DataPage::kPageSize / (dense ? f.perPage : 1);
    for (int32_t k = 0; k < records; ++k) entries[k] = blocks[k % kBuffer].data() + (k / kBuffer) * room + 24;
    auto keyAt = [&](int64_t at) {
        return dense ? static_cast<int32_t>((static_cast<int64_t>(f.randomPages[at % kSteps]) * 7919 + at) % records)
                     : f.randomPages[at % kSteps] % kBuffer;
    };
    double hashNs = 0, hitNs = 0;
    int64_t step = 0, lookStep = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            auto it = entries.find(keyAt(lookStep++));
            benchmark::DoNotOptimize(*it->second);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            int32_t key = keyAt(step);
            ++step;
            staticRecord* rec = fetch(state, *t.list, key);
            if (!rec) return;
            benchmark::DoNotOptimize(rec->getField(0)[0]);
            rec->unlock();
        }
        auto t2 = Clock::now();
        hashNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        hitNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double n = static_cast<double>(step ? step : 1);
    state.counters["hash_ns"] = hashNs / n;
    state.counters["hit_ns"] = hitNs / n;
    state.counters["ratio"] = hashNs > 0 ? hitNs / hashNs : 0;
}
BENCHMARK(BM_BufferHitPaired)->ArgName("dense")->Arg(0)->Arg(1);

} // namespace
