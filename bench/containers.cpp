// Container costs against the standard library's equivalents.
#include "core/QVHash.h"
#include "core/QVStorage.h"

#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

namespace {

void BM_QVStorageAppend(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the timed loop, so each iteration pays for construction, growth and
        // destruction as well as the appends.
        qv::QVStorage s(0, sizeof(int32_t));
        for (int32_t i = 0; i < state.range(0); ++i) s.addElement(&i);
        benchmark::DoNotOptimize(s.elementAt(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QVStorageAppend)->Arg(10000);

void BM_VectorAppend(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int32_t> v;
        // No reserve call, so the vector's reallocations are part of the measured time.
        for (int32_t i = 0; i < state.range(0); ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorAppend)->Arg(10000);

void BM_QVHashLookup(benchmark::State& state) {
    qv::QVHash h("i", "i", 0);
    // Filled before the timed loop, so only lookups are measured.
    for (int32_t i = 0; i < state.range(0); ++i) h.insertKey(&i, &i);
    int32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.valueForKey(&k));
        // The stride shares no factor with 10000, so k visits every key once before repeating (0,
        // 7919, 5838, 3757, ...) and each lookup asks for an inserted key. An argument of 0 would
        // divide by zero.
        k = (k + 7919) % static_cast<int32_t>(state.range(0));
    }
}
BENCHMARK(BM_QVHashLookup)->Arg(10000);

void BM_UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<int32_t, int32_t> m;
    for (int32_t i = 0; i < state.range(0); ++i) m[i] = i;
    int32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(k));
        // Same key sequence as BM_QVHashLookup; changing one stride alone would make the two
        // results incomparable.
        k = (k + 7919) % static_cast<int32_t>(state.range(0));
    }
}
BENCHMARK(BM_UnorderedMapLookup)->Arg(10000);

} // namespace
