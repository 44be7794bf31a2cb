// Cutting the value range into one range per rank, and each rank's bucket.
#pragma once

#include <cstdio>

struct Bucket {
    int low;      // smallest value of the range
    int high;     // first value above it
    int count;    // values in the bucket
    int* values;  // exactly `count` of them, nullptr when empty
};

struct BucketRange {
    int low;
    int high;
    float bucket_width;  // VALUE_LIMIT / size in float: each range's width, rounded down or up
};

// Rank `rank`'s share of [0, VALUE_LIMIT) in a job of `size` ranks, worked out
// in single precision so that neighbouring ranks meet exactly.
BucketRange compute_bucket_range(int rank, int size);

// The values of data_set[0..count) with low <= v < high, in order of appearance.
Bucket extract_bucket(const int* data_set, int count, int low, int high, int rank);

// "\n\nRANK r {low-high}[count numbers]\n"
void print_bucket_summary(std::FILE* out, int rank, const Bucket& bucket);
