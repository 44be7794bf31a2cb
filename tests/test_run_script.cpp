// scripts/run.sh as a user starts it, on the real program: exit 0 only when
// the whole report reached standard output, a clear line and a non-zero exit
// whenever it did not; --timeout ends a job that hangs, leaving nothing behind;
// on this machine alone the shared-memory transport is picked, and the user's
// own choice wins over it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "sound_run.h"

namespace {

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
// every process carrying `mark`. `shell` may add a redirection or a pipe.
std::vector<std::string> script_command(const std::string& mark, const std::string& args,
                                        const std::string& shell = "",
                                        const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {"env", std::string("BUILD_DIR=") + BUILD_DIR,
                                     std::string(MARK) + "=" + mark};
    argv.insert(argv.end(), environment.begin(), environment.end());
    const std::string script = std::string(RUN_SCRIPT) + " " + args + " " + shell;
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
        mark, [rank](pid_t pid) { return environment_value(pid, "OMPI_COMM_WORLD_RANK") == std::to_string(rank); },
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
}

// --- Output that did not all arrive -------------------------------------------

// A small file system of its own, mounted for a test, that the report overfills.
class FullFileSystem {
public:
    static constexpr const char* SOURCE = "bucket_sort_full_fs";  // the name in /proc/mounts
    static constexpr long long BYTES = 4 << 20;                   // well short of the report

    FullFileSystem() {
        remove_abandoned();
        dir_ = make_temp_dir();
        const std::string options = "size=" + std::to_string(BYTES);
        if (mount(SOURCE, dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~FullFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        remove_tree(dir_);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

private:
    // What an earlier run could not unmount (killed in the middle) goes first.
    static void remove_abandoned() {
        std::ifstream mounts("/proc/mounts");
        std::string source, target, rest;
        while (mounts >> source >> target && std::getline(mounts, rest)) {
            if (source != SOURCE) continue;
            umount2(target.c_str(), MNT_DETACH);
            remove_tree(target);
        }
    }

    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

struct LostOutput {
    const char* name;
    const char* shell;    // what follows run.sh's arguments in bash; FS is the small file system
    bool on_full_fs;      // needs FullFileSystem, so root
    const char* line;     // run.sh's line on standard error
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
    const Finished finished = run_script(script_command(mark, std::to_string(PROCESSES), shell), mark, left);
    std::printf("[ measured ] run.sh %d %s: %.2f s, exit status %d, stderr:\n%s", PROCESSES, c.shell,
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

INSTANTIATE_TEST_SUITE_P(
    Stdout, OutputLost,
    testing::Values(
        LostOutput{"DevFull", "> /dev/full", false, NO_SPACE},
        LostOutput{"FileSystemFillsPartWay", "> FS/report.txt", true, NO_SPACE},
        LostOutput{"ReaderGoesAway", "| head -c 1000 > /dev/null", false,
                   "run.sh: the output did not all reach standard output (Broken pipe); "
                   "the report there is incomplete"},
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
    bool stop_mpirun;     // else rank 1
    int ends_after;       // seconds, at the earliest
    const char* line;
};

void PrintTo(const Hang& c, std::ostream* out) { *out << c.name; }

class TimeLimit : public testing::TestWithParam<Hang> {};

TEST_P(TimeLimit, EndsTheJobNonZeroLeavingNothing) {
    const Hang& c = GetParam();
    const std::string mark = new_mark();
    Started started = start_command(
        script_command(mark, "2 --timeout " + std::to_string(LIMIT_SECONDS)));
    // Once the ranks run: a stopped mpirun leaves them to run.sh to end.
    const pid_t rank = wait_for_rank(mark, 1);
    const pid_t target = c.stop_mpirun && rank > 0
        ? wait_for_process(mark, [](pid_t pid) { return comm(pid) == "mpirun\n"; }, 1)
        : rank;
    if (target > 0) kill(target, SIGSTOP);
    const double stopped_at = seconds_since_start(started);
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    std::printf("[ measured ] %s stopped at %.2f s: run.sh ended at %.2f s, exit status %d, stderr:\n%s",
                c.stop_mpirun ? "mpirun" : "rank 1", stopped_at, finished.seconds, finished.exit_status,
                finished.err.c_str());
    ASSERT_GT(target, 0) << "never saw the process to stop; stderr: " << finished.err;
    ASSERT_FALSE(finished.timed_out) << "the job hung past its time limit";
    EXPECT_NE(finished.exit_status, 0);
    EXPECT_GE(finished.seconds, c.ends_after);
    EXPECT_LE(finished.seconds, c.ends_after + LATE_SECONDS);
    EXPECT_TRUE(has_line(finished.err, std::string(c.line))) << finished.err;
    EXPECT_EQ(finished.out, "");
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job outlived run.sh";
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, TimeLimit,
    testing::Values(
        Hang{"ARank", false, LIMIT_SECONDS, "run.sh: the job ran into its time limit of 3 s and was ended"},
        // mpirun cannot act on its own limit: run.sh ends the job.
        Hang{"Mpirun", true, LIMIT_SECONDS + WATCHDOG_GRACE_SECONDS,
             "run.sh: mpirun did not end the job 5 s past its time limit; ending it\n"}),
    [](const testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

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
    if (!launcher().open_mpi)
        GTEST_SKIP() << "Open MPI only: the transport is chosen by Open MPI's MCA parameters";
    const Placement& c = GetParam();
    std::vector<std::string> environment = c.environment;
    std::string home;
    if (c.param_file) {
        home = make_temp_dir();
        std::filesystem::create_directory(home + "/.openmpi");
        std::ofstream(home + "/.openmpi/mca-params.conf") << c.param_file;
        environment.push_back("HOME=" + home);
    }
    const std::string mark = new_mark();
    const time_t started_at = std::time(nullptr);
    Started started = start_command(
        script_command(mark, std::to_string(c.processes) + " " + c.args, "", environment));
    const pid_t rank = wait_for_rank(mark, 0);
    const std::string pml = rank > 0 ? environment_value(rank, "OMPI_MCA_pml") : "?";
    const std::string btl = rank > 0 ? environment_value(rank, "OMPI_MCA_btl") : "?";
    const std::string binding = rank > 0 ? environment_value(rank, "OMPI_MCA_hwloc_base_binding_policy") : "?";
    std::vector<pid_t> left;
    const Finished finished = wait_command(started, WAIT_SECONDS, [&] { left = left_behind(mark); });
    const time_t ended_at = std::time(nullptr);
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

}  // namespace
