#!/usr/bin/env python3
"""Measures this machine for the simulation, so that bench/scaling_study.py
--simulate can predict jobs on it (docs/simulated-clusters.md, "Your own
machine"):

  bench/calibrate.py NAME
  bench/scaling_study.py --simulate one-machine-NAME --processor NAME -p 1,2,4,8

It builds what it needs in --build-dir, then measures, showing each step:

  rates     the kernel exchange_sort chooses here: bench_exchange_sort at
            each of --sizes (1,000 values and the bucket of each job of k
            ranks, 1,000,000 / k values, each sorted once as a rank sorts
            its bucket), comparisons per ns of wall time (Google Benchmark's
            real_time), sampled in --repetitions rounds spread over the
            step's minutes: a round runs each size once (their order turned
            each round), each run pinned to the next usable CPU in turn; the
            rate is the median of every run alone at the size, these and the
            shares' alike
  shares    in each of the same rounds, for k = 2, 4, ... and the number of
            CPUs, k copies at the bucket of a job of k ranks started
            together on the first k usable CPUs, right before or after one
            copy alone on one of those CPUs (another each round; which goes
            first alternates): the share is the median over the rounds of
            the slowest copy's rate (a job ends with its last rank) over the
            rate at that size
  network   build/bench/ping_pong between two ranks as scripts/run.sh starts
            them: half the median round trip of one MPI_INT is the latency,
            the first 4 MB message sets the bandwidth, the median of --rounds
  launch    bench/launch_costs.py at P = 1, 2, 4, ... and the number of CPUs
            (start-up, MPI_Finalize, forwarding of the report), and scripts/
            run.sh's own work around the launcher: its wall time less the
            launcher's started as run.sh starts it, one after the other, the
            median difference at the largest two P (short jobs), for every P

and writes processors/NAME.txt, platforms/one-machine-NAME.xml and the
launch costs of the launcher one-machine-NAME in a file of their own,
platforms/one-machine-NAME.launch_costs.csv, where the study finds them; the
files of the project stay as they are. Each file is put in place only when
every step has ended well: a calibration stopped or failed part of the way
leaves the files of the one before as they were. With --hosts FILE it
measures a cluster instead: ping_pong between the file's first two hosts and
the launch costs on 1, 2, 4, ... of its hosts (a hostfile of exactly that
many each time), and writes platforms/NAME-hosts.xml and
NAME-hosts.launch_costs.csv; the processor's rates are measured here, where it runs
(--skip rates,shares when this machine is not one of the hosts). Before
anything is measured, each host it uses must start a rank of the empty
program within --host-timeout; a host that does not is named, and nothing is
written.

Before each step it looks at how busy the machine is (its CPUs' busy time
over two seconds, from /proc/stat) and stops when that is above --max-busy.
With --between CMD, the shell runs CMD after each round of the rates and
shares (CALIBRATE_ROUND and CALIBRATE_ROUNDS in its environment), so that
runs to be predicted fall in the same minutes as the rounds.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from machine import (REPO, VALUE_COUNT, chosen_mpi, end_started, int_list,
                     launch_settings, launcher_of, parse_with_launcher_options, processor_name,
                     run_started, start, waited)
from tool import ArgumentParser, positive_int, positive_seconds, run_tool, shell_command
from simulation import launch_costs_file

STEPS = ("rates", "shares", "network", "launch")


def log(text):
    sys.stderr.write("calibrate: %s\n" % text)
    sys.stderr.flush()


def die(text):
    sys.exit("calibrate: " + text)


def doubling(up_to):
    counts, k = [], 1
    while k < up_to:
        counts.append(k)
        k *= 2
    return counts + [up_to]


def bucket_of(ranks):
    """The values of each bucket of a job of `ranks` ranks, near enough."""
    return int(round(VALUE_COUNT / ranks))


def job_buckets(ranks):
    """1,000 values, below which the rate is taken as that of 1,000, and the
    buckets of the jobs of each of `ranks`."""
    return sorted({1000} | {bucket_of(k) for k in ranks})


def parse_args(into):
    cpus = sorted(os.sched_getaffinity(0))
    parser = ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", help="the processor's name, e.g. zen3-15c (letters, digits, "
                        "'-', '_', '.')")
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR") or os.path.join(
                        REPO, "build-mpich" if chosen_mpi() == "mpich" else "build"),
                        help="the build tree, configured here if it is not (default "
                             "$BUILD_DIR, or %(default)s)")
    parser.add_argument("-r", "--repetitions", "--sample-rounds", type=positive_int, default=7,
                        dest="repetitions",
                        help="rounds of the rates and shares, each one run of every size and "
                             "k (default %(default)s)")
    parser.add_argument("-n", "--rounds", type=positive_int, default=7,
                        help="rounds of ping_pong and of the launch costs (default %(default)s)")
    parser.add_argument("--sharers", type=int_list, default=doubling(len(cpus)),
                        help="copies side by side (default %(default)s)")
    parser.add_argument("--sizes", type=int_list, default=None,
                        help="bucket sizes of the rates (default 1000 and the bucket of a job "
                             "of each of --sharers ranks, here %s)" % ",".join(
                                 map(str, job_buckets(doubling(len(cpus))))))
    parser.add_argument("--share-sizes", type=int_list, default=None,
                        help="bucket sizes of every k's share, the mean over them (default: "
                             "each k at the bucket of a job of k ranks)")
    parser.add_argument("--between", metavar="CMD", default=None,
                        help="a shell command run after each round of the rates and shares")
    parser.add_argument("-p", "--processes", type=int_list, default=None,
                        help="job sizes of the launch costs (default %s here; with --hosts "
                             "the slots of 1, 2, 4, ... hosts)" % ",".join(
                                 map(str, doubling(len(cpus)))))
    parser.add_argument("--hosts", metavar="FILE",
                        help="a cluster's hosts, one a line: measure its network and launch "
                             "costs instead of this machine's")
    parser.add_argument("--slots", type=positive_int, default=1,
                        help="ranks per host of --hosts, the cores of the platform's hosts "
                             "(default %(default)s)")
    parser.add_argument("--shapes", type=shape_list, metavar="HxR,...",
                        help="with --hosts, the jobs of the launch costs: H hosts of R ranks "
                             "each (default: 1, 2, 4, ... hosts of --slots ranks)")
    parser.add_argument("--wrap", default="", type=shell_command,
                        help="with --hosts, a command put before the launcher, e.g. "
                             "'ip netns exec NAME-head'")
    parser.add_argument("--host-timeout", type=positive_seconds, default=30.0, metavar="S",
                        help="with --hosts, how long each host may take to start a rank "
                             "before it counts as missing (default %(default)g)")
    parser.add_argument("--skip", default="", help="steps left out, of %s" % ",".join(STEPS))
    parser.add_argument("--no-run-sh", action="store_true",
                        help="leave out scripts/run.sh's own work (it runs the real program)")
    parser.add_argument("--run-sh-script", default=os.path.join(REPO, "scripts", "run.sh"),
                        help="the run.sh whose own work is measured (default %(default)s)")
    parser.add_argument("--run-sh-at", type=int_list, metavar="P,...",
                        help="the job sizes at which run.sh's work is measured (default: the "
                             "largest two of the launch costs', whose jobs are short)")
    parser.add_argument("--max-busy", type=float, default=10.0,
                        help="percent of the CPUs' time others may take; above it, stop "
                             "(default %(default)g)")
    parser.add_argument("--processors-dir", default=os.path.join(REPO, "processors"),
                        help="where NAME.txt goes (default %(default)s)")
    parser.add_argument("--platforms-dir", default=os.path.join(REPO, "platforms"),
                        help="where the platform goes (default %(default)s)")
    parser.add_argument("--launch-costs", default=None,
                        help="CSV whose rows of the launcher are replaced (default "
                             "LAUNCHER.launch_costs.csv in --platforms-dir, LAUNCHER the "
                             "platform's name)")
    args = parse_with_launcher_options(parser, namespace=into)
    if not re.match(r"^[A-Za-z0-9][A-Za-z0-9._-]*$", args.name):
        parser.error("the name %r has more than letters, digits, '-', '_' and '.'" % args.name)
    args.skip = set(s for s in args.skip.split(",") if s)
    if not args.skip <= set(STEPS):
        parser.error("--skip names steps that are not among %s" % ",".join(STEPS))
    args.cpus = cpus
    args.build_dir = os.path.abspath(args.build_dir)
    args.launch_costs = args.launch_costs or os.path.join(
        args.platforms_dir, platform_name(args) + ".launch_costs.csv")
    if args.hosts:
        args.host_names = read_hosts(args.hosts)
        if args.shapes is None:
            args.shapes = [(h, args.slots) for h in doubling(len(args.host_names))]
        if max(h for h, _ in args.shapes) > len(args.host_names):
            parser.error("--shapes wants more hosts than --hosts has")
        args.processes = [h * r for h, r in args.shapes]
    elif args.processes is None:
        args.processes = doubling(len(cpus))
    if 1 not in args.sharers:
        args.sharers = [1] + args.sharers
    if args.sizes is None:
        args.sizes = job_buckets(args.sharers)
    if max(args.sharers) > len(cpus):
        parser.error("--sharers goes past the %d usable CPUs" % len(cpus))
    return args


def shape_list(text):
    try:
        shapes = [tuple(int(v) for v in part.split("x")) for part in text.split(",")]
    except ValueError:
        shapes = []
    if not shapes or any(len(s) != 2 or min(s) < 1 for s in shapes):
        raise argparse.ArgumentTypeError("wants HOSTSxRANKS,..., e.g. 2x4,4x2, not %r" % text)
    return shapes


def read_hosts(path):
    try:
        with open(path) as lines:
            names = [line.split()[0] for line in lines if line.split() and
                     not line.lstrip().startswith("#")]
    except OSError as error:
        die("cannot read --hosts %s: %s" % (path, error.strerror))
    if len(names) < 2:
        die("--hosts %s names %d hosts; the network needs two" % (path, len(names)))
    return names


def cpu_times():
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return sum(fields[:8]), idle


def busy_now(args, step):
    """The percent of the CPUs' time busy over two seconds; stops past --max-busy."""
    total0, idle0 = cpu_times()
    time.sleep(2.0)
    total1, idle1 = cpu_times()
    busy = 100.0 * (1 - (idle1 - idle0) / max(1, total1 - total0))
    with open("/proc/loadavg") as load:
        average = " ".join(load.read().split()[:3])
    said = "%.1f%% busy, load average %s" % (busy, average)
    if busy > args.max_busy:
        die("%s: the machine is %s, above --max-busy %g%%: its figures would be others' "
            "load; run it on a quiet machine, or raise --max-busy" % (step, said, args.max_busy))
    log("%s: the machine is %s" % (step, said))
    return said


