/*
 * Collects every rank's bucket into one array at the root in two collective steps: MPI_Gather
 * brings the counts, and MPI_Gatherv moves the values to the offsets derived from them. Every rank
 * must enter both calls in this order. Between them the root compares the summed counts with the
 * capacity, so no value moves before the layout is known to fit.
 */
#include "gather.h"

#include <mpi.h>

#include <cstdio>

#include "checks.h"
#include "constants.h"

void compute_bucket_offsets(const int* bucket_counts, int* bucket_offsets, int size) {
    bucket_offsets[0] = 0;
    // The last count is not read, as no bucket follows it: counts 3, 0, 2 give offsets 0, 3, 3.
    for (int r = 0; r + 1 < size; ++r) bucket_offsets[r + 1] = bucket_offsets[r] + bucket_counts[r];
}

long long total_count(const int* bucket_counts, int size) {
    long long total = 0;
    for (int r = 0; r < size; ++r) total += bucket_counts[r];
    return total;
}

Gathering gather_at_root(const Bucket& bucket, int rank, int size, int* sorted_data,
                         int capacity) {
    Gathering gathering{nullptr, nullptr};
    if (rank == ROOT_RANK) {
        gathering.bucket_counts = allocate_values(size, "the bucket counts", rank);
        gathering.bucket_offsets = allocate_values(size, "the bucket offsets", rank);
    }
    MPI_Gather(&bucket.count, 1, MPI_INT, gathering.bucket_counts, 1, MPI_INT, ROOT_RANK,
               MPI_COMM_WORLD);
    if (rank == ROOT_RANK) {
        const long long total = total_count(gathering.bucket_counts, size);
        if (total != capacity) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "the buckets hold %lld values, not the %d of the data set", total,
                          capacity);
            abort_job(rank, message);
        }
        // Comes after the check because these sums are int: counts that total an int capacity
        // cannot carry them past its range.
        compute_bucket_offsets(gathering.bucket_counts, gathering.bucket_offsets, size);
    }
    MPI_Gatherv(bucket.values, bucket.count, MPI_INT, sorted_data, gathering.bucket_counts,
                gathering.bucket_offsets, MPI_INT, ROOT_RANK, MPI_COMM_WORLD);
    return gathering;
}
