// The sort cost that the simulation charges, read from processor files when
// the job runs: two of processors/ (the EPYC guest, whose cores' slowdown side
// by side was measured, and the quiet Skylake-SP, whose was not), and files
// that are wrong in one way each, which must be refused with where and why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sort_cost.h"

namespace {

// A file of this process's own: ctest runs each case as a process of its
// own, several at once, and a shared name lets one case read another's.
std::string scratch_file(const std::string& name) {
    return testing::TempDir() + "sort_cost_" + name + "_" + std::to_string(getpid()) + ".txt";
}

// One row of the table below. `name` becomes the tail of the test's name, so it must be unique and
// hold letters and digits alone; `what` is printed when the row fails; `comparisons_per_ns` is the
// expected rate.
struct Case {
    const char* name;
    const char* processor;
    const char* what;
    int count;
    int sharers;
    double comparisons_per_ns;
};

// Expected rates are written as the arithmetic that gives them. The row of 7906 values rounds
// sqrt(1000 x 62500) = 7905.69, which shifts the interpolated 17.9 by less than 1e-4, well inside
// the test's 1e-3. Six sharers expect the mean of two measured shares: 22.4 x 0.968 = 21.683.
const Case CASES[] = {
    {"EpycMeasuredSize", "epyc-f23", "a measured size, alone", 62500, 1, 22.2},
    {"EpycLargestSize", "epyc-f23", "the largest size measured", 1000000, 1, 22.2},
    {"EpycBelowSmallest", "epyc-f23", "below the smallest size: its rate", 10, 1, 13.6},
    {"EpycBeyondLargest", "epyc-f23", "beyond the largest: its rate", 4000000, 1, 22.2},
    // sqrt(1000 x 62500): half way in log(count).
    {"EpycBetweenSizes", "epyc-f23", "between two sizes, log-linear", 7906, 1, (13.6 + 22.2) / 2},
    {"EpycFifteenCores", "epyc-f23", "fifteen cores at once", 62500, 15, 22.2 * 0.922},
    {"EpycMoreSharersThanMeasured", "epyc-f23", "more sharers than measured: the last share", 62500, 64, 22.2 * 0.922},
    {"EpycBetweenSharers", "epyc-f23", "between measured sharers, linear", 250000, 6, 22.4 * (0.975 + 0.961) / 2},
    {"EpycNoSharer", "epyc-f23", "no sharer counts as one", 250000, 0, 22.4},
    {"SkylakeMeasuredSize", "skylake-sp", "a measured size, alone", 250000, 1, 33.9},
    {"SkylakeSideBySideNotMeasured", "skylake-sp", "side by side not measured: the rate alone", 250000, 16, 33.9},
    {"SkylakeBeyondLargest", "skylake-sp", "beyond the largest: its rate", 1000000, 4, 33.9},
};

// Empty, because TEST_P needs a class that carries the parameter type. The plain TEST(SortCost,
// ...) cases below don't use it: the instantiated suite is called Cases/SortCost, so the two don't
// clash.
class SortCost : public testing::TestWithParam<Case> {};

TEST_P(SortCost, ChargesTheMeasuredRate) {
    const Case& c = GetParam();
    const ProcessorRates rates = read_processor_rates(processor_file(c.processor));
    // Checks the rate before the time, so a failure shows whether the lookup or the conversion to
    // seconds is off.
    EXPECT_NEAR(modelled_comparisons_per_ns(rates, c.count, c.sharers), c.comparisons_per_ns, 1e-3)
        << c.processor << ": " << c.what;
    // The cast comes first so that the product is taken in double: 62500 x 62499 is about 3.9e9,
    // beyond a 32-bit int.
    const double comparisons = static_cast<double>(c.count) * (c.count - 1) / 2;
    // The tolerance is relative because the times span many magnitudes: 10 values cost 45 / 13.6 =
    // 3.3 ns, 4000000 values about 360 s. A fixed margin would be too loose for the first or too
    // tight for the last.
    EXPECT_NEAR(modelled_sort_seconds(rates, c.count, c.sharers),
                comparisons / c.comparisons_per_ns * 1e-9,
                1e-4 * comparisons / c.comparisons_per_ns * 1e-9)
        << c.processor << ": " << c.what;
}

// A template, so that both tables can use it; the row type needs a `name` field.
template <typename T>
std::string case_name(const testing::TestParamInfo<T>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SortCost, testing::ValuesIn(CASES), case_name<Case>);

TEST(SortCost, AnEmptyBucketCostsNothing) {
    const ProcessorRates rates = read_processor_rates(processor_file("epyc-f23"));
    // n(n-1)/2 is 0 for both 0 and 1 values, so the result must be exactly zero; a NaN would fail
    // here too.
    EXPECT_EQ(modelled_sort_seconds(rates, 0, 4), 0.0);
    EXPECT_EQ(modelled_sort_seconds(rates, 1, 4), 0.0);
}

TEST(SortCost, ANameIsAFileOfTheTreesProcessorsAndAPathIsItself) {
    EXPECT_EQ(processor_file("zen3"), std::string(BUCKET_SORT_PROCESSORS_DIR) + "/zen3.txt");
    // A slash without an extension, and below an extension without a slash, each leave the
    // argument unchanged.
    EXPECT_EQ(processor_file("mine/zen3"), "mine/zen3");
    EXPECT_EQ(processor_file("zen3.txt"), "zen3.txt");
}

// A file of one's own, written here: every item, comments and blank lines.
TEST(SortCost, ReadsAFileOfItsOwn) {
    const std::string path = scratch_file("own");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is read.
    std::ofstream(path) << "# measured by hand\n\nprocessor A machine, 8 cores\n"
                           "kernel avx2_packed16\nrate 100 2.0   # small\nrate 10000 4.0\n"
                           "share 1 1.0\nshare 8 0.5\n";
    const ProcessorRates rates = read_processor_rates(path);
    // Removed before the assertions, since a failing ASSERT leaves the test at once.
    std::remove(path.c_str());
    EXPECT_EQ(rates.processor, "A machine, 8 cores");
    EXPECT_EQ(rates.kernel, "avx2_packed16");
    ASSERT_EQ(rates.rates.size(), 2u);
    ASSERT_EQ(rates.shares.size(), 2u);
    // 1000 lies half way between 100 and 10000 in log(count), hence (2.0 + 4.0) / 2 = 3.0.
    EXPECT_NEAR(modelled_comparisons_per_ns(rates, 1000, 1), 3.0, 1e-9);
    // The rate at 10000 times the share of 8 cores: 4.0 x 0.5 = 2.0.
    EXPECT_NEAR(modelled_comparisons_per_ns(rates, 10000, 8), 2.0, 1e-9);
}

struct WrongFile {
    const char* name;
    const char* what;
    const char* text;
    const char* said;  // what the error must say, after the file's path
};

// Faults of one line carry its number, counted from 1; a file without any rate has no line to
// blame and gets none. For items out of order the later line is named, together with the figure it
// had to exceed.
const WrongFile WRONG_FILES[] = {
    {"NoRate", "no rate at all", "processor nothing measured\n", ": no 'rate' line"},
    {"EmptyFile", "an empty file", "", ": no 'rate' line"},
    {"MisspeltItem", "a misspelt item", "rate 1000 3.0\nrates 2000 4.0\n",
     ":2: 'rates' is none of processor, kernel, rate, share"},
    {"RateWithoutFigure", "a rate without its figure", "rate 1000\n", ":1: wants 'rate VALUES COMPARISONS_PER_NS'"},
    {"RateNotANumber", "a rate that is not a number", "rate 1000 fast\n",
     ":1: wants 'rate VALUES COMPARISONS_PER_NS'"},
    {"ThirdField", "a third field", "rate 1000 3.0 4.0\n", ":1: wants 'rate VALUES COMPARISONS_PER_NS'"},
    {"RateOfZero", "a rate of zero", "rate 1000 0\n", ":1: rate VALUES COMPARISONS_PER_NS: both must be above 0"},
    {"SizesOutOfOrder", "sizes out of order", "rate 62500 3.0\nrate 1000 2.0\n",
     ":2: rate VALUES COMPARISONS_PER_NS: not above the line before's 62500"},
    {"ShareOfNoCores", "a share of no cores", "rate 1000 3.0\nshare 0 1.0\n",
     ":2: share CORES SHARE: both must be above 0"},
    {"SharesOutOfOrder", "shares out of order", "rate 1000 3.0\nshare 4 0.9\nshare 2 0.95\n",
     ":3: share CORES SHARE: not above the line before's 4"},
};

class WrongProcessorFile : public testing::TestWithParam<WrongFile> {};

TEST_P(WrongProcessorFile, IsRefusedWithWhereAndWhy) {
    const WrongFile& c = GetParam();
    const std::string path = scratch_file(std::string("wrong_") + c.name);
    std::ofstream(path) << c.text;
    try {
        read_processor_rates(path);
        ADD_FAILURE() << c.what << ": read without an error";
    } catch (const std::runtime_error& error) {
        // Compares the whole message, so a change of wording in the reader must be matched in the
        // table. An exception of another type isn't caught here and fails the test.
        EXPECT_EQ(std::string(error.what()), path + c.said) << c.what;
    }
    // Reached on a failed check as well, because ADD_FAILURE and EXPECT_EQ don't leave the
    // function.
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongProcessorFile, testing::ValuesIn(WRONG_FILES),
                         case_name<WrongFile>);

TEST(WrongProcessorFile, AMissingOneIsRefusedByName) {
    const std::string path = processor_file("no-such-processor");
    try {
        read_processor_rates(path);
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), path + ": cannot be read (no such processor file?)");
    }
}

}  // namespace