def run(command, what, **kwargs):
    done = run_started(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, **kwargs)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-4000:])
        die("%s failed: %s" % (what, " ".join(command)))
    return done.stdout


TARGETS = ["bench_exchange_sort", "ping_pong", "empty_mpi", "report_floor", "phase_times",
           "bucket_sort", "check_output"]


def build(args):
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        log("build: configuring %s" % args.build_dir)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        run(["cmake", "-S", REPO, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"] + generator
            + (["-DMPI_CXX_COMPILER=mpicxx.mpich"] if chosen_mpi() == "mpich" else []),
            "configuring")
    log("build: %s in %s" % (", ".join(TARGETS), args.build_dir))
    out = run_started(["cmake", "--build", args.build_dir, "--target"] + TARGETS,
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if out.returncode != 0:
        sys.stderr.write(out.stdout[-4000:])
        if "bench_exchange_sort" in out.stdout and "unknown target" in out.stdout:
            die("the build has no benchmarks: Google Benchmark is missing (scripts/setup.sh "
                "--test installs it, as scripts/test.sh does)")
        die("the build failed")


BENCH_NAME = re.compile(r"^exchange_sort/([^/]+)/(\d+)/")


def bench_runs(args, cores, kernel, sizes, label):
    """Starts one bench_exchange_sort per core, each pinned to it, all at once,
    one run of each size (one sort of a bucket of 62,500 values or more);
    returns for each copy {size: [comparisons per ns of wall time]}."""
    bench = os.path.join(args.build_dir, "bench", "bench_exchange_sort")
    pattern = "^exchange_sort/%s/(%s)/" % (kernel or "[^/]+", "|".join(map(str, sizes)))
    # In the calibration's scratch folder, which goes with the copies if it is stopped.
    scratch = tempfile.mkdtemp(prefix="runs.", dir=args.scratch)
    try:
        jobs = []
        for k, core in enumerate(cores):
            out = os.path.join(scratch, "copy%d.json" % k)
            command = [bench, "--bucket-sizes=" + ",".join(map(str, sizes)),
                       "--benchmark_filter=" + pattern, "--benchmark_repetitions=1",
                       "--benchmark_out=" + out, "--benchmark_out_format=json"]
            jobs.append((start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True,
                               preexec_fn=lambda c=core: os.sched_setaffinity(0, {c})), out))
        found = []
        for job, out in jobs:
            text, own_lines = waited(job)
            if job.returncode != 0:
                sys.stderr.write((text + own_lines)[-3000:])
                die("%s: bench_exchange_sort exited with status %d" % (label, job.returncode))
            found.append(read_bench_json(out, own_lines))
        for copy in found:
            missing = [s for s in sizes if s not in copy["rates"]]
            if missing:
                die("%s: bench_exchange_sort ran no %s sort of %s values"
                    % (label, kernel, ",".join(map(str, missing))))
        return found
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def read_bench_json(path, stderr):
    """{size: [rates of the runs]} and the kernel the program chose, which
    bench_exchange_sort says on its standard error."""
    chosen = re.search(r"exchange_sort runs the (\S+) kernel", stderr)
    try:
        with open(path) as data:
            report = json.load(data)
    except (OSError, ValueError) as error:
        die("cannot read bench_exchange_sort's JSON %s: %s" % (path, error))
    rates = {}
    for bench in report.get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration":
            continue
        match = BENCH_NAME.match(bench["name"])
        if not match:
            continue
        count = int(match.group(2))
        seconds = bench["real_time"] * TIME_UNITS[bench.get("time_unit", "ns")]
        rates.setdefault(count, []).append(count * (count - 1) / 2 / (seconds * 1e9))
    return {"kernel": chosen.group(1) if chosen else None, "rates": rates}


TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def chosen_kernel(args):
    bench = os.path.join(args.build_dir, "bench", "bench_exchange_sort")
    done = run_started([bench, "--benchmark_filter=^none$"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        sys.stderr.write((done.stdout + done.stderr)[-4000:])
        die("bench_exchange_sort failed: %s --benchmark_filter=^none$" % bench)
    # Its own lines are on its standard error.
    found = re.search(r"exchange_sort runs the (\S+) kernel", done.stderr)
    if not found:
        die("bench_exchange_sort did not say which kernel exchange_sort runs:\n" + done.stderr)
    return found.group(1)


def rotated(items, by):
    if not items:
        return items
    by %= len(items)
    return items[by:] + items[:by]


def one_rate(args, cpus, kernel, size, label):
    """One run of each of copies pinned to `cpus`, started together: their rates."""
    return [copy["rates"][size][0] for copy in
            bench_runs(args, cpus, kernel, [size], label)]


def share_sizes(args, k):
    return args.share_sizes or [bucket_of(k)]


def measure_rates_and_shares(args, kernel, want_rates, want_shares):
    """Samples the rates and the shares in short rounds, one after the other,
    and takes the median over the rounds: this guest's speed drifts by a
    third within minutes, so one series a size (a burst of seconds) reads
    whatever minute it fell in, and a share taken as one k's series over a
    series alone minutes away reads the drift between them.

    A round runs each size once, the order of the sizes turned by one each
    round, each run pinned to the next usable CPU in turn (jobs of more than
    two ranks, and MPICH's jobs, are not bound to a CPU, so the rate is the
    machine's over all of them); then for each k (its order turned too), at
    the bucket of a job of k ranks, one copy alone on one of the k CPUs
    (another each round) and the k copies side by side on those CPUs, right
    after each other, which first alternating round by round. Each copy
    sorts the bucket once, as each of the job's ranks does: the slowest of
    k short sorts is further below the rate alone than the slowest of k
    long series.

    The rate of a size is the median of every run alone at it, the rates'
    and the shares' alike. The share is the median over the rounds of the
    slowest copy's rate over that rate (the mean over --share-sizes when
    given): a job's ranks sort side by side and it ends with the last of
    them, where the simulation charges every rank the same share, so the
    modelled sort of a job of k ranks is the median slowest of k copies. A
    round's share, the slowest copy over the copy alone beside it, is
    logged; the median copy's share is logged and written as a comment."""
    rounds = args.repetitions
    ks = [k for k in args.sharers if k > 1]
    alone_runs = {}
    slowest = {k: {size: [] for size in share_sizes(args, k)} for k in ks}
    middle = {k: {size: [] for size in share_sizes(args, k)} for k in ks}
    ratios = {k: {size: [] for size in share_sizes(args, k)} for k in ks}
    log("sampling %s in %d rounds: %s" % (
        " and ".join(w for w, on in (("rates", want_rates), ("shares", want_shares)) if on),
        rounds, "; ".join(filter(None, [
            want_rates and "the rates at %s values, each run on the next of CPUs %s" % (
                ",".join(map(str, args.sizes)), cpu_text(args.cpus)),
            want_shares and "k = %s copies at %s values against one alone on one of "
                            "the same CPUs" % (",".join(map(str, ks)), ",".join(
                                "/".join(map(str, share_sizes(args, k))) for k in ks))]))))
    started = time.monotonic()
    turn = 0
    for r in range(rounds):
        said = []
        if want_rates:
            for size in rotated(args.sizes, r):
                cpu = args.cpus[turn % len(args.cpus)]
                turn += 1
                rate = one_rate(args, [cpu], kernel, size, "rates")[0]
                alone_runs.setdefault(size, []).append(rate)
            said.append("rates " + ", ".join("%.1f" % alone_runs[size][-1]
                                             for size in args.sizes))
        if want_shares:
            for k in rotated(ks, r):
                cpus = args.cpus[:k]
                alone_on = [cpus[r % k]]
                for size in share_sizes(args, k):
                    label = "shares: k = %d at %d values" % (k, size)
                    if r % 2 == 0:
                        alone = one_rate(args, alone_on, kernel, size, label)[0]
                        side = one_rate(args, cpus, kernel, size, label)
                    else:
                        side = one_rate(args, cpus, kernel, size, label)
                        alone = one_rate(args, alone_on, kernel, size, label)[0]
                    alone_runs.setdefault(size, []).append(alone)
                    slowest[k][size].append(min(side))
                    middle[k][size].append(statistics.median(side))
                    ratios[k][size].append(min(side) / alone)
            said.append("shares " + ", ".join(
                "%d: %s" % (k, "/".join("%.2f" % ratios[k][size][-1]
                                         for size in share_sizes(args, k))) for k in ks))
        log("round %d of %d, %.0f s in: %s" % (r + 1, rounds, time.monotonic() - started,
                                               "; ".join(said)))
        if args.between:
            between(args, r + 1, rounds)
    rate_of = {size: statistics.median(runs) for size, runs in alone_runs.items()}
    rates = []
    if want_rates:
        for size in args.sizes:
            values = alone_runs[size]
            rates.append((size, rate_of[size], min(values), max(values)))
            log("rates: %d values: %.2f comparisons per ns (%d runs, %.1f-%.1f)"
                % (size, rates[-1][1], len(values), min(values), max(values)))
    shares = []
    if want_shares:
        shares.append((1, 1.0, [], [], [], []))
        for k in ks:
            sizes = share_sizes(args, k)
            per_size = [statistics.median(slowest[k][size]) / rate_of[size] for size in sizes]
            spread = [(min(ratios[k][size]), max(ratios[k][size])) for size in sizes]
            median_copy = [statistics.median(middle[k][size]) / rate_of[size] for size in sizes]
            shares.append((k, statistics.mean(per_size), sizes, per_size, spread, median_copy))
            log("shares: k = %d: %.3f (%s; the median copy's %s)" % (k, shares[-1][1], ", ".join(
                "%.3f at %d, rounds %.2f-%.2f" % (v, size, low, high) for v, size, (low, high)
                in zip(per_size, sizes, spread)), "/".join(
                    "%.3f" % v for v in median_copy)))
    return rates, shares


def between(args, round_number, rounds):
    """--between's command, its output on standard error, where the progress goes."""
    log("round %d of %d: running %s" % (round_number, rounds, args.between))
    done = run_started(args.between, shell=True, stdout=sys.stderr,
                       env=dict(os.environ, CALIBRATE_ROUND=str(round_number),
                                CALIBRATE_ROUNDS=str(rounds)))
    if done.returncode != 0:
        die("--between %s exited with status %d after round %d"
            % (args.between, done.returncode, round_number))


def cpu_text(cpus):
    return "%d-%d" % (cpus[0], cpus[-1]) if len(cpus) > 1 else str(cpus[0])


def measure_network(args):
    """ping_pong between two ranks on this machine, or between the first two
    hosts of --hosts and then within the first; returns the figures of the
    link and of a host's loopback."""
    if args.hosts:
        first, second = args.host_names[:2]
        link = ping_pong(args, [first, second], "between %s and %s" % (first, second))
        return link, ping_pong(args, [first, first], "within %s" % first)
    link = ping_pong(args, None, "on this machine, as scripts/run.sh starts two ranks")
    return link, link


def on_hosts(args, hosts, program):
    """The launcher starting one rank of `program` on each of `hosts`, after
    --wrap and with the launcher's options after --."""
    if chosen_mpi() == "mpich":
        options = ["-hosts", ",".join(hosts)]
    else:
        options = ((["--allow-run-as-root"] if os.geteuid() == 0 else [])
                   + ["--host", ",".join(hosts)])
    return (shlex.split(args.wrap) + [launcher_of(chosen_mpi()), "-np", str(len(hosts))]
            + options + args.options + [program])


def check_hosts(args):
    """Every host the steps use starts a rank of the empty program, each on
    its own and all at once, before anything is measured: a host that is
    not there ends Open MPI's launcher at once, but leaves hydra waiting for
    ever, so each is given --host-timeout."""
    used = args.host_names[:max([2] + [h for h, _ in args.shapes])]
    empty = os.path.join(args.build_dir, "bench", "empty_mpi")
    log("hosts: each of %s starts a rank (at most %g s)" % (", ".join(used), args.host_timeout))
    jobs = [(host, start(on_hosts(args, [host], empty), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True)) for host in used]
    failed = []
    deadline = time.monotonic() + args.host_timeout
    for host, job in jobs:
        try:
            text = waited(job, timeout=max(0.1, deadline - time.monotonic()))[0]
        except subprocess.TimeoutExpired:
            failed.append("%s (no rank within %g s%s)" % (
                host, args.host_timeout, first_line(end_group(job))))
            continue
        if job.returncode != 0:
            failed.append("%s (the launcher's status %d%s)" % (
                host, job.returncode, first_line(text)))
    if failed:
        die("hosts: no rank started on %s; check --hosts %s and the launcher's options"
            % ("; ".join(failed), args.hosts))


def first_line(text):
    said = [line.strip() for line in (text or "").splitlines()
            if line.strip() and not line.startswith("---")]
    return ": " + said[0] if said else ""


def end_group(job):
    """SIGTERM first, which the launcher forwards to what it started, then
    SIGKILL to what is left of its process group; returns what it printed."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(job.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return waited(job, timeout=3.0)[0]
        except subprocess.TimeoutExpired:
            pass
    return ""


def ping_pong(args, hosts, where):
    ping = os.path.join(args.build_dir, "bench", "ping_pong")
    if hosts:
        command, variables = on_hosts(args, hosts, ping), {}
    else:
        variables, options = launch_settings(2, (), chosen_mpi(), args.build_dir)
        command = (shlex.split(args.wrap) + [launcher_of(chosen_mpi()), "-np", "2"] + options
                   + args.options + [ping])
    log("network: ping_pong %s, %d runs" % (where, args.rounds))
    found = {}
    for r in range(args.rounds):
        text = run(command, "ping_pong", env=dict(os.environ, **variables))
        for key, value in re.findall(r"^(\w+) ([0-9.]+)$", text, re.M):
            found.setdefault(key, []).append(float(value))
    needed = ("latency_us", "first_big_ms", "big_one_way_ms")
    if not all(k in found and len(found[k]) == args.rounds for k in needed):
        die("network: ping_pong printed no %s" % ", ".join(needed))
    latency = statistics.median(found["latency_us"])
    first = statistics.median(found["first_big_ms"])
    later = statistics.median(found["big_one_way_ms"])
    if first <= latency / 1e3:
        die("network: %s: the first 4 MB message (%.3f ms) took no longer than one MPI_INT "
            "(%.2f us), which no link does: the machine was too busy to measure its network; "
            "run it again when it is quieter" % (where, first, latency))
    gbps = 4e6 * 8 / ((first - latency / 1e3) * 1e-3) / 1e9
    log("network: %s: latency %.2f us, the first 4 MB message %.3f ms (%.2f Gbit/s), later "
        "ones %.3f ms" % (where, latency, first, gbps, later))
    return {"latency": latency, "first": first, "later": later, "gbps": gbps, "where": where}


PLATFORM = """<?xml version='1.0'?>
<!DOCTYPE platform SYSTEM "https://simgrid.org/simgrid.dtd">
<!-- Written by bench/calibrate.py %(name)s on %(date)s: %(machine)s.
     %(what)s
     Its figures are build/bench/ping_pong's %(where)s (median of %(rounds)d
     runs): latency %(latency).2f us (half a round trip of one MPI_INT), and the
     first 4 MB message between the two, %(first).3f ms one way, which sets the
     bandwidth, since each of the program's sends is the first message between
     its two ranks; later 4 MB messages took %(later).3f ms.%(loop_text)s SMPI's own bandwidth
     and latency factors are off: the figures are those MPI saw. The machine
     was %(busy)s.
     The collectives: Open MPI's, but for MPI_Reduce (see one-machine.xml). -->
<platform version="4.1">
  <config>
    <prop id="smpi/host-speed" value="1Gf"/>
    <prop id="smpi/coll-selector" value="ompi"/>
    <prop id="smpi/reduce" value="binomial"/>
    <prop id="smpi/bw-factor" value="0:1"/>
    <prop id="smpi/lat-factor" value="0:1"/>
  </config>
  <zone id="world" routing="Full">
    <!-- launch_costs.csv's rows that the prediction adds -->
    <prop id="bucket_sort/launcher" value="%(launcher)s"/>
    <cluster id="%(cluster)s" prefix="%(prefix)s" radical="0-%(last)d" suffix="" speed="1Gf" core="%(cores)d"
             bw="%(gbps).2fGbps" lat="%(link_lat).2fus" loopback_bw="%(loop_gbps).2fGbps" loopback_lat="%(loop_lat).2fus"/>
  </zone>
</platform>
"""


def platform_name(args):
    """The platform's name, which its launch costs' rows take too: MPICH's
    launcher costs and its network are not Open MPI's, so under MPICH the
    name says so, and both MPIs' calibrations of one machine stand side by side."""
    name = "%s-hosts" % args.name if args.hosts else "one-machine-%s" % args.name
    return name + ("-mpich" if chosen_mpi() == "mpich" else "")


def write_platform(args, network, launcher, busy):
    link, loop = network
    if args.hosts:
        path = os.path.join(args.platforms_dir, "%s.xml" % platform_name(args))
        what = ("A cluster of %d hosts (--hosts %s) of as many cores as the most ranks a "
                "host of its jobs had, one link each to one switch."
                % (len(args.host_names), args.hosts))
        hosts, cores, prefix = len(args.host_names), max(r for _, r in args.shapes), "h"
    else:
        path = os.path.join(args.platforms_dir, "%s.xml" % platform_name(args))
        what = ("This machine alone, %d cores, the ranks started as scripts/run.sh starts "
                "them; every message goes over its loopback." % len(args.cpus))
        hosts, cores, prefix = 1, len(args.cpus), "node-"
    loop_text = ("" if loop is link else "\n     Within one host (%s): latency %.2f us, the first 4 MB message %.3f ms."
                 % (loop["where"], loop["latency"], loop["first"]))
    # A message between hosts crosses two links, each of half the latency.
    link_lat = link["latency"] / 2 if args.hosts else link["latency"]
    # No "--" in an XML comment.
    what, loop_text, busy = (t.replace("--", "- -") for t in (what, loop_text, busy))
    link = dict(link, where=link["where"].replace("--", "- -"))
    text = PLATFORM % {"name": args.name.replace("--", "- -"), "date": time.strftime("%Y-%m-%d %H:%M %Z"),
                       "machine": machine_text(args), "what": what, "where": link["where"],
                       "rounds": args.rounds, "latency": link["latency"],
                       "first": link["first"], "later": link["later"], "loop_text": loop_text,
                       "busy": busy, "launcher": launcher,
                       "cluster": "hosts" if args.hosts else "machine", "prefix": prefix,
                       "last": hosts - 1, "cores": cores, "gbps": link["gbps"],
                       "link_lat": link_lat, "loop_gbps": loop["gbps"],
                       "loop_lat": loop["latency"]}
    write_file(args, path, text)
    return path


def machine_text(args):
    family = model = "?"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() == "cpu family":
                    family = value.strip()
                elif key.strip() == "model":
                    model = value.strip()
                if family != "?" and model != "?":
                    break
    except OSError:
        pass
    return "%s, family %s model %s, %d usable CPUs" % (processor_name(), family, model,
                                                       len(args.cpus))


def staged(args, path):
    """Where the calibration writes the file that goes to `path` once every
    step has ended well (put_in_place()): a stopped or failed calibration
    leaves no new file beside older ones that were measured with others."""
    for written, final in args.staged:
        if final == path:
            return written
    written = os.path.join(args.scratch, "%d.%s" % (len(args.staged), os.path.basename(path)))
    args.staged.append((written, path))
    return written


def write_file(args, path, text):
    with open(staged(args, path), "w") as out:
        out.write(text)


def put_in_place(args):
    """Every file the steps wrote, put where it goes: each copied beside its
    place first, then each renamed onto it."""
    moved = []
    try:
        for written, path in args.staged:
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            shutil.copyfile(written, path + ".new")
            moved.append(path)
        for path in moved:
            os.replace(path + ".new", path)
            log("wrote %s" % path)
    except OSError as error:
        for path in moved:
            if os.path.exists(path + ".new"):
                os.unlink(path + ".new")
        die("cannot write %s: %s" % (error.filename or path, error.strerror))


def kept_items(args, kernel):
    """When one of rates and shares is measured and the other skipped, the
    skipped one's lines of the processor file already there, kept as they
    are: the rates can be measured again right before the runs they predict
    without the shares' minutes. Refuses rates it has not got to keep."""
    measured = [step for step in ("rates", "shares") if step not in args.skip]
    if len(measured) != 1:
        return []
    keep = "share" if measured == ["rates"] else "rate"
    path = os.path.join(args.processors_dir, args.name + ".txt")
    try:
        with open(path) as old:
            lines = old.read().splitlines()
    except OSError:
        lines = []
    items = [line for line in lines if line.split()[:1] == [keep]]
    written = [line[2:] for line in lines if line.startswith("# Written by ")]
    their_kernel = [line.split()[1] for line in lines if line.split()[:1] == ["kernel"]]
    if keep == "rate" and (not items or their_kernel != [kernel]):
        die("the shares alone want %s to hold the rates of the %s kernel, to keep: "
            "measure the rates too" % (path, kernel))
    if keep == "share" and their_kernel and their_kernel != [kernel]:
        return []
    if items:
        log("%s: kept from %s (%s)" % ("shares" if keep == "share" else "rates", path,
                                        written[0] if written else "not written here"))
        return ["# The %s lines kept from the file as it was (%s):" % (
            keep, written[0].rstrip(".") if written else "not written by calibrate.py")] + items
    return []


def write_processor(args, kernel, rates, shares, busy, kept=()):
    date = time.strftime("%Y-%m-%d %H:%M %Z")
    lines = ["# Written by bench/calibrate.py %s on %s." % (args.name, date),
             "processor %s, %s" % (machine_text(args), time.strftime("%Y-%m-%d")),
             "kernel %s" % kernel]
    if kept and not rates:
        lines += list(kept)
    if rates:
        lines += ["# rate VALUES COMPARISONS_PER_NS: bench_exchange_sort, one run of each size a",
                  "# round (one sort of a bucket of 62,500 values or more) in %d rounds, each"
                  % args.repetitions,
                  "# run pinned to the next of CPUs %s in turn; the median of these runs and"
                  % cpu_text(args.cpus),
                  "# the shares' runs alone at the size, comparisons per ns of wall time; the",
                  "# machine was %s." % busy["rates"]]
        lines += ["#   %d values: runs %.2f-%.2f" % (size, low, high)
                  for size, _, low, high in rates]
        lines += ["rate %d %.2f" % (size, rate) for size, rate, _, _ in rates]
    if shares:
        lines += ["# share K SHARE: in each of the same rounds, K copies at %s"
                  % ("%s values" % ",".join(map(str, args.share_sizes)) if args.share_sizes
                     else "the bucket of a job"),
                  "# %sstarted together on the first K usable CPUs, right before or after one"
                  % ("" if args.share_sizes else "of K ranks "),
                  "# copy alone on one of those CPUs (another each round); the share is the",
                  "# median over the rounds of the slowest copy's rate (a job ends with its",
                  "# last rank) over the rate%s; a round's share is the slowest copy's rate" % (
                      ", the mean over the sizes" if args.share_sizes else ""),
                  "# over the copy's alone beside it; the machine was %s." % busy["shares"]]
        lines += ["#   K = %d: %s; the median copy's %s" % (k, ", ".join(
            "%.3f at %d (rounds %.3f-%.3f)" % (v, size, low, high)
            for v, size, (low, high) in zip(per, sizes, spread)),
            ", ".join("%.3f" % v for v in median_copy))
                  for k, _, sizes, per, spread, median_copy in shares[1:]]
        lines += ["share %d %.3f" % (k, v) for k, v, _, _, _, _ in shares]
    elif kept:
        lines += list(kept)
    path = os.path.join(args.processors_dir, args.name + ".txt")
    write_file(args, path, "\n".join(lines) + "\n")
    return path


def measure_launch(args, launcher):
    output = staged(args, args.launch_costs)
    if os.path.exists(args.launch_costs) and not os.path.exists(output):
        # Its rows of other launchers and job sizes stay.
        shutil.copyfile(args.launch_costs, output)
    command = [sys.executable, os.path.join(REPO, "bench", "launch_costs.py"), launcher,
               "-p", ",".join(map(str, args.processes)), "-n", str(args.rounds),
               "--build-dir", args.build_dir, "-o", output]
    if not args.no_run_sh:
        command += ["--run-sh-script", args.run_sh_script, "--run-sh"]
        if args.run_sh_at:
            command.append(",".join(map(str, args.run_sh_at)))
    if args.hosts:
        scratch = args.scratch
        # One hostfile per shape: Open MPI starts a daemon on every host listed.
        log("launch: %s on %s (hosts x ranks)" % (launcher, ",".join(
            "%dx%d" % shape for shape in args.shapes)))
        for hosts, ranks in args.shapes:
            hostfile = os.path.join(scratch, "hosts%dx%d" % (hosts, ranks))
            write_hostfile(hostfile, args.host_names[:hosts], ranks)
            one = command[:]
            one[one.index("-p") + 1] = str(hosts * ranks)
            one += ["--hostfile", hostfile, "--slots", str(ranks)]
            if args.wrap:
                one += ["--wrap", args.wrap]
            launch_costs_run(one + (["--"] + args.options if args.options else []), launcher)
    else:
        log("launch: %s at P = %s, %d rounds" % (launcher, ",".join(map(str, args.processes)),
                                                 args.rounds))
        launch_costs_run(command, launcher)


def write_hostfile(path, hosts, ranks):
    """A hostfile of these hosts, `ranks` slots each, in the launcher's own
    form: hydra refuses Open MPI's "slots=" ("token slots not supported")."""
    form = "%s:%d\n" if chosen_mpi() == "mpich" else "%s slots=%d\n"
    with open(path, "w") as out:
        out.write("".join(form % (h, ranks) for h in hosts))


def launch_costs_run(command, launcher):
    done = run_started(command, stdout=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        die("launch: bench/launch_costs.py failed")
    for line in done.stdout.splitlines():
        log("launch: " + line)


def main(args):
    """The steps; `args` holds the scratch folder and the files staged in it."""
    parse_args(args)
    started = time.monotonic()
    log("%s as %s: %s" % ("a cluster from " + args.hosts if args.hosts else "this machine",
                          args.name, machine_text(args)))
    build(args)
    if args.hosts and not {"network", "launch"} <= args.skip:
        check_hosts(args)
    busy = {}
    kernel = chosen_kernel(args)
    kept = kept_items(args, kernel)
    rates, shares = [], []
    want = [step for step in ("rates", "shares") if step not in args.skip]
    for step in want:
        busy[step] = busy_now(args, step)
    if want:
        rates, shares = measure_rates_and_shares(args, kernel, "rates" in want, "shares" in want)
        write_processor(args, kernel, rates, shares, busy, kept)
    launcher = platform_name(args)
    if "network" not in args.skip:
        busy["network"] = busy_now(args, "network")
        write_platform(args, measure_network(args), launcher, busy["network"])
    if "launch" not in args.skip:
        busy["launch"] = busy_now(args, "launch")
        measure_launch(args, launcher)
        if not args.no_run_sh:
            log("launch: run.sh's own work measured on %s%s" % (
                args.run_sh_script, ", %s" % run_sh_commit() if
                os.path.realpath(args.run_sh_script) ==
                os.path.join(REPO, "scripts", "run.sh") else ""))
    put_in_place(args)
    args.placed = True
    log("done in %.0f s" % (time.monotonic() - started))
    platform_file = os.path.join(args.platforms_dir, launcher + ".xml")
    processor_file = os.path.join(args.processors_dir, args.name + ".txt")
    if not os.path.exists(platform_file):
        log("nothing to predict with yet: no %s (the network step makes it)" % platform_file)
        return
    # The names where the study looks by default, else the paths.
    default_platforms = os.path.realpath(args.platforms_dir) == os.path.join(REPO, "platforms")
    platform = launcher if default_platforms else platform_file
    processor = (args.name if os.path.realpath(args.processors_dir) ==
                 os.path.join(REPO, "processors") else processor_file)
    costs = ("" if os.path.realpath(args.launch_costs) == os.path.realpath(
        launch_costs_file(platform_file, launcher)) else " --launch-costs " + args.launch_costs)
    command = "predict with: bench/scaling_study.py --simulate %s --processor %s%s" % (
        platform, processor, costs)
    if args.hosts:
        for hosts, ranks in args.shapes:
            print("%s -p %d --ranks-per-host %d" % (command, hosts * ranks, ranks))
    else:
        print("%s -p %s" % (command, ",".join(map(str, args.processes))))


def run_sh_commit():
    """Which scripts/run.sh, read now: the checkout's commit and the one that
    last changed run.sh, which may be older."""
    def git(*words):
        return subprocess.run(["git", "-C", REPO] + list(words), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    changed = git("log", "-1", "--format=%h", "--", "scripts/run.sh")
    dirty = git("status", "--porcelain", "--", "scripts/run.sh")
    if not head:
        return "not in a git checkout"
    return "the checkout at %s%s%s" % (
        head, ", where run.sh was last changed in %s" % changed if changed and changed != head
        else "", ", with local changes to it" if dirty else "")


def stopped_run():
    """main() with a scratch folder of its own (the rates' runs, the host
    step's hostfiles, every file before it is put in place), removed at the
    end, once what the steps started has ended."""
    scratch = tempfile.mkdtemp(prefix="calibrate.")
    args = argparse.Namespace(scratch=scratch, staged=[], placed=False)

    def calibration():
        try:
            main(args)
        finally:
            end_started()
            shutil.rmtree(scratch, ignore_errors=True)
    run_tool("calibrate", calibration, lambda: "" if args.placed else
             "no file written, those there before left as they were")


if __name__ == "__main__":
    stopped_run()
