// The plain-loop build, which whole runs with the vector kernels are timed
// against: it must run the reference loop and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exchange_sort.h"

TEST(PlainBuild, HasThePlainLoopAsItsOnlyKernel) {
    ASSERT_EQ(EXCHANGE_KERNEL_COUNT, 1);
    EXPECT_EQ(std::string(EXCHANGE_KERNELS[0].name), "plain");
    EXPECT_EQ(std::string(exchange_sort_kernel().name), "plain");
    EXPECT_EQ(exchange_sort_kernel().run_passes, &exchange_sort_passes);
}

TEST(PlainBuild, SortsABucket) {
    std::vector<int> values = {5, 3, 9999, 0, 3, 7, 1};
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end());
    Bucket bucket{0, 10000, static_cast<int>(values.size()), values.data()};
    EXPECT_GE(sort_bucket(bucket), 0.0);
    EXPECT_EQ(values, expected);
}
