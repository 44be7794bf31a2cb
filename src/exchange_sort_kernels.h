// The exchange-sort kernels and the one place where one is chosen. Nothing
// here needs MPI, so the kernels can be built and tested on their own.
#pragma once

// The reference exchange sort: for i, for j > i, swap when values[i] > values[j].
// Runs only the first `passes` outer passes (all of them when passes >= count),
// so that other kernels can be held against it pass by pass.
void exchange_sort_passes(int* values, int count, int passes);

// What a processor offers the kernels, as its OS lets them run.
struct CpuFeatures {
    bool avx2;
    bool avx512f;
    bool avx512bw;
    bool avx512vl;
    bool avx512vbmi2;
};

// This processor's, from CPUID and XGETBV.
CpuFeatures this_processor_features();

// One way of running the outer passes. Every kernel makes the same exchanges
// and leaves the very same array as the reference after every pass.
struct ExchangeKernel {
    const char* name;
    void (*run_passes)(int* values, int count, int passes);
    bool (*runs_on)(const CpuFeatures&);    // what it needs
    bool (*chosen_on)(const CpuFeatures&);  // where the choice takes it, if none before it
    // On 16-bit lanes: a bucket whose values do not all fit goes to the
    // kernel chosen for 32-bit values.
    bool packed16;
    int register_bits;  // 256 or 512; 0 for the plain loop
    const char* why;    // what chosen_on asks, in words

    int lane_bits() const { return packed16 ? 16 : 32; }

    bool supported() const { return runs_on(this_processor_features()); }
};

// Every kernel, in the order of the choice; the last is the reference, which
// runs anywhere.
extern const ExchangeKernel EXCHANGE_KERNELS[];
extern const int EXCHANGE_KERNEL_COUNT;

// The rule: the first kernel of EXCHANGE_KERNELS chosen on a processor with
// these features; with wide, the first of those on 32-bit lanes.
const ExchangeKernel& choose_exchange_kernel(const CpuFeatures& features, bool wide = false);

// The kernel exchange_sort runs, chosen once for this processor while the
// program starts, before main; and the one it gives buckets past 16 bits.
const ExchangeKernel& exchange_sort_kernel();
const ExchangeKernel& exchange_sort_wide_kernel();

// All outer passes of the exchange sort, on the kernel chosen for this processor.
void exchange_sort(int* values, int count);
