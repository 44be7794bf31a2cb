#include "netns_fixture.h"

#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The launcher's TCP keepalive on its daemons' connections: a silent peer is
// given up after 3 + 10 x 1 s. Open MPI's default of 300 + 9 x 20 s would let
// a job whose host vanished hang for eight minutes. Ten probes, not fewer:
// each keepalive round on an idle connection sends probes until one is
// answered, and over a link that loses 10% each way a probe's round trip
// fails one time in five, so with 3 probes a round gives up once in 150 and
// an idle job of a minute died 3 times in 10; with 10, once in 10^7.
const std::vector<std::string> KEEPALIVE = {
    "--mca", "oob_tcp_keepalive_time", "3",
    "--mca", "oob_tcp_keepalive_intvl", "1",
    "--mca", "oob_tcp_keepalive_probes", "10",
};

// This process's start time in clock ticks since boot (field 22 of its stat):
// with the pid, a name no other run on this machine has had or will have.
std::string own_start_time() {
    const std::string stat = read_file("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

std::string address(int i) { return "10.213.0." + std::to_string(10 + i); }

RoundTrip parse_ping(const std::string& out) {
    RoundTrip trip;
    const auto counts = out.find(" packets transmitted, ");
    if (counts != std::string::npos) {
        const auto line = out.rfind('\n', counts);
        std::sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1),
                    "%d packets transmitted, %d received", &trip.sent, &trip.received);
    }
    const auto rtt = out.find("rtt min/avg/max/mdev = ");
    if (rtt != std::string::npos)
        std::sscanf(out.c_str() + rtt, "rtt min/avg/max/mdev = %lf/%lf/%lf", &trip.min_ms,
                    &trip.avg_ms, &trip.max_ms);
    return trip;
}

}  // namespace

// Every daemon here runs on the one real machine, and Open MPI 4.1's daemons
// crash now and then (a few jobs in a hundred) when several of them write the
// machine's hwloc topology to shared memory at once (rtc hwloc). The startup
// timeout does not end a job one of whose daemons died after detaching from
// its launch (mpirun was still waiting after 100 s with it at 30 s): the
// namespace hosts keep their daemons attached (mpirun_on_hosts).
const std::vector<std::string> ONE_MACHINE = {
    "--mca", "rtc", "^hwloc",
    "--mca", "orte_startup_timeout", "30",
};

long long bytes_received(const std::string& ns) {
    const Finished f =
        run_command({"ip", "netns", "exec", ns, "cat", "/sys/class/net/eth0/statistics/rx_bytes"}, 30);
    return f.exit_status == 0 ? std::stoll(f.out) : -1;
}

void NamespaceHosts::SetUp() {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces and veth links (ip netns); "
                        "run the tests as root, as CI does";
    // Sets left by runs that died before their clean-up (SIGKILL): their
    // owner is gone, or its pid is another process's now.
    const Finished clean = run_command({NETNS_HOSTS, "clean"}, 120);
    EXPECT_EQ(clean.exit_status, 0) << clean.err;
    static int sets = 0;
    name_ = "bsort" + std::to_string(getpid()) + "s" + own_start_time() + "n" + std::to_string(++sets);
    // Taken down if the binary is interrupted, even half made.
    cleanup_token_ = on_interrupt_run({NETNS_HOSTS, "down", name_});
    made_ = true;
    const Finished up = run_command(
        {NETNS_HOSTS, "up", name_, std::to_string(host_count()), std::to_string(getpid())}, 60);
    ASSERT_EQ(up.exit_status, 0) << "could not make the namespace hosts: " << up.err;
    dir_ = make_temp_dir();
}

void NamespaceHosts::TearDown() {
    if (made_) {
        const Finished down = run_command({NETNS_HOSTS, "down", name_}, 60);
        EXPECT_EQ(down.exit_status, 0) << down.err;
        cleanup_done(cleanup_token_);
    }
    if (!dir_.empty()) remove_tree(dir_);
}

