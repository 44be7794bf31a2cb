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

// Built for any x86-64, and not in the kernels' sources, whose compiler may
// use their instruction set anywhere. libgcc's checks also ask the OS
// (XGETBV) whether it saves the registers.
CpuFeatures this_processor_features() {
    __builtin_cpu_init();
    return {__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0,
            __builtin_cpu_supports("avx512bw") != 0, __builtin_cpu_supports("avx512vl") != 0,
            __builtin_cpu_supports("avx512vbmi2") != 0};
}

namespace {

bool anywhere(const CpuFeatures&) { return true; }

}  // namespace

#ifdef BUCKET_SORT_PLAIN_LOOP

// The reference build: every bucket goes through the plain loop, so that a
// whole run can be timed without the vector kernels and set beside one with them.
const ExchangeKernel EXCHANGE_KERNELS[] = {
    {"plain", exchange_sort_passes, anywhere, anywhere, false, 0, "the reference build"},
};

#else

namespace {

bool avx2(const CpuFeatures& f) { return f.avx2; }
bool avx512f(const CpuFeatures& f) { return f.avx512f; }
bool avx512bw(const CpuFeatures& f) { return f.avx512f && f.avx512bw; }
bool avx512f_vl(const CpuFeatures& f) { return f.avx512f && f.avx512vl; }
bool avx512bw_vl(const CpuFeatures& f) { return f.avx512f && f.avx512bw && f.avx512vl; }
bool never(const CpuFeatures&) { return false; }

// 512-bit min/max run at full width where AVX-512 VBMI2 is: Ice Lake, Tiger
// Lake, Sapphire Rapids, Zen 4, Zen 5. Skylake-SP, Cascade Lake and Cooper
// Lake, which lack it, run them on one port at a lower clock, where 256-bit
// registers sort faster.
bool full_width_avx512(const CpuFeatures& f) { return avx512bw(f) && f.avx512vbmi2; }

template <bool (*packed)(int*, int, int)>
void packed16_passes(int* values, int count, int passes);

constexpr const char* FULL_WIDTH =
    "AVX-512 F, BW and VBMI2: 512-bit min/max at the rate of 256-bit ones";
constexpr const char* NEVER = "never: kept to be measured beside the one chosen";

}  // namespace

// In the order of the choice (figures in docs/performance.md): 16-bit lanes
// run twice the passes of 32-bit ones per instruction, when the values allow
// them; then by width, 512-bit registers where they run at full width, 256-bit
// ones with AVX-512VL's 32 registers (more cells for each step's shift), then
// AVX2's 16. The plain loop, held back by mispredicted branches, is last and
// runs anywhere.
const ExchangeKernel EXCHANGE_KERNELS[] = {
    {"avx512bw_packed16", packed16_passes<exchange_sort_passes_avx512bw_packed16>, avx512bw,
     full_width_avx512, true, 512, FULL_WIDTH},
    {"avx512vl_packed16", packed16_passes<exchange_sort_passes_avx512vl_packed16>, avx512bw_vl,
     avx512bw_vl, true, 256, "AVX-512 F, BW and VL: 32 registers for 256-bit ones"},
    {"avx2_packed16", packed16_passes<exchange_sort_passes_avx2_packed16>, avx2, avx2, true, 256,
     "AVX2"},
    {"avx2_packed16_k6", packed16_passes<exchange_sort_passes_avx2_packed16_k6>, avx2, never,
     true, 256, NEVER},
    {"avx512f", exchange_sort_passes_avx512f, avx512f, full_width_avx512, false, 512, FULL_WIDTH},
    {"avx512vl", exchange_sort_passes_avx512vl, avx512f_vl, avx512f_vl, false, 256,
     "AVX-512 F and VL: 32 registers for 256-bit ones"},
    {"avx2", exchange_sort_passes_avx2, avx2, avx2, false, 256, "AVX2"},
    {"plain", exchange_sort_passes, anywhere, anywhere, false, 0, "no AVX2"},
};

#endif

const int EXCHANGE_KERNEL_COUNT = sizeof(EXCHANGE_KERNELS) / sizeof(EXCHANGE_KERNELS[0]);

const ExchangeKernel& choose_exchange_kernel(const CpuFeatures& features, bool wide) {
    int k = 0;
    while (!EXCHANGE_KERNELS[k].chosen_on(features) || (wide && EXCHANGE_KERNELS[k].packed16)) ++k;
    return EXCHANGE_KERNELS[k];
}

namespace {

// Chosen while the program starts, so that no sort_bucket interval ever
// holds the choice, and no caller can forget to make it.
const CpuFeatures start_features = this_processor_features();
const ExchangeKernel& chosen_kernel = choose_exchange_kernel(start_features);
const ExchangeKernel& chosen_wide_kernel = choose_exchange_kernel(start_features, true);

#ifndef BUCKET_SORT_PLAIN_LOOP
// Checking that the values fit is one pass over the bucket, part of the sort.
template <bool (*packed)(int*, int, int)>
void packed16_passes(int* values, int count, int passes) {
    if (!packed(values, count, passes)) chosen_wide_kernel.run_passes(values, count, passes);
}
#endif

}  // namespace

const ExchangeKernel& exchange_sort_kernel() { return chosen_kernel; }

const ExchangeKernel& exchange_sort_wide_kernel() { return chosen_wide_kernel; }

void exchange_sort(int* values, int count) { chosen_kernel.run_passes(values, count, count); }
