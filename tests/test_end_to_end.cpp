// The real programs, started as users start them, judged by their output alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bucket.h"
#include "launch.h"
#include "run_output.h"
#include "sound_run.h"

namespace {

constexpr int TIMEOUT_SECONDS = 600;

// Runs PROGRAM under the launcher with each rank's output kept apart, and checks the
// whole output and every rank's own share of it.
void check_mpirun(const std::string& program, int processes, int value_count,
                  const std::vector<std::string>& args = {}) {
    const std::string dir = make_temp_dir();
    const Job job = expect_sound_job(mpirun_command(processes, program, args, dir + "/ranks"),
                                     processes, value_count, TIMEOUT_SECONDS);
    if (testing::Test::HasFailure()) {
        remove_tree(dir);
        return;
    }
    const RunOutput& run = job.run;

    for (int r = 0; r < processes; ++r) {
        const std::string own = read_file(rank_output(dir + "/ranks", r, processes, "stdout"));
        const auto line = std::find_if(run.summaries.begin(), run.summaries.end(),
                                       [r](const SummaryLine& s) { return s.rank == r; });
        ASSERT_NE(line, run.summaries.end());
        const std::string summary = format_summary_line(*line);
        if (r == 0) {
            EXPECT_EQ(own.substr(0, summary.size()), summary) << "rank 0 does not start with its line";
            const RunOutput own_run = parse_or_fail(own);
            EXPECT_EQ(own_run.summaries.size(), 1u);
            EXPECT_EQ(own_run.before, run.before);
        } else {
            EXPECT_EQ(own, summary) << "rank " << r << " wrote more than its summary line";
        }
        EXPECT_EQ(read_file(rank_output(dir + "/ranks", r, processes, "stderr")), "")
            << "rank " << r;
    }
    remove_tree(dir);
}

}  // namespace

class SmallJob : public testing::TestWithParam<int> {};

TEST_P(SmallJob, EveryRankExitsZeroAndTheOutputIsSound) {
    check_mpirun(BUCKET_SORT_SMALL, GetParam(), SMALL_VALUE_COUNT);
}

