// A test binary interrupted in the middle of a job, as Ctrl-C, a supervisor's
// SIGTERM or a closed terminal's SIGHUP do it: before it dies of the signal,
// it ends the job it started (launcher and ranks), removes its program copy
// and, as root, takes down its set of namespace hosts. The binary is
// tests/interrupt_probe.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"

namespace {

// How soon the binary must be gone after the signal: mpirun is given 2 s to
// end its ranks, a set of hosts takes about a second to come down.
constexpr double END_SECONDS = 30.0;

struct Interruption {
    const char* name;
    int sig;
    bool on_hosts;
    const char* probe = nullptr;  // the probe's case, if not the job's sort
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

// What the probe said it started.
struct Announced {
    pid_t launcher = -1;
    std::vector<pid_t> ranks;
    std::string copy;
    std::string set;
};

bool parse(const std::string& out, Announced& a) {
    const auto at = out.find("STARTED ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    std::istringstream in(out.substr(at, out.find('\n', at) - at));
    std::string word, ranks;
    in >> word >> word >> a.launcher >> word >> ranks >> word >> a.copy >> word >> a.set;
    std::istringstream list(ranks);
    for (std::string pid; std::getline(list, pid, ',');) a.ranks.push_back(std::stoi(pid));
    if (a.set == "-") a.set.clear();
    return a.launcher > 0 && !a.ranks.empty();
}

// Running, not a zombie.
bool runs(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> still_running(const Announced& a) {
    std::vector<pid_t> left;
    std::vector<pid_t> all = a.ranks;
    all.push_back(a.launcher);
    for (const pid_t pid : all)
        if (runs(pid)) left.push_back(pid);
    return left;
}

std::vector<std::string> namespaces_of(const std::string& set) {
    std::vector<std::string> found;
    if (set.empty()) return found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ignored)) {
        const std::string ns = entry.path().filename();
        if (ns.rfind(set + "-", 0) == 0) found.push_back(ns);
    }
    return found;
}

class Interrupted : public testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, EndsWhatItStartedAndDiesOfTheSignal) {
    const Interruption& c = GetParam();
    if (c.on_hosts && geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces; run the tests as root, as CI does";
    Started probe = start_command(
        {INTERRUPT_PROBE, std::string("--gtest_filter=") +
                              (c.probe         ? c.probe
                               : c.on_hosts    ? "ProbeHosts.OnNamespaceHosts"
                                               : "ProbeAlone.OnThisMachine")});
    Announced a;
    while (!parse(read_file(probe.dir + "/stdout"), a) && !has_ended(probe) &&
           seconds_since_start(probe) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (a.launcher <= 0) {
        const Finished early = wait_command(probe, 1);
        FAIL() << "the probe never said it had started its job:\n" << early.out << early.err;
    }
    ASSERT_TRUE(std::filesystem::exists(a.copy)) << a.copy;
    if (c.on_hosts) {
        ASSERT_FALSE(namespaces_of(a.set).empty()) << a.set;
    }

    // To the binary alone, as a supervisor or kill PID sends it; Ctrl-C would
    // reach its job's process groups too.
    ASSERT_EQ(kill(probe.pid, c.sig), 0);
    const double sent_at = seconds_since_start(probe);
    while (!has_ended(probe) && seconds_since_start(probe) - sent_at < END_SECONDS + 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    siginfo_t info{};
    const bool ended = waitid(P_PID, probe.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    const double to_end = seconds_since_start(probe) - sent_at;
    // The ranks' zombies are reaped by whoever inherits them.
    std::vector<pid_t> left = still_running(a);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = still_running(a);
    }
    const std::vector<std::string> namespaces = namespaces_of(a.set);
    const bool copy_left = std::filesystem::exists(std::filesystem::path(a.copy).parent_path());
    const Finished finished = wait_command(probe, 1);
    std::printf("[ measured ] %s to the test binary mid-job: it ended %.2f s later; %zu process(es), "
                "%zu namespace(s) left, copy %s; its stderr:\n%s",
                strsignal(c.sig), to_end, left.size(), namespaces.size(),
                copy_left ? "left" : "removed", finished.err.c_str());
    // Nothing of a failed run may outlive this test either.
    for (const pid_t pid : left) kill(pid, SIGKILL);
    if (!namespaces.empty()) run_command({NETNS_HOSTS, "down", a.set}, 60);
    if (copy_left) remove_tree(std::filesystem::path(a.copy).parent_path());

    ASSERT_TRUE(ended) << "the binary was still running " << to_end << " s after " << strsignal(c.sig);
    EXPECT_LE(to_end, END_SECONDS);
    EXPECT_EQ(info.si_code, CLD_KILLED) << "it exited with status " << info.si_status;
    EXPECT_EQ(info.si_status, c.sig) << "it died of " << strsignal(info.si_status);
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " of launcher " << a.launcher
                              << " and ranks " << testing::PrintToString(a.ranks) << " still ran";
    EXPECT_FALSE(copy_left) << a.copy;
    EXPECT_TRUE(namespaces.empty()) << testing::PrintToString(namespaces);
    if (c.on_hosts) {
        EXPECT_FALSE(std::filesystem::exists("/run/bsort-sets/" + a.set)) << "the set's owner record";
        EXPECT_FALSE(std::filesystem::exists("/run/bsort-vde/" + a.set));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signal, Interrupted,
    testing::Values(Interruption{"SigintOnThisMachine", SIGINT, false},
                    Interruption{"SigtermOnThisMachine", SIGTERM, false},
                    Interruption{"SighupOnThisMachine", SIGHUP, false},
                    Interruption{"SigintOnNamespaceHosts", SIGINT, true},
                    Interruption{"SigtermOnNamespaceHosts", SIGTERM, true},
                    Interruption{"SighupOnNamespaceHosts", SIGHUP, true},
                    Interruption{"SigtermToAJobThatLeftItsGroup", SIGTERM, false,
                                 "ProbeAlone.AJobThatLeavesItsGroup"}),
    [](const testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// The run.sh signal tests, run twice, and a SIGTERM to their binary in the
// second round: whatever the first round did to its signals must leave its
// clean-up in place, so that it ends the job and removes its directories.
TEST(InterruptedAgain, InTheSecondRoundOfTheRunShSignalTests) {
    // The binary's own TMPDIR: its directories are there, and every process
    // it started has it in its environment.
    const std::string tmp = make_temp_dir();
    Started binary = start_command({"env", "TMPDIR=" + tmp, RUN_SCRIPT_TESTS,
                                    "--gtest_filter=ToRunSh/Signalled.*/Sigterm", "--gtest_repeat=2"});
    const auto started_by_it = [&] {
        std::vector<pid_t> found;
        for (const pid_t pid : processes_with_environment("TMPDIR", tmp))
            if (pid != binary.pid) found.push_back(pid);
        return found;
    };
    const auto its_dirs = [&] {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(tmp, ignored))
            if (entry.path().filename().string().rfind("bucket_sort_test.", 0) == 0)
                found.push_back(entry.path().filename());
        return found;
    };
    bool in_second_round = false;
    while (!in_second_round && !has_ended(binary) && seconds_since_start(binary) < 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        in_second_round = read_file(binary.dir + "/stdout").find("(iteration 2)") != std::string::npos &&
                          !started_by_it().empty();
    }
    if (!in_second_round) {
        const Finished early = wait_command(binary, 1);
        remove_tree(tmp);
        FAIL() << "the second round never started a job:\n" << early.out << early.err;
    }
    ASSERT_EQ(kill(binary.pid, SIGTERM), 0);
    const double sent_at = seconds_since_start(binary);
    while (!has_ended(binary) && seconds_since_start(binary) - sent_at < END_SECONDS)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    siginfo_t info{};
    const bool ended = waitid(P_PID, binary.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    std::vector<pid_t> left = started_by_it();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = started_by_it();
    }
    const std::vector<std::string> dirs = its_dirs();
    const Finished finished = wait_command(binary, 1);
    std::printf("[ measured ] SIGTERM to run_script_tests in its second round: it ended %.2f s later; "
                "%zu process(es), %zu directory(ies) left; its stderr:\n%s",
                seconds_since_start(binary) - sent_at, left.size(), dirs.size(), finished.err.c_str());
    for (const pid_t pid : left) kill(pid, SIGKILL);
    remove_tree(tmp);

    ASSERT_TRUE(ended) << "the binary was still running " << END_SECONDS << " s after SIGTERM";
    EXPECT_EQ(info.si_code, CLD_KILLED) << "it exited with status " << info.si_status;
    EXPECT_EQ(info.si_status, SIGTERM) << "it died of " << strsignal(info.si_status);
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " of its job still ran";
    EXPECT_TRUE(dirs.empty()) << testing::PrintToString(dirs) << " left in " << tmp;
}

}  // namespace
