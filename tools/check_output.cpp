#include "check_output.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bucket.h"
#include "run_output.h"

namespace {

// Leaves `ok` false and the other fields at their defaults, so a caller can rely on the message
// alone.
CheckResult fault(const std::string& what) {
    CheckResult result;
    result.message = "fault: " + what;
    return result;
}

// Ranges are half-open: "0-1000" stands for the values 0..999, and the next rank starts at 1000.
std::string range_text(const SummaryLine& line) {
    return std::to_string(line.low) + "-" + std::to_string(line.high);
}

std::string rank_text(const SummaryLine& line) {
    return "rank " + std::to_string(line.rank) + " (" + range_text(line) + ")";
}

// The first value outside [0, VALUE_LIMIT), as a fault message, or "".
std::string first_out_of_range(const std::vector<int>& listing, const char* name) {
    for (size_t i = 0; i < listing.size(); ++i) {
        if (listing[i] < 0 || listing[i] >= VALUE_LIMIT) {
            return "value " + std::to_string(listing[i]) + " at position " + std::to_string(i) +
                   " of the listing " + name + " sorting is outside 0.." +
                   std::to_string(VALUE_LIMIT - 1);
        }
    }
    return "";
}

bool has_rule_range(const SummaryLine& line, int size) {
    const BucketRange rule = compute_bucket_range(line.rank, size);
    return line.low == rule.low && line.high == rule.high;
}

// The job size nearest `near` whose ranges the lines of ranks 0 .. min(lines,
// size)-1 all have, or 0. Rank 0's high narrows the sizes down to a few.
int fitting_job_size(const std::vector<SummaryLine>& lines, int near) {
    const int high = lines.front().high;
    // A high of 0 would divide by zero below.
    if (high < 1 || high > VALUE_LIMIT) return 0;  // beyond 10,000 ranks, rank 0 has 0-0
    // Rank 0's high is roughly VALUE_LIMIT / size, so dividing the limit by it gives back the
    // size, give or take rounding; the 2 on either side widens the window. Were the limit 10000, a
    // high of 2500 would give 10000 / 2501 - 2 = 1 up to 4 + 2 = 6.
    const int from = std::max(1, VALUE_LIMIT / (high + 1) - 2);
    const int to = VALUE_LIMIT / high + 2;
    int best = 0;
    for (int size = from; size <= to; ++size) {
        // Compares the ranks that both the lines and the candidate job have. A smaller job can
        // therefore fit although there are lines left over, and a larger one although some are
        // missing; the caller tells the two apart.
        const size_t shared = std::min(lines.size(), static_cast<size_t>(size));
        bool fits = true;
        for (size_t r = 0; r < shared && fits; ++r) fits = has_rule_range(lines[r], size);
        // On a tie the smaller size stays, as sizes ascend and the comparison is strict: with
        // `near` 6, 5 is kept over 7.
        if (fits && (best == 0 || std::abs(size - near) < std::abs(best - near))) best = size;
    }
    return best;
}

// "the line of rank 4", "the lines of ranks 4..6"
std::string lines_of_ranks(int first, int last) {
    return first == last ? "the line of rank " + std::to_string(first)
                         : "the lines of ranks " + std::to_string(first) + ".." +
                               std::to_string(last);
}

// The smallest value still left over in `remaining`, or -1.
int first_left_over(const std::vector<int64_t>& remaining) {
    // Tests for above 0 rather than non-zero, since the bin that caused a fault stands at -1.
    for (int v = 0; v < VALUE_LIMIT; ++v)
        if (remaining[v] > 0) return v;
    return -1;
}

// The lines placed by their rank into `lines`, one pass and no sort, so that
// a job of any size costs time linear in its lines; or the fault of the
// smallest rank with none or more than one line, as a message.
std::string in_rank_order(const std::vector<SummaryLine>& summaries,
                          std::vector<SummaryLine>& lines) {
    const size_t count = summaries.size();
    int lowest = summaries.front().rank;
    int highest = lowest;
    for (const SummaryLine& line : summaries) {
        lowest = std::min(lowest, line.rank);
        highest = std::max(highest, line.rank);
    }
    if (lowest < 0) return "a summary line names rank " + std::to_string(lowest);
    // Lines of ranks past the count leave one of 0..count-1 without a line.
    std::vector<unsigned char> seen(count, 0);
    lines.assign(count, SummaryLine{});
    for (const SummaryLine& line : summaries) {
        const size_t rank = static_cast<size_t>(line.rank);
        if (rank >= count) continue;
        if (seen[rank] < 2) ++seen[rank];
        if (seen[rank] == 1) lines[rank] = line;
    }
    for (size_t r = 0; r < count; ++r) {
        if (seen[r] > 1) return "rank " + std::to_string(r) + " has more than one summary line";
        if (seen[r] == 0) {
            return "no summary line for rank " + std::to_string(r) + " (lines up to rank " +
                   std::to_string(highest) + ")";
        }
    }
    return "";
}

}  // namespace

