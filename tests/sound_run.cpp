#include "sound_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bucket.h"

bool is_rand_sequence(const std::vector<int>& listing, time_t from, time_t to) {
    for (time_t second = from; second <= to; ++second) {
        std::srand(static_cast<unsigned>(second));
        bool same = true;
        for (size_t i = 0; i < listing.size() && same; ++i) same = listing[i] == std::rand() % 10000;
        if (same) return true;
    }
    return false;
}

void expect_sound_run(const RunOutput& run, const Expectation& e) {
    ASSERT_TRUE(run.has_report);
    ASSERT_EQ(static_cast<int>(run.before.size()), e.value_count);
    EXPECT_TRUE(is_rand_sequence(run.before, e.started, e.finished))
        << "the listing before sorting is not rand() % 10000 for any second of the run";
    std::vector<int> sorted = run.before;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(run.after, sorted) << "the listing after sorting is not the data in order";
    EXPECT_GE(run.total_seconds, 0.0);

    ASSERT_EQ(static_cast<int>(run.summaries.size()), e.processes);
    std::vector<SummaryLine> lines = run.summaries;
    std::sort(lines.begin(), lines.end(),
              [](const SummaryLine& a, const SummaryLine& b) { return a.rank < b.rank; });
    long long total = 0;
    int next_low = 0;
    for (int r = 0; r < e.processes; ++r) {
        const SummaryLine& line = lines[r];
        ASSERT_EQ(line.rank, r);
        const BucketRange range = compute_bucket_range(r, e.processes);
        EXPECT_EQ(line.low, range.low);
        EXPECT_EQ(line.high, range.high);
        EXPECT_EQ(line.low, next_low) << "rank " << r << " does not start where rank " << r - 1
                                      << " ended";
        next_low = line.high;
        const long long in_range = std::count_if(run.before.begin(), run.before.end(), [&](int v) {
            return v >= line.low && v < line.high;
        });
        EXPECT_EQ(line.count, in_range) << "rank " << r;
        total += line.count;
    }
    EXPECT_EQ(next_low, 10000);
    EXPECT_EQ(total, e.value_count);
}

RunOutput parse_or_fail(const std::string& text) {
    RunOutput run;
    std::string error;
    EXPECT_TRUE(parse_run_output(text, run, error)) << error;
    // The parser forgives a line parted from its two newlines, as a launcher
    // may deliver it; this program writes each line in one piece.
    for (const SummaryLine& line : run.summaries)
        EXPECT_NE(text.find(format_summary_line(line)), std::string::npos)
            << "rank " << line.rank << "'s summary line did not arrive in one piece";
    return run;
}

