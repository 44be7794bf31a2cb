// Laying the sorted buckets end to end, in rank order, at the root.
#pragma once

#include "bucket.h"

// The root's two arrays of `size` entries, nullptr on other ranks; the
// caller holds them until the process ends, as it does every buffer.
struct Gathering {
    int* bucket_counts;   // rank r's count at entry r
    int* bucket_offsets;  // where rank r's values begin in sorted_data
};

// Exclusive running sum: offsets[0] = 0, offsets[r+1] = offsets[r] + counts[r].
void compute_bucket_offsets(const int* bucket_counts, int* bucket_offsets, int size);

// The sum of all counts, without overflow, to check against sorted_data's room.
long long total_count(const int* bucket_counts, int size);

// Collective. At the root, fills sorted_data[0..capacity) with every rank's
// bucket; the job ends rather than write past capacity or leave a gap.
Gathering gather_at_root(const Bucket& bucket, int rank, int size, int* sorted_data,
                         int capacity);
