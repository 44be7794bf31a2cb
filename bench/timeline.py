#!/usr/bin/env python3
"""Every rank's phases on one timeline: runs the job with the phase layer
(build/bench/libphase_times.so, or on a simulated cluster the SMPI build's
layer), checks its output with check_output, and writes an OTF2 archive of
every rank's phases and MPI events and a PNG timeline drawn from it with
gnuplot, one row per rank, the phases coloured the same in every picture.

  bench/timeline.py 8                          # a real run: scripts/run.sh 8
  bench/timeline.py 4096 --simulate ethernet-10g --processor zen3
  bench/timeline.py --draw DIR/trace/traces.otf2   # the picture of any archive

It writes DIR/trace/traces.otf2 (DIR: --output-dir) and DIR/timeline.png,
prints where they are and a line of the run's main figures: its wall time,
the longest phase and the slowest rank. Open the archive with
`otf2-print DIR/trace/traces.otf2`, or in Vampir or any OTF2 reader.

Under MPICH (--mpi mpich, or BUCKET_SORT_MPI=mpich) the job runs on
build-mpich/. Needs the OTF2 library and its Python bindings (Debian:
libopen-trace-format2-dev, python3-otf2) and gnuplot; scripts/setup.sh
installs them.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# python3-otf2 is Debian's: another Python on the path does not see it.
try:
    import otf2
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != \
            os.path.realpath("/usr/bin/python3") and not os.environ.get("TIMELINE_REEXEC"):
        os.environ["TIMELINE_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("timeline: the OTF2 Python bindings are not installed (Debian: python3-otf2; "
             "scripts/setup.sh installs them)")

from machine import REPO, SimulationProgress, chosen_mpi, launcher_of, processor_name, usable_cpus
from tool import (ArgumentParser, finished, positive_int, positive_seconds, run_started, run_tool,
                  start)

TRACE_VARIABLE = "BUCKET_SORT_TRACE_DIR"

# The phases as the layers name them, in the program's order, each with its
# colour in every picture.
PHASE_COLOURS = [
    ("start-up", "#a0a0a0"),
    ("data set made", "#e8b930"),
    ("data set sent", "#c0392b"),
    ("data set received", "#f1948a"),
    ("bucket taken out", "#58a05c"),
    ("bucket sorted", "#2471a3"),
    ("buckets gathered", "#8e44ad"),
    ("summary line and reduction", "#e67e22"),
    ("report written", "#6e4b2a"),
    ("MPI_Finalize", "#d5d8dc"),
]
OTHER_COLOURS = ["#17a589", "#f7dc6f", "#5d6d7e", "#cb4335", "#48c9b0", "#af7ac5"]
# Rank 0's sends, one after another, in two shades of the phase's colour.
SEND_SHADES = ("#c0392b", "#7b241c")


def machine_name():
    """The processor, with its family and model, as the figures name it."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    family = " (family %s model %s)" % (fields["cpu family"], fields["model"]) \
        if "cpu family" in fields and "model" in fields else ""
    return "%s%s, %d CPUs" % (processor_name(), family, usable_cpus())


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def fail(text):
    sys.exit("timeline: " + text)


