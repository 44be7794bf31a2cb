"""The scaling study on a simulated cluster (bench/scaling_study.py --simulate):
runs the SMPI build of the program under smpirun on a platform file for each
P, checks every output with check_output, and predicts the wall time a real
run would take as the simulated time plus what SMPI does not simulate, the
launcher's start-up, MPI_Finalize and forwarding of the report, measured per
launcher and job size (platforms/launch_costs.csv, bench/launch_costs.py)."""

import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from xml.parsers import expat

from machine import (OK_LINE, REPO, STUDY_CSV_FIELDS, SimulationProgress, draw_log_log_plot,
                     optional, processor_name, read_table, seconds, whole_number,
                     write_study_csv)
import tool
from tool import finished, run_started, waited

PLATFORMS = os.path.join(REPO, "platforms")


PROCESSORS = os.path.join(REPO, "processors")


def modelled_processors():
    """The processors measured so far, by the names of their files in processors/."""
    return sorted(f[:-4] for f in os.listdir(PROCESSORS) if f.endswith(".txt"))


def processor_path(name):
    """A processor file, or the name of one in processors/ (as the modelled
    build reads BUCKET_SORT_PROCESSOR)."""
    if "/" in name or name.endswith(".txt"):
        if os.path.isfile(name):
            return os.path.abspath(name)
    else:
        path = os.path.join(PROCESSORS, name + ".txt")
        if os.path.isfile(path):
            return path
    sys.exit("scaling_study: no processor %r; processors/ has %s, or give a processor file "
             "(bench/calibrate.py writes one)" % (name, ", ".join(modelled_processors())))


LAUNCH_COSTS = os.path.join(PLATFORMS, "launch_costs.csv")
# The modelled program's line for a processor file it cannot use.
SORT_COST_FAULT = re.compile(r"^bucket_sort: the sort's cost: (.*)$", re.M)
SIMULATED_TIME = re.compile(r"Simulated time: ([0-9.eE+-]+) seconds")
PHASE_LINE = re.compile(r"^simulated_phases: (\w+) ([0-9.eE+-]+)$", re.M)
# The phases of a simulated run, as bench/simulated_phases.cpp names them.
PHASES = [("made", "data set made"), ("sent", "data set sent to every rank"),
          ("slowest_sort", "slowest rank's bucket sorted"),
          ("gathered", "buckets gathered at the root"),
          ("reported", "final report written")]


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def platform_path(name):
    """A platform file, or the name of one in platforms/, with its .xml or
    without."""
    if os.path.exists(name):
        return os.path.abspath(name)
    path = os.path.join(PLATFORMS, name if name.endswith(".xml") else name + ".xml")
    if os.path.isfile(path):
        return path
    known = sorted(f[:-4] for f in os.listdir(PLATFORMS) if f.endswith(".xml"))
    sys.exit("scaling_study: no platform %r; platforms/ has %s" % (name, ", ".join(known)))


def expand_radical(radical):
    """The numbers of a radical, "0-99" or "1,3,5-7"; ValueError says why not."""
    numbers = []
    for part in radical.split(","):
        low, _, high = part.partition("-")
        try:
            first, last = int(low), int(high or low)
        except ValueError:
            raise ValueError("radical %r: %r is not a number or a range N-M" % (radical, part))
        if first < 0 or last < first:
            raise ValueError("radical %r: %r is no range from 0 up" % (radical, part))
        numbers += range(first, last + 1)
    return numbers


def platform_slots(path):
    """(the hosts in document order with their cores, the launcher named by
    the bucket_sort/launcher property, or None). A cluster or host the file
    does not give in full ends the study with FILE:LINE: why."""
    hosts = []
    launcher = []
    parser = expat.ParserCreate()

    def cores_of(attrs, tag):
        text = attrs.get("core", "1")
        try:
            cores = int(text)
        except ValueError:
            cores = 0
        if cores < 1:
            raise ValueError("<%s core=%r>: the cores are a whole number from 1" % (tag, text))
        return cores

    def element(tag, attrs):
        try:
            if tag == "cluster":
                if "radical" not in attrs:
                    raise ValueError("a <cluster> without radical, the numbers of its hosts")
                cores = cores_of(attrs, tag)
                for n in expand_radical(attrs["radical"]):
                    hosts.append(("%s%d%s" % (attrs.get("prefix", ""), n,
                                              attrs.get("suffix", "")), cores))
            elif tag == "host":
                if not attrs.get("id"):
                    raise ValueError("a <host> without id")
                hosts.append((attrs["id"], cores_of(attrs, tag)))
            elif tag == "prop" and attrs.get("id") == "bucket_sort/launcher":
                launcher.append(attrs.get("value"))
        except ValueError as error:
            sys.exit("scaling_study: %s:%d: %s" % (path, parser.CurrentLineNumber, error))

    parser.StartElementHandler = element
    try:
        with open(path, "rb") as text:
            parser.ParseFile(text)
    except OSError as error:
        sys.exit("scaling_study: cannot read the platform %s: %s" % (path, error.strerror))
    except expat.ExpatError as error:
        sys.exit("scaling_study: %s:%d: not a platform file: %s"
                 % (path, error.lineno, expat.ErrorString(error.code)))
    return hosts, launcher[-1] if launcher else None


