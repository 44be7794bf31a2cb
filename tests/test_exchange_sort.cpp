#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <random>
#include <vector>

#include "exchange_sort.h"

namespace {

std::vector<int> random_values(int count, int limit, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> pick(0, limit - 1);
    std::vector<int> values(count);
    for (int& v : values) v = pick(generator);
    return values;
}

}  // namespace

TEST(ExchangeSort, SortsAscendingAndKeepsTheSameValues) {
    const std::vector<std::vector<int>> inputs = {
        {},
        {7},
        {2, 1},
        {1, 2},
        {3, 3, 3, 3},
        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
        {5, -1, 2147483647, -2147483647 - 1, 0, 5, -1},
        random_values(1000, 10000, 1),
        random_values(777, 5, 2),
    };
    for (const auto& input : inputs) {
        std::vector<int> values = input;
        exchange_sort(values.data(), static_cast<int>(values.size()));
        std::vector<int> expected = input;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected) << "input of " << input.size() << " values";
    }
}

TEST(ExchangeSort, EachPassLeavesTheSmallestOfTheRestInPlace) {
    const std::vector<int> input = random_values(300, 50, 3);
    for (int passes : {0, 1, 2, 17, 150, 299, 300, 1000}) {
        std::vector<int> values = input;
        exchange_sort_passes(values.data(), static_cast<int>(values.size()), passes);
        const int done = std::min(passes, 300);
        std::vector<int> sorted = input;
        std::sort(sorted.begin(), sorted.end());
        // The first `done` places hold the smallest values in order...
        EXPECT_TRUE(std::equal(values.begin(), values.begin() + done, sorted.begin()))
            << passes << " passes";
        // ...and the rest is a permutation of what remains.
        std::vector<int> rest(values.begin() + done, values.end());
        std::sort(rest.begin(), rest.end());
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), sorted.begin() + done))
            << passes << " passes";
    }
}

TEST(ExchangeSort, FollowsTheExchangeRuleStepByStep) {
    // Exchanges happen in place as the pass goes, unlike a selection sort that
    // would swap the minimum in once: the tail's order tells them apart.
    // {3,1,2}: pass 0 swaps with 1 (-> 1,3,2), then not with 2.
    std::vector<int> values = {3, 1, 2};
    exchange_sort_passes(values.data(), 3, 1);
    EXPECT_EQ(values, (std::vector<int>{1, 3, 2}));
    // {4,3,1}: pass 0 swaps with 3 (3,4,1) then with 1 (1,4,3).
    values = {4, 3, 1};
    exchange_sort_passes(values.data(), 3, 1);
    EXPECT_EQ(values, (std::vector<int>{1, 4, 3}));
}

TEST(SortBucket, SortsTheBucketAndTimesIt) {
    std::vector<int> values = random_values(2000, 10000, 5);
    Bucket bucket{0, 10000, static_cast<int>(values.size()), values.data()};
    const double before = MPI_Wtime();
    const double seconds = sort_bucket(bucket);
    const double around = MPI_Wtime() - before;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // The sort's own time: some, and no more than the call took.
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, around);

    Bucket empty{0, 10, 0, nullptr};
    EXPECT_GE(sort_bucket(empty), 0.0);
}
