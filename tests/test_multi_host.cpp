// The real programs across several hosts over TCP. The hosts are network
// namespaces on this machine, joined by a bridge (tests/netns_hosts.sh);
// mpirun starts its daemons in them through a launch agent that stands in for
// ssh (scripts/mpi_netns_agent.sh). Making namespaces needs root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "run_output.h"
#include "sound_run.h"

namespace {

constexpr int HOSTS = 3;
constexpr const char* SUBNET = "10.213.0.0/24";  // as netns_hosts.sh makes it
// A host cut off must bring the job down this soon.
constexpr double END_AFTER_CUT_SECONDS = 30.0;
// The daemons of a cut-off host end on their own (they cannot be reached):
// they get this long after mpirun has ended.
constexpr double CUT_HOST_EMPTY_SECONDS = 15.0;

// The launcher's TCP keepalive on its daemons' connections: a silent peer is
// given up after 3 + 3 x 1 s. Open MPI's default of 300 + 9 x 20 s would let
// a job whose host vanished hang for eight minutes.
const std::vector<std::string> KEEPALIVE = {
    "--mca", "oob_tcp_keepalive_time", "3",
    "--mca", "oob_tcp_keepalive_intvl", "1",
    "--mca", "oob_tcp_keepalive_probes", "3",
};

// Every daemon here runs on the one real machine, and Open MPI 4.1's daemons
// crash now and then (a few jobs in a hundred) when several of them write the
// machine's hwloc topology to shared memory at once (rtc hwloc). A daemon that
// dies before it calls back would leave mpirun waiting for ever; the startup
// timeout makes that a failure.
const std::vector<std::string> ONE_MACHINE = {
    "--mca", "rtc", "^hwloc",
    "--mca", "orte_startup_timeout", "30",
};

bool is_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class NamespaceHosts : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make network namespaces and veth links (ip netns); "
                            "run the tests as root, as CI does";
        remove_abandoned_sets();
        name_ = "bsort" + std::to_string(getpid());
        const Finished up = run_command({NETNS_HOSTS, "up", name_, std::to_string(HOSTS)}, 60);
        ASSERT_EQ(up.exit_status, 0) << "could not make the namespace hosts: " << up.err;
        made_ = true;
        dir_ = make_temp_dir();
    }

    void TearDown() override {
        if (made_) {
            const Finished down = run_command({NETNS_HOSTS, "down", name_}, 60);
            EXPECT_EQ(down.exit_status, 0) << down.err;
        }
        if (!dir_.empty()) remove_tree(dir_);
    }

    const std::string& name_of_set() const { return name_; }
    std::string host(int i) const { return name_ + "-h" + std::to_string(i); }

    // mpirun in the head namespace, `slots` ranks on each host, TCP only and
    // on the test subnet only.
    std::vector<std::string> mpirun_on_hosts(int processes, int slots, const std::string& program,
                                             const std::vector<std::string>& args = {}) {
        const std::string hostfile = dir_ + "/hostfile";
        std::ofstream out(hostfile);
        for (int i = 1; i <= HOSTS; ++i) out << host(i) << " slots=" << slots << "\n";
        out.close();
        std::vector<std::string> options = {
            "--hostfile", hostfile,
            "--mca", "plm_rsh_agent", NETNS_AGENT,
            // Every daemon started from here: a daemon does not start others
            // through the agent inside its own namespace.
            "--mca", "plm_rsh_no_tree_spawn", "1",
            "--mca", "btl", "tcp,self",
            "--mca", "btl_tcp_if_include", SUBNET,
            "--mca", "oob_tcp_if_include", SUBNET,
        };
        options.insert(options.end(), KEEPALIVE.begin(), KEEPALIVE.end());
        options.insert(options.end(), ONE_MACHINE.begin(), ONE_MACHINE.end());
        std::vector<std::string> argv = {"ip", "netns", "exec", name_ + "-head"};
        const std::vector<std::string> mpirun = mpirun_command(processes, program, args, "", options);
        argv.insert(argv.end(), mpirun.begin(), mpirun.end());
        return argv;
    }

    // Bytes received on a host's link so far.
    long long received_bytes(int i) {
        const Finished f = run_command(
            {"ip", "netns", "exec", host(i), "cat", "/sys/class/net/eth0/statistics/rx_bytes"}, 30);
        return f.exit_status == 0 ? std::stoll(f.out) : -1;
    }

    // Processes still in any namespace of the set.
    std::vector<std::string> processes_in_namespaces() {
        std::vector<std::string> found;
        std::vector<std::string> names = {name_ + "-head"};
        for (int i = 1; i <= HOSTS; ++i) names.push_back(host(i));
        for (const auto& ns : names) {
            const Finished f = run_command({"ip", "netns", "pids", ns}, 30);
            std::istringstream pids(f.out);
            for (std::string pid; pids >> pid;) found.push_back(ns + ": " + pid);
        }
        return found;
    }

private:
    // Sets left by a test run that died before its clean-up: their process is gone.
    static void remove_abandoned_sets() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ignored)) {
            const std::string ns = entry.path().filename();
            const std::string suffix = "-head";
            if (ns.rfind("bsort", 0) != 0 || ns.size() <= 5 + suffix.size() ||
                ns.compare(ns.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string pid = ns.substr(5, ns.size() - 5 - suffix.size());
            if (is_digits(pid) && !std::filesystem::exists("/proc/" + pid))
                run_command({NETNS_HOSTS, "down", "bsort" + pid}, 60);
        }
    }

    std::string name_;
    std::string dir_;
    bool made_ = false;
};