CheckResult check_run_output(std::string_view text, int value_count, int ranks) {
    RunOutput run;
    std::string error;
    if (!parse_run_output(text, run, error)) return fault(error);
    if (!run.has_report) {
        return fault("no report: the output holds " + std::to_string(run.summaries.size()) +
                     " summary lines and nothing else");
    }

    // The listing before sorting: its size and its values.
    const std::string expected = std::to_string(value_count);
    if (run.before.size() != static_cast<size_t>(value_count)) {
        return fault("the listing before sorting holds " + std::to_string(run.before.size()) +
                     " values, not " + expected);
    }
    std::string message = first_out_of_range(run.before, "before");
    if (!message.empty()) return fault(message);

    // One bin per value: the multiset comparison and every range's count
    // come from this one histogram.
    std::vector<int64_t> histogram(VALUE_LIMIT, 0);
    for (const int v : run.before) ++histogram[v];

    // The listing after sorting, in one pass: range, order, multiplicity.
    std::vector<int64_t> remaining = histogram;
    for (size_t i = 0; i < run.after.size(); ++i) {
        const int v = run.after[i];
        // Built only on a fault: this loop runs a million times.
        const auto where = [i] {
            return " at position " + std::to_string(i) + " of the listing after sorting";
        };
        if (v < 0 || v >= VALUE_LIMIT) {
            return fault("value " + std::to_string(v) + where() + " is outside 0.." +
                         std::to_string(VALUE_LIMIT - 1));
        }
        if (i > 0 && v < run.after[i - 1]) {
            return fault("value " + std::to_string(v) + where() + " comes after " +
                         std::to_string(run.after[i - 1]) + ": not in ascending order");
        }
        if (--remaining[v] < 0) {
            std::string text = "value " + std::to_string(v) + where();
            text += histogram[v] == 0 ? std::string(" is not in the listing before sorting")
                                      : " occurs more often than the " +
                                            std::to_string(histogram[v]) +
                                            " times in the listing before sorting";
            const int missing = first_left_over(remaining);
            if (missing >= 0) text += "; the listing after sorting lacks a " + std::to_string(missing);
            return fault(text);
        }
    }
    if (run.after.size() != static_cast<size_t>(value_count)) {
        std::string text = "the listing after sorting holds " + std::to_string(run.after.size()) +
                           " values, not " + expected;
        const int missing = first_left_over(remaining);
        if (missing >= 0) {
            text += "; it lacks a " + std::to_string(missing) + " of the listing before sorting";
        }
        return fault(text);
    }

    // Summary lines, in rank order whatever order they arrived in.
    if (run.summaries.empty()) return fault("no summary line at all");
    std::vector<SummaryLine> lines;
    message = in_rank_order(run.summaries, lines);
    if (!message.empty()) return fault(message);

    const size_t job_size = static_cast<size_t>(ranks);
    if (ranks > 0 && lines.size() > job_size) {
        return fault("a summary line for rank " + std::to_string(lines[job_size].rank) +
                     " in a job of " + std::to_string(ranks) + " ranks");
    }
    if (ranks > 0 && lines.size() < job_size) {
        return fault("no summary line for rank " + std::to_string(lines.size()) + " of a job of " +
                     std::to_string(ranks) + " ranks");
    }

    // The ranges must tile [0, VALUE_LIMIT) in rank order.
    if (lines.front().low != 0) {
        return fault("the first range, of " + rank_text(lines.front()) + ", does not start at 0");
    }
    for (size_t r = 0; r < lines.size(); ++r) {
        const SummaryLine& line = lines[r];
        if (line.high < line.low) return fault("the range of " + rank_text(line) + " is reversed");
        if (r == 0) continue;
        const SummaryLine& previous = lines[r - 1];
        if (line.low > previous.high) {
            return fault("gap between " + rank_text(previous) + " and " + rank_text(line) +
                         ": values " + std::to_string(previous.high) + ".." +
                         std::to_string(line.low - 1) + " belong to no rank");
        }
        if (line.low < previous.high) {
            return fault(rank_text(line) + " overlaps " + rank_text(previous));
        }
    }
    const SummaryLine& last = lines.back();
    const int line_count = static_cast<int>(lines.size());
    // Without the job's size, the lines' own count is the size; on a fault,
    // the ranges may show that the job had another size. Sought only then.
    const auto fitting_size = [&] { return ranks > 0 ? 0 : fitting_job_size(lines, line_count); };
    const int fitting = last.high < VALUE_LIMIT ? fitting_size() : 0;
    if (fitting > line_count) {
        return fault("the last range, of " + rank_text(last) + ", ends short of " +
                     std::to_string(VALUE_LIMIT) + ": the ranges are those of a job of " +
                     std::to_string(fitting) + " ranks, and " +
                     lines_of_ranks(line_count, fitting - 1) +
                     (fitting - line_count == 1 ? " is" : " are") + " missing");
    }
    if (last.high > VALUE_LIMIT) {
        return fault("the last range, of " + rank_text(last) + ", ends past " +
                     std::to_string(VALUE_LIMIT));
    }

    // Each range must be the very one the program cuts for its rank; that
    // also holds the last range's end at the limit.
    const int size = ranks > 0 ? ranks : line_count;
    for (const SummaryLine& line : lines) {
        if (has_rule_range(line, size)) continue;
        const BucketRange rule = compute_bucket_range(line.rank, size);
        std::string text = rank_text(line) + " should be " + std::to_string(rule.low) + "-" +
                           std::to_string(rule.high) + ", the range of rank " +
                           std::to_string(line.rank) + " in " +
                           (ranks > 0 ? "the job of " + std::to_string(ranks) + " ranks"
                                      : "a job of " + std::to_string(size) +
                                            " ranks, one for each summary line");
        const int other = fitting_size();
        if (other > 0 && other < line_count) {
            text += "; ranks 0.." + std::to_string(other - 1) +
                    " have the ranges of a job of " + std::to_string(other) +
                    " ranks, and " + lines_of_ranks(other, line_count - 1) +
                    (other + 1 == line_count
                         ? " (" + range_text(lines[other]) + ") is one too many"
                         : " are too many");
        }
        return fault(text);
    }
    // Each count against the first listing. With the ranges tiling and every
    // count right, the counts add up to value_count as well.
    std::vector<int64_t> below(VALUE_LIMIT + 1, 0);  // below[v]: values < v
    for (int v = 0; v < VALUE_LIMIT; ++v) below[v + 1] = below[v] + histogram[v];
    for (const SummaryLine& line : lines) {
        const int64_t in_range = below[line.high] - below[line.low];
        if (line.count != in_range) {
            return fault(rank_text(line) + " reports " + std::to_string(line.count) +
                         " numbers; the listing before sorting holds " + std::to_string(in_range) +
                         " in its range");
        }
    }

    if (run.total_text[0] == '-') {
        return fault("the total time " + run.total_text + " is negative");
    }

    CheckResult result;
    result.ok = true;
    result.ranks = static_cast<int>(lines.size());
    result.values = value_count;
    result.total_text = run.total_text;
    result.message = "ok: " + std::to_string(result.ranks) + " ranks, " + expected + " values, total " +
                     run.total_text + " s";
    return result;
}
