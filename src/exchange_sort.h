// Sorting one bucket in place with the quadratic exchange sort, and timing it.
#pragma once

#include "bucket.h"
#include "exchange_sort_kernels.h"

// Sorts bucket.values ascending in place; returns the seconds the sort alone took.
double sort_bucket(Bucket& bucket);
