// A test binary to be interrupted (tests/test_interrupt.cpp): it starts a job
// whose ranks sort for minutes, on this machine or on namespace hosts, or one
// whose worker leaves its group, says on standard output what it started, and
// waits for the job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "launch.h"
#include "netns_fixture.h"

namespace {

constexpr int PROCESSES = 2;

// "STARTED launcher PID ranks PID,PID copy PATH set NAME"
void announce(const Started& job, const std::vector<pid_t>& ranks, const std::string& copy,
              const std::string& set) {
    std::string line = "STARTED launcher " + std::to_string(job.pid) + " ranks ";
    for (size_t i = 0; i < ranks.size(); ++i) line += (i ? "," : "") + std::to_string(ranks[i]);
    line += " copy " + copy + " set " + (set.empty() ? "-" : set) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void sort_until_interrupted(const std::vector<std::string>& command, const ProgramCopy& program,
                            const std::string& set) {
    Started job = start_command(command);
    const std::vector<pid_t> ranks =
        wait_for_busy_processes(program.path(), PROCESSES, 0.5, 120, &job);
    ASSERT_EQ(static_cast<int>(ranks.size()), PROCESSES) << wait_command(job, 1).err;
    announce(job, ranks, program.path(), set);
    wait_command(job, 600);
}

TEST(ProbeAlone, OnThisMachine) {
    ProgramCopy program(BUCKET_SORT_PLAIN);
    sort_until_interrupted(mpirun_command(PROCESSES, program.path()), program, "");
}

// A job whose worker leaves the job's process group for a session of its
// own, as hydra's proxies and ranks do.
TEST(ProbeAlone, AJobThatLeavesItsGroup) {
    ProgramCopy program(BUCKET_SORT_PLAIN);
    Started job = start_command({"setsid", "-w", "sh", "-c", "while :; do :; done"});
    std::vector<pid_t> workers;
    for (int i = 0; i < 500 && workers.empty(); ++i) {
        for (const pid_t pid : processes_with_environment(JOB_MARKER, job_marker_value(job.pid)))
            if (getsid(pid) == pid) workers.push_back(pid);
        if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(workers.empty()) << wait_command(job, 1).err;
    announce(job, workers, program.path(), "");
    wait_command(job, 600);
}

class ProbeHosts : public NamespaceHosts {};

TEST_F(ProbeHosts, OnNamespaceHosts) {
    ProgramCopy program(BUCKET_SORT_PLAIN);
    sort_until_interrupted(mpirun_on_hosts(PROCESSES, 1, program.path()), program, set_name());
}

}  // namespace
