// Comparisons per nanosecond of the exchange sort at the bucket sizes of real jobs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "exchange_sort.h"

static void BM_reference(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::mt19937 generator(42);
    std::uniform_int_distribution<int> pick(0, 9999);
    std::vector<int> input(count);
    for (int& v : input) v = pick(generator);
    std::vector<int> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        exchange_sort_passes(values.data(), count, count);
        benchmark::DoNotOptimize(values.data());
    }
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    state.counters["comparisons_per_ns"] = benchmark::Counter(
        comparisons * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_reference)->Arg(1000)->Arg(62500)->Arg(250000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
