// Tokenizing statements against SQLite's statement-completeness scan over the
// same texts: short OLTP statements and one INSERT of about 1 MB.
//
// BM_Tokenize* time the whole life of a token list (made, then freed by its
// owner); BM_TokenizeOnly* leave the freeing out; BM_SqliteComplete* run
// sqlite3_complete() over the same texts; BM_Paired* run both in turns and
// report the ratio of their times.
//
// Instructions, steadier than time on a shared machine, come from callgrind
// with a fixed iteration count (QV_BENCH_ITERATIONS), one benchmark a run,
// collecting only inside tokenizeSQL, TokenList::freeList and
// sqlite3_complete: QV_BENCH_ITERATIONS=200 valgrind --tool=callgrind
// --collect-atstart=no --toggle-collect='qv::XQTokenize::tokenizeSQL*'
// --toggle-collect='qv::TokenList::freeList*' --toggle-collect=sqlite3_complete
// bench_tokenizer --benchmark_filter='BM_TokenizeOltp/'
// "Collected" divided by the iterations is the cost of one pass over the texts.
#include "sql/XQTokenize.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& oltpStatements() {
    static const std::vector<std::string> texts = {
        "SELECT name, balance FROM accounts WHERE id = 4711;",
        "UPDATE accounts SET balance = balance - 25.50 WHERE id = 4711;",
        "INSERT INTO history (account, amount, note) VALUES (4711, -25.50, 'withdrawal at branch 12');",
        "SELECT o.id, o.total, c.name FROM orders o, customers c WHERE o.customer = c.id AND o.status = 'OPEN' ORDER BY o.id DESC;",
        "DELETE FROM sessions WHERE expires < 1700000000;",
        "SELECT COUNT(*) FROM items WHERE warehouse = 3 AND (quantity < 10 OR reorder = 'Y');",
        "UPDATE stock SET quantity = quantity + 100, updated = NOW() WHERE item = 'A-1029' AND warehouse = 3;",
        "SELECT * FROM customers WHERE name LIKE 'Mc%' AND city = \"Springfield\" ORDER BY name;",
        "LOCK RECORD accounts WHERE id = 4711;",
        "COMMIT;",
    };
    return texts;
}

const std::vector<std::string>& bigInsert() {
    static const std::vector<std::string> texts = [] {
        std::string s = "INSERT INTO readings (sensor, taken, value, unit, note) VALUES ";
        for (int i = 0; s.size() < (1u << 20); ++i) {
            if (i) s += ", ";
            char row[96];
            std::snprintf(row, sizeof row, "(%d, %d, %d.%d, 'kPa', 'batch %d')", 1000 + i % 97,
                          1700000000 + i, i % 1000, i % 10, i / 100);
            s += row;
        }
        s += ";";
        return std::vector<std::string>{s};
    }();
    return texts;
}

int64_t bytesOf(const std::vector<std::string>& texts) {
    int64_t n = 0;
    for (const auto& t : texts) n += static_cast<int64_t>(t.size());
    return n;
}

void tokenizeAndFree(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& t : texts) {
            qv::TokenList list = qv::XQTokenize::tokenizeSQL(t).tokens;
            benchmark::DoNotOptimize(list.get());
        }
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(texts));
}

void tokenizeOnly(benchmark::State& state, const std::vector<std::string>& texts) {
    std::vector<qv::TokenList> lists(texts.size());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < texts.size(); ++i) lists[i] = qv::XQTokenize::tokenizeSQL(texts[i]).tokens;
        auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        for (qv::TokenList& l : lists) l.reset();
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(texts));
}

void sqliteComplete(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(sqlite3_complete(t.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(texts));
}

// Benchmarks run exactly QV_BENCH_ITERATIONS iterations when it is set.
void fixedWhenAsked(benchmark::internal::Benchmark* b) {
    static const long n = [] {
        const char* v = std::getenv("QV_BENCH_ITERATIONS");
        return v ? std::atol(v) : 0L;
    }();
    if (n > 0) b->Iterations(n);
}

// Ours and the peer in turns within one benchmark, each pass timed on its
// own, so that a loaded machine slows both alike: "ratio" is our time over
// the peer's.
void pairedWithPeer(benchmark::State& state, const std::vector<std::string>& texts) {
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, peer{};
    for (auto _ : state) {
        const auto a = Clock::now();
        for (const auto& t : texts) {
            qv::TokenList list = qv::XQTokenize::tokenizeSQL(t).tokens;
            benchmark::DoNotOptimize(list.get());
        }
        const auto b = Clock::now();
        for (const auto& t : texts) benchmark::DoNotOptimize(sqlite3_complete(t.c_str()));
        const auto c = Clock::now();
        ours += b - a;
        peer += c - b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours).count() / n;
    state.counters["peer_ns"] = std::chrono::duration<double, std::nano>(peer).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(peer).count();
}

void BM_TokenizeOltp(benchmark::State& state) { tokenizeAndFree(state, oltpStatements()); }
void BM_TokenizeOnlyOltp(benchmark::State& state) { tokenizeOnly(state, oltpStatements()); }
void BM_SqliteCompleteOltp(benchmark::State& state) { sqliteComplete(state, oltpStatements()); }
void BM_TokenizeBigInsert(benchmark::State& state) { tokenizeAndFree(state, bigInsert()); }
void BM_TokenizeOnlyBigInsert(benchmark::State& state) { tokenizeOnly(state, bigInsert()); }
void BM_SqliteCompleteBigInsert(benchmark::State& state) { sqliteComplete(state, bigInsert()); }
void BM_PairedOltp(benchmark::State& state) { pairedWithPeer(state, oltpStatements()); }
void BM_PairedBigInsert(benchmark::State& state) { pairedWithPeer(state, bigInsert()); }

BENCHMARK(BM_TokenizeOltp)->Apply(fixedWhenAsked);
BENCHMARK(BM_TokenizeOnlyOltp)->Apply(fixedWhenAsked)->UseManualTime();
BENCHMARK(BM_SqliteCompleteOltp)->Apply(fixedWhenAsked);
BENCHMARK(BM_TokenizeBigInsert)->Apply(fixedWhenAsked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeOnlyBigInsert)->Apply(fixedWhenAsked)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCompleteBigInsert)->Apply(fixedWhenAsked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedOltp)->Apply(fixedWhenAsked);
BENCHMARK(BM_PairedBigInsert)->Apply(fixedWhenAsked)->Unit(benchmark::kMillisecond);

} // namespace
