// Starting the programs under test as separate processes, under mpirun or not.
#pragma once

#include <string>
#include <vector>

struct Finished {
    int exit_status = -1;    // -1 when killed by a signal or timed out
    bool timed_out = false;
    double seconds = 0.0;
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs argv[0] with argv, its output kept in files under a fresh directory;
// the whole process group is killed after timeout_seconds. With rlimit_as > 0
// the child's address space is limited to that many bytes.
Finished run_command(const std::vector<std::string>& argv, int timeout_seconds,
                     long long rlimit_as = 0);

// mpirun -np `processes` PROGRAM ARGS..., oversubscribed, with run-as-root
// allowed only when the tests really run as root. A non-empty output_dir keeps
// each rank's output apart there (--output-filename).
std::vector<std::string> mpirun_command(int processes, const std::string& program,
                                        const std::vector<std::string>& program_args = {},
                                        const std::string& output_dir = "");

// A new empty directory under TMPDIR, removed with everything in it by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
