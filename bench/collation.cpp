// The collated compare against strcmp, and the LIKE matcher against the C
// library's fnmatch with FNM_CASEFOLD on the same texts and equivalent
// patterns ("%" as "*", "_" as "?").
#include "core/Collation.h"
#include "core/Like.h"

#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string randomText(std::mt19937& random, size_t length) {
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> wordEnd(0, 6);
    std::string s;
    while (s.size() < length) s += (s.empty() || wordEnd(random) != 0) ? static_cast<char>('a' + letter(random)) : ' ';
    return s;
}

// ---- LIKE against fnmatch -------------------------------------------------

struct LikeCase {
    std::string text;
    std::string like;    // LIKE pattern
    std::string glob;    // the same for fnmatch
};

// A pattern of `wildcards` runs of "%" around pieces of three characters taken
// from the text at rising places, in capitals (so case must be ignored) with
// one "_" in each piece. With matches false the last piece is one the text
// does not hold, so both matchers have to try every place.
LikeCase makeLikeCase(size_t length, int wildcards, bool matches) {
    std::mt19937 random(static_cast<unsigned>(length * 31 + static_cast<size_t>(wildcards)));
    LikeCase c;
    c.text = randomText(random, length);
    const int pieces = wildcards == 1 ? 1 : wildcards - 1;
    std::vector<std::string> taken;
    for (int i = 0; i < pieces; ++i) {
        const size_t at = (length - 3) * static_cast<size_t>(i + 1) / static_cast<size_t>(pieces + 1);
        std::string piece = c.text.substr(wildcards == 1 ? length - 3 : at, 3);
        for (char& ch : piece) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        piece[1] = '_';
        taken.push_back(piece);
    }
    if (!matches) taken.back() = "Q9Q";
    // Built a character at a time: g++ 12 sees overlapping copies in string
    // appends here that cannot happen (-Wrestrict).
    c.like.push_back('%');
    for (const std::string& p : taken) {
        for (char ch : p) c.like.push_back(ch);
        if (wildcards > 1) c.like.push_back('%');
    }
    c.glob = c.like;
    for (char& ch : c.glob) {
        if (ch == '%') ch = '*';
        if (ch == '_') ch = '?';
    }
    const bool ours = qv::XQlikecmp(c.text.c_str(), c.like.c_str()) == 0;
    const bool theirs = fnmatch(c.glob.c_str(), c.text.c_str(), FNM_CASEFOLD) == 0;
    if (ours != matches || theirs != matches) {
        std::fprintf(stderr, "benchmark case disagrees: %s / %s\n", c.like.c_str(), c.glob.c_str());
        std::abort();
    }
    return c;
}

void likeArgs(benchmark::internal::Benchmark* b) {
    for (int64_t length : {32, 1024})
        for (int64_t wildcards : {1, 2, 4, 8})
            for (int64_t matches : {1, 0}) b->Args({length, wildcards, matches});
    b->ArgNames({"len", "wild", "match"});
}

void BM_LikeXQlikecmp(benchmark::State& state) {
    const LikeCase c = makeLikeCase(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(qv::XQlikecmp(c.text.c_str(), c.like.c_str()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LikeXQlikecmp)->Apply(likeArgs);

void BM_LikeFnmatch(benchmark::State& state) {
    const LikeCase c = makeLikeCase(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(c.glob.c_str(), c.text.c_str(), FNM_CASEFOLD));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LikeFnmatch)->Apply(likeArgs);

// ---- collated compare against strcmp ---------------------------------------

// 1024 pairs of texts of 10 to 100 characters:
//   0 random: independent texts, which mostly differ at once;
//   1 prefix: the pair shares a common start of random length, then differs;
//   2 equal:  the pair is equal, so the whole text is walked.
struct Pairs {
    std::vector<std::string> a;
    std::vector<std::string> b;
};

Pairs makePairs(int kind) {
    std::mt19937 random(static_cast<unsigned>(77 + kind));
    std::uniform_int_distribution<size_t> length(10, 100);
    Pairs p;
    for (int i = 0; i < 1024; ++i) {
        std::string x = randomText(random, length(random));
        std::string y;
        if (kind == 0) {
            y = randomText(random, length(random));
        } else if (kind == 1) {
            const size_t common = std::uniform_int_distribution<size_t>(0, x.size() - 1)(random);
            y = x.substr(0, common) + randomText(random, length(random));
        } else {
            y = x;
        }
        p.a.push_back(std::move(x));
        p.b.push_back(std::move(y));
    }
    return p;
}

void compareArgs(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Arg(2)->ArgName("random0_prefix1_equal2");
}

template <class Compare>
void runCompare(benchmark::State& state, Compare compare) {
    const Pairs p = makePairs(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare(p.a[i].c_str(), p.b[i].c_str()));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CompareXQsortCmp(benchmark::State& state) {
    runCompare(state, [](const char* a, const char* b) { return qv::XQsortCmp(a, b, 1000); });
}
BENCHMARK(BM_CompareXQsortCmp)->Apply(compareArgs);

void BM_CompareXQcaseCmp(benchmark::State& state) {
    runCompare(state, [](const char* a, const char* b) { return qv::XQcaseCmp(a, b, 1000); });
}
BENCHMARK(BM_CompareXQcaseCmp)->Apply(compareArgs);

void BM_CompareStrcmp(benchmark::State& state) {
    runCompare(state, [](const char* a, const char* b) { return std::strcmp(a, b); });
}
BENCHMARK(BM_CompareStrcmp)->Apply(compareArgs);

} // namespace
