#include "exchange_sort.h"

#include <mpi.h>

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

void exchange_sort(int* values, int count) { exchange_sort_passes(values, count, count); }

double sort_bucket(Bucket& bucket) {
    const double t0 = MPI_Wtime();
    exchange_sort(bucket.values, bucket.count);
    return MPI_Wtime() - t0;
}