std::vector<std::string> NamespaceHosts::mpirun_on_hosts(int processes, int slots,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_ + "-head"};
    if (!launcher().open_mpi) {
        // hydra's proxies through the agent; UCX takes the namespace hosts for
        // one machine and would join them by shared memory: TCP alone.
        std::string hosts;
        for (int i = 1; i <= host_count(); ++i)
            hosts += (i > 1 ? "," : "") + host(i) + ":" + std::to_string(slots);
        const std::vector<std::string> mpiexec = mpirun_command(
            processes, program, args, "",
            {"-launcher", "ssh", "-launcher-exec", NETNS_AGENT, "-localhost", "10.213.0.1",
             "-hosts", hosts, "-genv", "UCX_TLS", "tcp,self"});
        argv.insert(argv.end(), mpiexec.begin(), mpiexec.end());
        return argv;
    }
    const std::string hostfile = dir_ + "/hostfile";
    std::ofstream out(hostfile);
    for (int i = 1; i <= host_count(); ++i) out << host(i) << " slots=" << slots << "\n";
    out.close();
    std::vector<std::string> options = {
        "--hostfile", hostfile,
        "--mca", "plm_rsh_agent", NETNS_AGENT,
        // Every daemon started from here: a daemon does not start others
        // through the agent inside its own namespace.
        "--mca", "plm_rsh_no_tree_spawn", "1",
        "--mca", "btl", "tcp,self",
        "--mca", "btl_tcp_if_include", HOSTS_SUBNET,
        "--mca", "oob_tcp_if_include", HOSTS_SUBNET,
    };
    options.insert(options.end(), KEEPALIVE.begin(), KEEPALIVE.end());
    options.insert(options.end(), ONE_MACHINE.begin(), ONE_MACHINE.end());
    // Each daemon stays the launch agent's child instead of detaching: one
    // that dies then ends its agent non-zero, and mpirun ends the job at once
    // with the daemon's own complaint on its standard error; a detached daemon
    // that dies is noticed by nothing, and mpirun waits for it for ever.
    options.insert(options.end(), {"--mca", "orte_leave_session_attached", "1"});
    const std::vector<std::string> mpirun = mpirun_command(processes, program, args, "", options);
    argv.insert(argv.end(), mpirun.begin(), mpirun.end());
    return argv;
}

long long NamespaceHosts::received_bytes(int i) { return bytes_received(host(i)); }

std::vector<std::string> NamespaceHosts::processes_in_namespaces() {
    std::vector<std::string> found;
    std::vector<std::string> names = {name_ + "-head"};
    for (int i = 1; i <= host_count(); ++i) names.push_back(host(i));
    for (const auto& ns : names) {
        const Finished f = run_command({"ip", "netns", "pids", ns}, 30);
        std::istringstream pids(f.out);
        for (std::string pid; pids >> pid;) found.push_back(ns + ": " + pid);
    }
    return found;
}

std::vector<std::string> NamespaceHosts::hosts_without_processes() {
    std::vector<std::string> idle;
    for (int i = 1; i <= host_count(); ++i) {
        const Finished f = run_command({"ip", "netns", "pids", host(i)}, 30);
        if (f.exit_status == 0 && f.out.find_first_not_of(" \n") == std::string::npos)
            idle.push_back(host(i));
    }
    return idle;
}

bool NamespaceHosts::fault(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NETNS_HOSTS};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished f = run_command(argv, 30);
    EXPECT_EQ(f.exit_status, 0) << testing::PrintToString(argv) << ": " << f.err;
    return f.exit_status == 0;
}

bool NamespaceHosts::cut_link(int i) { return fault({"cut", name_, host(i)}); }

bool NamespaceHosts::lose_packets(int i, int percent) {
    return fault({"lose", name_, host(i), std::to_string(percent)});
}

bool NamespaceHosts::delay_link(int i, int ms, int jitter_ms) {
    return fault({"delay", name_, host(i), std::to_string(ms) + "+" + std::to_string(jitter_ms)});
}

LinkDrops NamespaceHosts::drops(int i) {
    LinkDrops counted;
    const Finished f = run_command({NETNS_HOSTS, "lost", name_, host(i)}, 30);
    EXPECT_EQ(f.exit_status, 0) << f.err;
    std::istringstream(f.out) >> counted.dropped >> counted.passed;
    return counted;
}

RoundTrip NamespaceHosts::ping(int i, int count) {
    const Finished f = run_command({"ip", "netns", "exec", name_ + "-head", "ping", "-n", "-q",
                                    "-i", "0.2", "-c", std::to_string(count), address(i)},
                                   30 + count);
    return parse_ping(f.out);
}

Started NamespaceHosts::start_ping(int i) {
    return start_command(
        {"ip", "netns", "exec", name_ + "-head", "ping", "-n", "-q", "-i", "0.2", address(i)});
}

RoundTrip NamespaceHosts::stop_ping(Started& pinging) {
    // ping prints its summary on SIGINT; ip netns exec has become ping.
    kill(pinging.pid, SIGINT);
    return parse_ping(wait_command(pinging, static_cast<int>(seconds_since_start(pinging)) + 10).out);
}

std::string without_launcher_races(const std::string& err) {
    std::string kept;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("plm:rsh: Warning: setpgid(") == std::string::npos) kept += line + "\n";
    return kept;
}
