// Hosts for the suites that run the programs across several hosts over TCP:
// network namespaces on this machine joined by a bridge (tests/netns_hosts.sh),
// with mpirun in the head namespace starting its daemons in them through a
// launch agent that stands in for ssh (scripts/mpi_netns_agent.sh), and the
// faults of a bad network on a host's link. Making namespaces needs root; the
// fixture skips otherwise.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch.h"

// The test subnet, as netns_hosts.sh makes it.
constexpr const char* HOSTS_SUBNET = "10.213.0.0/24";
// Hosts in a set unless a suite asks for another number.
constexpr int DEFAULT_HOST_COUNT = 3;

// mpirun options for a job whose daemons all run on this one machine, as the
// namespace hosts' do (why: netns_fixture.cpp).
extern const std::vector<std::string> ONE_MACHINE;

// A job's standard error without Open MPI's warning that its ssh launcher
// could not move a daemon into a process group of its own: a race with the
// daemon's own start, harmless, seen now and then on a busy machine.
std::string without_launcher_races(const std::string& err);

// Bytes received so far on the link (eth0) of the host in namespace `ns`; -1
// when it cannot be read.
long long bytes_received(const std::string& ns);

// What ping saw; the times are 0 when no reply came back.
struct RoundTrip {
    int sent = 0;
    int received = 0;
    double min_ms = 0.0;
    double avg_ms = 0.0;
    double max_ms = 0.0;
};

// Packets dropped and let through on a lossy link so far, both ways.
struct LinkDrops {
    long long dropped = 0;
    long long passed = 0;
};

class NamespaceHosts : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // How many hosts the set has.
    virtual int host_count() const { return DEFAULT_HOST_COUNT; }

    std::string host(int i) const { return name_ + "-h" + std::to_string(i); }

    // The set's name: unique to this run, so that the suites of other
    // checkouts on the machine neither meet nor remove it.
    const std::string& set_name() const { return name_; }

    // mpirun in the head namespace, `slots` ranks on each host, TCP only and
    // on the test subnet only, with the launcher's settings for a bad network.
    std::vector<std::string> mpirun_on_hosts(int processes, int slots, const std::string& program,
                                             const std::vector<std::string>& args = {});

    // Bytes received on a host's link so far.
    long long received_bytes(int i);

    // Processes still in any namespace of the set.
    std::vector<std::string> processes_in_namespaces();

    // The hosts in whose namespace no process runs.
    std::vector<std::string> hosts_without_processes();

    // Faults on host i's link; each says why in the test's failure when it
    // cannot be set.
    [[nodiscard]] bool cut_link(int i);
    [[nodiscard]] bool lose_packets(int i, int percent);
    [[nodiscard]] bool delay_link(int i, int ms, int jitter_ms);
    LinkDrops drops(int i);

    // Round trips from the head to host i: `count` pings, or pings from
    // start_ping until stop_ping.
    RoundTrip ping(int i, int count);
    Started start_ping(int i);
    RoundTrip stop_ping(Started& pinging);

private:
    bool fault(const std::vector<std::string>& args);

    std::string name_;
    std::string dir_;
    bool made_ = false;
    int cleanup_token_ = 0;
};
