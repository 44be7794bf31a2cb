/*
 * Checks the arithmetic that places buckets in the gathered array, offsets and total, on plain
 * vectors, then a whole gathering with a single rank.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gather.h"

TEST(BucketOffsets, AreTheExclusiveRunningSumOfTheCounts) {
    const struct {
        std::vector<int> counts;
        std::vector<int> offsets;
    } cases[] = {
        {{1000000}, {0}},
        {{3, 0, 4, 0, 0}, {0, 3, 3, 7, 7}},  // an empty bucket's offset is the next one's
        {{0, 0, 5}, {0, 0, 0}},
        {{250000, 250000, 250000, 250000}, {0, 250000, 500000, 750000}},
    };
    for (const auto& c : cases) {
        const int size = static_cast<int>(c.counts.size());
        // No case expects -1, so an entry left unwritten fails the comparison.
        std::vector<int> offsets(size, -1);
        compute_bucket_offsets(c.counts.data(), offsets.data(), size);
        EXPECT_EQ(offsets, c.offsets);
    }
}

TEST(BucketOffsets, TotalCountDoesNotOverflow) {
    const std::vector<int> counts(3, 2147483647);
    // The sum is 6442450941, past 32 bits; 3LL keeps the expected product from overflowing too.
    EXPECT_EQ(total_count(counts.data(), 3), 3LL * 2147483647);
}

TEST(GatherAtRoot, AJobOfOneLaysItsOwnBucketAtOffsetZero) {
    std::vector<int> values = {1, 2, 2, 9};
    const Bucket bucket{0, 10000, 4, values.data()};
    // None of the values is -1, so a place the gathering leaves unfilled shows up below.
    std::vector<int> sorted(4, -1);
    const Gathering gathering = gather_at_root(bucket, 0, 1, sorted.data(), 4);
    EXPECT_EQ(gathering.bucket_counts[0], 4);
    EXPECT_EQ(gathering.bucket_offsets[0], 0);
    EXPECT_EQ(sorted, values);
}
