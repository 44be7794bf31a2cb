// Comparisons per nanosecond of every exchange-sort kernel this processor
// runs, at the bucket sizes of real jobs (1,000 values; P = 16; P = 4; P = 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "exchange_sort.h"

namespace {

std::vector<int> bucket_values(int count) {
    std::mt19937 generator(42);
    std::uniform_int_distribution<int> pick(0, 9999);
    std::vector<int> input(count);
    for (int& v : input) v = pick(generator);
    return input;
}

void run_kernel(benchmark::State& state, const ExchangeKernel* kernel) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<int> input = bucket_values(count);
    std::vector<int> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        kernel->run_passes(values.data(), count, count);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    // Billions of comparisons per second, which is comparisons per nanosecond;
    // Google Benchmark prints a rate with "/s" after it.
    state.counters["Gcmp"] = benchmark::Counter(comparisons * state.iterations() / 1e9,
                                                benchmark::Counter::kIsRate);
}

// Fixed, small iteration counts: the plain loop takes about half a minute
// for one sort of 250,000 values, and is not run on 1,000,000 (a quarter of an hour).
struct Size {
    int count;
    int plain_iterations;
    int kernel_iterations;
};
const Size SIZES[] = {{1000, 2000, 20000}, {62500, 3, 20}, {250000, 1, 3}, {1000000, 0, 1}};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int k = 0; k < EXCHANGE_KERNEL_COUNT; ++k) {
        const ExchangeKernel* kernel = &EXCHANGE_KERNELS[k];
        if (!kernel->supported()) {
            std::printf("skipped: this processor cannot run the %s kernel\n", kernel->name);
            continue;
        }
        const bool plain = k == EXCHANGE_KERNEL_COUNT - 1;
        for (const Size& size : SIZES) {
            if (plain && size.plain_iterations == 0) continue;
            benchmark::RegisterBenchmark(("exchange_sort/" + std::string(kernel->name)).c_str(),
                                         run_kernel, kernel)
                ->Arg(size.count)
                ->Iterations(plain ? size.plain_iterations : size.kernel_iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
    std::printf("exchange_sort runs the %s kernel\n", exchange_sort_kernel().name);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
