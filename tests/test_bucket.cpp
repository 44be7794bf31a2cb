#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bucket.h"
#include "constants.h"

namespace {

// The bounds by the original rule: single-precision products, and any high
// of 9,999 raised to 10,000 whatever the rank. Up to 9,990 ranks only the last
// rank can meet it, so raising the last rank alone must change nothing there.
std::pair<int, int> original_rule_bounds(int rank, int size) {
    const float width = static_cast<float>(10000.0 / size);
    const float low = static_cast<float>(rank) * width;
    const float high = static_cast<float>(rank + 1) * width;
    int h = static_cast<int>(high);
    if (h == 9999) h = 10000;
    return {static_cast<int>(low), h};
}

std::string ranges_of(int size) {
    std::ostringstream text;
    for (int rank = 0; rank < size; ++rank) {
        const BucketRange range = compute_bucket_range(rank, size);
        text << (rank ? " " : "") << range.low << "-" << range.high;
    }
    return text.str();
}

}  // namespace

TEST(BucketRange, SmallJobsCutTheRangeAsExpected) {
    const struct {
        int size;
        const char* ranges;
    } cases[] = {
        {1, "0-10000"},
        {2, "0-5000 5000-10000"},
        {3, "0-3333 3333-6666 6666-10000"},
        {4, "0-2500 2500-5000 5000-7500 7500-10000"},
        {6, "0-1666 1666-3333 3333-5000 5000-6666 6666-8333 8333-10000"},
        {7, "0-1428 1428-2857 2857-4285 4285-5714 5714-7142 7142-8571 8571-10000"},
    };
    for (const auto& c : cases) EXPECT_EQ(ranges_of(c.size), c.ranges) << "P = " << c.size;
}

TEST(BucketRange, SinglePrecisionDecidesWhereNeighboursMeet) {
    // Double precision would put this border at 2000.
    EXPECT_EQ(compute_bucket_range(14, 75).low, 1866);
    EXPECT_EQ(compute_bucket_range(14, 75).high, 1999);
    EXPECT_EQ(compute_bucket_range(15, 75).low, 1999);
    EXPECT_EQ(compute_bucket_range(15, 75).high, 2133);
    EXPECT_EQ(compute_bucket_range(0, 75).bucket_width, 133.3333282470703f);  // not 133.33333333
    // The last product rounds to just below the limit and is raised.
    EXPECT_EQ(compute_bucket_range(548, 549).low, 9981);
    EXPECT_EQ(compute_bucket_range(548, 549).high, 10000);
}

// bucket_width is 10,000 / P rounded once to single precision (the
// quotient taken in double), the same for every rank.
TEST(BucketRange, BucketWidthIsTheQuotientRoundedToFloat) {
    const struct {
        int size;
        float width;
    } cases[] = {
        {1, 10000.0f},
        {3, 3333.333251953125f},
        {7, 1428.5714111328125f},
        {549, 18.214935302734375f},
        {10001, 0.9998999834060669f},
        {20000, 0.5f},
    };
    for (const auto& c : cases)
        for (const int rank : {0, c.size / 2, c.size - 1})
            EXPECT_EQ(compute_bucket_range(rank, c.size).bucket_width, c.width)
                << "rank " << rank << " of " << c.size;
}

// The cut is even: each range is bucket_width wide, rounded down or up, and
// the one raise to 10,000 stays within that; past 10,000 ranks too.
TEST(BucketRange, EveryRangeIsBucketWidthWideRoundedDownOrUp) {
    std::vector<int> sizes;
    for (int size = 1; size <= 9990; ++size) sizes.push_back(size);
    sizes.insert(sizes.end(), {9999, 10000, 10001, 15000, 20000});
    for (const int size : sizes)
        for (int rank = 0; rank < size; ++rank) {
            const BucketRange range = compute_bucket_range(rank, size);
            const int width = range.high - range.low;
            if (width < std::floor(range.bucket_width) || width > std::ceil(range.bucket_width))
                FAIL() << "rank " << rank << " of " << size << ": " << range.low << "-"
                       << range.high << ", bucket_width " << range.bucket_width;
        }
}

TEST(BucketRange, MatchesTheOriginalRuleForEveryJobUpTo9990Ranks) {
    for (int size = 1; size <= 9990; ++size)
        for (int rank = 0; rank < size; ++rank) {
            const BucketRange range = compute_bucket_range(rank, size);
            const auto expected = original_rule_bounds(rank, size);
            ASSERT_EQ(range.low, expected.first) << "rank " << rank << " of " << size;
            ASSERT_EQ(range.high, expected.second) << "rank " << rank << " of " << size;
        }
}

TEST(BucketRange, RangesTileTheValuesWithoutGapOrOverlapUpTo20000Ranks) {
    for (int size = 1; size <= 20000; ++size) {
        ASSERT_EQ(compute_bucket_range(0, size).low, 0) << "P = " << size;
        int previous_high = 0;
        for (int rank = 0; rank < size; ++rank) {
            const BucketRange range = compute_bucket_range(rank, size);
            ASSERT_EQ(range.low, previous_high) << "rank " << rank << " of " << size;
            ASSERT_LE(range.low, range.high) << "rank " << rank << " of " << size;
            previous_high = range.high;
        }
        ASSERT_EQ(previous_high, VALUE_LIMIT) << "P = " << size;
    }
}

