// The sort cost that the simulation charges, on two measured processors: the
// EPYC guest, whose cores' slowdown side by side was measured, and the quiet
// Skylake-SP, whose was not. Built once per processor (BUCKET_SORT_COST_MODEL).
#include <gtest/gtest.h>

#include "sort_cost.h"

namespace {

struct Case {
    const char* what;
    int count;
    int sharers;
    double comparisons_per_ns;
};

#if BUCKET_SORT_COST_MODEL == 5
const Case CASES[] = {
    {"a measured size, alone", 62500, 1, 22.2},
    {"the largest size measured", 1000000, 1, 22.2},
    {"below the smallest size: its rate", 10, 1, 13.6},
    {"beyond the largest: its rate", 4000000, 1, 22.2},
    // sqrt(1000 x 62500): half way in log(count).
    {"between two sizes, log-linear", 7906, 1, (13.6 + 22.2) / 2},
    {"fifteen cores at once", 62500, 15, 22.2 * 0.922},
    {"more sharers than measured: the last share", 62500, 64, 22.2 * 0.922},
    {"between measured sharers, linear", 250000, 6, 22.4 * (0.975 + 0.961) / 2},
    {"no sharer counts as one", 250000, 0, 22.4},
};
#elif BUCKET_SORT_COST_MODEL == 2
const Case CASES[] = {
    {"a measured size, alone", 250000, 1, 33.9},
    {"side by side not measured: the rate alone", 250000, 16, 33.9},
    {"beyond the largest: its rate", 1000000, 4, 33.9},
};
#endif

class SortCost : public testing::TestWithParam<Case> {};

TEST_P(SortCost, ChargesTheMeasuredRate) {
    const Case& c = GetParam();
    EXPECT_NEAR(modelled_comparisons_per_ns(c.count, c.sharers), c.comparisons_per_ns, 1e-3) << c.what;
    const double comparisons = static_cast<double>(c.count) * (c.count - 1) / 2;
    EXPECT_NEAR(modelled_sort_seconds(c.count, c.sharers), comparisons / c.comparisons_per_ns * 1e-9,
                1e-4 * comparisons / c.comparisons_per_ns * 1e-9)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SortCost, testing::ValuesIn(CASES));

TEST(SortCost, AnEmptyBucketCostsNothing) {
    EXPECT_EQ(modelled_sort_seconds(0, 4), 0.0);
    EXPECT_EQ(modelled_sort_seconds(1, 4), 0.0);
}

}  // namespace