def write_hostfile(path, hosts, processes, oversubscribe=False, per_host=None):
    """One line per rank, filling each host's cores (or per_host ranks of
    each, more than its cores if so asked) before the next host's, and with
    oversubscribe the hosts again in the same order, so that ranks share them
    as on a machine with fewer cores than ranks; returns the number of hosts
    used."""
    lines = []
    used = 0
    for name, cores in hosts:
        if len(lines) >= processes:
            break
        used += 1
        lines += [name] * min(per_host or cores, processes - len(lines))
    if len(lines) < processes and oversubscribe and lines:
        lines = [lines[k % len(lines)] for k in range(processes)]
    if len(lines) < processes:
        sys.exit("scaling_study: the platform has %d hosts of %s for %d ranks (--oversubscribe "
                 "lets them share)" % (len(hosts), "%d ranks" % per_host if per_host else
                                       "their cores", processes))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return used


COSTS = ("startup_seconds", "finalize_seconds", "forwarding_seconds", "runsh_seconds")
# The columns of a launch costs file that a prediction reads; run.sh's own
# work may be missing.
COST_COLUMNS = {"launcher": str, "processes": whole_number(1), "hosts": whole_number(1),
                "startup_seconds": seconds, "finalize_seconds": seconds,
                "forwarding_seconds": seconds, "runsh_seconds": optional(seconds)}


def launch_costs_file(platform, launcher):
    """Where a launcher's costs are read by default: its own file beside the
    platform or in platforms/ (LAUNCHER.launch_costs.csv, as bench/calibrate.py
    writes one), else platforms/launch_costs.csv."""
    if launcher:
        for where in (os.path.dirname(platform), PLATFORMS):
            own = os.path.join(where, launcher + ".launch_costs.csv")
            if os.path.isfile(own):
                return own
    return LAUNCH_COSTS


def read_launch_costs(path, launcher):
    if launcher is None:
        return []
    found = [row for row in read_table(path, COST_COLUMNS, "scaling_study",
                                       may_lack=["runsh_seconds"])
             if row["launcher"] == launcher]
    if not found:
        sys.exit("scaling_study: %s has no rows of the launcher %r that the platform names"
                 % (path, launcher))
    return found


def cost_figures(row):
    """The row's figures; run.sh's own work is 0 where it was not measured."""
    return [float(row.get(c) or 0.0) for c in COSTS]


def launch_costs(rows, processes, hosts):
    """(start-up, finalize, forwarding, run.sh's work, how): the measured row
    of this job size and host count; else, among the rows of as many hosts,
    the straight line in P between the two nearest; else the straight line in
    hosts between the host counts measured (each by its row nearest in P);
    beyond the measured sizes, the nearest one's figures, held: how a launcher
    grows to hundreds of hosts is not measured here, and not guessed."""
    if not rows:
        return 0.0, 0.0, 0.0, 0.0, "none"
    for row in rows:
        if int(row["processes"]) == processes and int(row["hosts"]) == hosts:
            return tuple(cost_figures(row)) + ("measured",)
    same_hosts = [row for row in rows if int(row["hosts"]) == hosts]
    if same_hosts:
        unit, x = "P", float(processes)
        points = sorted((float(row["processes"]), cost_figures(row)) for row in same_hosts)
        where = " on %d hosts" % hosts if len(set(int(r["hosts"]) for r in rows)) > 1 else ""
    else:
        unit, x, where = "hosts", float(hosts), ""
        nearest = {}
        for row in rows:
            h, p = int(row["hosts"]), int(row["processes"])
            if h not in nearest or abs(p - processes) < abs(int(nearest[h]["processes"]) -
                                                            processes):
                nearest[h] = row
        points = sorted((float(h), cost_figures(row)) for h, row in nearest.items())
    if x <= points[0][0] or x >= points[-1][0]:
        held = points[0] if x <= points[0][0] else points[-1]
        return tuple(held[1]) + ("held at the figures of %s = %g%s, the nearest measured"
                                 % (unit, held[0], where),)
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x0 <= x <= x1 and x1 > x0:
            along = (x - x0) / (x1 - x0)
            return tuple(a + along * (b - a) for a, b in zip(y0, y1)) + (
                "interpolated between %s = %g and %g%s" % (unit, x0, x1, where),)
    return tuple(points[-1][1]) + ("held at %s = %g" % (unit, points[-1][0]),)


