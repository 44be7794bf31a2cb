/*
 * Starts commands, mostly MPI launchers, as separate process groups and follows them through /proc
 * until they end. start_command forks the job with its output going to files in a temporary
 * directory. wait_command then polls it, ends it on a time limit or a hung launcher, sweeps its
 * group, reads the files back and removes the directory. A started job should therefore go through
 * wait_command once. Groups and directories are registered with the interrupt clean-up while they
 * exist and taken back afterwards. The remaining helpers build launcher command lines for Open MPI
 * or hydra and find processes by executable, environment, parent or group.
 */
#include "launch.h"
#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef MPIEXEC
// time_limited and runs_the_launcher find the launcher by comparing arguments with this exact
// string, so a command has to carry it as an argument of its own.
#define MPIEXEC "mpirun"
#endif
#ifndef BUCKET_SORT_MPI
// Only the value "mpich" selects the hydra branches; anything else is treated as Open MPI.
#define BUCKET_SORT_MPI "openmpi"
#endif

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bucket_sort_test.XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    on_interrupt_remove_dir(pattern);
    return pattern;
}

// The directory stays registered until it has been removed, so an interrupt in between still
// cleans it up. Errors are ignored.
void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    dir_removed(path);
}

// A file that cannot be opened reads as an empty string. The /proc readers below count on this,
// since a process may vanish between being listed and being read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Set by the build from the MPI the programs are built on.
const bool OPEN_MPI = std::string(BUCKET_SORT_MPI) != "mpich";

}  // namespace

const Launcher& launcher() {
    // The statuses and notices as each launcher gave them on this machine
    // (Open MPI 4.1.4, MPICH 4.0.2's hydra).
    static const Launcher open_mpi{
        true, "mpirun", "OMPI_COMM_WORLD_RANK", {"mpirun", "mpiexec", "orterun", "orted"},
        137, "exited on signal 9 (Killed)", false,
        110, "The user-provided time limit for job execution has been reached", false};
    static const Launcher hydra{
        false, "mpiexec (hydra)", "PMI_RANK",
        {"mpiexec", "mpiexec.hydra", "mpiexec.mpich", "hydra_pmi_proxy"},
        9, "BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES", true,
        255, "APPLICATION TIMED OUT", true};
    return OPEN_MPI ? open_mpi : hydra;
}

// Cuts hydra's banner out of the output and joins what stood before and after it. Output without
// the notice, or without a rule on both sides of it, comes back unchanged.
std::string without_launcher_notice(const std::string& out) {
    if (OPEN_MPI) return out;
    // The banner: an empty line, a rule, its lines, a rule, then perhaps the
    // exit string and two lines of advice.
    const std::string rule(83, '=');
    const auto notice = out.find(launcher().killed_rank_notice);
    if (notice == std::string::npos) return out;
    auto start = out.rfind(rule, notice);
    if (start == std::string::npos) return out;
    // The banner's leading empty line goes too: in "5\n\n===" the rule starts at 3, start moves to
    // 2, and "5\n" is kept.
    if (start > 0 && out[start - 1] == '\n') --start;
    auto end = out.find(rule, notice);
    if (end == std::string::npos) return out;
    end = out.find('\n', end);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string exit_string = "YOUR APPLICATION TERMINATED WITH THE EXIT STRING";
    const std::string advice = "Please see the FAQ page for debugging suggestions\n";
    // end is at most out.size() here, which compare accepts as a position. If the exit string is
    // there but the advice is not, only the banner is cut.
    if (out.compare(end, exit_string.size(), exit_string) == 0) {
        const auto last = out.find(advice, end);
        if (last != std::string::npos) end = last + advice.size();
    }
    return out.substr(0, start) + out.substr(end);
}

