// Judging whether one run's combined standard output shows a sound sort.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "constants.h"

// The largest job the checker judges: the program supports 9,990 ranks, and
// its ranges are shown to tile for every job up to 20,000 (test_bucket.cpp).
constexpr int MAX_RANKS = 20000;

constexpr size_t decimal_digits(long long value) {
    size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// The most bytes a job of `ranks` ranks on `values` values prints: every
// summary line with both bounds and its count at their widest, two listings of
// values below VALUE_LIMIT each with its space, and the total at the widest
// %f of a double.
constexpr size_t longest_output(int values, int ranks) {
    constexpr size_t SUMMARY_TEXT = sizeof "\n\nRANK  {-}[ numbers]\n" - 1;
    constexpr size_t REPORT_TEXT = sizeof "Before sort: \n\nAfter sort: \n\n"
                                          "\nTotal time spent in seconds is \n" - 1;
    constexpr size_t WIDEST_TOTAL = std::numeric_limits<double>::max_exponent10 + 1 + 1 + 6;
    size_t bytes = REPORT_TEXT + WIDEST_TOTAL +
                   2 * static_cast<size_t>(values) * (decimal_digits(VALUE_LIMIT - 1) + 1);
    for (int rank = 0; rank < ranks; ++rank)
        bytes += SUMMARY_TEXT + decimal_digits(rank) + 2 * decimal_digits(VALUE_LIMIT) +
                 decimal_digits(values);
    return bytes;
}

// Reading stops past this many bytes: the longest output of any job the
// checker judges, on the program's data set.
constexpr size_t MAX_OUTPUT_BYTES = longest_output(VALUE_COUNT, MAX_RANKS);

struct CheckResult {
    bool ok = false;
    std::string message;         // one line: "ok: ..." or "fault: ..."
    int ranks = 0;               // known only when ok
    int values = 0;
    std::string total_text;      // the total time exactly as printed
};

// Checks, in this order, and stops at the first fault: the output is summary
// lines plus exactly one report, every number spelled as printf spells it;
// both listings hold value_count values in [0, VALUE_LIMIT); the second
// listing ascends and holds the first one's values with the same
// multiplicities; there is one summary line per rank 0..P-1; the ranges tile
// [0, VALUE_LIMIT) in rank order, and each is the one compute_bucket_range
// gives its rank in a job of P; each count is the number of first-listing
// values in its range; the total is not negative. A fault names its rank, or
// its position in a listing (counted from 0) and the value there.
// With ranks > 0 the job had that many ranks, and a line for each is due;
// otherwise P is the number of summary lines, at most MAX_RANKS.
CheckResult check_run_output(std::string_view text, int value_count = VALUE_COUNT, int ranks = 0);
