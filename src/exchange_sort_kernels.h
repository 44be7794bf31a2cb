// The exchange-sort kernels and the one place where one is chosen. Nothing
// here needs MPI, so the kernels can be built and tested on their own.
#pragma once

#include <cstddef>

// The reference exchange sort: for i, for j > i, swap when values[i] > values[j].
// Runs only the first `passes` outer passes (all of them when passes >= count),
// so that other kernels can be held against it pass by pass.
void exchange_sort_passes(int* values, int count, int passes);

// One way of running the outer passes. Every kernel makes the same exchanges
// and leaves the very same array as the reference after every pass.
struct ExchangeKernel {
    const char* name;
    void (*run_passes)(int* values, int count, int passes);
    bool (*supported)();  // whether this processor and its OS can run it
};

// Every kernel, fastest first; the last is the reference, which runs anywhere.
extern const ExchangeKernel EXCHANGE_KERNELS[];
extern const int EXCHANGE_KERNEL_COUNT;

// The kernel exchange_sort runs: the first of EXCHANGE_KERNELS this processor
// supports, chosen once while the program starts, before main.
const ExchangeKernel& exchange_sort_kernel();

// All outer passes of the exchange sort, on the fastest kernel this processor has.
void exchange_sort(int* values, int count);

// The first `passes` outer passes over values[0..count), a block of `cells`
// passes at a time: run_block(block, len, active) runs the first `active`
// passes (active <= cells, active <= len) over the `len` elements from block.
// Built for any x86-64, so that no kernel's instruction set reaches another.
void run_pass_blocks(int* values, int count, int passes, int cells,
                     void (*run_block)(int* block, std::ptrdiff_t len, int active));
