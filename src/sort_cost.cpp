#include "sort_cost.h"

#include <cmath>

namespace {

struct Rate {
    int count;
    double comparisons_per_ns;
};

// The rate of each of `sharers` cores sorting at once, against one alone:
// copies of the benchmark started together, each pinned to a core of its own.
struct Sharing {
    int sharers;
    double rate_share;
};

// avx2_packed16, the kernel chosen on each, as build/bench/bench_exchange_sort
// measured it pinned to one core of a KVM guest; beyond the largest size
// measured, the rate at that size.
#if BUCKET_SORT_COST_MODEL == 1
// AMD EPYC, Zen 3, 2.45 GHz, quiet.
const Rate RATES[] = {{1000, 33.3}, {62500, 73.4}, {250000, 74.1}};
#elif BUCKET_SORT_COST_MODEL == 2
// Intel Xeon Processor @ 2.00GHz, Skylake-SP, quiet.
const Rate RATES[] = {{1000, 14.9}, {62500, 31.4}, {250000, 33.9}};
#elif BUCKET_SORT_COST_MODEL == 3
// The same Skylake-SP shared with other jobs (load 12-20 on its 16 cores):
// comparisons per ns of wall time, medians of 13 runs (9 at 1,000,000).
const Rate RATES[] = {{1000, 10.2}, {62500, 23.7}, {250000, 22.0}, {1000000, 23.5}};
#elif BUCKET_SORT_COST_MODEL == 4
// Another Intel Xeon Processor @ 2.00GHz, Skylake-SP, host of the same model,
// lightly loaded, on 2026-12-18: medians of 5 runs pinned to one core. The
// same kernel ran some 15-20% slower here than on the host of the quiet figures.
const Rate RATES[] = {{1000, 12.1}, {62500, 28.4}, {250000, 28.7}, {1000000, 26.4}};
#elif BUCKET_SORT_COST_MODEL == 5
// AMD EPYC as a KVM guest reports it (family 23 model 1, 2.0 GHz, 15 cores),
// quiet, on 2026-12-18: medians of 5 runs pinned to one core.
const Rate RATES[] = {{1000, 13.6}, {62500, 22.2}, {250000, 22.4}, {1000000, 22.2}};
#define MEASURED_SHARING
// Each the mean of its medians at 62,500 and 250,000 values (5 runs a copy).
const Sharing SHARING[] = {{1, 1.0}, {2, 1.003}, {4, 0.975}, {8, 0.961}, {15, 0.922}};
#else
#error "BUCKET_SORT_COST_MODEL names no measured processor (1 zen3, 2 skylake-sp, 3 skylake-sp-shared, 4 skylake-sp-dec18, 5 epyc-f23)"
#endif

#ifndef MEASURED_SHARING
// Not measured there: each core is charged the rate of one sorting alone.
const Sharing SHARING[] = {{1, 1.0}};
#endif

const int RATE_COUNT = sizeof(RATES) / sizeof(RATES[0]);
const int SHARING_COUNT = sizeof(SHARING) / sizeof(SHARING[0]);

// Each core's rate, as a share of its rate alone, while `sharers` sort at once.
double rate_share(int sharers) {
    if (sharers <= SHARING[0].sharers) return SHARING[0].rate_share;
    for (int k = 1; k < SHARING_COUNT; ++k)
        if (sharers <= SHARING[k].sharers) {
            const double along = static_cast<double>(sharers - SHARING[k - 1].sharers) /
                                 (SHARING[k].sharers - SHARING[k - 1].sharers);
            return SHARING[k - 1].rate_share +
                   along * (SHARING[k].rate_share - SHARING[k - 1].rate_share);
        }
    return SHARING[SHARING_COUNT - 1].rate_share;
}

double alone_comparisons_per_ns(int count) {
    if (count <= RATES[0].count) return RATES[0].comparisons_per_ns;
    for (int k = 1; k < RATE_COUNT; ++k)
        if (count <= RATES[k].count) {
            const double along = std::log(static_cast<double>(count) / RATES[k - 1].count) /
                                 std::log(static_cast<double>(RATES[k].count) / RATES[k - 1].count);
            return RATES[k - 1].comparisons_per_ns +
                   along * (RATES[k].comparisons_per_ns - RATES[k - 1].comparisons_per_ns);
        }
    return RATES[RATE_COUNT - 1].comparisons_per_ns;
}

}  // namespace

double modelled_comparisons_per_ns(int count, int sharers) {
    return alone_comparisons_per_ns(count) * rate_share(sharers);
}

double modelled_sort_seconds(int count, int sharers) {
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    return comparisons / modelled_comparisons_per_ns(count, sharers) * 1e-9;
}