def parse_args():
    parser = ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            epilog="""exit status:
  0    the run ended 0 with a sound output, the archive and the picture are written
  1    the run failed, its output was not sound, no archive was written, or the
       picture could not be drawn: one line starting "timeline:" says which
  2    bad arguments
  130, 143, 129
       ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP: its run ended, no archive kept""")
    parser.add_argument("processes", type=positive_int, nargs="?",
                        help="ranks of the run (not with --draw)")
    parser.add_argument("--simulate", metavar="PLATFORM",
                        help="run on a simulated cluster: a platform of platforms/ "
                             "(without .xml) or a platform file")
    parser.add_argument("--processor", default="skylake-sp",
                        help="with --simulate, the processor whose sort rates the "
                             "simulated clock charges: a name of processors/ or a file "
                             "(default %(default)s)")
    parser.add_argument("--oversubscribe", action="store_true",
                        help="with --simulate, let ranks share the platform's cores")
    parser.add_argument("--draw", metavar="ARCHIVE",
                        help="run nothing: draw the picture of an OTF2 archive (its "
                             "traces.otf2) into --output-dir")
    parser.add_argument("-o", "--output-dir",
                        help="where the archive (trace/) and the picture (timeline.png) go "
                             "(default: timeline-P<P>[-PLATFORM] in the current directory); "
                             "it must hold no trace yet")
    parser.add_argument("--binary",
                        help="the program to run instead of scripts/run.sh's bucket_sort (or, "
                             "simulated, the SMPI build's bucket_sort_modelled_phases), "
                             "started with the launcher directly")
    parser.add_argument("--values", type=positive_int, default=1000000,
                        help="values the program sorts, for check_output (default "
                             "%(default)d; bucket_sort_small has 20000)")
    parser.add_argument("--rows", type=int, default=40,
                        help="at most this many ranks are drawn, a sample spread over "
                             "the job with rank 0 and the slowest rank (default %(default)d)")
    parser.add_argument("--mpi", choices=("openmpi", "mpich"), default=chosen_mpi(),
                        help="the MPI to run on (default: $BUCKET_SORT_MPI or openmpi)")
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR"),
                        help="the built tree with the layer and check_output (default: "
                             "$BUILD_DIR, or build/ for Open MPI and build-mpich/ for MPICH)")
    parser.add_argument("--smpi-build-dir", default=os.environ.get("SMPI_BUILD_DIR"),
                        help="with --simulate, the SMPI build (default: $SMPI_BUILD_DIR or "
                             "build-smpi/; scripts/smpi_build.sh makes it)")
    parser.add_argument("--timeout", type=positive_seconds, default=900,
                        help="end the run after this many seconds (default %(default)g)")
    args = parser.parse_args()
    if args.draw:
        if args.processes is not None or args.simulate:
            parser.error("--draw runs nothing: give no P and no --simulate")
    elif args.processes is None:
        parser.error("give the number of ranks P, a whole number from 1")
    if args.rows < 2:
        parser.error("--rows must be at least 2")
    if args.build_dir is None:
        args.build_dir = os.path.join(REPO, "build-mpich" if args.mpi == "mpich" else "build")
    args.build_dir = os.path.abspath(args.build_dir)
    if args.output_dir is None:
        if args.draw:
            args.output_dir = os.path.dirname(os.path.dirname(os.path.abspath(args.draw)))
        else:
            args.output_dir = "timeline-P%d%s" % (args.processes, "-" + os.path.basename(
                args.simulate).replace(".xml", "") if args.simulate else "")
    args.output_dir = os.path.abspath(args.output_dir)
    return args


def run_watched(command, label, timeout, progress=None, **popen):
    """Runs command, with a line of progress on a terminal, and with
    `progress` (a SimulationProgress) a line each time a simulated run says
    how far it has got; returns its status and wall seconds."""
    ticking = sys.stderr.isatty()
    said = ""
    begun = time.monotonic()
    job = start(command, **popen)
    ended = []
    waiter = threading.Thread(target=lambda: ended.append(job.wait()), daemon=True)
    waiter.start()
    while waiter.is_alive():
        waiter.join(0.5)
        elapsed = time.monotonic() - begun
        if waiter.is_alive() and elapsed > timeout:
            os.killpg(job.pid, 9)
            waiter.join()
            fail("%s: ended after %.0f s (--timeout)" % (label, timeout))
        for said in progress.new() if progress else []:
            if not ticking:
                log("%s: %s (host %.0f s)" % (label, said, elapsed))
        if ticking and waiter.is_alive():
            sys.stderr.write("\r\033[K%s: running, %.0f s%s" % (label, elapsed,
                                                                "; " + said if said else ""))
            sys.stderr.flush()
    finished(job)
    if ticking:
        sys.stderr.write("\r\033[K")
    return ended[0], time.monotonic() - begun


