#include "bucket.h"

#include "checks.h"
#include "constants.h"

BucketRange compute_bucket_range(int rank, int size) {
    // Each product is rounded to float before truncation (SSE arithmetic on
    // x86-64, no fast-math): that rounding decides where neighbours meet.
    const float bucket_width = static_cast<float>(static_cast<double>(VALUE_LIMIT) / size);
    const float low_product = static_cast<float>(rank) * bucket_width;
    const float high_product = static_cast<float>(rank + 1) * bucket_width;
    BucketRange range{static_cast<int>(low_product), static_cast<int>(high_product), bucket_width};
    // The last product may round to just below the limit. Only the last rank is
    // raised, so that beyond 9,990 ranks no two ranges share 9,999.
    if (rank == size - 1 && range.high == VALUE_LIMIT - 1) range.high = VALUE_LIMIT;
    return range;
}

Bucket extract_bucket(const int* data_set, int count, int low, int high, int rank) {
    int in_range = 0;
    for (int i = 0; i < count; ++i) in_range += (data_set[i] >= low && data_set[i] < high);
    Bucket bucket{low, high, in_range, allocate_values(in_range, "the bucket", rank)};
    int next = 0;
    for (int i = 0; i < count; ++i)
        if (data_set[i] >= low && data_set[i] < high) bucket.values[next++] = data_set[i];
    return bucket;
}

void print_bucket_summary(std::FILE* out, int rank, const Bucket& bucket) {
    note_write(std::fprintf(out, "\n\nRANK %d {%d-%d}[%d numbers]\n", rank, bucket.low,
                            bucket.high, bucket.count) >= 0);
}
