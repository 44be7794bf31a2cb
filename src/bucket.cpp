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

namespace {

// low <= value < high in one unsigned comparison: a value below low wraps
// around to above the width.
struct Window {
    unsigned low;
    unsigned width;
    bool holds(int value) const { return static_cast<unsigned>(value) - low < width; }
};

constexpr int BLOCK = 16;

}  // namespace

Bucket extract_bucket(const int* data_set, int count, int low, int high, int rank) {
    const Window window{static_cast<unsigned>(low),
                        high > low ? static_cast<unsigned>(high) - static_cast<unsigned>(low) : 0u};
    int in_range = 0;
    for (int i = 0; i < count; ++i) in_range += window.holds(data_set[i]);
    Bucket bucket{low, high, in_range, allocate_values(in_range, "the bucket", rank)};
    int* const values = bucket.values;
    // A block of values at a time: one without any of the range is skipped
    // (most of them, past a few dozen ranks); one with some is copied without
    // a branch a value (which the processor mispredicts when the bucket is a
    // large share): each value stored at the next place, kept by moving on.
    // Near the bucket's end, where that store could fall past it, a value is
    // stored only when it is kept.
    int next = 0;
    int i = 0;
    for (; i + BLOCK <= count && next < in_range; i += BLOCK) {
        bool any = false;
        for (int j = 0; j < BLOCK; ++j) any |= window.holds(data_set[i + j]);
        if (!any) continue;
        if (in_range - next >= BLOCK) {
            for (int j = 0; j < BLOCK; ++j) {
                values[next] = data_set[i + j];
                next += window.holds(data_set[i + j]);
            }
        } else {
            for (int j = 0; j < BLOCK; ++j)
                if (window.holds(data_set[i + j])) values[next++] = data_set[i + j];
        }
    }
    for (; next < in_range; ++i)
        if (window.holds(data_set[i])) values[next++] = data_set[i];
    return bucket;
}

void print_bucket_summary(std::FILE* out, int rank, const Bucket& bucket) {
    note_write(std::fprintf(out, "\n\nRANK %d {%d-%d}[%d numbers]\n", rank, bucket.low,
                            bucket.high, bucket.count) >= 0);
}