def build_layer(args):
    """The layer and check_output of the built tree, brought up to date."""
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        fail("%s is not a configured build: build the tree first (scripts/setup.sh)"
             % args.build_dir)
    targets = ["check_output"] + ([] if args.simulate else ["phase_times"])
    log("[build] %s in %s" % (", ".join(targets), args.build_dir))
    done = run_started(["cmake", "--build", args.build_dir, "--target"] + targets,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-3000:])
        fail("building %s failed" % " ".join(targets))
    return (os.path.join(args.build_dir, "tools", "check_output"),
            os.path.join(args.build_dir, "bench", "libphase_times.so"))


def launcher_command(args, layer, trace_dir):
    """The real run: scripts/run.sh P as a person runs it, or the launcher
    itself on --binary; the layer and the trace directory go to every rank."""
    p = args.processes
    if args.mpi == "mpich":
        passed = ["-genv", "LD_PRELOAD", layer, "-genv", TRACE_VARIABLE, trace_dir]
    else:
        passed = ["-x", "LD_PRELOAD=" + layer, "-x", "%s=%s" % (TRACE_VARIABLE, trace_dir)]
    if not args.binary:
        return [os.path.join(REPO, "scripts", "run.sh"), str(p)] + passed, \
            "scripts/run.sh %d" % p
    if args.mpi == "mpich":
        command = [launcher_of("mpich"), "-n", str(p)]
    else:
        command = [launcher_of("openmpi"), "-np", str(p)]
        if p > usable_cpus():
            command.append("--oversubscribe")
        if os.geteuid() == 0:
            command.append("--allow-run-as-root")
    return command + passed + [os.path.abspath(args.binary)], \
        "%s, P = %d" % (os.path.basename(args.binary), p)