def build(args):
    """Builds the simulation programs (scripts/smpi_build.sh) and the ordinary
    check_output; returns (program, broadcast program, checker)."""
    small = "_small" if args.values != 1000000 else ""
    log("[build] SMPI build in %s (scripts/smpi_build.sh)"
        % os.environ.get("SMPI_BUILD_DIR", "build-smpi/"))
    done = run_started([os.path.join(REPO, "scripts", "smpi_build.sh")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        sys.exit("scaling_study: scripts/smpi_build.sh failed")
    src = done.stdout.strip().splitlines()[-1]
    checker = args.checker
    if not checker:
        build_dir = os.path.abspath(args.build_dir)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            log("[build] configuring %s" % build_dir)
            quiet(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                   "-DBUCKET_SORT_BUILD_TESTS=OFF", "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF"])
        log("[build] building check_output in %s" % build_dir)
        quiet(["cmake", "--build", build_dir, "--target", "check_output"])
        checker = os.path.join(build_dir, "tools", "check_output")
    return (os.path.join(src, "bucket_sort%s_modelled_phases" % small),
            os.path.join(src, "bucket_sort%s_modelled_bcast" % small), checker)


def quiet(command):
    done = run_started(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        sys.exit("scaling_study: %s failed" % " ".join(command))


# SMPI's shared malloc: every allocation of half the data set's size or more
# (each rank's copy of the data set, the root's sorted data) maps one same
# block of 4 MiB, so that a rank's copy costs no memory of its own. The phase
# layer of the study's programs keeps all but a rank's first such buffer, its
# copy of the data set, private: the copies all hold the same bytes, and the
# output stays the program's, checked as at every P.
SHARED_BLOCK_BYTES = 4 << 20
# With --hugepages DIR, the block is a file of 2 MiB pages there, the size
# SMPI then wants of its blocks: a rank's first writes to its copy fault two
# pages in, not 1,024.
HUGE_PAGE_BYTES = 2 << 20


def shared_block_bytes(values):
    """A block of 4 MiB, or as many as hold the data set: an allocation past
    the block maps it again, and its tail would write over its head."""
    blocks = -(-values * 4 // SHARED_BLOCK_BYTES)
    return SHARED_BLOCK_BYTES * max(1, blocks)


def shared_malloc_settings(values, hugepages):
    threshold = max(1, values * 4 // 2)
    if not hugepages:
        return ["--cfg=smpi/auto-shared-malloc-thresh:%d" % threshold,
                "--cfg=smpi/shared-malloc-blocksize:%d" % shared_block_bytes(values)]
    return ["--cfg=smpi/auto-shared-malloc-thresh:%d" % threshold,
            "--cfg=smpi/shared-malloc-blocksize:%d" % HUGE_PAGE_BYTES,
            "--cfg=smpi/shared-malloc-hugepage:%s" % hugepages]


def check_hugepages(directory):
    """A hugetlbfs mount and a few free 2 MiB pages, or what to do about it."""
    # Through sudo unless root already, who may have none.
    sudo = "" if os.geteuid() == 0 else "sudo "
    setup = ("%ssysctl -w vm.nr_hugepages=8; %smkdir -p %s; "
             "%smount -t hugetlbfs -o rw,mode=0777 none %s"
             % (sudo, sudo, directory, sudo, directory))
    mounted = False
    try:
        with open("/proc/mounts") as mounts:
            where = os.path.realpath(directory)
            mounted = any(len(f) > 2 and f[2] == "hugetlbfs" and os.path.realpath(f[1]) == where
                          for f in (line.split() for line in mounts))
    except OSError:
        pass
    if not mounted:
        sys.exit("scaling_study: --hugepages %s: no hugetlbfs is mounted there; set one up "
                 "first, e.g.\n  %s" % (directory, setup))
    free = 0
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("HugePages_Free:"):
                    free = int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    if free < 1:
        sys.exit("scaling_study: --hugepages %s: %d free 2 MiB pages (the block wants one); "
                 "reserve a few first, e.g.\n  %ssysctl -w vm.nr_hugepages=8"
                 % (directory, free, sudo))


# The longest a run goes without a line of progress on standard error.
QUIET_SECONDS = 30.0

# The proportional set size is read every 5 s, or less often where reading
# it takes more than a 20th of that.
SAMPLE_SECONDS = 5.0
SAMPLE_SHARE = 20.0


def session_pss_mb(session):
    """The proportional set size of the processes of a session, in MB: what
    they take of the memory, each shared page counted once."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as stat:
                if int(stat.read().rpartition(")")[2].split()[3]) != session:
                    continue
            with open("/proc/%s/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except (OSError, ValueError, IndexError):
            continue
    return total / 1024.0


# All ranks share the one copy of the program that SMPI loads: its copy per
# rank (the privatization of their globals, a dlopen of a copy of the file
# each) took minutes of loading and a file and 9 memory mappings a rank. The
# program's globals hold the same values on every rank, or are used between
# two MPI calls only (SMPI runs one rank at a time and switches at MPI calls);
# the phase layer keeps its record per rank.
# No send is detached: SMPI keeps every detached send on one list, walked
# whenever one of them ends, and the ranks' small sends to a root still
# busy with its P-1 sends made that O(P^2): 13% of P = 4,096. A sender now
# waits for its receiver; the messages and their simulated times are the same.
SIMULATOR_SETTINGS = ["--cfg=smpi/privatization:no", "--cfg=smpi/send-is-detached-thresh:0"]
# Each rank's stack and its guard, and with the shared malloc its data set's
# mapping of the one block; of a block of 2 MiB, two files and what is left
# of SMPI's reservation between them (5 a rank, seen at P = 1,024).
MAPPINGS_PER_RANK = 4
HUGEPAGE_MAPPINGS_PER_RANK = 6


def check_mappings(processes, hugepages=False):
    """Past about 14,000 ranks Linux's default of 65,530 mappings a process is
    too few, and SMPI ends with "failed to map segment"; says so first."""
    try:
        with open("/proc/sys/vm/max_map_count") as limit:
            allowed = int(limit.read())
    except (OSError, ValueError):
        return
    needed = (HUGEPAGE_MAPPINGS_PER_RANK if hugepages else MAPPINGS_PER_RANK) * processes + 10000
    if needed > allowed:
        sys.exit("scaling_study: P = %d needs about %d memory mappings (a stack per rank, and "
                 "the shared malloc's block), and vm.max_map_count allows %d: raise it first, e.g. "
                 "sudo sysctl -w vm.max_map_count=%d" % (processes, needed, allowed,
                                                           1 << (needed - 1).bit_length()))


def simulate_once(args, platform, hostfile, processes, binary, checker, label, study_start):
    """One smpirun, its output piped into the checker; returns the simulated time, the
    phases, the checker's line, the host's wall seconds and the peak memory in
    MB of the simulation (its proportional set size, sampled every 5 s or
    more, where it can be read; else its peak resident set)."""
    shared = args.shared_malloc and processes in args.shared_malloc
    check_mappings(processes, bool(shared and args.hugepages))
    command = [args.smpirun, "-np", str(processes), "-platform", platform, "-hostfile", hostfile,
               "--cfg=smpi/display-timing:yes", "--log=xbt_cfg.thres:warning",
               "--log=smpi_coll.thres:warning"] + SIMULATOR_SETTINGS + \
        (shared_malloc_settings(args.values, args.hugepages) if shared else []) + \
        args.smpi_option + [binary]
    checker_command = [checker, "--values", str(args.values), "--ranks", str(processes), "-"]
    ticking = sys.stderr.isatty()
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as checker_err, \
            tempfile.TemporaryDirectory(prefix="bucket_sort_smpi.") as scratch:
        start = time.monotonic()
        # SMPI's temporary files go to its tmpdir (the shared malloc's block
        # goes to /tmp whatever it is).
        job = tool.start(command, stdout=subprocess.PIPE, stderr=err, cwd=scratch,
                         env=dict(os.environ, TMPDIR=scratch,
                                  BUCKET_SORT_PROCESSOR=args.processor_file))
        check = tool.start(checker_command, stdin=job.stdout, stdout=subprocess.PIPE,
                           stderr=checker_err)
        job.stdout.close()
        ended = []

        def wait_for_job():
            try:
                ended.append(os.wait4(job.pid, 0))
            except ChildProcessError:
                pass  # waited for by the tool's end, stopped by a signal
        waiter = threading.Thread(target=wait_for_job, daemon=True)
        waiter.start()
        pss_mb, next_sample = 0.0, start + SAMPLE_SECONDS
        progress, said = SimulationProgress(err.fileno()), ""
        # SMPI's own set-up of the hosts and ranks, before the layer can say
        # anything (about 30 s at P = 8,192), is said to be under way.
        last_said = start
        while waiter.is_alive():
            waiter.join(1.0)
            now = time.monotonic()
            if now >= next_sample and waiter.is_alive():
                pss_mb = max(pss_mb, session_pss_mb(job.pid))
                # Reading it walks every page table of the simulation: at
                # P = 65,536 a second or more, which stalled the simulation.
                took = time.monotonic() - now
                next_sample = now + max(SAMPLE_SECONDS, SAMPLE_SHARE * took)
            if now - start > args.timeout and waiter.is_alive():
                os.killpg(job.pid, 9)
                waiter.join()
                check.kill()
                sys.exit("scaling_study: %s: killed after %.0f s (--timeout)"
                         % (label, args.timeout))
            for said in progress.new():
                last_said = now
                if not ticking:
                    log("%s: %s (host %.0f s)" % (label, said, now - start))
            if not ticking and now - last_said >= QUIET_SECONDS and waiter.is_alive():
                last_said = now
                log("%s: simulating, host %.0f s%s" % (label, now - start, "" if said else
                                                      ": SMPI sets up the hosts and ranks"))
            if ticking and waiter.is_alive():
                sys.stderr.write("\r\033[K%s: simulating %.0f s%s" % (
                    label, now - start, "; " + said if said else ""))
                sys.stderr.flush()
        wall = time.monotonic() - start
        job.returncode = os.waitstatus_to_exitcode(ended[0][1])
        finished(job)
        # The resident set counts the one block of a shared malloc once a rank.
        peak_mb = pss_mb if shared and pss_mb else ended[0][2].ru_maxrss / 1024.0
        line = waited(check)[0].decode(errors="replace").strip()
        if ticking:
            sys.stderr.write("\r\033[K")
        err.seek(0)
        text = err.read().decode(errors="replace")
        cost = SORT_COST_FAULT.search(text)
        if job.returncode != 0 and cost:
            # The processor file, as the program read it: FILE:LINE: why.
            sys.exit("scaling_study: %s" % cost.group(1))
        if job.returncode != 0:
            log("smpirun's standard error:\n" + text[-4000:])
            sys.exit("scaling_study: %s: smpirun exited with status %d; checker says: %s"
                     % (label, job.returncode, line))
        if check.returncode != 0 or not OK_LINE.match(line):
            checker_err.seek(0)
            sys.exit("scaling_study: %s: the output is not sound: %s %s"
                     % (label, line, checker_err.read().decode(errors="replace").strip()))
        simulated = SIMULATED_TIME.search(text)
        phases = {name: float(value) for name, value in PHASE_LINE.findall(text)}
        if not simulated or not all(name in phases for name, _ in PHASES):
            log("smpirun's standard error:\n" + text[-4000:])
            sys.exit("scaling_study: %s: smpirun printed no simulated time or phases" % label)
        return (float(simulated.group(1)), phases, float(OK_LINE.match(line).group(3)), wall,
                peak_mb, line)


def wall_seconds(text):
    value = seconds(text)
    if value == 0:
        raise ValueError("0 s is no wall time of a run")
    return value


def read_measured(path):
    """Median wall time per P of a measured study's scaling.csv."""
    rows = read_table(path, {"processes": whole_number(1), "median_wall_seconds": wall_seconds},
                      "scaling_study")
    return {row["processes"]: row["median_wall_seconds"] for row in rows}


def study(args, keep, write_stdout, write_text, stdout_name):
    args.processor_file = processor_path(args.processor)
    if args.hugepages:
        check_hugepages(args.hugepages)
    platform = platform_path(args.simulate)
    hosts, launcher = platform_slots(platform)
    launcher = args.launcher or launcher
    if args.launch_costs is None:
        args.launch_costs = launch_costs_file(platform, launcher)
    cost_rows = read_launch_costs(args.launch_costs, launcher)
    measured = read_measured(args.measured) if args.measured else {}
    # run.sh's own work is part of a prediction of scripts/run.sh, where measured.
    with_runsh = not args.launcher_alone and any(row["runsh_seconds"] is not None
                                                   for row in cost_rows)
    if args.binary:
        binary = os.path.abspath(args.binary)
        broadcast = os.path.abspath(args.broadcast_binary or "")
        checker = args.checker or os.path.join(REPO, "build", "tools", "check_output")
    else:
        binary, broadcast, checker = build(args)
    broadcasts = args.broadcast or []
    programs = [(binary, False)] + ([(broadcast, True)] if broadcasts else [])
    for path, _ in programs + [(checker, False)]:
        if not os.access(path, os.X_OK):
            sys.exit("scaling_study: %s is not an executable program" % path)
    if shutil.which(args.smpirun) is None:
        sys.exit("scaling_study: %s not found (Debian: libsimgrid-dev)" % args.smpirun)
    keep(args.output_dir, os.makedirs, 0o777, True)
    total = sum(reps * (1 + (p in broadcasts))
                for p, reps in zip(args.processes, args.repetitions))
    log("[study] simulating %s on P = %s on %s, %d runs in all, output checked by %s"
        % (os.path.basename(binary), ",".join(map(str, args.processes)), platform, total, checker))
    study_start = time.monotonic()
    rows = []
    runs = []
    with tempfile.TemporaryDirectory(prefix="bucket_sort_study.") as scratch:
        for processes, repetitions in zip(args.processes, args.repetitions):
            hostfile = os.path.join(scratch, "hosts.%d" % processes)
            used = write_hostfile(hostfile, hosts, processes, args.oversubscribe,
                                  args.ranks_per_host)
            startup, finalize, forwarding, runsh, how = launch_costs(cost_rows, processes, used)
            row = {"processes": processes, "hosts": used, "startup": startup,
                   "finalize": finalize, "forwarding": forwarding, "costs": how,
                   "shared": processes in (args.shared_malloc or []),
                   "hugepages": bool(args.hugepages)}
            if with_runsh:
                row["runsh"] = runsh
            for path, bcast in programs:
                if bcast and processes not in broadcasts:
                    continue
                found = []
                for repetition in range(1, repetitions + 1):
                    label = "[run %d/%d] P=%d%s rep %d/%d" % (
                        len(runs) + 1, total, processes, " broadcast" if bcast else "",
                        repetition, repetitions)
                    log("%s: started (study %.0f s)" % (label, time.monotonic() - study_start))
                    result = simulate_once(args, platform, hostfile, processes, path, checker,
                                           label, study_start)
                    found.append(result)
                    runs.append({"processes": processes, "repetition": repetition,
                                 "broadcast": bcast, "simulated": result[0],
                                 "sort": result[2], "wall": result[3], "peak_mb": result[4]})
                    log("%s: simulated %.3f s, host wall %.1f s, peak %.0f MB; %s%s"
                        % (label, result[0], result[3], result[4], result[5],
                           " (shared malloc)" if processes in (args.shared_malloc or []) else ""))
                simulated = statistics.median(r[0] for r in found)
                if bcast:
                    row["bcast_simulated"] = simulated
                    row["bcast_sent"] = statistics.median(r[1]["sent"] for r in found)
                    continue
                row["simulated"] = simulated
                row["runs"] = len(found)
                row["sort"] = statistics.median(r[2] for r in found)
                row["host_wall"] = statistics.median(r[3] for r in found)
                row["peak_mb"] = max(r[4] for r in found)
                for name, _ in PHASES:
                    row[name] = statistics.median(r[1][name] for r in found)
            unmodelled = startup + finalize + forwarding + row.get("runsh", 0.0)
            row["wall"] = row["simulated"] + unmodelled
            if "bcast_simulated" in row:
                row["bcast_wall"] = row["bcast_simulated"] + unmodelled
            if processes in measured:
                row["measured"] = measured[processes]
                row["error"] = 100.0 * (row["wall"] - row["measured"]) / row["measured"]
            rows.append(row)
    base = min(rows, key=lambda r: r["processes"])
    for row in rows:
        ratio = base["processes"] / row["processes"]
        row["speedup"] = base["wall"] / row["wall"]
        row["efficiency"] = row["speedup"] * ratio
        row["ideal_share"] = base["sort"] * ratio * ratio
        row["ideal_sum"] = base["sort"] * ratio
        row["wall_min"] = row["wall_max"] = row["wall"]
    fastest = min(rows, key=lambda r: r["wall"])
    header = ["Simulated strong scaling of %s, %d values, on %s"
              % (os.path.basename(binary), args.values, os.path.relpath(platform, REPO)
                 if platform.startswith(REPO) else platform),
              "sort charged at the rates of %s; launch costs of %s from %s%s"
              % (args.processor, launcher or "no launcher",
                 os.path.relpath(args.launch_costs, REPO)
                 if os.path.abspath(args.launch_costs).startswith(REPO) else args.launch_costs,
                 "; scripts/run.sh's own work added" if with_runsh else
                 ", the launcher alone" if args.launcher_alone else ""),
              "ranks per host: %s" % (args.ranks_per_host or "the platform's cores"),
              "simulated by SimGrid SMPI on %s" % processor_name(),
              time.strftime("%Y-%m-%d %H:%M %Z")]
    text = table_text(rows, base["processes"], header, fastest, bool(measured), bool(broadcasts),
                      with_runsh)
    keep(stdout_name, write_stdout, text)
    keep(os.path.join(args.output_dir, "scaling.txt"), write_text, text)
    keep(os.path.join(args.output_dir, "scaling.csv"), write_csv, rows)
    keep(os.path.join(args.output_dir, "scaling.runs.csv"), write_runs_csv, runs)
    keep(args.output_dir, write_plot, rows, header[0], bool(measured), bool(broadcasts))
    log("[study] done in %.0f s; wrote scaling.txt, scaling.csv, scaling.runs.csv, scaling.gp "
        "and scaling.png in %s" % (time.monotonic() - study_start, args.output_dir))


def table_text(rows, base, header, fastest, with_measured, with_broadcast, with_runsh=False):
    columns = [("P", "%6d", "processes"), ("hosts", "%6d", "hosts"),
               ("simulated s", "%12.4f", "simulated"), ("start-up s", "%11.4f", "startup"),
               ("finalize s", "%11.4f", "finalize"), ("forwarding s", "%13.4f", "forwarding")]
    if with_runsh:
        columns += [("run.sh s", "%9.4f", "runsh")]
    columns += [("predicted s", "%12.4f", "wall")]
    if with_measured:
        columns += [("measured s", "%11.4f", "measured"), ("error %", "%8.1f", "error")]
    columns += [("speedup", "%8.2f", "speedup"), ("efficiency", "%11.3f", "efficiency")]
    if with_broadcast:
        columns += [("bcast pred. s", "%14.4f", "bcast_wall")]
    columns += [("host s", "%8.1f", "host_wall"), ("peak MB", "%8.0f", "peak_mb")]

    def line(cols, row=None):
        cells = []
        for title, form, key in cols:
            width = int(re.match(r"%(\d+)", form).group(1))
            if row is None:
                cells.append(title.rjust(width))
            elif key in row:
                cells.append(form % row[key])
            else:
                cells.append("-".rjust(width))
        return " ".join(cells)

    phases = [("P", "%6d", "processes")] + [
        (title, "%14.4f", key) for key, title in
        (("made", "made s"), ("sent", "sent s"), ("slowest_sort", "sorted s"),
         ("gathered", "gathered s"), ("reported", "reported s"))]
    if with_broadcast:
        phases.append(("bcast sent s", "%14.4f", "bcast_sent"))
    lines = header + ["", line(columns)] + [line(columns, r) for r in rows]
    lines += ["", "Phases of the simulated run, seconds on the simulated clock at rank 0:",
              line(phases)] + [line(phases, r) for r in rows]
    lines += [
        "",
        "simulated s: the simulated time of the run, MPI_Init to MPI_Finalize (median over",
        "  the runs). predicted s = simulated + start-up + finalize + forwarding, which SMPI",
        "  does not simulate: the launcher's start-up and exit, MPI_Finalize and its",
        "  forwarding of the report, measured for the launcher the platform names.",
    ]
    if with_runsh:
        lines += ["run.sh s: scripts/run.sh's own work around the launcher, measured with them; it",
                  "  is in predicted s, a prediction of scripts/run.sh (--launcher-alone leaves it",
                  "  out)."]
    shared = [r["processes"] for r in rows if r.get("shared")]
    if shared:
        lines += ["P = %s: SMPI's shared malloc, every rank's data set one block of memory%s;"
                  % (",".join(map(str, shared)), " of 2 MiB pages" if rows[0].get("hugepages") else ""),
                  "  the output checked exact, as at every P."]
    costs = sorted(set(r["costs"] for r in rows) - {"measured"})
    if costs:
        lines.append("  Launch costs %s." % "; ".join(costs))
    if with_measured:
        lines.append("measured s: median wall time of the measured study; error = predicted / "
                     "measured - 1.")
    lines += [
        "speedup S(P) = predicted(P=%d) / predicted(P); efficiency E(P) = S(P) * %d / P."
        % (base, base),
        "phases: made, the data set made; sent, rank 0's P-1 sends of it; sorted, the slowest",
        "  rank's extraction and sort; gathered, rank 0's wait for the slowest rank and the",
        "  gathering; reported, the report written.",
    ]
    if with_broadcast:
        lines.append("bcast: a what-if of the simulation only, the data set broadcast "
                     "(MPI_Bcast) instead of sent rank by rank.")
    lines += ["host s, peak MB: the simulation's own wall time and peak memory on this machine.",
              "fastest predicted: P = %d, %.4f s." % (fastest["processes"], fastest["wall"])]
    return "\n".join(lines) + "\n"


CSV_FIELDS = STUDY_CSV_FIELDS + [
              ("hosts", "hosts", "%d"),
              ("simulated_seconds", "simulated", "%.6f"),
              ("startup_seconds", "startup", "%.6f"),
              ("finalize_seconds", "finalize", "%.6f"),
              ("forwarding_seconds", "forwarding", "%.6f"),
              ("runsh_seconds", "runsh", "%.6f"),
              ("measured_median_wall_seconds", "measured", "%.6f"),
              ("error_percent", "error", "%.2f"),
              ("made_seconds", "made", "%.6f"),
              ("sent_seconds", "sent", "%.6f"),
              ("slowest_sort_seconds", "slowest_sort", "%.6f"),
              ("gathered_seconds", "gathered", "%.6f"),
              ("reported_seconds", "reported", "%.6f"),
              ("broadcast_predicted_wall_seconds", "bcast_wall", "%.6f"),
              ("broadcast_simulated_seconds", "bcast_simulated", "%.6f"),
              ("broadcast_sent_seconds", "bcast_sent", "%.6f"),
              ("host_wall_seconds", "host_wall", "%.3f"),
              ("peak_memory_mb", "peak_mb", "%.0f")]


def write_csv(path, rows):
    """The columns of a measured study's scaling.csv first, median_wall_seconds
    holding the prediction, then the simulation's own; empty where none."""
    write_study_csv(path, CSV_FIELDS, rows)


def write_runs_csv(path, runs):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["processes", "repetition", "simulated_seconds", "total_sort_seconds",
                         "host_wall_seconds", "peak_memory_mb", "variant"])
        for r in runs:
            writer.writerow([r["processes"], r["repetition"], "%.6f" % r["simulated"],
                             "%.6f" % r["sort"], "%.3f" % r["wall"], "%.0f" % r["peak_mb"],
                             "broadcast" if r["broadcast"] else "rank by rank"])


def write_plot(out_dir, rows, title, with_measured, with_broadcast):
    column = {name: i + 1 for i, (name, _, _) in enumerate(CSV_FIELDS)}
    series = [
        (column["median_wall_seconds"], 'with linespoints lw 2 pt 7 lc rgb "#9400d3"',
         "predicted wall time: simulated + start-up, MPI_Finalize, forwarding"),
        (column["simulated_seconds"], 'with linespoints lw 2 pt 5 lc rgb "#0072b2"',
         "simulated time"),
        (column["sent_seconds"], 'with linespoints lw 1 pt 6 lc rgb "#d55e00"',
         "phase: data set sent, rank 0's P-1 sends"),
        (column["slowest_sort_seconds"], 'with linespoints lw 1 pt 4 lc rgb "#009e73"',
         "phase: slowest rank's extraction and sort"),
        (column["reported_seconds"], 'with linespoints lw 1 pt 8 lc rgb "#777777"',
         "phase: final report written"),
        ("($%d+$%d+$%d+(valid(%d)?$%d:0))" % (
            column["startup_seconds"], column["finalize_seconds"], column["forwarding_seconds"],
            column["runsh_seconds"], column["runsh_seconds"]),
         'with linespoints lw 1 pt 12 lc rgb "#e69f00"',
         "not simulated: start-up, MPI_Finalize, forwarding (and run.sh's own work)"),
    ]
    if with_measured:
        series.append((column["measured_median_wall_seconds"],
                       'with points pt 9 ps 2.5 lc rgb "#000000"', "measured wall time (median)"))
    if with_broadcast:
        series.append((column["broadcast_predicted_wall_seconds"],
                       'with linespoints lw 2 dt 2 pt 7 lc rgb "#cc79a7"',
                       "what-if: predicted with the data set broadcast"))
    plots = []
    for k, (col, style, name) in enumerate(series):
        using = "1:%s" % (col if isinstance(col, str) else col)
        plots.append('%s every ::1 using %s %s title "%s"'
                     % ('"scaling.csv"' if k == 0 else '""', using, style, name))
    draw_log_log_plot(out_dir, title, [r["processes"] for r in rows],
                      "plot " + ", \\\n     ".join(plots), terminal=" noenhanced",
                      settings='set datafile missing ""\n'
                               "# A phase of a few microseconds (no sends at P = 1) would "
                               "squash the rest.\n"
                               "set yrange [0.001:*]\n", bmargin=12)
