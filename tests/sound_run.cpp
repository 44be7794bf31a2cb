/*
 * Runs a sort job and judges its output with EXPECT checks, which record a failure and carry on,
 * so callers still get a result back. Two clock readings around the job bound its seed; the text
 * is judged whole, then parsed for the seed and range checks.
 */
#include "sound_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bucket.h"
#include "check_output.h"

bool is_rand_sequence(const std::vector<int>& listing, time_t from, time_t to) {
    for (time_t second = from; second <= to; ++second) {
        // Reseeds the generator the whole process shares, so a caller's own rand() sequence is
        // lost.
        std::srand(static_cast<unsigned>(second));
        bool same = true;
        for (size_t i = 0; i < listing.size() && same; ++i) same = listing[i] == std::rand() % 10000;
        // An empty listing matches at the first second tried; a window with from after to matches
        // nothing.
        if (same) return true;
    }
    return false;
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

RunOutput expect_sound_output(const std::string& text, const Expectation& e) {
    const CheckResult check = check_run_output(text, e.value_count, e.processes);
    EXPECT_TRUE(check.ok) << check.message;
    const RunOutput run = parse_or_fail(text);
    if (!check.ok || !run.has_report) return run;
    EXPECT_TRUE(is_rand_sequence(run.before, e.started, e.finished))
        << "the listing before sorting is not rand() % 10000 for any second of the run";
    for (const SummaryLine& line : run.summaries) {
        const BucketRange range = compute_bucket_range(line.rank, e.processes);
        EXPECT_EQ(line.low, range.low) << "rank " << line.rank;
        EXPECT_EQ(line.high, range.high) << "rank " << line.rank;
    }
    return run;
}

Job expect_sound_job(const std::vector<std::string>& argv, int processes, int value_count,
                     int timeout_seconds) {
    Job job;
    // Whole seconds, both ends included: a launch at 100.9 and a seed taken at 101.2 give 100 and
    // 101.
    const time_t started = std::time(nullptr);
    job.finished = run_command(argv, timeout_seconds);
    const time_t ended = std::time(nullptr);
    EXPECT_FALSE(job.finished.timed_out);
    EXPECT_EQ(job.finished.exit_status, 0) << job.finished.err;
    if (job.finished.timed_out || job.finished.exit_status != 0) return job;
    // Expectation takes processes first, check_run_output value_count first; both are int, so a
    // swap would compile.
    job.run = expect_sound_output(job.finished.out, {processes, value_count, started, ended});
    return job;
}
