// Starting the programs under test as separate processes, under the MPI's
// launcher or not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct Finished {
    int exit_status = -1;    // -1 when killed by a signal, timed out or hung
    bool timed_out = false;
    // The launcher outlived everything it had started by
    // LAUNCHER_HANG_SECONDS, holding them as zombies, and was killed.
    bool launcher_hung = false;
    double seconds = 0.0;
    std::string out;         // standard output
    std::string err;         // standard error
};

// How long a launcher may go on once all it started has ended, unreaped:
// Open MPI 4.1.4's mpirun may hang for good in its finalize after an
// MPI_Abort, its ranks zombies it never reaps (docs/failures.md).
constexpr int LAUNCHER_HANG_SECONDS = 5;

// Runs argv[0] with argv, its output kept in files under a fresh directory;
// the whole process group is killed after timeout_seconds, or once the
// command, when it is the launcher, has hung (Finished::launcher_hung). With
// rlimit_as > 0 the child's address space is limited to that many bytes.
Finished run_command(const std::vector<std::string>& argv, int timeout_seconds,
                     long long rlimit_as = 0);

// A command started by start_command and not yet waited for.
struct Started {
    pid_t pid = -1;
    std::string dir;  // holds its output files
    std::chrono::steady_clock::time_point start;
    // Watched for a hang after its children have ended: set for the launcher
    // (argv[0], perhaps after env and its assignments).
    bool launcher = false;
};

// Starts argv[0] with argv in a process group of its own, as run_command does,
// and returns at once.
Started start_command(const std::vector<std::string>& argv, long long rlimit_as = 0);

// Waits for a started command; after timeout_seconds its whole process group
// is killed. `at_end` runs the moment it has ended, before what is left of its
// group is killed, so that a test can look for processes it left behind.
Finished wait_command(Started& started, int timeout_seconds,
                      const std::function<void()>& at_end = {});

// The children of `parent` still running, and those that have ended but are
// not reaped yet (zombies).
struct Children {
    std::vector<pid_t> running;
    std::vector<pid_t> zombies;
};
Children children_of(pid_t parent);

// True once the command has ended; it is still left for wait_command to collect.
bool has_ended(const Started& started);

// Seconds since the command started.
double seconds_since_start(const Started& started);

// What differs between the launchers of the two MPIs, for the MPI the tests
// are built on: Open MPI's mpirun or MPICH's hydra (mpiexec.mpich).
struct Launcher {
    bool open_mpi;
    const char* name;           // as a test's messages name it
    const char* rank_variable;  // in each rank's environment
    // The launcher's own processes by their command name (/proc/PID/comm).
    std::vector<std::string> process_names;
    // How it ends a job one of whose ranks was killed (SIGKILL): its exit
    // status, and a text of its notice, on stdout or stderr.
    int killed_rank_status;
    const char* killed_rank_notice;
    bool killed_rank_notice_on_stdout;
    // How it ends a job that outlived its time limit (time_limited).
    int time_limit_status;
    const char* time_limit_notice;
    bool time_limit_notice_on_stdout;
};
const Launcher& launcher();

// Standard output less the launcher's own notice of a job it ended badly:
// hydra writes its "BAD TERMINATION" banner there, also when it wins the race
// with a rank's MPI_Abort; Open MPI writes nothing of its own there.
std::string without_launcher_notice(const std::string& out);

// The launcher -n `processes` PROGRAM ARGS..., oversubscribed, with run-as-root
// allowed only when the tests really run as root (both Open MPI's; hydra needs
// neither). A non-empty output_dir keeps each rank's output apart there, to be
// read at rank_output. `mpirun_options` go before the program.
std::vector<std::string> mpirun_command(int processes, const std::string& program,
                                        const std::vector<std::string>& program_args = {},
                                        const std::string& output_dir = "",
                                        const std::vector<std::string>& mpirun_options = {});

// Where a job of mpirun_command with `output_dir` kept rank `rank`'s stream
// ("stdout" or "stderr").
std::string rank_output(const std::string& output_dir, int rank, int processes,
                        const std::string& stream);

// A command of mpirun_command's that the launcher itself ends after `seconds`:
// Open MPI's --timeout, hydra's MPIEXEC_TIMEOUT.
std::vector<std::string> time_limited(const std::vector<std::string>& command, int seconds);

// Processes of the process group `group` (a started command's pid) that are
// the launcher's own, as "NAME PID".
std::vector<std::string> launcher_processes(pid_t group);

// A new empty directory under TMPDIR, removed with everything in it by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);

// Processes, zombies aside, whose executable is the file at `path`.
std::vector<pid_t> processes_running(const std::string& path);

// A process's CPU time (user and system) in seconds; -1 once it is gone.
double cpu_seconds(pid_t pid);

// True once every thread of a process is stopped by a signal.
bool is_stopped(pid_t pid);

// The value of NAME in a process's environment, or "" when it has none.
std::string environment_value(pid_t pid, const std::string& name);

// Processes, zombies aside, whose environment holds NAME=VALUE: all that a
// command started with a variable of its own has started in turn.
std::vector<pid_t> processes_with_environment(const std::string& name, const std::string& value);

// Waits until `processes` processes run the file at `path`, each with at
// least `cpu` CPU seconds (well inside its sort, for the ranks of a job), and
// returns their pids; none if that did not come within `timeout_seconds`, or
// before `job`, when given, ended.
std::vector<pid_t> wait_for_busy_processes(const std::string& path, int processes, double cpu,
                                           double timeout_seconds,
                                           const Started* job = nullptr);

// The one of `pids` whose environment gives `variable` (the launcher's rank
// variable: launcher().rank_variable, SLURM_PROCID) the value `rank`; -1 if none.
pid_t pid_of_rank(const std::vector<pid_t>& pids, const std::string& variable, int rank);

// A copy of a program at a path of its own, so that the processes of one test
// can be told from any other run of the same program by their executable.
// Whatever still runs it is killed, and the copy removed, when it goes.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string& program);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};
