// scripts/run.sh as a user starts it, on the real program and under the MPI
// this tree is built on: exit 0 only when the whole report reached standard
// output, a clear line and a non-zero exit whenever it did not; a bad P is
// refused before anything is built; a signal to run.sh ends its whole job;
// --timeout ends a job that hangs, leaving nothing behind; runs started at
// once on a fresh tree all succeed; on this machine alone the shared-memory
// transport is picked, and the user's own choice wins over it; on this
// machine alone every rank writes into run.sh's output past the launcher,
// and the report stays whole and in order.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "launch.h"
#include "sound_run.h"

#ifndef BUCKET_SORT_MPI
#define BUCKET_SORT_MPI "openmpi"
#endif

namespace {

const bool OPEN_MPI = std::string(BUCKET_SORT_MPI) == "openmpi";
// The variable by which each MPI's launcher tells a rank its number.
const char* const RANK_VARIABLE = OPEN_MPI ? "OMPI_COMM_WORLD_RANK" : "PMI_RANK";
// The launcher as the kernel names its process: the file's name, cut to 15.
const std::string LAUNCHER_COMM = std::filesystem::path(MPIEXEC).filename().string().substr(0, 15);

constexpr int VALUE_COUNT_REAL = 1000000;
constexpr int PROCESSES = 4;
// The test's own bound on one run of the script.
constexpr int WAIT_SECONDS = 300;
// Every process a run of the script starts carries this variable, with a
// value of its own for each run.
constexpr const char* MARK = "RUN_SCRIPT_TEST_JOB";
// What ended processes are given to be gone.
constexpr double GONE_SECONDS = 2.0;

std::string new_mark() {
    static int runs = 0;
    return std::to_string(getpid()) + "." + std::to_string(++runs);
}

// bash -c "exec run.sh ARGS", with run.sh building in this build tree and
// every process carrying `mark`. `shell` may add a redirection or a pipe;
// `before` runs in that shell first (a ulimit, say).
std::vector<std::string> script_command(const std::string& mark, const std::string& args,
                                        const std::string& shell = "",
                                        const std::vector<std::string>& environment = {},
                                        const std::string& build_dir = BUILD_DIR,
                                        const std::string& before = "") {
    std::vector<std::string> argv = {"env", "BUILD_DIR=" + build_dir,
                                     std::string("BUCKET_SORT_MPI=") + BUCKET_SORT_MPI,
                                     std::string(MARK) + "=" + mark};
    argv.insert(argv.end(), environment.begin(), environment.end());
    const std::string script = before + std::string(RUN_SCRIPT) + " " + args + " " + shell;
    argv.insert(argv.end(), {"bash", "-c", "set -o pipefail; " + script});
    return argv;
}

// The processes of the run `mark` that are still there a moment after it
// ended; they are killed, so that no test leaves anything behind.
std::vector<pid_t> left_behind(const std::string& mark) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(GONE_SECONDS);
    std::vector<pid_t> left = processes_with_environment(MARK, mark);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = processes_with_environment(MARK, mark);
    }
    for (const pid_t pid : left) kill(pid, SIGKILL);
    return left;
}

// Runs the script to its end; `left` gets what it left behind.
Finished run_script(const std::vector<std::string>& argv, const std::string& mark,
                    std::vector<pid_t>& left) {
    Started started = start_command(argv);
    return wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
}

// True if `line` (with its newline) is one of the lines of `text`.
bool has_line(const std::string& text, const std::string& line) {
    return text.compare(0, line.size(), line) == 0 || text.find("\n" + line) != std::string::npos;
}

// How many lines of `text` are run.sh's own.
int run_sh_lines(const std::string& text) {
    int lines = text.rfind("run.sh:", 0) == 0;
    for (size_t at = text.find("\nrun.sh:"); at != std::string::npos; at = text.find("\nrun.sh:", at + 1)) ++lines;
    return lines;
}