std::vector<std::string> mpirun_command(int processes, const std::string& program,
                                        const std::vector<std::string>& program_args,
                                        const std::string& output_dir,
                                        const std::vector<std::string>& mpirun_options) {
    std::vector<std::string> argv = {MPIEXEC};
    if (OPEN_MPI) {
        argv.insert(argv.end(), {"--oversubscribe", "-np", std::to_string(processes)});
        // Open MPI's mpirun refuses to run as root without this option.
        if (geteuid() == 0) argv.push_back("--allow-run-as-root");
        if (!output_dir.empty()) argv.insert(argv.end(), {"--output-filename", output_dir});
    } else {
        argv.insert(argv.end(), {"-n", std::to_string(processes)});
    }
    // Launcher options must precede the program: what follows its name is passed to it as its own
    // arguments.
    argv.insert(argv.end(), mpirun_options.begin(), mpirun_options.end());
    if (!OPEN_MPI && !output_dir.empty()) {
        // hydra's -outfile-pattern takes the output away from its own stdout,
        // which the tests judge too: each rank copies its streams to its files.
        std::filesystem::create_directories(output_dir);
        // "rank_output" becomes the shell's $0 and output_dir its $1; after the shift, "$@" is the
        // program with its arguments. exec replaces bash with the program, so the rank's process
        // shows the program as its executable. The second tee writes to >&2 so that the copied
        // errors stay on standard error.
        argv.insert(argv.end(),
                    {"bash", "-c",
                     "dir=$1; shift; exec \"$@\" > >(exec tee \"$dir/rank.$PMI_RANK.stdout\") "
                     "2> >(exec tee \"$dir/rank.$PMI_RANK.stderr\" >&2)",
                     "rank_output", output_dir});
    }
    argv.push_back(program);
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    return argv;
}

std::string rank_output(const std::string& output_dir, int rank, int processes,
                        const std::string& stream) {
    if (!OPEN_MPI) return output_dir + "/rank." + std::to_string(rank) + "." + stream;
    // mpirun pads the rank to the width of the largest one: rank.07 of 16.
    std::string number = std::to_string(rank);
    // Rank 7 of 16: the largest rank, "15", has two digits and "7" has one, so one zero is
    // inserted. This needs rank < processes, as the difference of the sizes is unsigned.
    number.insert(0, std::to_string(processes - 1).size() - number.size(), '0');
    return output_dir + "/1/rank." + number + "/" + stream;
}

// Open MPI takes the limit as an option right after the launcher, hydra from the environment:
// "mpiexec -n 2 p" with 5 seconds becomes "env MPIEXEC_TIMEOUT=5 mpiexec -n 2 p". A command
// without the launcher is returned unchanged.
std::vector<std::string> time_limited(const std::vector<std::string>& command, int seconds) {
    std::vector<std::string> argv = command;
    auto at = std::find(argv.begin(), argv.end(), std::string(MPIEXEC));
    if (at == argv.end()) return argv;
    if (OPEN_MPI)
        argv.insert(at + 1, {"--timeout", std::to_string(seconds)});
    else
        argv.insert(at, {"env", "MPIEXEC_TIMEOUT=" + std::to_string(seconds)});
    return argv;
}

namespace {

// True when argv runs the launcher: MPIEXEC itself, or through env.
bool runs_the_launcher(const std::vector<std::string>& argv) {
    // Skips "env" and its NAME=value arguments, the form time_limited produces. Under another
    // wrapper the answer is false, as the launcher's children would then not be children of the
    // started process.
    size_t at = 0;
    if (!argv.empty() && argv[0] == "env")
        for (at = 1; at < argv.size() && argv[at].find('=') != std::string::npos; ++at) {
        }
    return at < argv.size() && argv[at] == MPIEXEC;
}

}  // namespace

