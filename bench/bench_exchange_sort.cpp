// Comparisons per nanosecond of every exchange-sort kernel this processor
// runs, at the bucket sizes of real jobs (1,000 values; P = 16; P = 4; P = 1),
// or with --bucket-sizes=N,... at the buckets given, each sorted once as a
// job's rank sorts its bucket. Before and after them, the rate of 16-bit
// min/max on 256-bit (and, where there are, 512-bit) registers on the same
// core, and the limit that sets on a systolic step: each comparison of a lane
// is one min and one max, so lanes x rate / 2 comparisons a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "exchange_sort_kernels.h"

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

// Independent vpminsw/vpmaxsw on twelve registers of R ("ymm" or "zmm"), in
// assembly so that the compiler neither drops nor folds them: 24 a round.
#define MINMAX_PAIR(r, a, b) \
    "vpminsw %%" r "15, %%" r #a ", %%" r #a "\n vpmaxsw %%" r "15, %%" r #b ", %%" r #b "\n"
#define MINMAX_ROUNDS(r, rounds)                                                              \
    asm volatile("vpxor %%xmm15, %%xmm15, %%xmm15\n1:\n.rept 2\n" MINMAX_PAIR(r, 0, 1)           \
                     MINMAX_PAIR(r, 2, 3) MINMAX_PAIR(r, 4, 5) MINMAX_PAIR(r, 6, 7)              \
                         MINMAX_PAIR(r, 8, 9) MINMAX_PAIR(r, 10, 11) ".endr\ndec %0\njnz 1b\nvzeroupper\n" \
                 : "+r"(rounds)                                                               \
                 :                                                                            \
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",     \
                   "xmm9", "xmm10", "xmm11", "xmm15", "cc")

__attribute__((target("avx2"))) void minmax_rounds_256(long rounds) { MINMAX_ROUNDS("ymm", rounds); }

__attribute__((target("avx512bw"))) void minmax_rounds_512(long rounds) {
    MINMAX_ROUNDS("zmm", rounds);
}

// About a quarter of a second of min/max; "Gminmax" is billions a second,
// "limit" the systolic step's limit on 16-bit lanes in comparisons per ns.
void run_minmax(benchmark::State& state, void (*rounds)(long), int lanes16) {
    const long per_iteration = 100000000;
    for (auto _ : state) rounds(per_iteration / 24);
    const double minmax = static_cast<double>(per_iteration / 24 * 24) * state.iterations();
    state.counters["Gminmax"] = benchmark::Counter(minmax / 1e9, benchmark::Counter::kIsRate);
    state.counters["limit"] =
        benchmark::Counter(minmax * lanes16 / 2 / 1e9, benchmark::Counter::kIsRate);
}

void register_minmax() {
    const CpuFeatures features = this_processor_features();
    if (features.avx2)
        benchmark::RegisterBenchmark("minmax/256-bit", run_minmax, minmax_rounds_256, 16)
            ->Iterations(10)
            ->Unit(benchmark::kMillisecond);
    if (features.avx512f && features.avx512bw)
        benchmark::RegisterBenchmark("minmax/512-bit", run_minmax, minmax_rounds_512, 32)
            ->Iterations(10)
            ->Unit(benchmark::kMillisecond);
}

// Fixed, small iteration counts: the plain loop takes about half a minute
// for one sort of 250,000 values, and is not run on 1,000,000 (a quarter of an hour).
struct Size {
    int count;
    int plain_iterations;
    int kernel_iterations;
};
const Size SIZES[] = {{1000, 2000, 20000}, {62500, 3, 20}, {250000, 1, 3}, {1000000, 0, 1}};

// One sort of a bucket takes milliseconds from about 60,000 values up; a
// smaller one is sorted over again, up to 10^9 comparisons, which a timer
// reads well.
int iterations_of_one_bucket(int count) {
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    return comparisons >= 1e9 ? 1 : static_cast<int>(1e9 / (comparisons + 1)) + 1;
}

// --bucket-sizes=N,...: each from 2 to 100,000,000 values. Empty when the
// flag is not given; exits on a malformed list.
std::vector<Size> bucket_sizes_flag(int* argc, char** argv) {
    const char* flag = "--bucket-sizes";
    std::vector<Size> sizes;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) != 0 ||
            argv[i][std::strlen(flag)] != '=') {
            argv[kept++] = argv[i];
            continue;
        }
        const char* list = argv[i] + std::strlen(flag) + 1;
        const char* at = list;
        while (true) {
            char* end = nullptr;
            const long count = std::strtol(at, &end, 10);
            if (end == at || count < 2 || count > 100000000 || (*end != ',' && *end != '\0')) {
                std::fprintf(stderr,
                             "bench_exchange_sort: %s wants sizes of 2 to 100000000 values, "
                             "a comma between them, not '%s'\n",
                             flag, list);
                std::exit(2);
            }
            const int n = static_cast<int>(count);
            // The plain loop takes half a minute at 250,000 values.
            sizes.push_back({n, n > 250000 ? 0 : iterations_of_one_bucket(n),
                             iterations_of_one_bucket(n)});
            if (*end == '\0') break;
            at = end + 1;
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Size> given = bucket_sizes_flag(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const std::vector<Size> sizes =
        given.empty() ? std::vector<Size>(std::begin(SIZES), std::end(SIZES)) : given;
    register_minmax();
    for (int k = 0; k < EXCHANGE_KERNEL_COUNT; ++k) {
        const ExchangeKernel* kernel = &EXCHANGE_KERNELS[k];
        if (!kernel->supported()) {
            std::printf("skipped: this processor cannot run the %s kernel\n", kernel->name);
            continue;
        }
        const bool plain = k == EXCHANGE_KERNEL_COUNT - 1;
        for (const Size& size : sizes) {
            if (plain && size.plain_iterations == 0) continue;
            benchmark::RegisterBenchmark(("exchange_sort/" + std::string(kernel->name)).c_str(),
                                         run_kernel, kernel)
                ->Arg(size.count)
                ->Iterations(plain ? size.plain_iterations : size.kernel_iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
    register_minmax();
    std::printf("exchange_sort runs the %s kernel\n", exchange_sort_kernel().name);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