std::string comm(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm"); }

// The first process of the run `mark` that `is_it` picks, waiting up to
// `timeout` seconds for it; -1 if none came.
template <typename Pick>
pid_t wait_for_process(const std::string& mark, Pick is_it, double timeout) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < until) {
        for (const pid_t pid : processes_with_environment(MARK, mark))
            if (is_it(pid)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

pid_t wait_for_rank(const std::string& mark, int rank) {
    return wait_for_process(
        mark, [rank](pid_t pid) { return environment_value(pid, RANK_VARIABLE) == std::to_string(rank); },
        120);
}

// --- A run whose output all arrives ------------------------------------------

TEST(RunScript, ExitsZeroOnlyWithTheWholeReport) {
    const std::string mark = new_mark();
    std::vector<pid_t> left;
    const time_t started = std::time(nullptr);
    const Finished finished = run_script(script_command(mark, std::to_string(PROCESSES)), mark, left);
    const time_t ended = std::time(nullptr);
    std::printf("[ measured ] run.sh %d: %.2f s, exit status %d, %zu bytes of output, stderr:\n%s", PROCESSES,
                finished.seconds, finished.exit_status, finished.out.size(), finished.err.c_str());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0);
    expect_sound_output(finished.out, {PROCESSES, VALUE_COUNT_REAL, started, ended});
    EXPECT_EQ(finished.err.find("run.sh:"), std::string::npos) << "a complaint on a sound run";
    EXPECT_TRUE(left.empty());
    // And only then: the same run with its report cut or lost is no success.
    for (const char* lost : {"| head -c 100 > /dev/null", "> /dev/full"}) {
        const std::string lost_mark = new_mark();
        const Finished cut = run_script(script_command(lost_mark, std::to_string(PROCESSES), lost), lost_mark, left);
        std::printf("[ measured ] run.sh %d %s: exit status %d\n", PROCESSES, lost, cut.exit_status);
        ASSERT_FALSE(cut.timed_out) << lost;
        EXPECT_EQ(cut.exit_status, 1) << lost << ": " << cut.err;
        EXPECT_TRUE(left.empty()) << lost;
    }
}

// Under a time limit run.sh keeps no more of the output than its end (where
// hydra says that the job ran out of time) in its own temporary directory.
TEST(RunScript, UnderATimeLimitKeepsNoCopyOfTheOutput) {
    constexpr uintmax_t MOST_KEPT = 4096;
    const std::string tmp = make_temp_dir();
    const std::string mark = new_mark();
    const time_t started_at = std::time(nullptr);
    Started started = start_command(
        script_command(mark, std::to_string(PROCESSES) + " --timeout 120", "", {"TMPDIR=" + tmp}));
    uintmax_t largest = 0;
    while (!has_ended(started)) {
        std::error_code error;
        for (const auto& dir : std::filesystem::directory_iterator(tmp, error)) {
            if (dir.path().filename().string().rfind("bucket_sort_run.", 0) != 0) continue;
            for (const auto& file : std::filesystem::directory_iterator(dir.path(), error))
                if (file.is_regular_file(error)) largest = std::max(largest, file.file_size(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    remove_tree(tmp);
    std::printf("[ measured ] run.sh %d --timeout 120: the largest file of its own in TMPDIR %ju bytes\n",
                PROCESSES, largest);
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    expect_sound_output(finished.out, {PROCESSES, VALUE_COUNT_REAL, started_at, std::time(nullptr)});
    EXPECT_LE(largest, MOST_KEPT);
    EXPECT_TRUE(left.empty());
}

// --- Output that did not all arrive -------------------------------------------

// A process's start time in clock ticks since boot (field 22 of its stat);
// empty once it is gone. With the pid it names one process, even after the
// pid is reused.
std::string start_time(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

// A small file system of its own, mounted for a test, that the report
// overfills. Its name in /proc/mounts carries its owner, the pid and start
// time of this run, so that runs of other checkouts at the same time keep
// theirs.
class FullFileSystem {
public:
    static constexpr const char* PREFIX = "bucket_sort_full_fs.";
    static constexpr long long BYTES = 4 << 20;  // well short of the report

    explicit FullFileSystem(long long bytes = BYTES) {
        remove_abandoned();
        const std::string pid = std::to_string(getpid());
        source_ = PREFIX + pid + "." + start_time(pid);
        dir_ = make_temp_dir();
        const std::string options = "size=" + std::to_string(bytes);
        // Unmounted too if the binary is interrupted, before its directory goes.
        unmount_token_ = on_interrupt_run({"umount", "-l", dir_});
        if (mount(source_.c_str(), dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~FullFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        cleanup_done(unmount_token_);
        remove_tree(dir_);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    const std::string& source() const { return source_; }

    // Mounts of this kind whose owner has ended (killed before it could
    // unmount) go first; those of runs that still go on, and those named
    // otherwise, stay.
    static void remove_abandoned() {
        std::ifstream mounts("/proc/mounts");
        std::string source, target, rest;
        while (mounts >> source >> target && std::getline(mounts, rest)) {
            if (source.rfind(PREFIX, 0) != 0) continue;
            const std::string owner = source.substr(std::strlen(PREFIX));
            const auto dot = owner.find('.');
            if (dot == std::string::npos) continue;
            if (start_time(owner.substr(0, dot)) == owner.substr(dot + 1)) continue;
            umount2(target.c_str(), MNT_DETACH);
            remove_tree(target);
        }
    }

private:
    std::string source_;
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
    int unmount_token_ = 0;
};

// Which of the mounts in /proc/mounts are at `target`.
bool is_mounted(const std::string& target) {
    std::ifstream mounts("/proc/mounts");
    std::string source, at, rest;
    while (mounts >> source >> at && std::getline(mounts, rest))
        if (at == target) return true;
    return false;
}

// Another run's mount, owned by a process that still runs, survives this
// run's clean-up; one whose owner ended, or whose pid now names a process
// started at another time, goes.
TEST(FullFileSystemMount, OnlyAbandonedOnesAreRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    struct Owner {
        const char* name;
        std::string pid, start;
        bool removed;
    };
    const pid_t parent = getppid();
    const std::string self = std::to_string(getpid());
    const std::vector<Owner> owners = {
        {"a run that goes on", std::to_string(parent), start_time(std::to_string(parent)), false},
        {"a pid reused since", self, start_time(self) + "1", true},
        {"a pid that is gone", "999999999", "1", true},
    };
    std::vector<std::string> dirs;
    for (const Owner& o : owners) {
        dirs.push_back(make_temp_dir());
        const std::string source = std::string(FullFileSystem::PREFIX) + o.pid + "." + o.start;
        ASSERT_EQ(mount(source.c_str(), dirs.back().c_str(), "tmpfs", 0, "size=65536"), 0)
            << std::strerror(errno);
    }
    FullFileSystem::remove_abandoned();
    for (size_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(is_mounted(dirs[i]), !owners[i].removed) << "the mount of " << owners[i].name;
        umount2(dirs[i].c_str(), MNT_DETACH);
        remove_tree(dirs[i]);
    }
}

struct LostOutput {
    const char* name;
    const char* shell;    // what follows run.sh's arguments in bash; FS is the small file system
    bool on_full_fs;      // needs FullFileSystem, so root
    const char* line;     // run.sh's line on standard error
    // Launcher options after P, under Open MPI and under MPICH.
    const char* open_mpi_args = "";
    const char* mpich_args = "";
    std::vector<std::string> environment = {};
};

void PrintTo(const LostOutput& c, std::ostream* out) { *out << c.name; }

class OutputLost : public testing::TestWithParam<LostOutput> {};

TEST_P(OutputLost, IsANonZeroExitAndALineOnStderr) {
    const LostOutput& c = GetParam();
    std::string shell = c.shell;
    std::unique_ptr<FullFileSystem> fs;
    if (c.on_full_fs) {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        fs = std::make_unique<FullFileSystem>();
        if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs->error();
        shell.replace(shell.find("FS"), 2, fs->dir());
    }
    const std::string mark = new_mark();
    std::vector<pid_t> left;
    const std::string args = std::to_string(PROCESSES) + " " + (OPEN_MPI ? c.open_mpi_args : c.mpich_args);
    const Finished finished = run_script(script_command(mark, args, shell, c.environment), mark, left);
    std::printf("[ measured ] run.sh %s %s: %.2f s, exit status %d, stderr:\n%s", args.c_str(), c.shell,
                finished.seconds, finished.exit_status, finished.err.c_str());
    ASSERT_FALSE(finished.timed_out) << "the run hung";
    EXPECT_EQ(finished.exit_status, 1);
    EXPECT_TRUE(has_line(finished.err, std::string(c.line) + "\n")) << finished.err;
    // mpirun must not have met the failure itself: it hangs or crashes then.
    EXPECT_EQ(finished.err.find("SIGPIPE"), std::string::npos);
    EXPECT_EQ(finished.err.find("Signal:"), std::string::npos);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run outlived it";
    if (fs) {
        const auto kept = std::filesystem::file_size(fs->dir() + "/report.txt");
        std::printf("[ measured ] %ju bytes of the report reached the file system\n", static_cast<uintmax_t>(kept));
        EXPECT_GT(kept, 0u) << "the file system did not fill part-way through the report";
    }
}

constexpr const char* NO_SPACE =
    "run.sh: the output did not all reach standard output (No space left on device); "
    "the report there is incomplete";
constexpr const char* BROKEN_PIPE =
    "run.sh: the output did not all reach standard output (Broken pipe); "
    "the report there is incomplete";

INSTANTIATE_TEST_SUITE_P(
    Stdout, OutputLost,
    testing::Values(
        LostOutput{"DevFull", "> /dev/full", false, NO_SPACE},
        // Across hosts the launcher forwards the output, and the copy meets
        // the failure as before.
        LostOutput{"DevFullThroughTheLauncher", "> /dev/full", false, NO_SPACE, "--host localhost:4",
                   "-hosts localhost:4"},
        LostOutput{"FileSystemFillsPartWay", "> FS/report.txt", true, NO_SPACE},
        LostOutput{"ReaderGoesAway", "| head -c 1000 > /dev/null", false, BROKEN_PIPE},
        // Under a time limit the copy also keeps the end of the output.
        LostOutput{"ReaderGoesAwayUnderATimeLimit", "| head -c 1000 > /dev/null", false, BROKEN_PIPE,
                   "--timeout 60", "--timeout 60"},
        LostOutput{"ReaderGoesAwayUnderMpiexecTimeout", "| head -c 1000 > /dev/null", false, BROKEN_PIPE, "", "",
                   {"MPIEXEC_TIMEOUT=60"}},
        LostOutput{"Closed", ">&-", false,
                   "run.sh: standard output is closed: the report would be lost; not starting"}),
    [](const testing::TestParamInfo<LostOutput>& info) { return std::string(info.param.name); });

// --- A job that hangs, under --timeout ----------------------------------------

constexpr int LIMIT_SECONDS = 3;
// run.sh's own grace past the limit, should mpirun not end the job.
constexpr int WATCHDOG_GRACE_SECONDS = 5;
// How late past its expected end the job may still end.
constexpr double LATE_SECONDS = 15.0;

struct Hang {
    const char* name;
    bool stop_launcher;     // else rank 1
    int ends_after;       // seconds, at the earliest
    const char* line;
    // On this machine the ranks write straight into run.sh's pipe: with only
    // the launcher stopped, ranks already past MPI_Init may sort and print
    // the whole report before they wait on it in MPI_Finalize. The job still
    // fails; a stopped rank holds the report back.
    bool report_may_arrive;
};

void PrintTo(const Hang& c, std::ostream* out) { *out << c.name; }

// Waits up to WAIT_SECONDS, and no longer than the run goes on, for `done`.
template <typename Done>
bool wait_while_running(const Started& started, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        if (has_ended(started)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Rank `rank` stops itself once its MPI_Init has returned (hold_rank,
// preloaded), and stays stopped until `release` exists, even when the
// launcher continues it: the job cannot finish before, however fast the
// machine (a job of 4 ranks takes 0.4 s here), so what is read of the rank
// is read of it live.
std::vector<std::string> holding(int rank, const std::string& release) {
    return {std::string("LD_PRELOAD=") + HOLD_RANK_LIBRARY, "HOLD_RANK=" + std::to_string(rank),
            "HOLD_RELEASE=" + release};
}

// The pid of rank `rank` once it holds, or -1 if the job ended first.
pid_t held_rank(const Started& started, const std::string& mark, int rank) {
    pid_t held = -1;
    wait_while_running(started, [&] {
        for (const pid_t pid : processes_with_environment(MARK, mark)) {
            if (comm(pid) == "bucket_sort\n" && environment_value(pid, RANK_VARIABLE) == std::to_string(rank) &&
                is_stopped(pid))
                held = pid;
        }
        return held > 0;
    });
    return held;
}

void release_rank(pid_t held, const std::string& release) {
    std::ofstream(release).close();
    if (held > 0) kill(held, SIGCONT);
}

class TimeLimit : public testing::TestWithParam<Hang> {};

TEST_P(TimeLimit, EndsTheJobNonZeroLeavingNothing) {
    const Hang& c = GetParam();
    const std::string mark = new_mark();
    const std::string scratch = make_temp_dir();
    const std::string release = scratch + "/release";
    // Rank 1 holds, past the launcher's time limit too. A rank stopped from
    // outside at a moment of its own would be too late on a fast machine, or
    // caught inside MPI_Init, where Open MPI's launcher may not end it.
    Started started = start_command(script_command(
        mark, "2 --timeout " + std::to_string(LIMIT_SECONDS), "", holding(1, release)));
    const pid_t held = held_rank(started, mark, 1);
    const bool rank_held = held > 0;
    // A stopped mpirun leaves the ranks, released once it is, to run.sh to end.
    pid_t launcher = -1;
    bool launcher_stopped = false;
    if (c.stop_launcher && rank_held) {
        launcher = wait_for_process(mark, [](pid_t pid) { return comm(pid) == LAUNCHER_COMM + "\n"; }, 1);
        if (launcher > 0 && kill(launcher, SIGSTOP) == 0)
            launcher_stopped = wait_while_running(started, [&] { return is_stopped(launcher); });
        release_rank(held, release);
    }
    const double stopped_at = seconds_since_start(started);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    remove_tree(scratch);
    std::printf("[ measured ] %s stopped at %.2f s: run.sh ended at %.2f s, exit status %d, stderr:\n%s",
                c.stop_launcher ? "the launcher" : "rank 1", stopped_at, finished.seconds, finished.exit_status,
                finished.err.c_str());
    ASSERT_TRUE(rank_held) << "rank 1 never stopped past MPI_Init; stderr: " << finished.err;
    ASSERT_TRUE(!c.stop_launcher || launcher_stopped) << "the launcher (" << launcher << ") never stopped";
    ASSERT_FALSE(finished.timed_out) << "the job hung past its time limit";
    EXPECT_NE(finished.exit_status, 0);
    EXPECT_GE(finished.seconds, c.ends_after);
    EXPECT_LE(finished.seconds, c.ends_after + LATE_SECONDS);
    EXPECT_TRUE(has_line(finished.err, std::string(c.line))) << finished.err;
    EXPECT_EQ(run_sh_lines(finished.err), 1) << "one failure, one line: " << finished.err;
    // No report; hydra's own banner on standard output may be there.
    if (!c.report_may_arrive) {
        EXPECT_EQ(finished.out.find("RANK "), std::string::npos) << finished.out;
        EXPECT_EQ(finished.out.find("Total time"), std::string::npos) << finished.out;
    }
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job outlived run.sh";
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, TimeLimit,
    testing::Values(
        Hang{"ARank", false, LIMIT_SECONDS, "run.sh: the job ran into its time limit of 3 s and was ended",
             false},
        // The launcher cannot act on its own limit: run.sh ends the job.
        Hang{"Launcher", true, LIMIT_SECONDS + WATCHDOG_GRACE_SECONDS,
             "run.sh: the launcher did not end the job 5 s past its time limit; ending it\n", true}),
    [](const testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

// A launcher that hangs once all it started has ended, unreaped, as Open MPI
// 4.1.4's mpirun may after an MPI_Abort: here the launcher is stopped and
// its children killed, which leaves it so for good. run.sh ends it a few
// seconds on, without a time limit, and the job has failed. With one rank
// killed and another still running it is no such hang: the time limit ends
// that job.
constexpr int HANG_GRACE_SECONDS = 5;
// The test's own bound: well past the grace and the limit, well short of
// WAIT_SECONDS.
constexpr int HANG_WAIT_SECONDS = 60;
constexpr int PARTLY_ENDED_LIMIT_SECONDS = 8;

struct LauncherLeft {
    const char* name;
    std::string args;
    bool every_child;  // killed, else rank 1 alone
    int ends_after;    // seconds after the stop, at the earliest
    std::string line;  // how run.sh's one line starts
    // Only where the ranks are the launcher's children: hydra's one child,
    // its proxy, ends with any of its ranks.
    bool open_mpi_only;
};

void PrintTo(const LauncherLeft& c, std::ostream* out) { *out << c.name; }

class HungLauncher : public testing::TestWithParam<LauncherLeft> {};

TEST_P(HungLauncher, IsEndedOnceAllItStartedHasEndedAndTheRunFails) {
    const LauncherLeft& c = GetParam();
    if (c.open_mpi_only && !OPEN_MPI) GTEST_SKIP() << "hydra's proxy ends with a rank";
    const std::string mark = new_mark();
    // One rank sorts the whole data set, or two half of it each: seconds,
    // well past the stop.
    Started started = start_command(script_command(mark, c.args, "> /dev/null"));
    const pid_t rank = wait_for_rank(mark, c.every_child ? 0 : 1);
    const pid_t launcher_pid = rank > 0
        ? wait_for_process(mark, [](pid_t pid) { return comm(pid) == LAUNCHER_COMM + "\n"; }, 1)
        : -1;
    size_t killed = 0;
    if (launcher_pid > 0) {
        kill(launcher_pid, SIGSTOP);
        // Open MPI's ranks, or hydra's proxy; or rank 1 alone.
        const std::vector<pid_t> targets =
            c.every_child ? children_of(launcher_pid).running : std::vector<pid_t>{rank};
        for (const pid_t target : targets) killed += kill(target, SIGKILL) == 0;
    }
    const double stopped_at = seconds_since_start(started);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, HANG_WAIT_SECONDS, [&] { left = left_behind(mark); });
    std::printf("[ measured ] %s: the launcher stopped at %.2f s, %zu killed: run.sh ended at %.2f s, "
                "exit status %d, stderr:\n%s",
                c.name, stopped_at, killed, finished.seconds, finished.exit_status, finished.err.c_str());
    ASSERT_GT(launcher_pid, 0) << "never saw the launcher; stderr: " << finished.err;
    ASSERT_GT(killed, 0u) << "nothing of the job to kill";
    ASSERT_FALSE(finished.timed_out) << "run.sh waited on a hung launcher";
    EXPECT_EQ(finished.exit_status, 137);
    EXPECT_GE(finished.seconds - stopped_at, c.ends_after);
    EXPECT_TRUE(has_line(finished.err, c.line)) << finished.err;
    EXPECT_EQ(run_sh_lines(finished.err), 1) << "one failure, one line: " << finished.err;
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job outlived run.sh";
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, HungLauncher,
    testing::Values(
        LauncherLeft{"AllItStartedEnded", "1", true, HANG_GRACE_SECONDS,
                     "run.sh: " + std::filesystem::path(MPIEXEC).filename().string() +
                         " hung: every process it started had ended, but it had not exited " +
                         std::to_string(HANG_GRACE_SECONDS) + " s later; it and the job were ended after ",
                     false},
        LauncherLeft{"ARankStillRunning", "2 --timeout " + std::to_string(PARTLY_ENDED_LIMIT_SECONDS), false,
                     PARTLY_ENDED_LIMIT_SECONDS + WATCHDOG_GRACE_SECONDS - 1,
                     "run.sh: the launcher did not end the job 5 s past its time limit; ending it\n", true}),
    [](const testing::TestParamInfo<LauncherLeft>& info) { return std::string(info.param.name); });

// --- The transport run.sh picks -----------------------------------------------


constexpr const char* NUMA_BINDING = "numa:overload-allowed,if-supported";

struct Placement {
    const char* name;
    int processes;
    const char* args;                   // mpirun options given to run.sh
    std::vector<std::string> environment;
    const char* param_file;             // the user's ~/.openmpi/mca-params.conf, if any
    // What the ranks see in their environment ("" for nothing).
    const char* pml;
    const char* btl;
    const char* binding;
};

void PrintTo(const Placement& c, std::ostream* out) { *out << c.name; }

class Transport : public testing::TestWithParam<Placement> {};

TEST_P(Transport, IsSharedMemoryOnThisMachineAloneAndTheUsersChoiceWins) {
    if (!OPEN_MPI) GTEST_SKIP() << "Open MPI's own transport settings: Open MPI only";
    const Placement& c = GetParam();
    std::vector<std::string> environment = c.environment;
    std::string home;
    if (c.param_file) {
        home = make_temp_dir();
        std::filesystem::create_directory(home + "/.openmpi");
        std::ofstream(home + "/.openmpi/mca-params.conf") << c.param_file;
        environment.push_back("HOME=" + home);
    }
    const std::string scratch = make_temp_dir();
    const std::string release = scratch + "/release";
    for (const std::string& entry : holding(0, release)) environment.push_back(entry);
    const std::string mark = new_mark();
    const time_t started_at = std::time(nullptr);
    Started started = start_command(
        script_command(mark, std::to_string(c.processes) + " " + c.args, "", environment));
    const pid_t rank = held_rank(started, mark, 0);
    const std::string pml = rank > 0 ? environment_value(rank, "OMPI_MCA_pml") : "?";
    const std::string btl = rank > 0 ? environment_value(rank, "OMPI_MCA_btl") : "?";
    const std::string binding = rank > 0 ? environment_value(rank, "OMPI_MCA_hwloc_base_binding_policy") : "?";
    release_rank(rank, release);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    const time_t ended_at = std::time(nullptr);
    remove_tree(scratch);
    if (!home.empty()) remove_tree(home);
    std::printf("[ measured ] %s: pml '%s', btl '%s', binding '%s'; %.2f s, exit status %d\n", c.name,
                pml.c_str(), btl.c_str(), binding.c_str(), finished.seconds, finished.exit_status);
    ASSERT_GT(rank, 0) << "rank 0 never started; stderr: " << finished.err;
    EXPECT_EQ(pml, c.pml);
    EXPECT_EQ(btl, c.btl);
    EXPECT_EQ(binding, c.binding);
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    expect_sound_output(finished.out, {c.processes, VALUE_COUNT_REAL, started_at, ended_at});
    EXPECT_TRUE(left.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Job, Transport,
    testing::Values(
        Placement{"OnThisMachine", 4, "", {}, nullptr, "ob1", "self,vader", NUMA_BINDING},
        // Open MPI binds one or two ranks to cores of their own: kept.
        Placement{"TwoRanksOnThisMachine", 2, "", {}, nullptr, "ob1", "self,vader", ""},
        Placement{"UsersMcaOption", 4, "--mca btl self,tcp", {}, nullptr, "ob1", "self,tcp", NUMA_BINDING},
        Placement{"UsersVariable", 4, "", {"OMPI_MCA_btl=self,tcp"}, nullptr, "ob1", "self,tcp", NUMA_BINDING},
        // Open MPI reads the file in every process: nothing in the environment.
        Placement{"UsersParameterFile", 4, "", {}, "btl = self,tcp\n", "ob1", "", NUMA_BINDING},
        // Hosts named: Open MPI's own choice, which is how a cluster's fabric is found.
        Placement{"WithAHostList", 4, "--host localhost:4", {}, nullptr, "", "", ""},
        Placement{"InsideASlurmAllocation", 4, "--oversubscribe", {"SLURM_JOB_ID=1"}, nullptr, "", "", ""}),
    [](const testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// Under MPICH, on this machine alone: UCX's shared memory and the machine's
// topology from a file of the build directory; the user's own choices kept.
struct UcxPlacement {
    const char* name;
    std::vector<std::string> environment;  // USER_XML stands for a topology file of the test's
    const char* ucx_tls;                   // what the ranks see
    bool users_topology;                   // else the build directory's
};

void PrintTo(const UcxPlacement& c, std::ostream* out) { *out << c.name; }

class MpichTransport : public testing::TestWithParam<UcxPlacement> {};

TEST_P(MpichTransport, IsSharedMemoryOnThisMachineAndTheUsersChoiceWins) {
    if (OPEN_MPI) GTEST_SKIP() << "hydra's and UCX's settings: MPICH only";
    const UcxPlacement& c = GetParam();
    const std::string scratch = make_temp_dir();
    const std::string user_xml = scratch + "/topology.xml";
    std::vector<std::string> environment;
    for (std::string entry : c.environment) {
        const auto at = entry.find("USER_XML");
        if (at != std::string::npos) {
            ASSERT_EQ(run_command({"lstopo-no-graphics", "--of", "xml", user_xml}, 60).exit_status, 0);
            entry.replace(at, 8, user_xml);
        }
        environment.push_back(entry);
    }
    const std::string release = scratch + "/release";
    for (const std::string& entry : holding(0, release)) environment.push_back(entry);
    const std::string mark = new_mark();
    const time_t started_at = std::time(nullptr);
    Started started = start_command(script_command(mark, std::to_string(PROCESSES), "", environment));
    const pid_t rank = held_rank(started, mark, 0);
    const std::string ucx_tls = rank > 0 ? environment_value(rank, "UCX_TLS") : "?";
    const std::string topology = rank > 0 ? environment_value(rank, "HWLOC_XMLFILE") : "?";
    release_rank(rank, release);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    const time_t ended_at = std::time(nullptr);
    remove_tree(scratch);
    std::printf("[ measured ] %s: UCX_TLS '%s', HWLOC_XMLFILE '%s'; %.2f s, exit status %d\n", c.name,
                ucx_tls.c_str(), topology.c_str(), finished.seconds, finished.exit_status);
    ASSERT_GT(rank, 0) << "rank 0 never started; stderr: " << finished.err;
    EXPECT_EQ(ucx_tls, c.ucx_tls);
    if (c.users_topology) {
        EXPECT_EQ(topology, user_xml);
    } else {
        EXPECT_EQ(topology.rfind(std::string(BUILD_DIR) + "/.topology-", 0), 0u) << topology;
        EXPECT_NE(read_file(topology).find("<topology"), std::string::npos) << "no topology in " << topology;
    }
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    expect_sound_output(finished.out, {PROCESSES, VALUE_COUNT_REAL, started_at, ended_at});
    EXPECT_TRUE(left.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Job, MpichTransport,
    testing::Values(UcxPlacement{"OnThisMachine", {}, "posix,self", false},
                    UcxPlacement{"UsersUcxTls", {"UCX_TLS=sm,self"}, "sm,self", false},
                    UcxPlacement{"UsersTopology", {"HWLOC_XMLFILE=USER_XML"}, "posix,self", true}),
    [](const testing::TestParamInfo<UcxPlacement>& info) { return std::string(info.param.name); });

// --- Where the ranks' standard output goes ----------------------------------------

// `text` with every `marker` in it replaced by `dir`.
std::string with_dir(std::string text, const std::string& dir, const std::string& marker = "{HOME}") {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + dir.size()))
        text.replace(at, marker.size(), dir);
    return text;
}

// What /proc/PID/fd/FD names: "pipe:[INODE]", a terminal's path, a file's.
std::string fd_target(pid_t pid, int fd) {
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? "" : target.string();
}

// The pid namespace of process PID, as /proc/PID/ns/pid names it.
std::string pid_namespace(pid_t pid) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
    return error ? "" : target.string();
}

struct OutputRoute {
    const char* name;
    const char* open_mpi_args;  // nullptr: a case of the other MPI alone
    const char* mpich_args;
    std::vector<std::string> environment;
    // Each rank writes into run.sh's own pipe, the one the launcher's
    // standard output is, rather than into the launcher's forwarding.
    bool direct;
    bool plain_output;  // no launcher's tags: the checker reads it as a run
    int cpus = 0;       // run.sh on this many of the test's CPUs; 0: all of them
    // Files of the case's own directory, whose path {DIR} stands for in
    // them, in the arguments and in the environment; with `hosts`, a
    // hostfile of a host that is not this machine and a stand-in ssh
    // (fakessh) that starts its command here, in a pid namespace and /proc
    // of its own, as another host would have (root only).
    std::vector<std::pair<std::string, std::string>> files = {};
    bool hosts = false;
};

void PrintTo(const OutputRoute& c, std::ostream* out) { *out << c.name; }

class RanksOutput : public testing::TestWithParam<OutputRoute> {};

// A job on this machine alone writes past the launcher, and every summary
// line and the report still arrive whole and in their order; across hosts,
// or with the launcher's own shaping of the output, the launcher forwards it.
TEST_P(RanksOutput, GoesPastTheLauncherOnThisMachineAloneWholeAndInOrder) {
    const OutputRoute& c = GetParam();
    const char* args = OPEN_MPI ? c.open_mpi_args : c.mpich_args;
    if (args == nullptr) GTEST_SKIP() << "a case of the other MPI";
    if (c.hosts && geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
    constexpr int RANKS = 4;
    const std::string dir = make_temp_dir();
    std::vector<std::pair<std::string, std::string>> files = c.files;
    if (c.hosts) {
        files.push_back({"hosts", "not-this-machine slots=4\n"});
        files.push_back({"fakessh", "#!/bin/sh\nshift\nexec unshare --pid --fork --mount-proc /bin/sh -c \"$*\"\n"});
    }
    for (const auto& [path, contents] : files) {
        std::ofstream(dir + "/" + path) << with_dir(contents, dir, "{DIR}");
        std::filesystem::permissions(dir + "/" + path, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> environment;
    for (const std::string& entry : c.environment) environment.push_back(with_dir(entry, dir, "{DIR}"));
    // The last rank holds after MPI_Init, and with it the job, while the
    // ranks' outputs are read; the stand-in host's launcher hands on no
    // environment, and its ranks are found running as before.
    const std::string release = dir + "/release";
    if (!c.hosts)
        for (const std::string& entry : holding(RANKS - 1, release)) environment.push_back(entry);
    const std::string mark = new_mark();
    std::vector<std::string> command =
        script_command(mark, std::to_string(RANKS) + " " + with_dir(args, dir, "{DIR}"), "", environment);
    if (c.cpus > 0) {
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        std::string list;
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cpus; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) list += (taken++ ? "," : "") + std::to_string(cpu);
        command.insert(command.begin(), {"taskset", "-c", list});
    }
    const time_t started_at = std::time(nullptr);
    Started started = start_command(command);
    // A rank once it is the program (the wrapper has opened its output then).
    auto program_rank = [&](int rank) {
        return wait_for_process(
            mark,
            [rank](pid_t pid) {
                return comm(pid) == "bucket_sort\n" && environment_value(pid, RANK_VARIABLE) == std::to_string(rank);
            },
            120);
    };
    const pid_t last = c.hosts ? program_rank(RANKS - 1) : held_rank(started, mark, RANKS - 1);
    const pid_t first = program_rank(0);
    const pid_t launcher_pid =
        wait_for_process(mark, [](pid_t pid) { return comm(pid) == LAUNCHER_COMM + "\n"; }, 1);
    const std::string launcher_out = launcher_pid > 0 ? fd_target(launcher_pid, 1) : "?";
    const std::string first_out = first > 0 ? fd_target(first, 1) : "?";
    // On the stand-in host, the ranks have pids of their own.
    const std::string first_pids = first > 0 ? pid_namespace(first) : "?";
    const std::string last_out = last > 0 ? fd_target(last, 1) : "?";
    if (!c.hosts) release_rank(last, release);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    const time_t ended_at = std::time(nullptr);
    remove_tree(dir);
    std::printf("[ measured ] %s: the launcher's stdout %s, rank 0's %s, rank %d's %s; %.2f s, exit status %d\n",
                c.name, launcher_out.c_str(), first_out.c_str(), RANKS - 1, last_out.c_str(), finished.seconds,
                finished.exit_status);
    ASSERT_GT(first, 0) << "rank 0 never ran the program; stderr: " << finished.err;
    ASSERT_GT(launcher_pid, 0) << "no launcher seen; stderr: " << finished.err;
    EXPECT_EQ(launcher_out.rfind("pipe:", 0), 0u) << launcher_out;
    EXPECT_EQ(first_out == launcher_out, c.direct) << first_out;
    EXPECT_EQ(first_pids != pid_namespace(getpid()), c.hosts) << "rank 0's pid namespace " << first_pids;
    EXPECT_EQ(last_out == launcher_out, c.direct) << last_out;
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    if (c.plain_output) {
        const RunOutput run = expect_sound_output(finished.out, {RANKS, VALUE_COUNT_REAL, started_at, ended_at});
        // Every rank writes its line before it enters the reduction, and the
        // root its report after it: written past the launcher, every line
        // lands before the report. Forwarded, rank 0's own stream at least
        // keeps its order.
        const size_t report = finished.out.find("Before sort: \n");
        for (const SummaryLine& line : run.summaries) {
            if (!c.direct && line.rank != 0) continue;
            EXPECT_LT(finished.out.find(format_summary_line(line)), report)
                << "rank " << line.rank << "'s summary line came after the report began";
        }
    }
    EXPECT_EQ(finished.err.find("run.sh:"), std::string::npos) << finished.err;
    EXPECT_TRUE(left.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Job, RanksOutput,
    testing::Values(
        OutputRoute{"OnThisMachine", "", "", {}, true, true},
        // More ranks than this job's CPUs: the lines of ranks sharing a CPU.
        OutputRoute{"OnTwoCpus", "", "", {}, true, true, 2},
        OutputRoute{"WithAHostList", "--host localhost:4", "-hosts localhost:4", {}, false, true},
        OutputRoute{"InsideASlurmAllocation", "--oversubscribe", nullptr, {"SLURM_JOB_ID=1"}, false, true},
        // A PBS job id alone is an allocation too: judged across hosts.
        OutputRoute{"InsideAPbsAllocation", "--oversubscribe", "", {"PBS_JOBID=1"}, false, true},
        OutputRoute{"TaggedByTheLauncher", "--tag-output", "-prepend-rank", {}, false, false},
        // Hosts from settings files that Open MPI reads: each job runs on
        // the stand-in host, and its output is forwarded, whole.
        OutputRoute{"HostsFromAParameterFileNamedOnTheCommandLine",
                    "--mca mca_base_param_files {DIR}/h.conf --mca plm_rsh_agent {DIR}/fakessh", nullptr, {}, false,
                    true, 0, {{"h.conf", "orte_default_hostfile = {DIR}/hosts\n"}}, true},
        OutputRoute{"HostsFromATuneFileVariable", "--mca plm_rsh_agent {DIR}/fakessh", nullptr,
                    {"OMPI_MCA_mca_base_envar_file_prefix={DIR}/tune.conf"}, false, true, 0,
                    {{"tune.conf", "-mca orte_default_hostfile {DIR}/hosts\n"}}, true},
        // The system's override file, in a sysconfdir of the test's own.
        OutputRoute{"HostsFromTheSystemsOverrideFile", "--mca plm_rsh_agent {DIR}/fakessh", nullptr,
                    {"OPAL_SYSCONFDIR={DIR}"}, false, true, 0,
                    {{"openmpi-mca-params-override.conf", "orte_default_hostfile = {DIR}/hosts\n"}}, true}),
    [](const testing::TestParamInfo<OutputRoute>& info) { return std::string(info.param.name); });

// The wrapper through which a rank writes past the launcher, on its own: it
// writes into the pipe it is given only when the identity with it is that
// pipe's on this host, else into the standard output it was started with.
struct WrappedWrite {
    const char* name;
    // bash that sets ID for the pipe that fd $meant is; RUN, how the wrapper
    // is started ("" for as it is).
    const char* identity;
    const char* run;
    bool into_the_pipe;
};

void PrintTo(const WrappedWrite& c, std::ostream* out) { *out << c.name; }

class OutputWrapper : public testing::TestWithParam<WrappedWrite> {};

TEST_P(OutputWrapper, WritesIntoThePipeOnlyWhenItIsTheOneMeant) {
    const WrappedWrite& c = GetParam();
    if (std::string(c.run).find("unshare") != std::string::npos && geteuid() != 0)
        GTEST_SKIP() << "a pid namespace of its own needs root";
    const std::string script = std::filesystem::path(RUN_SCRIPT).parent_path() / "launch_settings.sh";
    const std::string dir = make_temp_dir();
    // The pipe's reader keeps what arrives in pipe.txt; the wrapper's own
    // standard output is stdout.txt.
    const std::string bash = "set -u; source '" + script + "'; cd '" + dir + "'\n"
        "exec {meant}> >(exec cat > pipe.txt); exec {other}> >(exec cat > /dev/null)\n" +
        c.identity + "\n" + c.run + " \"${OUTPUT_WRAPPER[@]}\" \"$ID\" /proc/$$/fd/$meant echo written > stdout.txt\n"
        "status=$?; exec {meant}>&- {other}>&-; wait; exit $status";
    const Finished finished = run_command({"bash", "-c", bash}, 60);
    const std::string in_pipe = read_file(dir + "/pipe.txt");
    const std::string in_stdout = read_file(dir + "/stdout.txt");
    remove_tree(dir);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_EQ(in_pipe, c.into_the_pipe ? "written\n" : "");
    EXPECT_EQ(in_stdout, c.into_the_pipe ? "" : "written\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rank, OutputWrapper,
    testing::Values(
        WrappedWrite{"OnThisHost", "output_identity /proc/$$/fd/$meant; ID=$OUTPUT_IDENTITY", "", true},
        // run.sh's pipe on another machine: another boot.
        WrappedWrite{"OfAnotherBoot", "output_identity /proc/$$/fd/$meant; ID=\"not-this-boot ${OUTPUT_IDENTITY#* }\"",
                     "", false},
        // The same descriptor number of the same pid, but another pipe.
        WrappedWrite{"OfAnotherPipe", "output_identity /proc/$$/fd/$other; ID=$OUTPUT_IDENTITY", "", false},
        // A host of its own pids, where run.sh's pid is some other process or none.
        WrappedWrite{"InAnotherPidNamespace", "output_identity /proc/$$/fd/$meant; ID=$OUTPUT_IDENTITY",
                     "unshare --pid --fork --mount-proc", false},
        // The callers' own pipes and files (--output-wrapper): no check.
        WrappedWrite{"WithoutAnIdentity", "ID=", "", true}),
    [](const testing::TestParamInfo<WrappedWrite>& info) { return std::string(info.param.name); });

// What launch_settings.sh says for a job, without starting one: across hosts
// and inside an allocation nothing of this machine's own is set. Each case
// runs with a home directory of its own (HOME), empty but for its `files`;
// {HOME} in an argument, a variable or a file stands for that directory.
struct Settings {
    const char* name;
    const char* mpi;
    const char* args;
    std::vector<std::string> environment;
    std::vector<std::string> present;  // lines that must be there
    std::vector<std::string> absent;   // lines, or starts of lines, that must not
    std::vector<std::pair<std::string, std::string>> files = {};  // path under {HOME}, contents
};

void PrintTo(const Settings& c, std::ostream* out) { *out << c.name; }

class LaunchSettings : public testing::TestWithParam<Settings> {};

TEST_P(LaunchSettings, SetOnThisMachineAloneForEachMpi) {
    const Settings& c = GetParam();
    const std::string script = std::filesystem::path(RUN_SCRIPT).parent_path() / "launch_settings.sh";
    const std::string home = make_temp_dir();
    for (const auto& [path, contents] : c.files) {
        const std::filesystem::path file = home + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << with_dir(contents, home);
    }
    std::vector<std::string> argv = {"env", "-u", "SLURM_JOB_ID", "-u", "UCX_TLS", "-u", "HWLOC_XMLFILE",
                                     "-u", "HYDRA_CONFIG_FILE", "-u", "HYDRA_HOST_FILE", "-u", "PBS_JOBID",
                                     "-u", "OMPI_MCA_orte_default_hostfile", "HOME=" + home,
                                     "BUILD_DIR=" + home + "/build", std::string("BUCKET_SORT_MPI=") + c.mpi};
    for (const std::string& entry : c.environment) argv.push_back(with_dir(entry, home));
    argv.insert(argv.end(), {"bash", "-c", script + " " + with_dir(c.args, home)});
    const Finished finished = run_command(argv, 60);
    remove_tree(home);
    ASSERT_EQ(finished.exit_status, 0) << finished.err;
    for (const std::string& line : c.present) EXPECT_TRUE(has_line(finished.out, line + "\n")) << finished.out;
    for (const std::string& line : c.absent) EXPECT_FALSE(has_line(finished.out, line)) << finished.out;
}

// Across hosts under each MPI: nothing of this machine's own.
const std::vector<std::string> MPICH_ACROSS = {"local no", "output launcher"};
const std::vector<std::string> MPICH_NONE = {"env UCX_TLS", "env HWLOC_XMLFILE"};
const std::vector<std::string> OPEN_MPI_ACROSS = {"local no", "output launcher"};
// The launcher's own shaping of the output: forwarded by it, on this machine too.
const std::vector<std::string> SHAPED = {"local yes", "output launcher"};
const std::vector<std::string> OPEN_MPI_NONE = {"env OMPI_MCA_", "option --oversubscribe"};
// What cannot be judged for sure: the launcher's own defaults.
const std::vector<std::string> UNSURE = {"local no", "output launcher"};
const std::string HOSTS_FILE = "h1 slots=2\nh2 slots=2\n";

INSTANTIATE_TEST_SUITE_P(
    Job, LaunchSettings,
    testing::Values(
        Settings{"MpichOnThisMachine", "mpich", "4", {},
                 {"env UCX_TLS=posix,self", "launcher mpiexec.hydra", "local yes", "output direct"},
                 {"option --allow-run-as-root", "option --oversubscribe", "env OMPI_MCA_"}},
        Settings{"MpichUsersUcxTls", "mpich", "4", {"UCX_TLS=tcp,self"}, {"local yes"}, {"env UCX_TLS"}},
        Settings{"MpichPrependRank", "mpich", "4 -prepend-rank", {}, SHAPED, {}},
        Settings{"MpichLabel", "mpich", "4 -l", {}, SHAPED, {}},
        Settings{"MpichOutfilePattern", "mpich", "4 --outfile-pattern=out.%r", {}, SHAPED, {}},
        Settings{"MpichOutfile", "mpich", "4 -outfile out.%r", {}, SHAPED, {}},
        Settings{"MpichOutputFromOneRank", "mpich", "4 -output-from 0", {}, SHAPED, {}},
        Settings{"MpichPrependRankInTheUsersConfiguration", "mpich", "4", {}, SHAPED, {},
                 {{".mpiexec.hydra.conf", "-prepend-rank\n"}}},
        Settings{"MpichOutfilePatternInHydraConfigFile", "mpich", "4", {"HYDRA_CONFIG_FILE={HOME}/hydra.conf"}, SHAPED,
                 {}, {{"hydra.conf", "-bind-to core\n--outfile-pattern=out.%r  # a file a rank\n"}}},
        // The words of an option's own are no options: -genv takes a name and a value.
        Settings{"MpichVariableValuedLikeAnOption", "mpich", "4 -genv LS_OPTIONS -l", {},
                 {"local yes", "output direct"}, {}},
        Settings{"MpichWithAHostList", "mpich", "4 -hosts h1:2,h2:2", {}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithAHostFile", "mpich", "4 -f hosts", {}, MPICH_ACROSS, MPICH_NONE},
        // Hydra takes any number of dashes, and NAME=VALUE.
        Settings{"MpichWithAHostListOfTwoDashes", "mpich", "4 --hosts a,b", {}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithAHostFileOfTwoDashes", "mpich", "4 --f hosts", {}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithAHostListAfterAnEqualsSign", "mpich", "4 -hosts=a,b", {}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithAMachineList", "mpich", "4 ---machinelist a,b", {}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithAHostFileVariable", "mpich", "4", {"HYDRA_HOST_FILE={HOME}/hosts"}, MPICH_ACROSS,
                 MPICH_NONE, {{"hosts", HOSTS_FILE}}},
        Settings{"MpichWithABatchSystemChosen", "mpich", "4", {"HYDRA_RMK=pbs"}, MPICH_ACROSS, MPICH_NONE},
        Settings{"MpichWithHostsInTheUsersConfiguration", "mpich", "4", {}, MPICH_ACROSS, MPICH_NONE,
                 {{".mpiexec.hydra.conf", "-hosts a,b\n"}}},
        Settings{"MpichWithAHostFileInHydraConfigFile", "mpich", "4", {"HYDRA_CONFIG_FILE={HOME}/hydra.conf"},
                 MPICH_ACROSS, MPICH_NONE, {{"hydra.conf", "--f={HOME}/hosts\n"}, {"hosts", HOSTS_FILE}}},
        // HYDRA_CONFIG_FILE is read instead of the user's own.
        Settings{"MpichWithAConfigurationOfNoHosts", "mpich", "4", {"HYDRA_CONFIG_FILE={HOME}/hydra.conf"},
                 {"env UCX_TLS=posix,self", "local yes", "output direct"}, {}, {{"hydra.conf", "-bind-to core\n"},
                 {".mpiexec.hydra.conf", "-hosts a,b\n"}}},
        Settings{"MpichInsideASlurmAllocation", "mpich", "4", {"SLURM_JOB_ID=1"}, MPICH_ACROSS, MPICH_NONE},
        // A batch system's job id alone, each of them.
        Settings{"MpichInsideAPbsAllocation", "mpich", "4", {"PBS_JOBID=1"}, MPICH_ACROSS, MPICH_NONE},
        Settings{"OpenMpiInsideAPbsAllocation", "openmpi", "4", {"PBS_JOBID=1"}, OPEN_MPI_ACROSS, OPEN_MPI_NONE},
        Settings{"OpenMpiInsideAnLsfAllocation", "openmpi", "4", {"LSB_JOBID=1"}, OPEN_MPI_ACROSS, OPEN_MPI_NONE},
        Settings{"OpenMpiInsideAGridEngineAllocation", "openmpi", "4", {"PE_HOSTFILE={HOME}/pe"}, OPEN_MPI_ACROSS,
                 OPEN_MPI_NONE},
        Settings{"OpenMpiOnThisMachine", "openmpi", "4", {},
                 {"env OMPI_MCA_pml=ob1", "option --oversubscribe", "launcher mpirun", "local yes", "output direct"},
                 {"env UCX_TLS"}},
        Settings{"OpenMpiTagOutput", "openmpi", "4 --tag-output", {}, SHAPED, {}},
        Settings{"OpenMpiOutputFilename", "openmpi", "4 --output-filename=out", {}, SHAPED, {}},
        Settings{"OpenMpiTimestampParameter", "openmpi", "4 --mca orte_timestamp_output 1", {}, SHAPED, {}},
        Settings{"OpenMpiOtherParameter", "openmpi", "4 --mca btl self,tcp", {}, {"local yes", "output direct"}, {}},
        // Open MPI's forwarding chosen, or the parameter of --xterm.
        Settings{"OpenMpiIofComponent", "openmpi", "4 --mca iof hnp", {}, SHAPED, {}},
        Settings{"OpenMpiXtermParameter", "openmpi", "4 -mca orte_xterm 0", {}, SHAPED, {}},
        // A parameter's value is no option: -x here is ssh's, not Open MPI's -x VAR.
        Settings{"OpenMpiParameterValuedLikeAnOption", "openmpi", "4 --mca plm_rsh_args -x --tag-output", {}, SHAPED,
                 {}},
        Settings{"OpenMpiXmlVariable", "openmpi", "4", {"OMPI_MCA_orte_xml_output=1"}, SHAPED, {}},
        Settings{"OpenMpiIofVariable", "openmpi", "4", {"OMPI_MCA_iof=hnp"}, SHAPED, {}},
        Settings{"OpenMpiTagInTheUsersParameters", "openmpi", "4", {}, SHAPED, {},
                 {{".openmpi/mca-params.conf", "orte_tag_output = 1\n"}}},
        Settings{"OpenMpiOutputLimitInTheSystemsParameters", "openmpi", "4", {"OPAL_SYSCONFDIR={HOME}/etc"}, SHAPED,
                 {}, {{"etc/openmpi-mca-params.conf", "iof_base_output_limit = 16777216\n"}}},
        // Files named in place of Open MPI's own, and --tune's files, are
        // not judged: the launcher's own defaults.
        Settings{"OpenMpiTimestampInTheParameterFilesNamed", "openmpi", "4",
                 {"OMPI_MCA_mca_base_param_files={HOME}/params"}, UNSURE, OPEN_MPI_NONE,
                 {{"params", "  orte_timestamp_output=1\n"}}},
        Settings{"OpenMpiHostsInTheParameterFilesNamedOnTheCommandLine", "openmpi",
                 "2 --mca mca_base_param_files {HOME}/h.conf --mca plm_rsh_agent {HOME}/fakessh", {}, UNSURE,
                 OPEN_MPI_NONE, {{"h.conf", "orte_default_hostfile = {HOME}/hosts\n"}, {"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiTagInTheParameterFilesNamedOnTheCommandLine", "openmpi",
                 "4 -mca mca_base_param_files {HOME}/t.conf", {}, UNSURE, OPEN_MPI_NONE,
                 {{"t.conf", "orte_tag_output = 1\n"}}},
        Settings{"OpenMpiHostsInATuneFileVariable", "openmpi", "4",
                 {"OMPI_MCA_mca_base_envar_file_prefix={HOME}/tune.conf"}, UNSURE, OPEN_MPI_NONE,
                 {{"tune.conf", "-mca orte_default_hostfile {HOME}/hosts\n"}, {"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiTuneFileOption", "openmpi", "4 --tune {HOME}/tune.conf", {}, UNSURE, OPEN_MPI_NONE,
                 {{"tune.conf", "-mca orte_tag_output 1\n"}}},
        // The system's override file wins over every other file.
        Settings{"OpenMpiWithADefaultHostFileInTheSystemsOverrideFile", "openmpi", "4",
                 {"OPAL_SYSCONFDIR={HOME}/etc"}, OPEN_MPI_ACROSS, OPEN_MPI_NONE,
                 {{"etc/openmpi-mca-params-override.conf", "orte_default_hostfile = {HOME}/hosts\n"},
                  {"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiTagInTheSystemsOverrideFile", "openmpi", "4", {"OPAL_SYSCONFDIR={HOME}/etc"}, SHAPED, {},
                 {{"etc/openmpi-mca-params-override.conf", "orte_tag_output = 1\n"}}},
        // What cannot be judged: an option neither launcher is known by, and
        // a word that is no option, after which no options are read.
        Settings{"OpenMpiUnknownOption", "openmpi", "4 --some-new-option", {}, UNSURE, OPEN_MPI_NONE},
        Settings{"OpenMpiWordThatIsNoOption", "openmpi", "4 extra", {}, UNSURE, OPEN_MPI_NONE},
        Settings{"MpichUnknownOption", "mpich", "4 -some-new-option", {}, UNSURE, MPICH_NONE},
        Settings{"MpichUnknownHydraVariable", "mpich", "4", {"HYDRA_SOME_NEW_SETTING=1"}, UNSURE, MPICH_NONE},
        // Known options that neither name hosts nor shape the output.
        Settings{"OpenMpiPlacementOptions", "openmpi", "4 --bind-to core --map-by slot -x FOO --report-bindings", {},
                 {"local yes", "output direct"}, {}},
        Settings{"MpichPlacementOptions", "mpich", "4 -bind-to core -genvall -ppn 4", {},
                 {"local yes", "output direct"}, {}},
        // The user's topology file wins over the build directory's.
        Settings{"OpenMpiUsersTopologyFile", "openmpi", "4", {"OMPI_MCA_hwloc_base_topo_file={HOME}/mine.xml"},
                 {"local yes"}, {"env OMPI_MCA_hwloc_base_topo_file"}, {{"build/.keep", ""}}},
        Settings{"OpenMpiWithAHostList", "openmpi", "4 --host a,b", {}, OPEN_MPI_ACROSS, OPEN_MPI_NONE},
        Settings{"OpenMpiWithAHostFileInAnMcaOption", "openmpi", "4 --mca orte_default_hostfile {HOME}/hosts", {},
                 OPEN_MPI_ACROSS, OPEN_MPI_NONE, {{"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiWithADefaultHostFileVariable", "openmpi", "4", {"OMPI_MCA_orte_default_hostfile={HOME}/hosts"},
                 OPEN_MPI_ACROSS, OPEN_MPI_NONE, {{"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiWithADefaultHostListVariable", "openmpi", "4", {"OMPI_MCA_orte_default_dash_host=a,b"},
                 OPEN_MPI_ACROSS, OPEN_MPI_NONE},
        Settings{"OpenMpiWithADefaultHostFileInTheUsersParameters", "openmpi", "4", {}, OPEN_MPI_ACROSS,
                 OPEN_MPI_NONE, {{".openmpi/mca-params.conf", "orte_default_hostfile = {HOME}/hosts\n"},
                 {"hosts", HOSTS_FILE}}},
        // OPAL_SYSCONFDIR moves Open MPI's system files, /etc/openmpi by default.
        Settings{"OpenMpiWithADefaultHostFileInTheSystemsParameters", "openmpi", "4", {"OPAL_SYSCONFDIR={HOME}/etc"},
                 OPEN_MPI_ACROSS, OPEN_MPI_NONE, {{"etc/openmpi-mca-params.conf", "orte_default_hostfile={HOME}/hosts\n"},
                 {"hosts", HOSTS_FILE}}},
        Settings{"OpenMpiWithHostsInTheSystemsDefaultHostFile", "openmpi", "4", {"OPAL_SYSCONFDIR={HOME}/etc"},
                 OPEN_MPI_ACROSS, OPEN_MPI_NONE, {{"etc/openmpi-default-hostfile", HOSTS_FILE}}},
        Settings{"OpenMpiWithARankfileInTheParameterFilesNamed", "openmpi", "4",
                 {"OMPI_MCA_mca_base_param_files={HOME}/params"}, OPEN_MPI_ACROSS, OPEN_MPI_NONE,
                 {{"params", "orte_rankfile = {HOME}/ranks\n"}}},
        // The user's "none" turns the system's default hostfile off.
        Settings{"OpenMpiWithTheDefaultHostFileTurnedOff", "openmpi", "4", {"OPAL_SYSCONFDIR={HOME}/etc"},
                 {"env OMPI_MCA_btl=self,vader", "local yes"}, {}, {{"etc/openmpi-default-hostfile", HOSTS_FILE},
                 {".openmpi/mca-params.conf", "orte_default_hostfile = none\n"}}}),
    [](const testing::TestParamInfo<Settings>& info) { return std::string(info.param.name); });

// --- What run.sh refuses before building or starting anything ------------------

// The most ranks the program supports, as run.sh names it.
constexpr int MOST_PROCESSES = 9990;

struct Refusal {
    const char* name;
    const char* args;
    std::vector<std::string> environment;
    const char* line;  // how run.sh's one line starts; {FS} for the small file system
    bool beyond_memory = false;  // holds only where 9,990 ranks do not fit
    bool almost_full_tmpdir = false;  // TMPDIR on a file system of 32 KiB (root only)
    const char* before = "";  // run first in run.sh's shell
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class Refused : public testing::TestWithParam<Refusal> {};

// KiB of MemAvailable.
long long available_kib() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    long long value = 0;
    std::string unit;
    while (meminfo >> name >> value >> unit)
        if (name == "MemAvailable:") return value;
    return -1;
}

TEST_P(Refused, BeforeAnythingIsBuiltWithOneLineAndStatus2) {
    const Refusal& c = GetParam();
    // Well below what a rank holds under either MPI (docs/failures.md).
    constexpr long long LEAST_RANK_KIB = 5000;
    if (c.beyond_memory && available_kib() > MOST_PROCESSES * LEAST_RANK_KIB)
        GTEST_SKIP() << "this machine holds " << MOST_PROCESSES << " ranks";
    std::vector<std::string> environment = c.environment;
    std::string line = c.line;
    std::unique_ptr<FullFileSystem> fs;
    if (c.almost_full_tmpdir) {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        fs = std::make_unique<FullFileSystem>(32 << 10);
        if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs->error();
        environment.push_back("TMPDIR=" + fs->dir());
        line.replace(line.find("{FS}"), 4, fs->dir());
    }
    const std::string scratch = make_temp_dir();
    const std::string build_dir = scratch + "/build";
    const std::string mark = new_mark();
    std::vector<pid_t> left;
    const Finished finished =
        run_script(script_command(mark, c.args, "", environment, build_dir, c.before), mark, left);
    const bool built = std::filesystem::exists(build_dir);
    remove_tree(scratch);
    std::printf("[ measured ] run.sh %s: exit status %d, stderr:\n%s", c.args, finished.exit_status,
                finished.err.c_str());
    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_EQ(finished.err.rfind(line, 0), 0u) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
    EXPECT_FALSE(built) << "the build directory was made";
    EXPECT_EQ(finished.out, "");
    EXPECT_TRUE(left.empty());
}

constexpr const char* BAD_P = "run.sh: P must be a whole number from 1 to 9990, not ";
constexpr const char* BAD_TIMEOUT = "run.sh: --timeout wants whole seconds from 1 to 999999999, not ";
constexpr const char* COUNT_OPTION = "run.sh: give the number of processes as P alone, not with '";

INSTANTIATE_TEST_SUITE_P(
    Run, Refused,
    testing::Values(
        Refusal{"ZeroRanks", "0", {}, BAD_P},
        Refusal{"Negative", "-1", {}, BAD_P},
        // 2^32 + 2, which a 32-bit conversion would make 2.
        Refusal{"WrapsToTwo", "4294967298", {}, BAD_P},
        Refusal{"BeyondAnyInteger", "99999999999999999999", {}, BAD_P},
        Refusal{"Exponent", "1e3", {}, BAD_P},
        Refusal{"TrailingLetter", "4x", {}, BAD_P},
        Refusal{"LeadingZero", "04", {}, BAD_P},
        Refusal{"Empty", "''", {}, BAD_P},
        Refusal{"OneBeyondTheMost", "9991", {}, BAD_P},
        // P comes first: an option there is no P.
        Refusal{"TimeoutWithoutP", "--timeout 5", {}, BAD_P},
        Refusal{"TimeoutWithoutSeconds", "4 --timeout", {}, "run.sh: --timeout wants a number of seconds after it"},
        Refusal{"TimeoutZero", "4 --timeout 0", {}, BAD_TIMEOUT},
        Refusal{"TimeoutFraction", "4 --timeout 1.5", {}, BAD_TIMEOUT},
        Refusal{"TimeoutFromTheEnvironment", "4", {"MPIEXEC_TIMEOUT=soon"}, BAD_TIMEOUT},
        Refusal{"UnknownMpi", "4", {"BUCKET_SORT_MPI=lam"}, "run.sh: BUCKET_SORT_MPI must be openmpi or mpich, not 'lam'"},
        Refusal{"UnknownProgram", "4", {"BUCKET_SORT_PROGRAM=check_output"},
                "run.sh: BUCKET_SORT_PROGRAM must be bucket_sort, bucket_sort_plain, bucket_sort_small or "
                "bucket_sort_small_plain, not 'check_output'"},
        // The count is P's alone, in whatever spelling either launcher takes.
        Refusal{"CountOption", "1 -np 4", {}, COUNT_OPTION},
        Refusal{"CountOptionOfTwoDashes", "1 --np 4", {}, COUNT_OPTION},
        Refusal{"ShortCountOption", "1 -n 4", {}, COUNT_OPTION},
        Refusal{"ShortCountOptionOfTwoDashes", "1 --n 4", {}, COUNT_OPTION},
        Refusal{"OpenMpisOtherCountOption", "1 -c 4", {}, COUNT_OPTION},
        Refusal{"CountOptionAfterAnEqualsSign", "1 --np=4", {}, COUNT_OPTION},
        Refusal{"CountOptionOfThreeDashes", "1 ---n 4", {}, COUNT_OPTION},
        Refusal{"CountOptionAfterOthers", "1 --timeout 9 --oversubscribe -np 4", {}, COUNT_OPTION},
        Refusal{"AppFile", "1 --app appfile", {}, COUNT_OPTION},
        Refusal{"HydraConfigFile", "1 -configfile launch.conf", {}, COUNT_OPTION},
        Refusal{"TemporaryDirectoryMissing", "1", {"TMPDIR=/nonexistent/tmp"},
                "run.sh: TMPDIR=/nonexistent/tmp is not a writable directory, "},
        // Open MPI's PMIx would fail in MPI_Init, and mpirun hang.
        Refusal{"TemporaryDirectoryAlmostFull", "2", {}, "run.sh: TMPDIR={FS} has ", false, true},
        Refusal{"MoreRanksThanMemoryHolds", "9990", {}, "run.sh: 9990 ranks would need about ", true},
        // 4 descriptors a rank and 64, past which mpirun would hang for good.
        Refusal{"MoreOpenFilesThanTheHardLimit", "16", {},
                "run.sh: 16 ranks need about 128 open files for the launcher, but the hard limit is 127 "
                "(ulimit -Hn); raise it (nofile in /etc/security/limits.conf",
                false, false, "ulimit -n 127; "}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A soft limit of open files too low for the job, under a hard one that is
// enough, is raised for it: the job runs whole (without, mpirun would hang
// until the time limit, and hydra fail at once). Just enough and one short.
struct OpenFiles {
    const char* name;
    const char* limits;  // run first in run.sh's shell
};

void PrintTo(const OpenFiles& c, std::ostream* out) { *out << c.name; }

class SoftOpenFileLimit : public testing::TestWithParam<OpenFiles> {};

TEST_P(SoftOpenFileLimit, IsRaisedToTheHardOneAndTheJobRunsWhole) {
    constexpr int RANKS = 16;  // 4 * 16 + 64 = 128 open files
    const std::string mark = new_mark();
    std::vector<pid_t> left;
    const time_t started = std::time(nullptr);
    const Finished finished = run_script(
        script_command(mark, std::to_string(RANKS) + " --timeout 60", "", {}, BUILD_DIR, GetParam().limits), mark,
        left);
    std::printf("[ measured ] %srun.sh %d: %.2f s, exit status %d, stderr:\n%s", GetParam().limits, RANKS,
                finished.seconds, finished.exit_status, finished.err.c_str());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 0);
    expect_sound_output(finished.out, {RANKS, VALUE_COUNT_REAL, started, std::time(nullptr)});
    EXPECT_EQ(run_sh_lines(finished.err), 0) << finished.err;
    EXPECT_TRUE(left.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Run, SoftOpenFileLimit,
    testing::Values(OpenFiles{"FarBelowTheJobsNeed", "ulimit -Sn 40; "},
                    OpenFiles{"HardLimitJustEnough", "ulimit -Hn 128; ulimit -Sn 40; "}),
    [](const testing::TestParamInfo<OpenFiles>& info) { return std::string(info.param.name); });

// --- A signal to run.sh alone ---------------------------------------------------

struct Sent {
    const char* name;
    int signal;
    const char* args;  // with a time limit, the launcher's errors and output are watched too
    const char* line;
};

void PrintTo(const Sent& c, std::ostream* out) { *out << c.name; }

class Signalled : public testing::TestWithParam<Sent> {};

// How long run.sh may take to end its whole job after the signal.
constexpr double END_SECONDS = 10.0;

TEST_P(Signalled, EndsTheWholeJobAndRunShAsTheSignalWould) {
    const Sent& c = GetParam();
    const std::string mark = new_mark();
    // A test run in the background of a shell would hand on SIGINT ignored,
    // which no trap of run.sh could undo: run.sh starts with the signal at its
    // default, and this binary keeps its own handlers.
    std::vector<std::string> command = script_command(mark, c.args);
    command.insert(command.begin() + 1, "--default-signal=" + std::to_string(c.signal));
    // One rank sorts the whole data set: seconds, well past the signal.
    Started started = start_command(command);
    const pid_t rank = wait_for_rank(mark, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double sent_at = seconds_since_start(started);
    if (rank > 0) kill(started.pid, c.signal);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    std::printf("[ measured ] %s at %.2f s: run.sh ended at %.2f s, exit status %d, stderr:\n%s", c.name,
                sent_at, finished.seconds, finished.exit_status, finished.err.c_str());
    ASSERT_GT(rank, 0) << "the rank never started; stderr: " << finished.err;
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 128 + c.signal);
    EXPECT_LE(finished.seconds - sent_at, END_SECONDS);
    EXPECT_TRUE(has_line(finished.err, std::string(c.line) + "\n")) << finished.err;
    EXPECT_EQ(run_sh_lines(finished.err), 1) << finished.err;
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job outlived run.sh";
}

INSTANTIATE_TEST_SUITE_P(
    ToRunSh, Signalled,
    testing::Values(Sent{"Sigterm", SIGTERM, "1", "run.sh: ended by SIGTERM; the job was ended with it"},
                    Sent{"Sigint", SIGINT, "1", "run.sh: ended by SIGINT; the job was ended with it"},
                    Sent{"Sighup", SIGHUP, "1", "run.sh: ended by SIGHUP; the job was ended with it"},
                    Sent{"SigtermUnderATimeLimit", SIGTERM, "1 --timeout 120",
                         "run.sh: ended by SIGTERM; the job was ended with it"}),
    [](const testing::TestParamInfo<Sent>& info) { return std::string(info.param.name); });

// --- A build that fails or is cut short ------------------------------------------

struct CutBuild {
    const char* name;
    std::vector<std::string> environment;  // the first run's
    // When the first run gets `signal`: once a process of that command name
    // runs, or with a leading '=', once the build's log holds that text.
    const char* at;
    int signal;  // 0: the first run ends by itself
    int exit_status;
    const char* line;  // how the first run's one line starts
    bool runs_again;   // a second run in that build directory must then succeed
};

void PrintTo(const CutBuild& c, std::ostream* out) { *out << c.name; }

class BuildCut : public testing::TestWithParam<CutBuild> {};

// True once the first run of `c` is where its signal is due.
bool reached(const CutBuild& c, const std::string& mark, const std::string& build_dir) {
    if (c.at[0] == '=') return read_file(build_dir + "/.build-output").find(c.at + 1) != std::string::npos;
    for (const pid_t pid : processes_with_environment(MARK, mark))
        if (comm(pid) == std::string(c.at) + "\n") return true;
    return false;
}

TEST_P(BuildCut, SaysSoOnStderrAndTheNextRunConfiguresAgain) {
    const CutBuild& c = GetParam();
    const std::string scratch = make_temp_dir();
    const std::string build_dir = scratch + "/build";
    const std::string mark = new_mark();
    std::vector<std::string> command =
        script_command(mark, std::to_string(PROCESSES), "", c.environment, build_dir);
    // run.sh starts with the signal at its default (a shell's background job
    // would hand SIGINT on ignored, which bash cannot trap).
    if (c.signal != 0) command.insert(command.begin() + 1, "--default-signal=" + std::to_string(c.signal));
    Started started = start_command(command);
    bool signalled = false;
    if (c.signal != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
        while (!signalled && !has_ended(started) && std::chrono::steady_clock::now() < until) {
            if (reached(c, mark, build_dir)) {
                kill(started.pid, c.signal);
                signalled = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<pid_t> left;
    const Finished first = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    std::printf("[ measured ] %s: the first run ended at %.2f s, exit status %d, stderr:\n%s", c.name,
                first.seconds, first.exit_status, first.err.c_str());
    EXPECT_TRUE(c.signal == 0 || signalled) << "the first run never reached " << c.at;
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(first.exit_status, c.exit_status);
    EXPECT_TRUE(has_line(first.err, c.line)) << first.err;
    EXPECT_EQ(run_sh_lines(first.err), 1) << first.err;
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run outlived it";
    if (c.runs_again) {
        // Configuring and building the program from nothing on a loaded machine.
        constexpr int BUILD_WAIT_SECONDS = 900;
        const std::string again = new_mark();
        const time_t started_at = std::time(nullptr);
        Started second = start_command(script_command(again, std::to_string(PROCESSES), "", {}, build_dir));
        const Finished finished = wait_command(second, BUILD_WAIT_SECONDS, [&] { left = left_behind(again); });
        const time_t ended_at = std::time(nullptr);
        std::printf("[ measured ] the next run: %.2f s, exit status %d, stderr:\n%s", finished.seconds,
                    finished.exit_status, finished.err.c_str());
        EXPECT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_status, 0) << finished.err;
        expect_sound_output(finished.out, {PROCESSES, VALUE_COUNT_REAL, started_at, ended_at});
        EXPECT_TRUE(left.empty());
        // A built tree's next run looks in its run cache alone, which must
        // notice a program that is gone.
        std::filesystem::remove(build_dir + "/src/bucket_sort");
        const std::string third = new_mark();
        const time_t rebuilt_at = std::time(nullptr);
        Started rebuilt = start_command(script_command(third, std::to_string(PROCESSES), "", {}, build_dir));
        const Finished after = wait_command(rebuilt, BUILD_WAIT_SECONDS, [&] { left = left_behind(third); });
        std::printf("[ measured ] the run after the program was removed: %.2f s, exit status %d, stderr:\n%s",
                    after.seconds, after.exit_status, after.err.c_str());
        EXPECT_EQ(after.exit_status, 0) << after.err;
        EXPECT_NE(after.err.find("==> building"), std::string::npos) << after.err;
        expect_sound_output(after.out, {PROCESSES, VALUE_COUNT_REAL, rebuilt_at, std::time(nullptr)});
        EXPECT_TRUE(left.empty());
    }
    remove_tree(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    FirstRun, BuildCut,
    testing::Values(
        CutBuild{"ConfigureFails", {"CXX=/bin/false"}, "", 0, 1, "run.sh: configuring ", true},
        CutBuild{"SigtermJustAfterConfiguringDone", {}, "=-- Configuring done", SIGTERM, 128 + SIGTERM,
                 "run.sh: ended by SIGTERM before the job started\n", true},
        CutBuild{"SigintDuringConfigure", {}, "cmake", SIGINT, 128 + SIGINT,
                 "run.sh: ended by SIGINT before the job started\n", false},
        CutBuild{"SigintDuringTheBuild", {}, "=Building CXX object", SIGINT, 128 + SIGINT,
                 "run.sh: ended by SIGINT before the job started\n", false}),
    [](const testing::TestParamInfo<CutBuild>& info) { return std::string(info.param.name); });

// --- Runs started at once --------------------------------------------------------

// Three runs at once on a build directory that does not exist yet: one
// configures and builds, the others wait and say so, and every one gets a
// whole program and an exact report.
TEST(RunsAtOnce, OnAFreshTreeAllSucceedExactly) {
    constexpr int RUNS = 3;
    constexpr int RANKS = 2;
    // Configuring and building the program from nothing on a loaded machine.
    constexpr int BUILD_WAIT_SECONDS = 900;
    const std::string scratch = make_temp_dir();
    const std::string build_dir = scratch + "/build";
    std::vector<std::string> marks;
    std::vector<Started> runs;
    const time_t started_at = std::time(nullptr);
    for (int i = 0; i < RUNS; ++i) {
        marks.push_back(new_mark());
        runs.push_back(start_command(script_command(marks.back(), std::to_string(RANKS), "", {}, build_dir)));
    }
    std::vector<Finished> finished;
    std::vector<std::vector<pid_t>> left(RUNS);
    for (int i = 0; i < RUNS; ++i)
        finished.push_back(wait_command(runs[i], BUILD_WAIT_SECONDS, [&] { left[i] = left_behind(marks[i]); }));
    const time_t ended_at = std::time(nullptr);
    remove_tree(scratch);
    int waited = 0;
    for (int i = 0; i < RUNS; ++i) {
        std::printf("[ measured ] run %d: %.2f s, exit status %d, stderr:\n%s", i, finished[i].seconds,
                    finished[i].exit_status, finished[i].err.c_str());
        EXPECT_FALSE(finished[i].timed_out) << "run " << i;
        EXPECT_EQ(finished[i].exit_status, 0) << "run " << i << ": " << finished[i].err;
        expect_sound_output(finished[i].out, {RANKS, VALUE_COUNT_REAL, started_at, ended_at});
        waited += finished[i].err.find("run.sh: waiting ") != std::string::npos;
        EXPECT_TRUE(left[i].empty()) << "run " << i;
    }
    EXPECT_GE(waited, RUNS - 1) << "a run that waited for the build did not say so";
}

// --- --help ----------------------------------------------------------------------

struct HelpOf {
    const char* script;
    std::vector<std::string> options;  // each named in its help
};

void PrintTo(const HelpOf& c, std::ostream* out) { *out << c.script; }

class Help : public testing::TestWithParam<HelpOf> {};

TEST_P(Help, SaysWhatItDoesItsOptionsAndExitStatusesAndStartsNothing) {
    const HelpOf& c = GetParam();
    const std::string script = std::filesystem::path(RUN_SCRIPT).parent_path() / c.script;
    const std::string scratch = make_temp_dir();
    const Finished finished =
        run_command({"env", "BUILD_DIR=" + scratch + "/build", script, "--help"}, 60);
    const bool built = std::filesystem::exists(scratch + "/build");
    remove_tree(scratch);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_EQ(finished.out.rfind("usage: scripts/", 0), 0u) << finished.out;
    EXPECT_NE(finished.out.find("\nExit status"), std::string::npos) << finished.out;
    EXPECT_NE(finished.out.find("BUCKET_SORT_MPI"), std::string::npos) << finished.out;
    for (const std::string& option : c.options)
        EXPECT_NE(finished.out.find(" " + option), std::string::npos) << "no " << option << " in:\n" << finished.out;
    EXPECT_EQ(finished.err, "");
    EXPECT_FALSE(built);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Help,
                         testing::Values(HelpOf{"run.sh", {"P ", "--timeout S", "options ", "--help"}},
                                         HelpOf{"test.sh", {"--quick", "--help"}},
                                         HelpOf{"setup.sh", {"--help"}},
                                         HelpOf{"launch_settings.sh", {"P ", "--output-wrapper", "--help"}}),
                         [](const testing::TestParamInfo<HelpOf>& info) {
                             std::string name = info.param.script;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

}  // namespace