// An rlimit_as of zero or less sets no limit. The caller owns the result until wait_command has
// reaped the process and removed its directory.
Started start_command(const std::vector<std::string>& argv, long long rlimit_as) {
    Started started;
    started.launcher = runs_the_launcher(argv);
    // Comes before the fork: the child needs the paths, and registering the directory also
    // installs the interrupt handling, whose recorded pid goes into the job marker.
    started.dir = make_temp_dir();
    const std::string out_path = started.dir + "/stdout";
    const std::string err_path = started.dir + "/stderr";
    started.start = std::chrono::steady_clock::now();

    const pid_t child = fork();
    if (child == 0) {
        // Done here and again in the parent, so that the group exists whichever of the two runs
        // first.
        setpgid(0, 0);
        // The child leads its group, so its pid is the group's id, and others can compute the same
        // value from Started::pid.
        std::string marker = std::string(JOB_MARKER) + "=" + job_marker_value(getpid());
        // putenv keeps the pointer instead of copying, so marker has to live until execvp.
        putenv(marker.data());
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (rlimit_as > 0) {
            // Setting the hard limit too keeps an unprivileged program from raising it again. It
            // is inherited through exec by what the command starts.
            const rlimit limit{static_cast<rlim_t>(rlimit_as), static_cast<rlim_t>(rlimit_as)};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit leaves out the exit handlers and buffered output inherited from the test binary.
        // 127 is the shell's status for a command not found.
        _exit(127);
    }
    setpgid(child, child);
    // Needs the group to exist already: once an interrupt has been caught, this call kills the
    // group and does not return.
    on_interrupt_end_group(child);
    started.pid = child;
    return started;
}

bool has_ended(const Started& started) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so wait_command can still collect its status. With
    // WNOHANG, a si_pid of 0 means it has not ended yet.
    return waitid(P_PID, started.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

double seconds_since_start(const Started& started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started.start).count();
}

// The wait ends in one of three ways: the process exits, the time limit passes, or the launcher is
// judged hung. The last two kill the whole group and then reap the child.
Finished wait_command(Started& started, int timeout_seconds, const std::function<void()>& at_end) {
    const pid_t child = started.pid;
    Finished finished;
    int status = 0;
    // Since when the launcher's children have all ended, unreaped; a look
    // each quarter of a second.
    double ended_since = -1.0;
    double next_look = 0.0;
    size_t zombies = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        const double now = seconds_since_start(started);
        if (now > timeout_seconds) {
            finished.timed_out = true;
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        if (started.launcher && now >= next_look) {
            next_look = now + 0.25;
            const Children children = children_of(child);
            zombies = children.zombies.size();
            // A child still running, even a stopped one, restarts the count, and so does having no
            // children, as before the ranks are started. Only an unbroken run of looks that find
            // nothing but zombies counts as a hang.
            if (!children.running.empty() || zombies == 0) {
                ended_since = -1.0;
            } else if (ended_since < 0.0) {
                ended_since = now;
            } else if (now - ended_since >= LAUNCHER_HANG_SECONDS) {
                finished.launcher_hung = true;
                kill(-child, SIGKILL);
                waitpid(child, &status, 0);
                std::printf("[ launcher ] pid %d had not exited %d s after all %zu processes it "
                            "started had ended, unreaped: hung, killed after %.1f s\n",
                            static_cast<int>(child), LAUNCHER_HANG_SECONDS, zombies,
                            seconds_since_start(started));
                std::fflush(stdout);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    finished.seconds = seconds_since_start(started);
    // Runs after the launcher's end but before the sweep, so it can still look at processes left
    // in the group. Its own time is not in finished.seconds.
    if (at_end) at_end();
    // Whatever the launcher left behind in its group goes too.
    kill(-child, SIGKILL);
    // Only after the kill, so that an interrupt before this point still ends the group.
    group_ended(child);
    // The flags are tested as well because the process may have exited by itself just before the
    // kill. A death by signal leaves exit_status at its initial value.
    if (!finished.timed_out && !finished.launcher_hung && WIFEXITED(status))
        finished.exit_status = WEXITSTATUS(status);
    finished.out = read_file(started.dir + "/stdout");
    finished.err = read_file(started.dir + "/stderr");
    remove_tree(started.dir);
    // The pid has been reaped and may be given to another process, so it must not be used again.
    started.pid = -1;
    return finished;
}

Finished run_command(const std::vector<std::string>& argv, int timeout_seconds,
                     long long rlimit_as) {
    Started started = start_command(argv, rlimit_as);
    return wait_command(started, timeout_seconds);
}

namespace {

// Every process there is now, zombies included.
std::vector<pid_t> all_processes() {
    // The list is a snapshot: a process in it may be gone when a caller looks at it, and must then
    // simply fail to match.
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace

Children children_of(pid_t parent) {
    Children children;
    for (const pid_t pid : all_processes()) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        // In "12 (a b) S 7" close is at the ')', so close + 2 is the 'S': state is 'S' and ppid is
        // 7.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        if (!(fields >> state >> ppid) || ppid != parent) continue;
        (state == 'Z' ? children.zombies : children.running).push_back(pid);
    }
    return children;
}

std::vector<pid_t> processes_running(const std::string& path) {
    std::vector<pid_t> found;
    // By the file itself, not its name: a process in another mount namespace
    // (ip netns exec makes one) may show the same file under another path.
    struct stat program {};
    if (stat(path.c_str(), &program) != 0) return found;
    for (const pid_t pid : all_processes()) {
        // A zombie has no executable any more; one that is still running has.
        struct stat exe {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        if (stat(link.c_str(), &exe) == 0 && exe.st_dev == program.st_dev &&
            exe.st_ino == program.st_ino)
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> processes_with_environment(const std::string& name, const std::string& value) {
    std::vector<pid_t> found;
    // environment_value also returns "" for a variable that is not set, so an empty value would
    // match nearly every process.
    if (value.empty()) return found;
    // A zombie's environment reads as empty.
    for (const pid_t pid : all_processes())
        if (environment_value(pid, name) == value) found.push_back(pid);
    return found;
}

// True only if each thread is in state T, as a stop signal reaches a process's threads one after
// another. A process that is gone has no threads to list and gives false.
bool is_stopped(pid_t pid) {
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string stat = read_file(task.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "T") != 0) return false;
        any = true;
    }
    return any;
}

double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name are fields 1 and 2. Fields 14 and 15 are
    // user and system time in clock ticks: 150 and 50 ticks at 100 a second give 2.0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the pids once exactly `processes` of them run the file and each has used `cpu` seconds,
// which shows them past their start. The result is empty on timeout or when the job ends first;
// the job is not reaped here.
std::vector<pid_t> wait_for_busy_processes(const std::string& path, int processes, double cpu,
                                           double timeout_seconds, const Started* job) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < until && !(job != nullptr && has_ended(*job))) {
        const std::vector<pid_t> pids = processes_running(path);
        int busy = 0;
        for (const pid_t pid : pids) busy += cpu_seconds(pid) >= cpu;
        if (static_cast<int>(pids.size()) == processes && busy == processes) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Covers only processes still in the group. The kernel cuts comm to 15 characters, which
// "hydra_pmi_proxy" just fits.
std::vector<std::string> launcher_processes(pid_t group) {
    std::vector<std::string> found;
    const std::vector<std::string>& names = launcher().process_names;
    for (const pid_t pid : all_processes()) {
        if (getpgid(pid) != group) continue;
        std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (std::find(names.begin(), names.end(), name) != names.end())
            found.push_back(name + " " + std::to_string(pid));
    }
    return found;
}

// Gives -1 when none of the pids carries that rank, which is compared as text.
pid_t pid_of_rank(const std::vector<pid_t>& pids, const std::string& variable, int rank) {
    for (const pid_t pid : pids)
        if (environment_value(pid, variable) == std::to_string(rank)) return pid;
    return -1;
}

// Reads the environment the process was given at exec, as NAME=value entries that each end in a
// NUL. An unset variable, an empty one and an unreadable process all give "".
std::string environment_value(pid_t pid, const std::string& name) {
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name + "=";
    size_t at = 0;
    while (at < environ.size()) {
        const size_t end = environ.find('\0', at);
        const std::string entry = environ.substr(at, end == std::string::npos ? end : end - at);
        // The prefix includes the '=', so looking for PMI_RANK does not match an entry such as
        // PMI_RANKS=4.
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// The copy is a file of its own, with its own inode, so processes_running(path_) finds the
// processes of this copy and not others running the original program.
ProgramCopy::ProgramCopy(const std::string& program) : dir_(make_temp_dir()) {
    path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

ProgramCopy::~ProgramCopy() {
    // Must come before the removal: processes_running identifies the file by stat and finds
    // nothing once it is gone.
    for (const pid_t pid : processes_running(path_)) kill(pid, SIGKILL);
    remove_tree(dir_);
}
