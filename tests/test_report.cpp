#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report.h"

namespace {

std::string report_text(const std::vector<int>& before, const std::vector<int>& after,
                        double total) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    print_final_report(out, before.data(), after.data(), static_cast<int>(before.size()), total);
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

// What the report's own printf calls would write, built the slow way.
std::string printf_report(const std::vector<int>& before, const std::vector<int>& after,
                          double total) {
    std::string text = "Before sort: \n";
    char buffer[64];
    for (int v : before) text += std::string(buffer, std::snprintf(buffer, 64, "%d ", v));
    text += "\nAfter sort: \n";
    for (int v : after) text += std::string(buffer, std::snprintf(buffer, 64, "%d ", v));
    text += "\n";
    text += std::string(buffer,
                        std::snprintf(buffer, 64, "\nTotal time spent in seconds is %f\n", total));
    return text;
}

}  // namespace

TEST(FinalReport, HasItsSixLinesByteForByte) {
    EXPECT_EQ(report_text({3, 1, 2}, {1, 2, 3}, 1.5),
              "Before sort: \n3 1 2 \nAfter sort: \n1 2 3 \n\nTotal time spent in seconds is "
              "1.500000\n");
    EXPECT_EQ(report_text({}, {}, 0.0),
              "Before sort: \n\nAfter sort: \n\n\nTotal time spent in seconds is 0.000000\n");
}

TEST(FinalReport, WritesEveryValueAsPrintfWould) {
    // Enough values to cross the formatting block many times, and every width.
    std::vector<int> before;
    for (int i = 0; i < 200000; ++i) before.push_back((i * 7919) % 10000);
    before.insert(before.end(), {0, 9, 10, 99, 100, 9999, -1, -10000, 2147483647,
                                 -2147483647 - 1});
    std::vector<int> after(before.rbegin(), before.rend());
    for (double total : {0.0, 0.0000004, 0.0000005, 12.3456789, 123456.5}) {
        EXPECT_EQ(report_text(before, after, total), printf_report(before, after, total))
            << "total " << total;
    }
}

TEST(ReduceSortTime, AJobOfOneReportsItsOwnTime) {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size != 1) GTEST_SKIP() << "a job of " << size << " ranks";
    EXPECT_EQ(reduce_sort_time(0.25), 0.25);
}

// Rank r gives 2^r seconds: the sum, 2^P - 1, is none of the largest, the
// mean or the root's own once P > 1. Run in a job of several ranks by
// end_to_end_tests (Reduction); alone, it is a job of one.
TEST(ReduceSortTime, TheRootGetsTheSumOfEveryRanksTime) {
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const double total = reduce_sort_time(std::ldexp(1.0, rank));
    if (rank == 0) {
        EXPECT_EQ(total, std::ldexp(1.0, size) - 1.0) << "a job of " << size << " ranks";
    }
}
