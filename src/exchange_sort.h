// Sorting one bucket in place with the quadratic exchange sort, and timing it.
#pragma once

#include "bucket.h"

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

// Sorts bucket.values ascending in place; returns the seconds the sort alone took.
double sort_bucket(Bucket& bucket);
