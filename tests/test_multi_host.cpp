// The real programs across three hosts over TCP; the hosts are network
// namespaces on this machine (netns_fixture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "netns_fixture.h"
#include "run_output.h"
#include "sound_run.h"

namespace {

// Why the jobs that send data between namespace hosts do not run under MPICH.
constexpr const char* MPICH_TCP_HANG =
    "MPICH 4.0.2 (ch4:ucx): over TCP between namespace hosts (UCX_TLS=tcp,self) "
    "MPI_Finalize hangs (rank 0 in UCX's endpoint close, the others in the PMI "
    "barrier); with shared memory allowed the data does not cross the links";

constexpr int HOSTS = DEFAULT_HOST_COUNT;
// A host cut off must bring the job down this soon.
constexpr double END_AFTER_CUT_SECONDS = 30.0;
// The daemons of a cut-off host end on their own (they cannot be reached):
// they get this long after mpirun has ended.
constexpr double CUT_HOST_EMPTY_SECONDS = 15.0;

// How many hosts, and ranks on each: the suites' usual three hosts of two, and
// one daemon on each of many hosts, as the launch costs are measured.
struct Layout {
    const char* name;
    int hosts;
    int slots;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class HostLayout : public NamespaceHosts, public testing::WithParamInterface<Layout> {
protected:
    int host_count() const override { return GetParam().hosts; }
};

TEST_P(HostLayout, RanksAreLaidOutInOrder) {
    const Layout& layout = GetParam();
    const int processes = layout.hosts * layout.slots;
    std::vector<std::string> idle;
    const Finished finished = [&] {
        Started job = start_command(mpirun_on_hosts(
            processes, layout.slots, "sh",
            {"-c", std::string("echo $") + launcher().rank_variable + " $(ip netns identify)"}));
        return wait_command(job, 120, [&] { idle = hosts_without_processes(); });
    }();
    std::printf("[ measured ] %d ranks on %d hosts: %.2f s, exit status %d\n", processes,
                layout.hosts, finished.seconds, finished.exit_status);
    ASSERT_FALSE(finished.timed_out)
        << "the job hung; hosts where nothing ran any more: "
        << testing::PrintToString(idle) << "; stderr: " << finished.err;
    ASSERT_EQ(finished.exit_status, 0) << finished.err;
    std::vector<std::string> lines;
    std::istringstream in(finished.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int r = 0; r < processes; ++r)
        expected.push_back(std::to_string(r) + " " + host(r / layout.slots + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostLayout,
                         testing::Values(Layout{"ThreeOfTwoRanks", HOSTS, 2},
                                         Layout{"ThirtyTwoOfOneRank", 32, 1}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(NamespaceHosts, SortsSoundlyOverTcpAcrossThreeHosts) {
    if (!launcher().open_mpi) GTEST_SKIP() << MPICH_TCP_HANG;
    const int processes = 2 * HOSTS;
    std::vector<long long> before;
    for (int i = 1; i <= HOSTS; ++i) before.push_back(received_bytes(i));

    const Job job = expect_sound_job(mpirun_on_hosts(processes, 2, BUCKET_SORT_SMALL), processes,
                                     SMALL_VALUE_COUNT, 300);
    std::printf("[ measured ] %d ranks on %d hosts: %.2f s, exit status %d\n", processes, HOSTS,
                job.finished.seconds, job.finished.exit_status);
    EXPECT_EQ(without_launcher_races(job.finished.err), "");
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
// ranks then, so only a keepalive can notice: Open MPI's own, or under hydra,
// which has none, the launch agent's (scripts/mpi_netns_agent.sh).
class CutLink : public NamespaceHosts, public testing::WithParamInterface<int> {};

TEST_P(CutLink, TheJobEndsNonZeroInBoundedTime) {
    const int cut = GetParam();
    // One rank per host: buckets of 333,333 values, sorted by the plain loop
    // for about a minute, so that the ranks are still sorting at the cut
    // however fast the machine.
    ProgramCopy program(BUCKET_SORT_PLAIN);
    Started job = start_command(mpirun_on_hosts(HOSTS, 1, program.path()));
    // Each rank well past its receive (milliseconds), so inside its sort.
    const std::vector<pid_t> ranks =
        wait_for_busy_processes(program.path(), HOSTS, 0.5, 120, &job);
    if (static_cast<int>(ranks.size()) != HOSTS) {
        const std::vector<std::string> seen = processes_in_namespaces();
        const Finished early = wait_command(job, 60);
        FAIL() << "the ranks were never seen sorting; in the namespaces: "
               << testing::PrintToString(seen)
               << "; the job's stderr: " << early.err << "; stdout: " << early.out.substr(0, 200);
    }
    ASSERT_TRUE(cut_link(cut));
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
