// Every exchange-sort kernel against the reference loop, pass by pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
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

// Sizes around one register (8, 16 and 32 lanes), around the steps an
// element takes through a block's cells, around a block of passes (56 to 640
// cells) and two, and odd tails: small, since these tests also run under an
// emulator of processors this machine is not.
const int SIZES[] = {0,   1,   2,   3,   7,   8,   9,   15,  16,  17,  23,  24,  31,  32,
                     33,  47,  48,  55,  56,  57,  63,  64,  65,  79,  80,  81,  95,  96,
                     97,  111, 112, 113, 159, 160, 161, 191, 192, 193, 255, 256, 257, 300,
                     383, 384, 385, 639, 640, 641, 767, 769, 2 * 384 + 37, 2 * 640 + 1};

// The block widths of every kernel: 8, 16 or 32 lanes times its registers of
// cells (6, 7, 12, 16 or 20).
const int BLOCKS[] = {56, 96, 112, 192, 256, 640};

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
    for (int n : {33, 97, 385}) {
        const std::string size = std::to_string(n);
        all.push_back({"ascending " + size, ascending(n)});
        all.push_back({"descending " + size, descending(n)});
        all.push_back({"all equal " + size, std::vector<int>(n, 42)});
        all.push_back({"all INT_MAX " + size, std::vector<int>(n, INT_MAX)});
        all.push_back({"all INT_MIN " + size, std::vector<int>(n, INT_MIN)});
    }
    return all;
}

// Pass counts at the edges, ascending: none, the first few, each block
// width and its neighbours, the last few, and past the end.
std::vector<int> pass_counts(int count) {
    std::vector<int> candidates = {0, 1, 2, 3, count / 2, count - 2, count - 1, count, count + 1};
    for (int block : BLOCKS)
        for (int k : {block - 1, block, block + 1, 2 * block - 1, 2 * block, 2 * block + 1})
            candidates.push_back(k);
    std::vector<int> passes;
    for (int p : candidates)
        if (p >= 0 && p <= count + 1) passes.push_back(p);
    passes.push_back(count + 1000);
    std::sort(passes.begin(), passes.end());
    passes.erase(std::unique(passes.begin(), passes.end()), passes.end());
    return passes;
}

// Holds the kernel against the reference after each of `passes` (ascending).
// The reference goes on from one count to the next, passes p..q-1 being the
// first q-p passes over the array from p, so that it runs once per input:
// the slow part under an emulator.
void expect_reference_after_each(const ExchangeKernel& kernel, const std::vector<int>& input,
                                 const std::vector<int>& passes, const std::string& name) {
    const int count = static_cast<int>(input.size());
    std::vector<int> expected = input;
    int done = 0;
    for (int p : passes) {
        const int upto = std::min(p, count);
        if (upto > done) {
            exchange_sort_passes(expected.data() + done, count - done, upto - done);
            done = upto;
        }
        std::vector<int> values = input;
        kernel.run_passes(values.data(), count, p);
        ASSERT_EQ(values, expected) << name << ", " << p << " passes";
    }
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
        expect_reference_after_each(kernel(), input.values,
                                    pass_counts(static_cast<int>(input.values.size())),
                                    input.name);
        if (HasFatalFailure()) return;
    }
}

TEST_P(ExchangeKernelTest, SortsLargerBucketsLikeTheReference) {
    // Several blocks of every width, checked at block boundaries and in between.
    const std::vector<int> input = random_values(2 * 1024 + 77, 0, 9999, 99);
    const int count = static_cast<int>(input.size());
    expect_reference_after_each(kernel(), input,
                                {100, 160, 161, 383, 384, 385, 639, 640, 641, 1000, 1024, 1025,
                                 1152, 1280, 1281, 2048, 2100, count},
                                "2125 values");
}

TEST_P(ExchangeKernelTest, TouchesNothingOutsideTheArray) {
    // Guards on both sides: a kernel that stores a whole register near the
    // ends of the array would overwrite them.
    for (int count : {1, 2, 9, 17, 33, 129, 300, 385, 769}) {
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

struct Processor {
    const char* name;
    CpuFeatures features;  // avx2, avx512f, avx512bw, avx512vl, avx512vbmi2
    const char* kernel;
    const char* wide_kernel;
};

const Processor PROCESSORS[] = {
    {"Tiger Lake, Ice Lake, Zen 4, Zen 5", {true, true, true, true, true}, "avx512bw_packed16",
     "avx512f"},
    {"Skylake-SP, Cascade Lake", {true, true, true, true, false}, "avx512vl_packed16",
     "avx512vl"},
    {"Knights Landing (F alone)", {true, true, false, false, false}, "avx2_packed16", "avx2"},
    {"AVX2 alone", {true, false, false, false, false}, "avx2_packed16", "avx2"},
    {"none of them", {false, false, false, false, false}, "plain", "plain"},
};

TEST(ExchangeKernelChoice, FollowsTheRuleOnEachKindOfProcessor) {
    for (const Processor& p : PROCESSORS) {
        EXPECT_STREQ(choose_exchange_kernel(p.features).name, p.kernel) << p.name;
        EXPECT_STREQ(choose_exchange_kernel(p.features, true).name, p.wide_kernel) << p.name;
    }
}

TEST(ExchangeKernelChoice, NeverTakesAKernelTheProcessorCannotRun) {
    for (int bits = 0; bits < 32; ++bits) {
        const CpuFeatures f = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                               (bits & 8) != 0, (bits & 16) != 0};
        for (int k = 0; k < EXCHANGE_KERNEL_COUNT; ++k)
            EXPECT_TRUE(!EXCHANGE_KERNELS[k].chosen_on(f) || EXCHANGE_KERNELS[k].runs_on(f))
                << EXCHANGE_KERNELS[k].name << " on features " << bits;
        EXPECT_FALSE(choose_exchange_kernel(f, true).packed16) << bits;
    }
}

TEST(ExchangeKernelChoice, FollowsTheRuleForThisProcessor) {
    const ExchangeKernel& chosen = exchange_sort_kernel();
    const ExchangeKernel& wide = exchange_sort_wide_kernel();
    EXPECT_EQ(&chosen, &choose_exchange_kernel(this_processor_features()));
    EXPECT_EQ(&wide, &choose_exchange_kernel(this_processor_features(), true));
    EXPECT_TRUE(chosen.supported()) << chosen.name;
    EXPECT_TRUE(wide.supported()) << wide.name;
    std::printf("chosen kernel: %s\nchosen kernel past 16 bits: %s\n", chosen.name, wide.name);
}

TEST(ExchangeKernelChoice, TheReferenceRunsEverywhere) {
    const ExchangeKernel& last = EXCHANGE_KERNELS[EXCHANGE_KERNEL_COUNT - 1];
    EXPECT_EQ(last.run_passes, &exchange_sort_passes);
    EXPECT_TRUE(last.supported());
}

}  // namespace
