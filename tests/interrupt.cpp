#include "interrupt.h"

#include "launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

// How long mpirun is given to end its ranks after SIGTERM.
constexpr auto GROUP_GRACE = std::chrono::seconds(2);
// The most a fixture's clean-up command may take.
constexpr auto COMMAND_LIMIT = std::chrono::seconds(120);

struct Registry {
    std::mutex mutex;
    std::set<pid_t> groups;
    std::set<std::string> dirs;
    std::map<int, std::vector<std::string>> commands;
    int next_token = 0;
};

// Never destroyed: the clean-up may run while the binary exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

int wake[2] = {-1, -1};
pid_t installer = 0;
// The signal caught, once one has been.
volatile sig_atomic_t caught = 0;

void on_signal(int sig) {
    // A child forked by the tests that has not yet run exec dies as it would.
    if (getpid() != installer) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    caught = sig;
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (write(wake[1], &byte, 1) < 0) {
    }
    errno = saved;
}

void say(const char* text) {
    std::string line = std::string("[ interrupted ] ") + text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
}

bool group_lives(pid_t group) { return kill(-group, 0) == 0 || errno != ESRCH; }

// Reaps nothing: the tests' own wait collects their children.
bool is_zombie(pid_t pid) {
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(stat_path.c_str(), "r");
    if (f == nullptr) return true;
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    const std::string stat(buffer, n);
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Every process whose executable is a file in one of `dirs`.
void kill_programs_in(const std::set<std::string>& dirs) {
    std::set<std::pair<dev_t, ino_t>> files;
    for (const std::string& dir : dirs) {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            struct stat st {};
            if (stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.insert({st.st_dev, st.st_ino});
        }
    }
    if (files.empty()) return;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat exe {};
        if (stat((entry.path() / "exe").c_str(), &exe) == 0 && files.count({exe.st_dev, exe.st_ino}))
            kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
}

// Every process but this one that carries the marker of one of `groups`;
// how many.
int kill_marked(const std::set<pid_t>& groups) {
    int killed = 0;
    for (const pid_t group : groups)
        for (const pid_t pid : processes_with_environment(JOB_MARKER, job_marker_value(group)))
            if (pid != getpid() && kill(pid, SIGKILL) == 0) ++killed;
    return killed;
}

void run(const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (child < 0) return;
    const auto until = std::chrono::steady_clock::now() + COMMAND_LIMIT;
    while (waitpid(child, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

[[noreturn]] void clean_up_and_die() {
    unsigned char byte = 0;
    while (read(wake[0], &byte, 1) != 1) {
    }
    const int sig = byte;
    Registry& r = registry();
    std::set<pid_t> groups;
    std::set<std::string> dirs;
    std::map<int, std::vector<std::string>> commands;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        groups = r.groups;
        dirs = r.dirs;
        commands = r.commands;
    }
    say("ending the jobs, namespaces and program copies this binary started");
    // mpirun ends its ranks on SIGTERM; whatever is left gets SIGKILL.
    for (const pid_t group : groups) kill(-group, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + GROUP_GRACE;
    for (bool left = true; left && std::chrono::steady_clock::now() < until;) {
        left = false;
        for (const pid_t group : groups) left |= group_lives(group) && !is_zombie(group);
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t group : groups) kill(-group, SIGKILL);
    // Ranks in process groups of their own, as Open MPI starts them.
    kill_programs_in(dirs);
    // And whatever of a job left its group (hydra's proxies and ranks have
    // sessions of their own), until a few rounds find none still dying.
    for (int quiet = 0, round = 0; quiet < 3 && round < 100; ++round) {
        quiet = kill_marked(groups) > 0 ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& command : commands) run(command.second);
    for (const std::string& dir : dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    say("done");
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    _exit(128 + sig);
}

// The tests may run to their end while the clean-up runs: the binary still
// dies of the signal, not with the tests' status.
void hold_exit() {
    if (caught != 0 && getpid() == installer)
        while (true) pause();
}

void install() {
    if (pipe2(wake, O_CLOEXEC) != 0) return;
    installer = getpid();
    std::thread(clean_up_and_die).detach();
    std::atexit(hold_exit);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal the binary was started to ignore (nohup) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

// Locked and installed; false once the clean-up has begun, when whatever the
// caller registers is left to it.
std::unique_lock<std::mutex> lock_registry() {
    static std::once_flag installed;
    std::call_once(installed, install);
    return std::unique_lock<std::mutex>(registry().mutex);
}

// The binary is about to die of its signal: nothing more may start.
[[noreturn]] void wait_for_the_end(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    while (true) pause();
}

}  // namespace

const char JOB_MARKER[] = "BUCKET_SORT_TEST_JOB";

std::string job_marker_value(pid_t group) {
    return std::to_string(installer ? installer : getpid()) + "." + std::to_string(group);
}

void on_interrupt_end_group(pid_t group) {
    auto lock = lock_registry();
    if (caught != 0) {
        kill(-group, SIGKILL);
        wait_for_the_end(lock);
    }
    registry().groups.insert(group);
}

void group_ended(pid_t group) {
    auto lock = lock_registry();
    registry().groups.erase(group);
}

void on_interrupt_remove_dir(const std::string& dir) {
    auto lock = lock_registry();
    if (caught != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        wait_for_the_end(lock);
    }
    registry().dirs.insert(dir);
}

void dir_removed(const std::string& dir) {
    auto lock = lock_registry();
    registry().dirs.erase(dir);
}

int on_interrupt_run(const std::vector<std::string>& argv) {
    auto lock = lock_registry();
    if (caught != 0) {
        lock.unlock();
        run(argv);
        lock.lock();
        wait_for_the_end(lock);
    }
    const int token = ++registry().next_token;
    registry().commands[token] = argv;
    return token;
}

void cleanup_done(int token) {
    auto lock = lock_registry();
    registry().commands.erase(token);
}
