#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef MPIEXEC
#define MPIEXEC "mpirun"
#endif

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bucket_sort_test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> mpirun_command(int processes, const std::string& program,
                                        const std::vector<std::string>& program_args,
                                        const std::string& output_dir) {
    std::vector<std::string> argv = {MPIEXEC, "--oversubscribe", "-np", std::to_string(processes)};
    if (geteuid() == 0) argv.push_back("--allow-run-as-root");
    if (!output_dir.empty()) {
        argv.push_back("--output-filename");
        argv.push_back(output_dir);
    }
    argv.push_back(program);
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    return argv;
}

Finished run_command(const std::vector<std::string>& argv, int timeout_seconds,
                     long long rlimit_as) {
    const std::string dir = make_temp_dir();
    const std::string out_path = dir + "/stdout";
    const std::string err_path = dir + "/stderr";
    const auto start = std::chrono::steady_clock::now();

    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (rlimit_as > 0) {
            const rlimit limit{static_cast<rlim_t>(rlimit_as), static_cast<rlim_t>(rlimit_as)};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);

    Finished finished;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(timeout_seconds)) {
            finished.timed_out = true;
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever the launcher left behind in its group goes too.
    kill(-child, SIGKILL);
    finished.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!finished.timed_out && WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
    finished.out = read_file(out_path);
    finished.err = read_file(err_path);
    remove_tree(dir);
    return finished;
}
