// The blob store against plain files in the same run and directory tree:
// storing a blob of 4 KB and of 1 MB (the store: new key, temporary file,
// flush to disk, link into its fan-out place, ".lastID" replaced; the peer:
// the same bytes to a temporary file, flushed, renamed into place) and
// reading it back (the store's _getFile against open, read, close of the
// same size), then stores on 1 and 8 threads at once.
//
// The two sides alternate inside each iteration and the counters give the
// ratios: "ratio" of StoreVsPlain and ReadVsPlain (store time over plain
// time, target at most 1.3) and "store_8_over_1" of ThreadScaling (stores
// per second of 8 threads over 1 thread, target at least 4), beside
// "plain_8_over_1", what the same disk gives plain files.
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/DocumentServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace qv;

struct Fixture {
    std::string root;
    std::string plainDir;
    Ref<DocumentServer> store;

    Fixture() {
        // QV_BENCH_DIR picks the file system (default /tmp): a memory file
        // system shows what the store costs beyond the disk's flushes.
        const char* base = std::getenv("QV_BENCH_DIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/qvbench.XXXXXX";
        root = ::mkdtemp(dir.data());
        ::setenv("QV_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/logs");
        std::filesystem::create_directories(root + "/Databases/bench.db");
        plainDir = root + "/plain";
        std::filesystem::create_directories(plainDir);
        ServerObject::setDatabaseName("bench");
        store = make<DocumentServer>();
        store->initWithDB("bench");
    }
    ~Fixture() {
        store.reset();
        std::filesystem::remove_all(root);
    }
    // Removes what a benchmark stored, so the next starts from the same
    // directory sizes.
    void clear() {
        store.reset();
        std::filesystem::remove_all(root + "/Databases/bench.db/database.doc");
        std::filesystem::remove_all(plainDir);
        std::filesystem::create_directories(plainDir);
        store = make<DocumentServer>();
        store->initWithDB("bench");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::atomic<uint64_t> plainSerial{0};

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The peer: a whole-file write that a crash cannot tear.
bool plainStore(const std::string& dir, const std::string& bytes) {
    uint64_t n = plainSerial.fetch_add(1);
    std::string temporary = dir + "/.tmp-" + std::to_string(n);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && ::fdatasync(fd) == 0;
    ::close(fd);
    return ok && ::rename(temporary.c_str(), (dir + "/" + std::to_string(n)).c_str()) == 0;
}

std::string plainRead(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mean times of both sides and their ratio.
void report(benchmark::State& state, double store, double plain) {
    double n = static_cast<double>(state.iterations());
    state.counters["store_us"] = store / n * 1e6;
    state.counters["plain_us"] = plain / n * 1e6;
    state.counters["ratio"] = store / plain;
}

// Each iteration stores one blob through the store and one plain file,
// alternately, so that both meet the same disk (shared with whatever else
// runs) and the ratio holds even when the disk's speed drifts.
void StoreVsPlain(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string bytes(static_cast<size_t>(state.range(0)), 'b');
    double store = 0, plain = 0;
    for (auto _ : state) {
        Clock::time_point a = Clock::now();
        if (!f.store->_insertBlob(bytes)) state.SkipWithError("store failed");
        Clock::time_point b = Clock::now();
        if (!plainStore(f.plainDir, bytes)) state.SkipWithError("write failed");
        Clock::time_point c = Clock::now();
        store += seconds(b - a);
        plain += seconds(c - b);
    }
    report(state, store, plain);
    f.clear();
}

void ReadVsPlain(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string bytes(static_cast<size_t>(state.range(0)), 'r');
    std::optional<std::string> key = f.store->_insertBlob(bytes);
    plainStore(f.plainDir, bytes);
    std::string path = f.plainDir + "/" + std::to_string(plainSerial.load() - 1);
    double store = 0, plain = 0;
    for (auto _ : state) {
        Clock::time_point a = Clock::now();
        std::optional<std::string> got = f.store->_getFile(key->c_str());
        Clock::time_point b = Clock::now();
        std::string read = plainRead(path);
        Clock::time_point c = Clock::now();
        if (!got || got->size() != bytes.size() || read.size() != bytes.size()) state.SkipWithError("read failed");
        store += seconds(b - a);
        plain += seconds(c - b);
    }
    report(state, store, plain);
    f.clear();
}

// Stores per second of 8 threads over those of 1 thread storing 4 KB blobs,
// the two alternating in each iteration; the same for plain files, as the
// disk's own limit.
template <class StoreOne>
double storeRound(int threads, int perThread, StoreOne storeOne) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) storeOne();
        });
    }
    for (std::thread& th : running) th.join();
    return threads * perThread / seconds(Clock::now() - start);
}

void ThreadScaling(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string bytes(4096, 't');
    constexpr int kPerThread = 25;
    double one = 0, eight = 0, plainOne = 0, plainEight = 0;
    auto store = [&] { f.store->_insertBlob(bytes); };
    auto plain = [&] { plainStore(f.plainDir, bytes); };
    for (auto _ : state) {
        one += storeRound(1, kPerThread, store);
        eight += storeRound(8, kPerThread, store);
        plainOne += storeRound(1, kPerThread, plain);
        plainEight += storeRound(8, kPerThread, plain);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["store_1_per_s"] = one / n;
    state.counters["store_8_per_s"] = eight / n;
    state.counters["store_8_over_1"] = eight / one;
    state.counters["plain_8_over_1"] = plainEight / plainOne;
    f.clear();
}

BENCHMARK(StoreVsPlain)->Arg(4096)->Arg(1 << 20)->MinTime(2.0)->UseRealTime();
BENCHMARK(ReadVsPlain)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(ThreadScaling)->Iterations(8)->UseRealTime();

} // namespace
