// Sorting one bucket in place with the quadratic exchange sort, and timing it.
#pragma once

#include "bucket.h"

// The reference exchange sort: for i, for j > i, swap when values[i] > values[j].
// Runs only the first `passes` outer passes (all of them when passes >= count),
// so that other kernels can be held against it pass by pass.
void exchange_sort_passes(int* values, int count, int passes);

// All outer passes of the exchange sort, on the fastest kernel this processor has.
void exchange_sort(int* values, int count);

// Sorts bucket.values ascending in place; returns the seconds the sort alone took.
double sort_bucket(Bucket& bucket);
