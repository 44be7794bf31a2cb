// The real program on namespace hosts over a bad network: packets lost on one
// host's link, or held up there with jitter, or both; and a wider layout on a
// clean network. A bad link may slow the job down but never spoil it: every
// job must end 0 with a sound output. Each case prints its wall time, to set
// against the clean case.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "constants.h"
#include "launch.h"
#include "netns_fixture.h"
#include "sound_run.h"

namespace {

// At 10% loss a job waits out hundreds of TCP retransmission timeouts: 60-90 s
// on 2 cores.
constexpr int JOB_SECONDS = 300;
constexpr int IDLE_PINGS = 10;

struct Network {
    const char* name;
    int hosts;         // two ranks on each
    int faulty;        // the host whose link is bad; 0 for none
    int loss_percent;  // of the packets in each direction
    int delay_ms;      // in each direction, give or take the jitter
    int jitter_ms;
};

// The root's host carries the most: the data set out to every other host and
// the whole report back to mpirun.
const Network NETWORKS[] = {
    {"Clean", 3, 0, 0, 0, 0},
    {"OnePercentLoss", 3, 1, 1, 0, 0},
    {"TenPercentLoss", 3, 1, 10, 0, 0},
    {"Delay20ms", 3, 1, 0, 20, 10},
    {"TenPercentLossAndDelay20ms", 3, 1, 10, 20, 10},
    {"EightHostsClean", 8, 0, 0, 0, 0},
};

// gtest shows a case's parameter by this name, not by its bytes.
void PrintTo(const Network& net, std::ostream* os) { *os << net.name; }

class BadNetwork : public NamespaceHosts, public testing::WithParamInterface<Network> {
protected:
    int host_count() const override { return GetParam().hosts; }
};

void print_round_trip(const char* when, const RoundTrip& trip) {
    std::printf("[ measured ] round trip %s: %d of %d back, min/avg/max %.1f/%.1f/%.1f ms\n", when,
                trip.received, trip.sent, trip.min_ms, trip.avg_ms, trip.max_ms);
}

TEST_P(BadNetwork, TheJobEndsZeroWithASoundOutput) {
    if (!launcher().open_mpi)
        GTEST_SKIP() << "MPICH 4.0.2 (ch4:ucx): over TCP between namespace hosts MPI_Finalize hangs "
                        "(rank 0 in UCX's endpoint close, the others in the PMI barrier); with "
                        "shared memory allowed the data does not cross the links";
    const Network& net = GetParam();
    const int processes = 2 * net.hosts;
    if (net.loss_percent > 0) {
        ASSERT_TRUE(lose_packets(net.faulty, net.loss_percent));
    }
    if (net.delay_ms > 0) {
        ASSERT_TRUE(delay_link(net.faulty, net.delay_ms, net.jitter_ms));
    }
    if (net.faulty > 0) {
        const RoundTrip idle = ping(net.faulty, IDLE_PINGS);
        print_round_trip("idle", idle);
        ASSERT_GT(idle.received, 0) << "host " << net.faulty << " cannot be reached";
        // The relay holds every frame at least delay - jitter each way.
        EXPECT_GE(idle.min_ms, 2.0 * (net.delay_ms - net.jitter_ms));
    }

    Started pinging;
    if (net.faulty > 0) pinging = start_ping(net.faulty);
    const Job job = expect_sound_job(mpirun_on_hosts(processes, 2, BUCKET_SORT), processes,
                                     VALUE_COUNT, JOB_SECONDS);
    std::printf("[ measured ] %s, %d ranks on %d hosts: %.2f s, exit status %d\n", net.name,
                processes, net.hosts, job.finished.seconds, job.finished.exit_status);
    if (net.faulty > 0) print_round_trip("during the job", stop_ping(pinging));
    EXPECT_EQ(without_launcher_races(job.finished.err), "");

    if (net.loss_percent > 0) {
        // The job really went through the lossy link: about the share asked
        // for was dropped.
        const LinkDrops seen = drops(net.faulty);
        const double share = 100.0 * seen.dropped / (seen.dropped + seen.passed);
        std::printf("[ measured ] host %d's link dropped %lld of %lld packets (%.2f%%)\n",
                    net.faulty, seen.dropped, seen.dropped + seen.passed, share);
        EXPECT_GT(seen.dropped + seen.passed, 1000);
        EXPECT_GT(share, net.loss_percent / 2.0);
        EXPECT_LT(share, net.loss_percent * 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Network, BadNetwork, testing::ValuesIn(NETWORKS),
                         [](const testing::TestParamInfo<Network>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