def check(checker, args, out_path, label):
    done = run_started([checker, "--ranks", str(args.processes), "--values", str(args.values),
                        out_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    line = done.stdout.strip()
    if done.returncode != 0:
        fail("%s: the output is not sound: %s" % (label, line))
    log("[check] %s" % line)
    return line


def show_failure(err_path, text):
    with open(err_path, errors="replace") as err:
        sys.stderr.write(err.read()[-3000:])
    fail(text)


def real_run(args, trace_dir, scratch):
    checker, layer = build_layer(args)
    command, label = launcher_command(args, layer, trace_dir)
    out_path = os.path.join(scratch, "out.txt")
    err_path = os.path.join(scratch, "err.txt")
    log("[run] %s with the phase layer, trace in %s" % (label, trace_dir))
    env = dict(os.environ, BUILD_DIR=args.build_dir, BUCKET_SORT_MPI=args.mpi)
    env[TRACE_VARIABLE] = trace_dir
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        status, wall = run_watched(command, "[run] " + label, args.timeout, stdout=out,
                                   stderr=err, env=env)
    if status != 0:
        show_failure(err_path, "%s exited with status %d" % (label, status))
    log("[run] ended 0 after %.2f s" % wall)
    check(checker, args, out_path, label)
    return err_path, wall, "measured on %s" % machine_name()


def simulated_run(args, trace_dir, scratch):
    import simulation

    checker, _ = build_layer(args)
    platform = simulation.platform_path(args.simulate)
    if args.binary:
        binary = os.path.abspath(args.binary)
    else:
        smpi_dir = os.path.abspath(args.smpi_build_dir or os.path.join(REPO, "build-smpi"))
        log("[build] the SMPI build in %s (scripts/smpi_build.sh)" % smpi_dir)
        done = run_started([os.path.join(REPO, "scripts", "smpi_build.sh")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, env=dict(os.environ, SMPI_BUILD_DIR=smpi_dir))
        if done.returncode != 0:
            sys.stderr.write(done.stdout[-3000:])
            fail("scripts/smpi_build.sh failed")
        small = "_small" if args.values != 1000000 else ""
        binary = os.path.join(done.stdout.strip().splitlines()[-1],
                              "bucket_sort%s_modelled_phases" % small)
    if shutil.which("smpirun") is None:
        fail("smpirun not found (Debian: libsimgrid-dev; scripts/setup.sh installs it)")
    hosts, _ = simulation.platform_slots(platform)
    hostfile = os.path.join(scratch, "hosts")
    used = simulation.write_hostfile(hostfile, hosts, args.processes, args.oversubscribe)
    label = "P = %d simulated on %s" % (args.processes, os.path.basename(platform))
    out_path = os.path.join(scratch, "out.txt")
    err_path = os.path.join(scratch, "err.txt")
    command = ["smpirun", "-np", str(args.processes), "-platform", platform, "-hostfile",
               hostfile, "--log=xbt_cfg.thres:warning", "--log=smpi_coll.thres:warning",
               binary]
    log("[run] %s (%d hosts), the sort charged at %s's rates, trace in %s"
        % (label, used, args.processor, trace_dir))
    env = dict(os.environ, TMPDIR=scratch, BUCKET_SORT_PROCESSOR=args.processor)
    env[TRACE_VARIABLE] = trace_dir
    with open(out_path, "wb") as out, open(err_path, "w+b") as err:
        status, wall = run_watched(command, "[run] " + label, args.timeout,
                                   SimulationProgress(err.fileno()), stdout=out, stderr=err,
                                   env=env, cwd=scratch)
    if status != 0:
        show_failure(err_path, "smpirun exited with status %d" % status)
    log("[run] simulated in %.1f s of this machine's time" % wall)
    check(checker, args, out_path, label)
    return err_path, wall, "simulated on %s, the sort at %s's rates" % (
        os.path.basename(platform).replace(".xml", ""), args.processor)


def rank_of(location):
    """The rank of a location: the number ending its process's name ("rank 3",
    Score-P's "MPI Rank 3"), else its place among the locations."""
    found = re.search(r"(\d+)$", location.group.name or "") if location.group else None
    return int(found.group(1)) if found else int(location._ref)


def read_archive(path):
    """{rank: [(phase, start, end)]}, {rank: [(call, start, end)]} in seconds
    from the trace's start, from an OTF2 archive of the layer: the outermost
    regions of a location are its phases, the regions inside them its MPI calls."""
    phases = {}
    calls = {}
    try:
        with otf2.reader.open(path) as trace:
            resolution = float(trace.timer_resolution)
            offset = trace.definitions.clock_properties.global_offset
            stacks = {}
            for location, event in trace.events:
                rank = rank_of(location)
                t = (event.time - offset) / resolution
                stack = stacks.setdefault(rank, [])
                if isinstance(event, otf2.events.Enter):
                    stack.append((event.region.name, t))
                elif isinstance(event, otf2.events.Leave) and stack:
                    name, start = stack.pop()
                    (phases if not stack else calls).setdefault(rank, []).append(
                        (name, start, t))
    except Exception as error:  # the bindings raise their own kinds
        fail("cannot read the OTF2 archive %s: %s" % (path, error))
    if not phases:
        fail("the archive %s holds no phases" % path)
    return phases, calls


def figures(phases):
    """(span, the longest phase but MPI_Finalize (name, rank, seconds), the
    slowest rank (rank, end of its sort, its sort's seconds)). MPI_Finalize is
    left out of the longest: there the ranks wait for the root's report."""
    span = max(end for spans in phases.values() for _, _, end in spans)
    candidates = [(name, rank, end - start) for rank, spans in phases.items()
                  for name, start, end in spans if name != "MPI_Finalize"]
    longest = max(candidates or [("none", 0, 0.0)], key=lambda f: f[2])
    sorts = [(end, rank, end - start) for rank, spans in phases.items()
             for name, start, end in spans if name == "bucket sorted"]
    if sorts:
        end, rank, seconds = max(sorts)
        slowest = (rank, end, seconds)
    else:
        # Any program: the rank whose last phase before MPI_Finalize ends last.
        ends = [(max((end for name, _, end in spans if name != "MPI_Finalize"), default=0), rank)
                for rank, spans in phases.items()]
        end, rank = max(ends)
        slowest = (rank, end, None)
    return span, longest, slowest


def rows_drawn(ranks, limit, slowest):
    """Every rank, or at most limit of them spread over the job, with rank 0,
    the last rank and the slowest one."""
    if len(ranks) <= limit:
        return ranks
    # limit - 1 of the others, so that the slowest one makes limit whatever
    # rank it is; the others' first and last are rank 0 and the last rank
    # unless the slowest one is.
    others = [rank for rank in ranks if rank != slowest]
    gaps = max(1, limit - 2)
    chosen = {others[round(i * (len(others) - 1) / gaps)] for i in range(limit - 1)}
    chosen.add(slowest)
    return sorted(chosen)


def colour_of(name, order):
    known = dict(PHASE_COLOURS)
    if name in known:
        return known[name]
    return OTHER_COLOURS[order.index(name) % len(OTHER_COLOURS)]


def draw(phases, calls, out_dir, title, limit):
    """Writes timeline.dat and timeline.gp in out_dir and draws timeline.png."""
    span, _, slowest = figures(phases)
    ranks = rows_drawn(sorted(phases), limit, slowest[0])
    known = [name for name, _ in PHASE_COLOURS]
    others = sorted({name for spans in phases.values() for name, _, _ in spans} - set(known))
    present = [n for n in known + others
               if any(n == name for r in ranks for name, _, _ in phases[r])]
    data = os.path.join(out_dir, "timeline.dat")
    with open(data, "w") as out:
        out.write("# row start end colour: one box per phase of a drawn rank, seconds\n")
        for row, rank in enumerate(ranks):
            for name, start, end in phases[rank]:
                colour = colour_of(name, others)
                out.write("%d %.9f %.9f %d\n" % (row, start, end, int(colour[1:], 16)))
            # The data set's sends, one after another, when they can be told apart.
            sends = [(s, e) for name, s, e in calls.get(rank, []) if name == "MPI_Send"]
            if 1 < len(sends) <= 512:
                for k, (start, end) in enumerate(sends):
                    out.write("%d %.9f %.9f %d\n" % (row, start, end,
                                                     int(SEND_SHADES[k % 2][1:], 16)))
    step = max(1, (len(ranks) + 31) // 32)
    tics = ", ".join('"%d" %d' % (rank, row) for row, rank in enumerate(ranks) if row % step == 0)
    height = min(1400, 230 + 24 * len(ranks))
    legend = ", ".join('NaN with boxes fs solid 1.0 lc rgb "%s" title "%s"'
                       % (colour_of(name, others), name) for name in present)
    script = os.path.join(out_dir, "timeline.gp")
    shown = "" if len(ranks) == len(phases) else " (%d of %d ranks)" % (len(ranks), len(phases))
    with open(script, "w") as gp:
        gp.write("""# Draws timeline.png from timeline.dat: gnuplot timeline.gp
set terminal pngcairo size 1400,%d font ",11"
set output "timeline.png"
set title "%s%s" noenhanced
set xlabel "seconds from the first rank's start"
set ylabel "rank"
set xrange [0:%g]
set yrange [%g:-0.7]
set ytics (%s)
set grid xtics
set key outside below horizontal maxcols 5 noenhanced
set style fill solid 1.0 noborder
plot "timeline.dat" using (($2+$3)/2):1:2:3:($1-0.38):($1+0.38):4 with boxxyerror lc rgb variable notitle, \\
     %s
""" % (height, title.replace('"', "'"), shown, span * 1.005, len(ranks) - 0.3, tics, legend))
    if shutil.which("gnuplot") is None:
        fail("gnuplot not found (Debian: gnuplot-nox; scripts/setup.sh installs it); the "
             "archive is written, the picture is not")
    done = subprocess.run(["gnuplot", "timeline.gp"], cwd=out_dir, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    png = os.path.join(out_dir, "timeline.png")
    if done.returncode != 0 or not os.path.exists(png) or os.path.getsize(png) == 0:
        sys.stderr.write(done.stdout)
        fail("gnuplot failed on %s" % script)
    return png


def make_dirs(path):
    """os.makedirs(path), or a line saying why not; returns the directories
    made, the outermost first."""
    made = []
    missing = os.path.abspath(path)
    while not os.path.isdir(missing):
        if os.path.lexists(missing):
            fail("%s is not a directory: name another --output-dir" % missing)
        made.insert(0, missing)
        missing = os.path.dirname(missing)
    for directory in made:
        try:
            os.mkdir(directory)
        except OSError as error:
            remove_made(made)
            fail("cannot make %s: %s" % (directory, error.strerror))
    return made


def remove_made(made):
    """The directories of make_dirs(), with what a failed run left in them."""
    if made:
        shutil.rmtree(made[0], ignore_errors=True)


def main():
    args = parse_args()
    if args.draw:
        archive = os.path.abspath(args.draw)
        if not os.path.isfile(archive):
            fail("no OTF2 archive %s to draw" % archive)
        title = "timeline of %s" % archive
        wall = None
        log("[trace] reading %s" % archive)
        phases, calls = read_archive(archive)
        make_dirs(args.output_dir)
    else:
        trace_dir = os.path.join(args.output_dir, "trace")
        archive = os.path.join(trace_dir, "traces.otf2")
        if os.path.lexists(trace_dir):
            fail("%s already holds a trace: name another --output-dir, or remove it" % trace_dir)
        # What a run that fails made goes with it: the next finds no trace there.
        made = make_dirs(trace_dir)
        try:
            with tempfile.TemporaryDirectory(prefix="bucket_sort_timeline.") as scratch:
                run = simulated_run if args.simulate else real_run
                err_path, wall, how = run(args, trace_dir, scratch)
                if not os.path.exists(archive):
                    show_failure(err_path, "the run wrote no archive in %s" % trace_dir)
            log("[trace] reading %s" % archive)
            phases, calls = read_archive(archive)
        except BaseException:
            remove_made(made)
            raise
        title = "bucket_sort, P = %d, %s" % (args.processes, how)
    span, longest, slowest = figures(phases)
    log("[picture] drawing %d ranks with gnuplot"
        % len(rows_drawn(sorted(phases), args.rows, slowest[0])))
    png = draw(phases, calls, args.output_dir, title, args.rows)
    print("archive: %s (otf2-print %s)" % (archive, archive))
    print("picture: %s" % png)
    clock = "simulated" if args.simulate else "traced"
    wall_text = ("wall %.3f s, %s %.3f s" % (wall, clock, span)) if wall is not None and \
        not args.simulate else "%s %.3f s" % (clock, span)
    slow_text = "slowest rank %d, its sort %s, ended at %.3f s" % (
        slowest[0], duration(slowest[2]), slowest[1]) if slowest[2] is not None else \
        "slowest rank %d, done at %.3f s" % (slowest[0], slowest[1])
    print("P = %d: %s; longest phase (MPI_Finalize aside): %s at rank %d, %s; %s"
          % (len(phases), wall_text, longest[0], longest[1], duration(longest[2]), slow_text))


def duration(seconds):
    """Seconds, or milliseconds when there would be few digits to read."""
    return "%.3f s" % seconds if seconds >= 0.01 else "%.3f ms" % (seconds * 1e3)


if __name__ == "__main__":
    run_tool("timeline", main, "no archive kept")
