// Judging whether one run's combined standard output shows a sound sort.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "constants.h"

// The largest job the checker judges: any the program runs, as many ranks as
// MPI_Comm_size can count. Each range is held against compute_bucket_range
// and the tiling is checked line by line, so no job size is taken on trust.
constexpr int MAX_RANKS = std::numeric_limits<int>::max();

constexpr size_t decimal_digits(long long value) {
    size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// The most bytes a job of `ranks` ranks on `values` values prints: every
// summary line with both bounds and its count at their widest, two listings of
// values below VALUE_LIMIT each with its space, and the total at the widest
// %f of a double. The ranks' own digits are summed a decimal width at a time,
// so that this costs nothing even for MAX_RANKS.
constexpr size_t longest_output(int values, int ranks) {
    constexpr size_t SUMMARY_TEXT = sizeof "\n\nRANK  {-}[ numbers]\n" - 1;
    constexpr size_t REPORT_TEXT = sizeof "Before sort: \n\nAfter sort: \n\n"
                                          "\nTotal time spent in seconds is \n" - 1;
    constexpr size_t WIDEST_TOTAL = std::numeric_limits<double>::max_exponent10 + 1 + 1 + 6;
    size_t bytes = REPORT_TEXT + WIDEST_TOTAL +
                   2 * static_cast<size_t>(values) * (decimal_digits(VALUE_LIMIT - 1) + 1);
    const size_t line = SUMMARY_TEXT + 2 * decimal_digits(VALUE_LIMIT) + decimal_digits(values);
    bytes += static_cast<size_t>(ranks) * line;
    // Ranks [first, first * 10) have `digits` digits.
    long long first = 0;
    for (size_t digits = 1; first < ranks; ++digits) {
        const long long end = first == 0 ? 10 : first * 10;
        const long long last = end < ranks ? end : ranks;
        bytes += static_cast<size_t>(last - first) * digits;
        first = end;
    }
    return bytes;
}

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
// otherwise P is the number of summary lines. Time and memory grow linearly
// with the output's length.
CheckResult check_run_output(std::string_view text, int value_count = VALUE_COUNT, int ranks = 0);
