// The real programs under faults from outside: a rank killed, output that
// cannot be written, too little memory, and many runs one after another. A
// job that fails must end, non-zero, in bounded time and leave nothing behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "run_output.h"
#include "sound_run.h"

namespace {

constexpr int VALUE_COUNT_REAL = 1000000;
// The launcher must end the job this soon after one of its ranks died.
constexpr double END_AFTER_KILL_SECONDS = 30.0;
// A job's time limit, and how long after it the launcher may take to end it.
constexpr int TIME_LIMIT_SECONDS = 5;
constexpr double END_AFTER_LIMIT_SECONDS = 15.0;
// A rank with this much CPU time is past its share of the distribution, which
// takes milliseconds, and well inside a sort of seconds.
constexpr double SORTING_CPU_SECONDS = 1.0;
// hydra's mpiexec, at its time limit, exits without waiting for its proxy,
// which kills the ranks only once it finds mpiexec gone: the ranks may still
// be there a moment after mpiexec has ended. What is there this long after
// the launcher ended was left behind.
constexpr double GONE_SECONDS = 5.0;

std::string first_lines(const std::string& text, int count) {
    size_t end = 0;
    for (int i = 0; i < count; ++i) {
        end = text.find('\n', end);
        if (end == std::string::npos) return text;
        ++end;
    }
    return text.substr(0, end);
}

// True if `line` (with its newline) is one of the lines of `text`.
bool has_line(const std::string& text, const std::string& line) {
    return text.compare(0, line.size(), line) == 0 || text.find("\n" + line) != std::string::npos;
}

// The launcher's notice, in the stream where it gives it.
void expect_notice(const Finished& finished, const char* notice, bool on_stdout) {
    const std::string& stream = on_stdout ? finished.out : finished.err;
    EXPECT_NE(stream.find(notice), std::string::npos)
        << launcher().name << " did not say \"" << notice << "\" on "
        << (on_stdout ? "stdout" : "stderr") << "; stdout:\n" << first_lines(finished.out, 12)
        << "stderr:\n" << first_lines(finished.err, 12);
}

// What of a job is still there after its launcher ended: the processes
// running its program and the launcher's own in its process group, looked for
// until both are gone or GONE_SECONDS have passed.
struct Leftovers {
    std::vector<pid_t> ranks;
    std::vector<std::string> launchers;
    size_t at_end = 0;        // processes there the moment the launcher ended
    double gone_after = 0.0;  // seconds after the launcher ended; 0 if none was there
};

Leftovers left_after_launcher(const std::string& program, pid_t group) {
    Leftovers left;
    const auto ended = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
        left.ranks = processes_running(program);
        left.launchers = launcher_processes(group);
        if (first) left.at_end = left.ranks.size() + left.launchers.size();
        if (left.ranks.empty() && left.launchers.empty()) return left;
        left.gone_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        if (left.gone_after >= GONE_SECONDS) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void expect_nothing_left(const Leftovers& left) {
    EXPECT_TRUE(left.ranks.empty()) << left.ranks.size() << " process(es) of the job still there "
                                    << GONE_SECONDS << " s after the launcher ended";
    EXPECT_TRUE(left.launchers.empty()) << "still running " << GONE_SECONDS
                                        << " s after the launcher ended: "
                                        << testing::PrintToString(left.launchers);
}

// --- A rank killed in the middle of its sort ---------------------------------

class RankKilled : public testing::TestWithParam<int> {};

TEST_P(RankKilled, TheLauncherEndsTheWholeJobNonZero) {
    const int victim = GetParam();
    // Buckets of 500,000 values, sorted by the plain loop: minutes, so that
    // the ranks are still sorting when one is killed, however fast the machine.
    const int processes = 2;
    ProgramCopy program(BUCKET_SORT_PLAIN);
    Started job = start_command(mpirun_command(processes, program.path()));

    const std::vector<pid_t> ranks =
        wait_for_busy_processes(program.path(), processes, SORTING_CPU_SECONDS, 120);
    const pid_t pid = pid_of_rank(ranks, launcher().rank_variable, victim);
    if (pid <= 0) {
        const Finished early = wait_command(job, 1);
        FAIL() << "rank " << victim << " was never seen sorting; the job's stderr: " << early.err;
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const double killed_at = seconds_since_start(job);

    Leftovers left;
    const Finished finished = wait_command(job, static_cast<int>(killed_at + 120), [&] {
        left = left_after_launcher(program.path(), job.pid);
    });
    const double to_end = finished.seconds - killed_at;
    std::printf("[ measured ] %s: rank %d killed at %.2f s: job ended %.2f s later, exit status "
                "%d, %zu of its processes there then, gone %.2f s after, stdout:\n%sstderr:\n%s\n",
                launcher().name, victim, killed_at, to_end, finished.exit_status, left.at_end,
                left.gone_after,
                first_lines(finished.out, 8).c_str(), first_lines(finished.err, 8).c_str());
    ASSERT_FALSE(finished.timed_out) << launcher().name << " did not end the job";
    EXPECT_LE(to_end, END_AFTER_KILL_SECONDS);
    EXPECT_EQ(finished.exit_status, launcher().killed_rank_status);
    expect_notice(finished, launcher().killed_rank_notice, launcher().killed_rank_notice_on_stdout);
    EXPECT_EQ(finished.out.find("RANK"), std::string::npos)
        << "a rank got past the gathering although one rank was dead";
    expect_nothing_left(left);
}

INSTANTIATE_TEST_SUITE_P(Victim, RankKilled, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Root") : "Rank" + std::to_string(info.param);
                         });

// --- A job that outlives its time limit ---------------------------------------

// One rank stopped (SIGSTOP) while it sorts: the job can never end by itself,
// and the stopped rank answers nothing but SIGKILL.
TEST(TimeLimit, TheLauncherEndsAHungJobWithItsOwnStatus) {
    const int processes = 2;
    ProgramCopy program(BUCKET_SORT_PLAIN);
    Started job = start_command(
        time_limited(mpirun_command(processes, program.path()), TIME_LIMIT_SECONDS));
    const std::vector<pid_t> ranks =
        wait_for_busy_processes(program.path(), processes, 0.2, 120, &job);
    const pid_t pid = pid_of_rank(ranks, launcher().rank_variable, 1);
    if (pid <= 0) {
        const Finished early = wait_command(job, 1);
        FAIL() << "rank 1 was never seen sorting; the job's stderr: " << early.err;
    }
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const double stopped_at = seconds_since_start(job);

    Leftovers left;
    const Finished finished = wait_command(job, TIME_LIMIT_SECONDS + 120, [&] {
        left = left_after_launcher(program.path(), job.pid);
    });
    std::printf("[ measured ] %s, limit %d s, rank 1 stopped at %.2f s: job ended at %.2f s, "
                "exit status %d, %zu of its processes there then, gone %.2f s after, stdout:\n%sstderr:\n%s\n",
                launcher().name, TIME_LIMIT_SECONDS, stopped_at, finished.seconds,
                finished.exit_status, left.at_end, left.gone_after, first_lines(finished.out, 4).c_str(),
                first_lines(finished.err, 6).c_str());
    ASSERT_FALSE(finished.timed_out) << launcher().name << " did not keep the time limit";
    EXPECT_LE(finished.seconds, TIME_LIMIT_SECONDS + END_AFTER_LIMIT_SECONDS);
    EXPECT_EQ(finished.exit_status, launcher().time_limit_status);
    expect_notice(finished, launcher().time_limit_notice, launcher().time_limit_notice_on_stdout);
    expect_nothing_left(left);
}

// --- Standard output that cannot be written ----------------------------------

struct BrokenOutput {
    const char* name;
    const char* redirection;  // for sh
    const char* reason;       // strerror of the failed write
};

void PrintTo(const BrokenOutput& c, std::ostream* out) { *out << c.name; }

class UnwritableOutput : public testing::TestWithParam<BrokenOutput> {};

// Started directly: under a launcher the program writes into the launcher's
// pipe, which never fails; it is the launcher that meets the full device, and
// Open MPI 4.1 drops the lost output and still exits 0.
TEST_P(UnwritableOutput, IsANonZeroExitAndALineOnStderr) {
    const BrokenOutput& c = GetParam();
    const Finished finished =
        run_command({"sh", "-c", std::string("exec ") + BUCKET_SORT_SMALL + " " + c.redirection}, 120);
    std::printf("[ measured ] stdout %s: %.2f s, exit status %d, stderr:\n%s", c.name, finished.seconds,
                finished.exit_status, finished.err.c_str());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 1);
    const std::string line = std::string("bucket_sort: rank 0: cannot write standard output: ") + c.reason + "\n";
    EXPECT_EQ(finished.err.substr(0, line.size()), line);
}

INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableOutput,
                         testing::Values(BrokenOutput{"Full", "> /dev/full", "No space left on device"},
                                         BrokenOutput{"Closed", ">&-", "Bad file descriptor"}),
                         [](const testing::TestParamInfo<BrokenOutput>& info) {
                             return std::string(info.param.name);
                         });