INSTANTIATE_TEST_SUITE_P(Processes, SmallJob, testing::Values(1, 2, 3, 5, 8, 13),
                         [](const testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

TEST(RealProgram, SortsAMillionValuesOnSixteenRanks) {
    check_mpirun(BUCKET_SORT, 16, 1000000);
}

TEST(CommandLine, ExtraArgumentsChangeNothing) {
    check_mpirun(BUCKET_SORT_SMALL, 3, SMALL_VALUE_COUNT, {"--sort", "-np", "7", "data.txt"});
}

TEST(CommandLine, StartedWithoutMpirunItIsAJobOfOne) {
    const Job job =
        expect_sound_job({BUCKET_SORT_SMALL, "extra"}, 1, SMALL_VALUE_COUNT, TIMEOUT_SECONDS);
    const std::string opening =
        format_summary_line({0, 0, 10000, SMALL_VALUE_COUNT}) + "Before sort: \n";
    EXPECT_EQ(job.finished.out.substr(0, opening.size()), opening);
}

// The time reduction in jobs of several ranks: the unit case that checks the
// root's total, run on every rank of the job.
class Reduction : public testing::TestWithParam<int> {};

TEST_P(Reduction, TheRootGetsTheSumOfEveryRanksSortTime) {
    const int processes = GetParam();
    const Finished finished = run_command(
        mpirun_command(processes, UNIT_TESTS, {"--gtest_color=no", "--gtest_filter=ReduceSortTime.TheRootGetsTheSumOfEveryRanksTime"}),
        TIMEOUT_SECONDS);
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0) << finished.out << finished.err;
    // Every rank ran the case: none of them filtered it away. GoogleTest
    // writes a line in pieces, and the launcher may put another rank's output
    // between them (seen under MPICH: "[  PASSED  ] " apart from "1 test."),
    // so what is counted is the one piece that a passed case prints alone.
    const std::string ok_tag = "[       OK ] ";
    size_t passed = 0;
    for (size_t at = finished.out.find(ok_tag); at != std::string::npos;
         at = finished.out.find(ok_tag, at + 1))
        ++passed;
    EXPECT_EQ(passed, static_cast<size_t>(processes)) << finished.out;
}

INSTANTIATE_TEST_SUITE_P(Processes, Reduction, testing::Values(2, 3, 5),
                         [](const testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

// The run's own failure checks, made to fire by failure_probe: each ends the
// job non-zero with its one line on standard error. Under Open MPI's mpirun
// the rank ends the job by its own non-zero exit, after which mpirun 4.1.4
// ends cleanly, where after MPI_Abort it may hang for good or crash; but by
// MPI_Abort where mpirun was told to let such an exit pass.
struct ProbedFailure {
    const char* name;
    const char* mode;
    int processes;
    const char* line;
    std::vector<std::string> mpirun_options;
    // How Open MPI's mpirun says the job ended, on stderr.
    const char* open_mpi_notice;
};

void PrintTo(const ProbedFailure& failure, std::ostream* out) { *out << failure.name; }

class Failures : public testing::TestWithParam<ProbedFailure> {};

// After the launcher's own name, mpirun or mpiexec.openmpi.
const char* const EXITED_NON_ZERO = " detected that one or more processes exited with non-zero status";
const char* const ABORTED = "MPI_ABORT was invoked on rank 0 in communicator MPI_COMM_WORLD";

// Should mpirun hang all the same (docs/failures.md), the harness ends it
// within seconds and the run counts as failed.
TEST_P(Failures, EndTheJobWithAClearLine) {
    const ProbedFailure& failure = GetParam();
    if (!launcher().open_mpi && !failure.mpirun_options.empty())
        GTEST_SKIP() << "Open MPI's own parameter";
    const Finished finished = run_command(
        mpirun_command(failure.processes, FAILURE_PROBE, {failure.mode}, "", failure.mpirun_options),
        TIMEOUT_SECONDS);
    EXPECT_FALSE(finished.timed_out);
    EXPECT_NE(finished.exit_status, 0);
    EXPECT_NE(finished.err.find(failure.line), std::string::npos) << finished.err;
    if (launcher().open_mpi) {
        EXPECT_NE(finished.err.find(failure.open_mpi_notice), std::string::npos) << finished.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Failures,
    testing::Values(
        ProbedFailure{"AFailedAllocation", "allocate", 2,
                      "cannot allocate the probe's buffer (140737488355328 bytes)", {}, EXITED_NON_ZERO},
        // Three ranks of 3 values each against room for 8.
        ProbedFailure{"BucketsLargerThanTheDataSet", "overflow", 3,
                      "rank 0: the buckets hold 9 values, not the 8 of the data set", {}, EXITED_NON_ZERO},
        // A rank's non-zero exit would end nothing there: mpirun would exit 0.
        ProbedFailure{"WhereMpirunLetsANonZeroExitPass", "overflow", 3,
                      "rank 0: the buckets hold 9 values, not the 8 of the data set",
                      {"--mca", "orte_abort_on_non_zero_status", "0"}, ABORTED}),
    [](const testing::TestParamInfo<ProbedFailure>& info) { return info.param.name; });

// The harness itself, on a stand-in launcher: one that outlives everything
// it started, never reaping it, is ended soon after and its run counts as
// failed, long before the test's own time limit; one with a child still
// running, or that has reaped its children, is left to end as it will; and a
// command that is not the launcher is not watched at all.
struct LauncherEnd {
    const char* name;
    const char* mode;   // stuck_launcher's
    bool launcher;      // watched as the launcher, else as start_command judged it
    int timeout;        // the run's own bound, in seconds
    bool hung;          // ended by the harness
    int exit_status;
};

void PrintTo(const LauncherEnd& end, std::ostream* out) { *out << end.name; }

class HungLauncher : public testing::TestWithParam<LauncherEnd> {};

TEST_P(HungLauncher, IsEndedOnlyOnceItOutlivesAllItStarted) {
    const LauncherEnd& c = GetParam();
    Started started = start_command({STUCK_LAUNCHER, "3", c.mode});
    if (c.launcher) started.launcher = true;
    const Finished finished = wait_command(started, c.timeout);
    EXPECT_EQ(finished.launcher_hung, c.hung);
    EXPECT_EQ(finished.timed_out, !c.hung && c.exit_status != 0);
    EXPECT_EQ(finished.exit_status, c.exit_status);
    EXPECT_EQ(finished.out, "started 3 children\n");
    if (c.hung) {
        EXPECT_GE(finished.seconds, LAUNCHER_HANG_SECONDS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, HungLauncher,
    testing::Values(LauncherEnd{"NeverReapingNorExiting", "hang", true, 60, true, -1},
                    LauncherEnd{"WithAChildStillRunning", "running", true, 60, false, 0},
                    LauncherEnd{"ThatReapedItsChildren", "reap", true, 60, false, 0},
                    // Bounded by its own limit alone.
                    LauncherEnd{"NotTheLauncher", "hang", false, 8, false, -1}),
    [](const testing::TestParamInfo<LauncherEnd>& info) { return info.param.name; });

// Every way the tests start the launcher is watched: mpirun_command's, and
// time_limited's, which hydra's limit puts after env.
TEST(HungLauncherWatch, CoversEveryLauncherCommand) {
    for (const auto& command : {mpirun_command(1, "true"), time_limited(mpirun_command(1, "true"), 60)}) {
        Started started = start_command(command);
        EXPECT_TRUE(started.launcher) << testing::PrintToString(command);
        const Finished finished = wait_command(started, TIMEOUT_SECONDS);
        EXPECT_EQ(finished.exit_status, 0) << finished.err;
    }
}
