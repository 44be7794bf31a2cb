// Comparisons per nanosecond of every exchange-sort kernel this processor
// runs, at the bucket sizes of real jobs (1,000 values; P = 16; P = 4; P = 1),
// or with --bucket-sizes=N,... at the buckets given, each sorted once as a
// job's rank sorts its bucket. Before and after them, the rate of 16-bit
// min/max on 256-bit (and, where there are, 512-bit) registers on the same
// core, and the limit that sets on a systolic step: each comparison of a lane
// is one min and one max, so lanes x rate / 2 comparisons a second. Every
// row carries the same counters (so that --benchmark_format=csv works): the
// clock and the min/max rate of the kernel's registers, measured on the same
// core just before and after its sorts, and the limit of its lanes. Its own
// lines go to standard error: the kernel the program chooses and why, the
// kernels skipped, and whether the choice was the fastest of its lane width.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A chain of dependent adds, one a cycle: the core's clock in GHz, over
// about 2 ms.
double clock_ghz() {
    long rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    asm volatile("1:\n.rept 400\n add $1, %%rax\n.endr\n dec %0\n jnz 1b\n"
                 : "+r"(rounds)
                 :
                 : "rax", "cc");
    return 20000.0 * 400 / seconds_since(start) / 1e9;
}

// Billions of independent 16-bit min/max a second on registers of `bits`,
// over about 3 ms (100 ms for the rows of their own).
double minmax_rate(int bits, long per_run = 48000000) {
    const CpuFeatures f = this_processor_features();
    void (*rounds)(long) = bits == 512 && f.avx512f && f.avx512bw ? minmax_rounds_512
                           : f.avx2                               ? minmax_rounds_256
                                                                  : nullptr;
    if (!rounds) return 0;
    const auto start = std::chrono::steady_clock::now();
    rounds(per_run / 24);
    return static_cast<double>(per_run / 24 * 24) / seconds_since(start) / 1e9;
}

// Every row's counters: comparisons per ns (0 on the min/max rows); the
// clock; the min/max rate of its registers (the lower of before and after,
// for a kernel) and the limit it sets on its lanes, in comparisons per ns;
// and the share of that limit reached.
void set_counters(benchmark::State& state, double gcmp, double ghz, double gminmax, int lanes) {
    const double limit = gminmax * lanes / 2;
    state.counters["Gcmp"] = gcmp;
    state.counters["GHz"] = ghz;
    state.counters["Gminmax"] = gminmax;
    state.counters["limit"] = limit;
    state.counters["of_limit"] = limit > 0 ? gcmp / limit : 0;
}

// One kernel's figures at one size, for the lines after the runs.
struct Measured {
    const ExchangeKernel* kernel;
    int count;
    double gcmp, gminmax, ghz;
    double cpu_share;  // of the sorts' wall time, the time this thread ran
};
std::vector<Measured> measured;
double best_minmax[2];  // 256-, 512-bit: the highest this process saw
double best_ghz;

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Another process on the core shows as a lower min/max rate or clock than
// this process saw elsewhere, or as wall time the thread did not run.
bool core_shared(const Measured& m) {
    return m.gminmax < 0.9 * best_minmax[m.kernel->register_bits == 512] ||
           m.ghz < 0.9 * best_ghz || m.cpu_share < 0.9;
}

void note_minmax(int bits, double rate) {
    double& best = best_minmax[bits == 512];
    best = std::max(best, rate);
}

// "minmax/256-bit" and "minmax/512-bit": about 100 ms of min/max; the limit
// is that of 16-bit lanes.
void run_minmax(benchmark::State& state, int bits) {
    const double ghz = clock_ghz();
    best_ghz = std::max(best_ghz, ghz);
    double seconds = 0;
    long done = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        minmax_rate(bits, 100000000);
        seconds += seconds_since(start);
        done += 100000000 / 24 * 24;
    }
    const double rate = done / seconds / 1e9;
    note_minmax(bits, rate);
    set_counters(state, 0, ghz, rate, bits / 16);
}

void run_kernel(benchmark::State& state, const ExchangeKernel* kernel) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<int> input = bucket_values(count);
    const int bits = kernel->register_bits ? kernel->register_bits : 256;
    const double ghz = clock_ghz();
    best_ghz = std::max(best_ghz, ghz);
    const double before = minmax_rate(bits);
    std::vector<int> values;
    double seconds = 0, ran = 0;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double ran_before = thread_seconds();
        kernel->run_passes(values.data(), count, count);
        ran += thread_seconds() - ran_before;
        seconds += seconds_since(start);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    const double after = minmax_rate(bits);
    const double gminmax = std::min(before, after);
    note_minmax(bits, std::max(before, after));
    // Billions of comparisons per second, which is comparisons per nanosecond.
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    const double gcmp = comparisons * state.iterations() / seconds / 1e9;
    set_counters(state, gcmp, ghz, gminmax, kernel->register_bits / kernel->lane_bits());
    measured.push_back({kernel, count, gcmp, gminmax, ghz, ran / seconds});
}