TEST(ExtractBucket, TakesExactlyTheValuesOfTheRangeInOrderOfAppearance) {
    const std::vector<int> data = {5, 2499, 2500, 0, 9999, 2500, 7, 4999, 5000, 2501, 2500};
    const struct {
        int low, high;
        std::vector<int> expected;
    } cases[] = {
        {0, 2500, {5, 2499, 0, 7}},
        {2500, 5000, {2500, 2500, 4999, 2501, 2500}},
        {5000, 10000, {9999, 5000}},
        {0, 10000, data},
        {3000, 4000, {}},
    };
    for (const auto& c : cases) {
        const Bucket bucket = extract_bucket(data.data(), static_cast<int>(data.size()), c.low,
                                             c.high, 0);
        EXPECT_EQ(bucket.low, c.low);
        EXPECT_EQ(bucket.high, c.high);
        ASSERT_EQ(bucket.count, static_cast<int>(c.expected.size())) << c.low << "-" << c.high;
        EXPECT_EQ(std::vector<int>(bucket.values, bucket.values + bucket.count), c.expected);
    }
}

TEST(ExtractBucket, EmptyRangeGivesNoBufferAndAZeroCount) {
    const std::vector<int> data = {1, 2, 3};
    const Bucket bucket = extract_bucket(data.data(), 3, 100, 200, 0);
    EXPECT_EQ(bucket.count, 0);
    EXPECT_EQ(bucket.values, nullptr);
}

// The extraction goes a block of values at a time and stores without a branch
// while a whole block fits in what is left of the bucket: lengths around the
// block, shares from none to all, and kept values packed at the data's end,
// where a store past the bucket would fall (the sanitizer run catches that).
TEST(ExtractBucket, EveryLengthAndShareGivesTheValuesInOrderAndNoMore) {
    const struct {
        int low, high;
    } ranges[] = {{0, 10000}, {0, 9000}, {0, 5000}, {4000, 4100}, {9999, 10000}, {3000, 3000},
                  {20000, 30000}};
    for (const int length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 1000, 1003}) {
        for (const bool packed_at_end : {false, true}) {
            std::vector<int> data(length);
            unsigned state = 12345;
            for (int& value : data) {
                state = state * 1103515245u + 12345u;
                value = static_cast<int>(state >> 16) % 10000;
            }
            // The last few values of the data all in the top of the range.
            if (packed_at_end)
                for (int i = std::max(0, length - 20); i < length; ++i) data[i] = 9999;
            for (const auto& r : ranges) {
                std::vector<int> expected;
                std::copy_if(data.begin(), data.end(), std::back_inserter(expected),
                             [&](int v) { return v >= r.low && v < r.high; });
                const Bucket bucket = extract_bucket(data.data(), length, r.low, r.high, 0);
                ASSERT_EQ(bucket.count, static_cast<int>(expected.size()))
                    << length << " values, " << r.low << "-" << r.high;
                EXPECT_EQ(std::vector<int>(bucket.values, bucket.values + bucket.count), expected)
                    << length << " values, " << r.low << "-" << r.high;
                std::free(bucket.values);
            }
        }
    }
}

// The range test is one unsigned comparison: values below the range, negative
// ones and those at the ends of int must still fall out or in as they should.
TEST(ExtractBucket, ValuesFarOutsideTheRangeStayOut) {
    const std::vector<int> data = {INT_MIN, -6, -5, -1, 0, 4, 5, INT_MAX, INT_MAX - 1, 7};
    const struct {
        int low, high;
        std::vector<int> expected;
    } cases[] = {
        {-5, 5, {-5, -1, 0, 4}},
        {INT_MIN, INT_MAX, {INT_MIN, -6, -5, -1, 0, 4, 5, INT_MAX - 1, 7}},
        {5, INT_MAX, {5, INT_MAX - 1, 7}},
        {0, 0, {}},
        {5, 0, {}},
    };
    for (const auto& c : cases) {
        const Bucket bucket = extract_bucket(data.data(), static_cast<int>(data.size()), c.low,
                                             c.high, 0);
        EXPECT_EQ(std::vector<int>(bucket.values, bucket.values + bucket.count), c.expected)
            << c.low << "-" << c.high;
        std::free(bucket.values);
    }
}

TEST(BucketSummary, PrintsTheExactLine) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    print_bucket_summary(out, 3, Bucket{3333, 6666, 0, nullptr});
    print_bucket_summary(out, 0, Bucket{0, 10000, 1000000, nullptr});
    std::fclose(out);
    EXPECT_EQ(std::string(text, length),
              "\n\nRANK 3 {3333-6666}[0 numbers]\n\n\nRANK 0 {0-10000}[1000000 numbers]\n");
    free(text);
}