TEST_F(NamespaceHosts, RanksAreLaidOutTwoPerHost) {
    const Finished finished =
        run_command(mpirun_on_hosts(2 * HOSTS, 2, "sh",
                                    {"-c", "echo $OMPI_COMM_WORLD_RANK $(ip netns identify)"}),
                    120);
    ASSERT_FALSE(finished.timed_out);
    ASSERT_EQ(finished.exit_status, 0) << finished.err;
    std::vector<std::string> lines;
    std::istringstream in(finished.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int r = 0; r < 2 * HOSTS; ++r) expected.push_back(std::to_string(r) + " " + host(r / 2 + 1));
    EXPECT_EQ(lines, expected);
}

TEST_F(NamespaceHosts, SortsSoundlyOverTcpAcrossThreeHosts) {
    const int processes = 2 * HOSTS;
    std::vector<long long> before;
    for (int i = 1; i <= HOSTS; ++i) before.push_back(received_bytes(i));

    const Job job = expect_sound_job(mpirun_on_hosts(processes, 2, BUCKET_SORT_SMALL), processes,
                                     SMALL_VALUE_COUNT, 300);
    std::printf("[ measured ] %d ranks on %d hosts: %.2f s, exit status %d\n", processes, HOSTS,
                job.finished.seconds, job.finished.exit_status);
    EXPECT_EQ(job.finished.err, "");
    if (HasFailure()) return;
    const RunOutput& run = job.run;

    // The data went over the links: each of the two ranks on hosts 2 and 3
    // got the whole data set, and host 1, where the root is, got their buckets.
    long long far_buckets = 0;
    for (const SummaryLine& line : run.summaries)
        if (line.rank >= 2) far_buckets += line.count;
    const long long data_set_bytes = 4LL * SMALL_VALUE_COUNT;
    const std::vector<long long> at_least = {4 * far_buckets, 2 * data_set_bytes, 2 * data_set_bytes};
    for (int i = 1; i <= HOSTS; ++i) {
        const long long got = received_bytes(i) - before[i - 1];
        std::printf("[ measured ] host %d received %lld bytes (at least %lld)\n", i, got, at_least[i - 1]);
        EXPECT_GE(got, at_least[i - 1]) << "host " << i;
    }
}

// One host's link goes down while the ranks sort; nothing moves between the
// ranks then, so only the launcher's keepalive can notice.
class CutLink : public NamespaceHosts, public testing::WithParamInterface<int> {};

TEST_P(CutLink, TheJobEndsNonZeroInBoundedTime) {
    const int cut = GetParam();
    // One rank per host: buckets of 333,333 values, a sort of seconds.
    ProgramCopy program(BUCKET_SORT);
    Started job = start_command(mpirun_on_hosts(HOSTS, 1, program.path()));
    // Each rank well past its receive (milliseconds), so inside its sort.
    std::vector<pid_t> ranks;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until && !has_ended(job)) {
        ranks = processes_running(program.path());
        int busy = 0;
        for (const pid_t pid : ranks) busy += cpu_seconds(pid) >= 0.5;
        if (busy == HOSTS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (static_cast<int>(ranks.size()) != HOSTS) {
        const std::vector<std::string> seen = processes_in_namespaces();
        const Finished early = wait_command(job, 60);
        FAIL() << "the ranks were never seen sorting (" << ranks.size()
               << " running); in the namespaces: " << testing::PrintToString(seen)
               << "; the job's stderr: " << early.err << "; stdout: " << early.out.substr(0, 200);
    }
    const Finished cut_down = run_command({NETNS_HOSTS, "cut", name_of_set(), host(cut)}, 30);
    ASSERT_EQ(cut_down.exit_status, 0) << cut_down.err;
    const double cut_at = seconds_since_start(job);

    const Finished finished = wait_command(job, static_cast<int>(cut_at + 120));
    const double to_end = finished.seconds - cut_at;

    // The cut-off host's daemon learns of it by its own keepalive.
    std::vector<std::string> left;
    double empty_after = 0.0;
    const auto ended = std::chrono::steady_clock::now();
    do {
        left = processes_in_namespaces();
        for (const pid_t pid : processes_running(program.path()))
            left.push_back("rank pid " + std::to_string(pid));
        empty_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (empty_after < CUT_HOST_EMPTY_SECONDS);

    std::printf("[ measured ] host %d cut at %.2f s: job ended %.2f s later, exit status %d; "
                "namespaces empty %.2f s after that; stderr:\n%s\n",
                cut, cut_at, to_end, finished.exit_status, empty_after, finished.err.c_str());
    ASSERT_FALSE(finished.timed_out) << "the job hung with a host cut off";
    EXPECT_LE(to_end, END_AFTER_CUT_SECONDS);
    EXPECT_NE(finished.exit_status, 0);
    EXPECT_EQ(finished.out.find("Before sort:"), std::string::npos)
        << "a report was printed although a host was cut off";
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(Host, CutLink, testing::Values(1, HOSTS),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OfTheRoot") : "Host" + std::to_string(info.param);
                         });

}  // namespace