void register_minmax() {
    const CpuFeatures features = this_processor_features();
    if (features.avx2)
        benchmark::RegisterBenchmark("minmax/256-bit", run_minmax, 256)
            ->Iterations(10)
            ->Unit(benchmark::kMillisecond);
    if (features.avx512f && features.avx512bw)
        benchmark::RegisterBenchmark("minmax/512-bit", run_minmax, 512)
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


// What the rule gives a processor with these features, and why.
void say_choice(const char* who, const CpuFeatures& f) {
    const ExchangeKernel& narrow = choose_exchange_kernel(f);
    const ExchangeKernel& wide = choose_exchange_kernel(f, true);
    std::fprintf(stderr, "%s the %s kernel (the first in the order of the choice for %s); "
                 "past 16 bits, the %s kernel (%s)\n",
                 who, narrow.name, narrow.why, wide.name, wide.why);
}

const Measured* find(const ExchangeKernel& kernel, int count) {
    for (const Measured& m : measured)
        if (m.kernel == &kernel && m.count == count) return &m;
    return nullptr;
}

// For this processor: the kernel chosen against the fastest of the same lane
// width, at each size. For the processors with less of what it has that the
// rule tells apart, the same among the kernels of the chosen one's register
// width that such a processor runs (where the rule gives 256-bit registers
// to a processor with AVX-512, it is for 512-bit ones slower than this
// processor's), as measured here.
// "core shared" marks a figure whose min/max rate or clock was below 90% of
// the highest this process saw (on those registers), or whose thread ran
// less than 90% of its sorts' wall time.
void say_against_fastest(const std::vector<Size>& sizes) {
    const CpuFeatures here = this_processor_features();
    struct Who {
        const char* name;
        CpuFeatures features;
    };
    const Who processors[] = {
        {"this processor", here},
        {"AVX-512 F, BW and VL without VBMI2",
         {here.avx2, here.avx512f, here.avx512bw, here.avx512vl, false}},
        {"AVX2 alone", {here.avx2, false, false, false, false}},
    };
    for (const Who& who : processors) {
        if (&who != &processors[0] &&
            std::memcmp(&who.features, &here, sizeof here) == 0)
            continue;
        for (bool wide : {false, true}) {
            const ExchangeKernel& chosen = choose_exchange_kernel(who.features, wide);
            if (chosen.register_bits == 0) continue;
            for (const Size& size : sizes) {
                const Measured* mine = find(chosen, size.count);
                const Measured* fastest = nullptr;
                for (int k = 0; k < EXCHANGE_KERNEL_COUNT; ++k) {
                    const ExchangeKernel& other = EXCHANGE_KERNELS[k];
                    const Measured* m = find(other, size.count);
                    if (m && other.register_bits && other.lane_bits() == chosen.lane_bits() &&
                        other.runs_on(who.features) &&
                        (&who == &processors[0] ||
                         other.register_bits == chosen.register_bits) &&
                        (!fastest || m->gcmp > fastest->gcmp))
                        fastest = m;
                }
                if (!mine || !fastest) continue;
                const double slower = 1 - mine->gcmp / fastest->gcmp;
                const bool shared = core_shared(*mine) || core_shared(*fastest);
                std::fprintf(stderr,
                             "%s, %d-bit lanes, %d values: chosen %s %.1f per ns; fastest %s "
                             "%.1f; %s%s\n",
                             who.name, chosen.lane_bits(), size.count, chosen.name, mine->gcmp,
                             fastest->kernel->name, fastest->gcmp,
                             mine == fastest     ? "the chosen is the fastest"
                             : slower <= 0.02 ? "within 2%"
                                              : "MORE THAN 2% SLOWER",
                             shared ? " (core shared)" : "");
            }
        }
    }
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
            std::fprintf(stderr, "skipped: this processor cannot run the %s kernel\n",
                         kernel->name);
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
    say_choice("exchange_sort runs", this_processor_features());
    benchmark::RunSpecifiedBenchmarks();
    say_against_fastest(sizes);
    benchmark::Shutdown();
    return 0;
}
