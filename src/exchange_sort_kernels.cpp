#include "exchange_sort_kernels.h"

#include "exchange_sort_simd.h"

void exchange_sort_passes(int* values, int count, int passes) {
    const int last_pass = passes < count ? passes : count;
    for (int i = 0; i < last_pass; ++i)
        for (int j = i + 1; j < count; ++j)
            if (values[i] > values[j]) {
                const int held = values[i];
                values[i] = values[j];
                values[j] = held;
            }
}

void run_pass_blocks(int* values, int count, int passes, int cells,
                     void (*run_block)(int* block, std::ptrdiff_t len, int active)) {
    const int last_pass = passes < count ? passes : count;
    for (std::ptrdiff_t i = 0; i < last_pass; i += cells) {
        const std::ptrdiff_t active = last_pass - i < cells ? last_pass - i : cells;
        run_block(values + i, count - i, static_cast<int>(active));
    }
}

namespace {

bool runs_anywhere() { return true; }

}  // namespace

#ifdef BUCKET_SORT_PLAIN_LOOP

// The reference build: every bucket goes through the plain loop, so that a
// whole run can be timed without the vector kernels and set beside one with them.
const ExchangeKernel EXCHANGE_KERNELS[] = {
    {"plain", exchange_sort_passes, runs_anywhere},
};

namespace {
const ExchangeKernel* const chosen_kernel = &EXCHANGE_KERNELS[0];
}  // namespace

#else

namespace {

// The processor checks live here, built for any x86-64, and not in the
// kernels' sources, whose compiler may use their instruction set anywhere.
// libgcc's checks also ask the OS (XGETBV) whether it saves the registers.
bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void packed16_passes(int* values, int count, int passes);

}  // namespace

// Fastest first, on every machine measured (figures in docs/performance.md):
// 16-bit lanes run twice the passes of 32-bit ones per instruction, when the
// values allow them; AVX-512's one-instruction lane shift and 32 registers
// put it ahead of AVX2 at the same width; the plain loop, held back by
// mispredicted branches, is last and runs anywhere.
const ExchangeKernel EXCHANGE_KERNELS[] = {
    {"avx2_packed16", packed16_passes, has_avx2},
    {"avx512", exchange_sort_passes_avx512, has_avx512},
    {"avx2", exchange_sort_passes_avx2, has_avx2},
    {"plain", exchange_sort_passes, runs_anywhere},
};

namespace {

const ExchangeKernel* choose_kernel(int first) {
    int k = first;
    while (!EXCHANGE_KERNELS[k].supported()) ++k;
    return &EXCHANGE_KERNELS[k];
}

// Chosen while the program starts, so that no sort_bucket interval ever
// holds the choice, and no caller can forget to make it. The 32-bit kernel
// takes the buckets whose values do not fit in 16 bits.
const ExchangeKernel* const chosen_kernel = choose_kernel(0);
const ExchangeKernel* const chosen_wide_kernel = choose_kernel(1);  // past the 16-bit one

// Checking that the values fit is one pass over the bucket, part of the sort.
void packed16_passes(int* values, int count, int passes) {
    if (!exchange_sort_passes_avx2_packed16(values, count, passes))
        chosen_wide_kernel->run_passes(values, count, passes);
}

}  // namespace

#endif

const int EXCHANGE_KERNEL_COUNT = sizeof(EXCHANGE_KERNELS) / sizeof(EXCHANGE_KERNELS[0]);

const ExchangeKernel& exchange_sort_kernel() { return *chosen_kernel; }

void exchange_sort(int* values, int count) { chosen_kernel->run_passes(values, count, count); }