// --- Too little address space -------------------------------------------------

// The real program at P = 1 takes three buffers of 4,000,000 bytes after
// MPI_Init, in this order: the data set, the sorted data, the bucket (all of
// the values). Each is an mmap of whole pages.
constexpr long long BUFFER_KB = (4LL * VALUE_COUNT_REAL + 16 + 4095) / 4096 * 4;

// The rank's command: the program under its own shell, with the address space
// limited to `limit_kb` (none if 0) for the rank alone, so that the launcher
// is not starved. glibc reserves 64 MB of address space for each thread's own
// malloc arena, or not, as the threads happen to meet in malloc: one arena
// keeps what the rank takes the same from run to run. Every such rank maps the
// library that holds a rank, so that the one measured maps what the others do.
std::vector<std::string> limited_rank(const std::string& program, long long limit_kb,
                                      const std::string& hold = "") {
    std::string script = "export MALLOC_ARENA_MAX=1 LD_PRELOAD=" HOLD_RANK_LIBRARY " " + hold + " && ";
    if (limit_kb > 0) script += "ulimit -v " + std::to_string(limit_kb) + " && ";
    return {"-c", script + "exec " + program};
}

// The rank's address space, in kB, once all three are taken: measured on a
// run held stopped as it calls MPI_Finalize, which still holds them all, then
// killed. A rank caught by its CPU time inside the sort could have finished
// it first, on a fast machine.
long long address_space_when_sorting_kb() {
    static long long measured = 0;
    if (measured > 0) return measured;
    ProgramCopy program(BUCKET_SORT);
    Started job = start_command(
        mpirun_command(1, "sh", limited_rank(program.path(), 0, "HOLD_RANK=0 HOLD_AT=MPI_Finalize")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t held = -1;
    while (held <= 0 && !has_ended(job) && std::chrono::steady_clock::now() < until) {
        for (const pid_t pid : processes_running(program.path()))
            if (is_stopped(pid)) held = pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (held > 0) {
        const std::string status = read_file("/proc/" + std::to_string(held) + "/status");
        const auto at = status.find("VmSize:");
        if (at != std::string::npos) measured = std::stoll(status.substr(at + 7));
        kill(held, SIGKILL);
    }
    wait_command(job, 60);
    return measured;
}

struct Shortfall {
    const char* buffer;  // as the allocation check names it
    double buffers_short;  // how many buffers' worth the limit is below the whole
};

void PrintTo(const Shortfall& c, std::ostream* out) { *out << c.buffer; }

class AddressSpaceLimit : public testing::TestWithParam<Shortfall> {};

TEST_P(AddressSpaceLimit, TheAllocationCheckEndsTheJob) {
    const Shortfall& c = GetParam();
    const long long whole_kb = address_space_when_sorting_kb();
    ASSERT_GT(whole_kb, 0) << "could not measure the address space of a sorting rank";
    const long long limit_kb = whole_kb - static_cast<long long>(c.buffers_short * BUFFER_KB);

    ProgramCopy program(BUCKET_SORT);
    Leftovers left;
    Started job = start_command(mpirun_command(1, "sh", limited_rank(program.path(), limit_kb)));
    const Finished finished =
        wait_command(job, 120, [&] { left = left_after_launcher(program.path(), job.pid); });
    std::printf("[ measured ] limit %lld kB (sorting rank: %lld kB): %.2f s, exit status %d, stderr:\n%s\n",
                limit_kb, whole_kb, finished.seconds, finished.exit_status,
                first_lines(finished.err, 3).c_str());
    ASSERT_FALSE(finished.timed_out) << "the allocation did not fail: the job went on to sort";
    EXPECT_NE(finished.exit_status, 0);
    const std::string line = std::string("bucket_sort: rank 0: cannot allocate ") + c.buffer + " (" +
                             std::to_string(4LL * VALUE_COUNT_REAL) + " bytes)\n";
    // The launcher's own notice of the abort may come before the rank's forwarded line.
    EXPECT_TRUE(has_line(finished.err, line)) << finished.err;
    EXPECT_EQ(finished.err.find("Signal:"), std::string::npos) << "the rank crashed";
    EXPECT_EQ(without_launcher_notice(finished.out), "");
    expect_nothing_left(left);
}

INSTANTIATE_TEST_SUITE_P(Short, AddressSpaceLimit,
                         testing::Values(Shortfall{"the bucket", 0.5},
                                         Shortfall{"the sorted data", 1.5},
                                         Shortfall{"the data set", 2.5}),
                         [](const testing::TestParamInfo<Shortfall>& info) {
                             std::string name;
                             for (const char* p = info.param.buffer + 4; *p; ++p)
                                 if (*p != ' ') name += *p;
                             return name;
                         });

// --- Many runs one after another ----------------------------------------------

TEST(Repetition, FiftyRunsAtEightRanksAreAllSound) {
    constexpr int RUNS = 50;
    constexpr int PROCESSES = 8;
    int sound = 0;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const Job job = expect_sound_job(mpirun_command(PROCESSES, BUCKET_SORT_SMALL), PROCESSES,
                                         SMALL_VALUE_COUNT, 300);
        EXPECT_EQ(job.finished.err, "");
        if (HasFailure()) break;
        ++sound;
    }
    EXPECT_EQ(sound, RUNS);
}

}  // namespace
