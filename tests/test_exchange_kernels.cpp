// Every exchange-sort kernel against the reference loop, pass by pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "exchange_sort_kernels.h"

namespace {

struct Input {
    std::string name;
    std::vector<int> values;
};

std::vector<int> random_values(int count, int low, int high, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> pick(low, high);
    std::vector<int> values(count);
    for (int& v : values) v = pick(generator);
    return values;
}

std::vector<int> ascending(int count) {
    std::vector<int> values(count);
    for (int k = 0; k < count; ++k) values[k] = k;
    return values;
}

std::vector<int> descending(int count) {
    std::vector<int> values(count);
    for (int k = 0; k < count; ++k) values[k] = count - k;
    return values;
}

// Random values with the extremes of int sprinkled in, where a kernel that
// takes INT_MAX for "empty" or INT_MIN for "pass through" could be fooled.
std::vector<int> extremes(int count, unsigned seed) {
    std::vector<int> values = random_values(count, -50, 50, seed);
    std::mt19937 generator(seed + 1);
    const int specials[] = {INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1, 0, -1};
    for (int k = 0; k < count; k += 3)
        values[generator() % count] = specials[generator() % 6];
    return values;
}

// The extremes of 16 bits, which a kernel on 16-bit lanes must still take
// for values, not for its markers of empty and pass-through cells.
std::vector<int> extremes16(int count, unsigned seed) {
    std::vector<int> values = random_values(count, -50, 50, seed);
    std::mt19937 generator(seed + 1);
    const int specials[] = {-32768, 32767, -32767, 32766, 0, -1};
    for (int k = 0; k < count; k += 3)
        values[generator() % count] = specials[generator() % 6];
    return values;
}

// Sizes around one register (8 and 16 lanes), around a block of passes
// (32, 64 and 96 cells), and several blocks plus a tail.
const int SIZES[] = {0,  1,  2,  3,  7,  8,   9,   15,  16,  17,  31,  32,  33,  63,
                     64, 65, 95, 96, 97, 127, 128, 129, 191, 192, 193, 300, 3 * 96 + 37};

std::vector<Input> inputs() {
    std::vector<Input> all;
    unsigned seed = 1;
    for (int n : SIZES) {
        const std::string size = std::to_string(n);
        all.push_back({"random " + size, random_values(n, 0, 9999, seed++)});
        all.push_back({"few distinct " + size, random_values(n, 3, 6, seed++)});
        all.push_back({"negative and extremes " + size, extremes(n, seed++)});
        all.push_back({"extremes of 16 bits " + size, extremes16(n, seed++)});
    }
    for (int n : {33, 97, 300}) {
        const std::string size = std::to_string(n);
        all.push_back({"ascending " + size, ascending(n)});
        all.push_back({"descending " + size, descending(n)});
        all.push_back({"all equal " + size, std::vector<int>(n, 42)});
        all.push_back({"all INT_MAX " + size, std::vector<int>(n, INT_MAX)});
        all.push_back({"all INT_MIN " + size, std::vector<int>(n, INT_MIN)});
    }
    return all;
}

// Every pass count up to the size, and some past it.
std::vector<int> pass_counts(int count) {
    std::vector<int> passes;
    for (int k = 0; k <= count + 2; ++k) passes.push_back(k);
    passes.push_back(count + 1000);
    return passes;
}

class ExchangeKernelTest : public testing::TestWithParam<int> {
protected:
    const ExchangeKernel& kernel() const { return EXCHANGE_KERNELS[GetParam()]; }
    void SetUp() override {
        if (!kernel().supported())
            GTEST_SKIP() << "this processor cannot run the " << kernel().name << " kernel";
    }
};

TEST_P(ExchangeKernelTest, LeavesTheReferenceArrayAfterEveryPass) {
    for (const Input& input : inputs()) {
        const int count = static_cast<int>(input.values.size());
        for (int passes : pass_counts(count)) {
            std::vector<int> expected = input.values;
            exchange_sort_passes(expected.data(), count, passes);
            std::vector<int> values = input.values;
            kernel().run_passes(values.data(), count, passes);
            ASSERT_EQ(values, expected) << input.name << ", " << passes << " passes";
        }
    }
}

TEST_P(ExchangeKernelTest, SortsLargeBucketsLikeTheReference) {
    // Many blocks of passes, checked at block boundaries and in between.
    const std::vector<int> input = random_values(2 * 1024 + 77, 0, 9999, 99);
    const int count = static_cast<int>(input.size());
    for (int passes : {100, 128, 129, 1000, 1024, 1025, 2048, 2100, count}) {
        std::vector<int> expected = input;
        exchange_sort_passes(expected.data(), count, passes);
        std::vector<int> values = input;
        kernel().run_passes(values.data(), count, passes);
        ASSERT_EQ(values, expected) << passes << " passes";
    }
}

TEST_P(ExchangeKernelTest, TouchesNothingOutsideTheArray) {
    // Guards on both sides: a kernel that stores a whole register near the
    // ends of the array would overwrite them.
    for (int count : {1, 2, 9, 17, 33, 129, 300}) {
        const int guard = 64;
        std::vector<int> buffer(count + 2 * guard, 12345);
        std::vector<int> input = random_values(count, 0, 9999, 7);
        std::copy(input.begin(), input.end(), buffer.begin() + guard);
        kernel().run_passes(buffer.data() + guard, count, count);
        std::sort(input.begin(), input.end());
        EXPECT_TRUE(std::equal(input.begin(), input.end(), buffer.begin() + guard)) << count;
        EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + guard, 12345), guard) << count;
        EXPECT_EQ(std::count(buffer.end() - guard, buffer.end(), 12345), guard) << count;
    }
}

// The reference itself is left out: held against itself it could not fail.
std::string kernel_name(const testing::TestParamInfo<int>& info) {
    return EXCHANGE_KERNELS[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, ExchangeKernelTest,
                         testing::Range(0, EXCHANGE_KERNEL_COUNT - 1), kernel_name);

TEST(ExchangeKernelChoice, TakesTheFastestKernelThisProcessorSupports) {
    const ExchangeKernel& chosen = exchange_sort_kernel();
    EXPECT_TRUE(chosen.supported()) << chosen.name;
    for (int k = 0; &EXCHANGE_KERNELS[k] != &chosen; ++k) {
        ASSERT_LT(k, EXCHANGE_KERNEL_COUNT) << "not in the table";
        EXPECT_FALSE(EXCHANGE_KERNELS[k].supported())
            << EXCHANGE_KERNELS[k].name << " is faster and supported, but " << chosen.name
            << " was chosen";
    }
    std::printf("chosen kernel: %s\n", chosen.name);
}

TEST(ExchangeKernelChoice, TheReferenceRunsEverywhere) {
    const ExchangeKernel& last = EXCHANGE_KERNELS[EXCHANGE_KERNEL_COUNT - 1];
    EXPECT_EQ(last.run_passes, &exchange_sort_passes);
    EXPECT_TRUE(last.supported());
}

}  // namespace
