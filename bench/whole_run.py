#!/usr/bin/env python3
"""Whole runs against the floor that the launcher sets: how long `scripts/run.sh P`
takes next to an MPI program that only joins the job and leaves it, and where
the rest of a run's time goes.

Each round runs every command once, one after another, so that a change in the
machine's load falls on all of them alike; the table gives the median and the
quartiles over the rounds, and how far each median lies above the floor (an
empty program under a plain `mpirun -np P`, Open MPI's defaults). The settings
run.sh picks come from scripts/launch_settings.sh, which run.sh itself uses;
run.sh's own work is how far `scripts/run.sh P` lies above the same launch
with run.sh's settings. Every report is checked with check_output and thrown
away.
Then a few runs of `scripts/run.sh P` with build/bench/libphase_times.so
preloaded into the ranks show the phases: start-up, making and sending the data
set, the sort, the gathering, the report and MPI_Finalize; each beside its
floor, what it needs at least on this machine: the empty program's start-up
and MPI_Finalize under the same launch, and from build/bench/phase_floors, one
process alone, 1,000,000 rand() calls for the data set, P-1 copies of 4 MB
from memory another CPU wrote for the sends, one for the gathering, and the
chosen kernel sorting the largest bucket for the sort.

--forwarding instead times how the report's bytes reach the output: the
empty program beside build/bench/report_floor (rank 0 writes as many bytes
as the report) under run.sh's settings, with the launcher forwarding them
to a file, through a pipe, with the launcher's own options for it, and with
every rank's standard output opened past the launcher, on the file or on the
pipe itself, as run.sh does on this machine.

--goal instead times, in one alternating series, the empty program under a
plain Open MPI `mpirun -np P` (Open MPI's defaults) beside `scripts/run.sh P`
under Open MPI and under MPICH, and gives each run.sh's median as a share of
the empty program's.

Under MPICH (--mpi mpich, or BUCKET_SORT_MPI=mpich) the launcher is hydra's
mpiexec.mpich and the tree build-mpich/.

Needs a built tree (scripts/setup.sh) and nothing else; --goal needs both
MPIs' trees.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from machine import (REPO, chosen_mpi, job_pipe, launch_settings, launcher_of, output_direct,
                     output_wrapper, processor_name, usable_cpus)
from tool import ArgumentParser, positive_int, run_started, run_tool, start, waited

PHASE_LINE = re.compile(r"^phase_times: (.+?) +([0-9.]+)(?: +([0-9.]+))?$")


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def parse_args():
    parser = ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            epilog="""exit status:
  0    every run ended 0 with a sound report, and the tables were printed
  1    a run failed or its report was not sound, or the tree is not built:
       one line starting "whole_run:" says which
  2    bad arguments
  130, 143, 129
       ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP: its runs ended""")
    parser.add_argument("-p", "--processes", type=positive_int, default=16,
                        help="ranks of every run (default %(default)d)")
    parser.add_argument("-n", "--rounds", type=positive_int, default=10,
                        help="rounds of timed runs (default %(default)d)")
    parser.add_argument("--phase-runs", type=int, default=5,
                        help="runs with the phases timed, after the timed rounds (default "
                             "%(default)d; 0 for none)")
    parser.add_argument("--markdown", action="store_true",
                        help="print the tables as Markdown, as the README has them")
    parser.add_argument("--mpi", choices=("openmpi", "mpich"), default=chosen_mpi(),
                        help="the MPI to run on (default: $BUCKET_SORT_MPI or openmpi)")
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR"),
                        help="the built tree, also handed to scripts/run.sh (default: "
                             "$BUILD_DIR, or build/ for Open MPI and build-mpich/ for MPICH); "
                             "with --goal, Open MPI's")
    parser.add_argument("--goal", action="store_true",
                        help="time the empty program under Open MPI's plain mpirun beside "
                             "scripts/run.sh P under both MPIs, one series, and give the shares")
    parser.add_argument("--forwarding", action="store_true",
                        help="time the report's bytes forwarded by the launcher in its ways, "
                             "and written past it, beside the empty program")
    parser.add_argument("--mpich-build-dir", default=os.path.join(REPO, "build-mpich"),
                        help="with --goal, MPICH's built tree (default: build-mpich/)")
    args = parser.parse_args()
    if args.goal:
        args.mpi = "openmpi"
    if args.build_dir is None:
        args.build_dir = os.path.join(REPO, "build-mpich" if args.mpi == "mpich" else "build")
    args.mpich_build_dir = os.path.abspath(args.mpich_build_dir)
    if args.processes < 1 or args.rounds < 1 or args.phase_runs < 0:
        parser.error("process count and rounds must be positive")
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def mpirun(mpi, processes, *options):
    if mpi == "mpich":
        return [launcher_of(mpi), "-n", str(processes)] + list(options)
    command = ["mpirun", "-np", str(processes)]
    if processes > usable_cpus():
        command.append("--oversubscribe")
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    return command + list(options)


def commands(args, settings, out_path, direct):
    """(label, argv, env or None, output is a report) for every timed command;
    the first is the floor. With `direct`, the launch with run.sh's settings
    has each rank open out_path itself, as run.sh has them open its pipe."""
    p = args.processes
    empty = os.path.join(args.build_dir, "bench", "empty_mpi")
    program = os.path.join(args.build_dir, "src", "bucket_sort")
    run_sh = os.path.join(REPO, "scripts", "run.sh")
    launcher = launcher_of(args.mpi)
    count_option = "-n" if args.mpi == "mpich" else "-np"
    plain = "%s %s %d" % (launcher, count_option, p)
    variables, options = settings
    options = [launcher, count_option, str(p)] + options
    picked = dict(os.environ, **variables)
    plan = [("empty program, %s" % plain, mpirun(args.mpi, p, empty), None, False)]
    if settings != ({}, []):
        plan.append(("empty program, run.sh's settings", options + [empty], picked, False))
    plan.append(("bucket_sort, %s" % plain, mpirun(args.mpi, p, program), None, True))
    if settings != ({}, []):
        wrapper = output_wrapper() + [out_path] if direct else []
        plan.append(("bucket_sort, run.sh's settings", options + wrapper + [program], picked, True))
    plan.append(("scripts/run.sh %d" % p, [run_sh, str(p)], None, True))
    return plan


def timed_run(argv, out_path, build_dir, env=None, mpi="openmpi"):
    env = dict(env or os.environ, BUILD_DIR=build_dir, BUCKET_SORT_MPI=mpi)  # for scripts/run.sh
    with open(out_path, "wb") as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        done = run_started(argv, stdout=out, stderr=err, env=env)
        seconds = time.monotonic() - start
        return seconds, standard_error(argv, done, err)


def standard_error(argv, done, err):
    """What the finished job argv wrote into the file err; exits with its end
    when the job failed."""
    err.seek(0)
    text = err.read().decode(errors="replace")
    if done.returncode != 0:
        sys.exit("whole_run: %s exited with status %d:\n%s"
                 % (" ".join(argv), done.returncode, text[-3000:]))
    return text


def check(checker, processes, out_path, label):
    done = run_started([checker, "--ranks", str(processes), out_path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0:
        sys.exit("whole_run: %s: the report is not sound: %s" % (label, done.stdout.strip()))


def quartiles(values):
    v = sorted(values)
    return statistics.median(v), v[len(v) // 4], v[(3 * len(v)) // 4]


def required(build_dir, *paths):
    for path in paths:
        if not os.path.exists(os.path.join(build_dir, path)):
            sys.exit("whole_run: %s is missing: build the tree first (scripts/setup.sh)"
                     % os.path.join(build_dir, path))


def phase_floors(build_dir, processes):
    """build/bench/phase_floors' figures: {name: seconds}, and the kernel's name."""
    done = run_started([os.path.join(build_dir, "bench", "phase_floors"), str(processes)],
                       stdout=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        sys.exit("whole_run: phase_floors exited with status %d" % done.returncode)
    floors = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "phase_floors:":
            try:
                floors[parts[1]] = float(parts[2])
            except ValueError:
                floors[parts[1]] = parts[2]
    return floors


def phase_lines(err):
    """phase_times' lines: [(phase, rank 0's seconds, all ranks' seconds or nan)]."""
    found = []
    for line in err.splitlines():
        match = PHASE_LINE.match(line)
        if match:
            found.append((match.group(1), float(match.group(2)), float(match.group(3) or "nan")))
    return found


def with_preload(mpi, argv, preload):
    """argv, a launcher's command line, with the phase-timing layer preloaded
    into the ranks: its options go right after the launcher's count."""
    option = ["-genv", "LD_PRELOAD", preload] if mpi == "mpich" else ["-x", "LD_PRELOAD=" + preload]
    return argv[:3] + option + argv[3:]


def floor_rows(processes, floors, empty_phases):
    """Each phase's floor and what it is, by phase name."""
    copy = floors.get("copy_4mb_other_cpu", floors.get("copy_4mb"))
    rows = {
        "data set made": (floors.get("rand_data_set"),
                          "1,000,000 rand() calls into memory written already"),
        "data set sent to every rank": (None if copy is None else (processes - 1) * copy,
                                        "%d cop%s of 4 MB from another CPU's memory"
                                        % (processes - 1, "y" if processes == 2 else "ies")),
        "bucket taken out and sorted": (floors.get("largest_bucket_sort"),
                                        "the %s kernel sorting the largest bucket (%s values) alone"
                                        % (floors.get("kernel", "chosen"),
                                           "{:,}".format(int(floors.get("largest_bucket_values", 0))))),
        "buckets gathered at the root": (None if copy is None or processes == 1 else copy,
                                         "one copy of 4 MB from another CPU's memory"),
    }
    for name, what in (("start-up to MPI_Init's return", "the empty program's, the same launch"),
                       ("MPI_Finalize", "the empty program's, the same launch")):
        if name in empty_phases:
            rows[name] = (statistics.median(empty_phases[name]), what)
    return rows


def goal(args):
    """The empty program under Open MPI's plain mpirun against scripts/run.sh P
    under both MPIs, in one alternating series."""
    required(args.build_dir, "bench/empty_mpi", "src/bucket_sort", "tools/check_output")
    required(args.mpich_build_dir, "src/bucket_sort", "tools/check_output")
    p = args.processes
    run_sh = [os.path.join(REPO, "scripts", "run.sh"), str(p)]
    plan = [("empty program, mpirun -np %d (Open MPI's defaults)" % p,
             mpirun("openmpi", p, os.path.join(args.build_dir, "bench", "empty_mpi")),
             args.build_dir, "openmpi", None),
            ("scripts/run.sh %d, Open MPI" % p, run_sh, args.build_dir, "openmpi", 1.00),
            ("scripts/run.sh %d, MPICH" % p, run_sh, args.mpich_build_dir, "mpich", 0.60)]
    times = {label: [] for label, _, _, _, _ in plan}
    loads = []
    with tempfile.TemporaryDirectory() as scratch:
        out_path = os.path.join(scratch, "out.txt")
        for round_ in range(1, args.rounds + 1):
            log("[round %d/%d]" % (round_, args.rounds))
            loads.append(os.getloadavg()[0])
            for label, argv, build_dir, mpi, _ in plan:
                seconds, _ = timed_run(argv, out_path, build_dir, None, mpi)
                times[label].append(seconds)
                if argv is run_sh:
                    check(os.path.join(build_dir, "tools", "check_output"), p, out_path, label)
    floor = statistics.median(times[plan[0][0]])
    print("Goal at P = %d, %d rounds in one alternating series; %s, %d usable CPUs; "
          "load average %.2f-%.2f; %s"
          % (p, args.rounds, processor_name(), usable_cpus(), min(loads), max(loads),
             time.strftime("%Y-%m-%d %H:%M %Z")))
    print()
    rows = []
    for label, _, _, _, target in plan:
        median, q1, q3 = quartiles(times[label])
        rows.append([label, "%.3f" % median, "%.3f-%.3f" % (q1, q3), "%.2f" % (median / floor),
                     "" if target is None else "%.2f" % target])
    (markdown_table if args.markdown else text_table)(
        ["command", "median s", "quartiles s", "share of the empty program", "goal"], rows)
    print()
    print("goal: the share of the empty program's median that each run.sh was set to reach "
          "at most.")


# What report_floor writes, as many bytes as the report.
REPORT_BYTES = 2 * 4888900 + 40


def forwarded_run(argv, env, connect, scratch):
    """One run of argv under the launcher, its standard output connected as
    `connect` says: "file", "pipe" (through cat to a file), "direct-file" or
    "direct-pipe" (each rank opens it through output_wrapper()), or "dir" (the
    launcher writes each rank's to files of its own under scratch/dir).
    (seconds, bytes that arrived)."""
    out_path = os.path.join(scratch, "out.txt")
    launcher, program = argv[:-1], argv[-1:]
    with open(out_path, "wb") as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        if connect in ("pipe", "direct-pipe"):
            with job_pipe(argv, connect == "direct-pipe") as pipe:
                copy = start(["cat"], stdin=pipe.read_end, stdout=out)
                os.close(pipe.read_end)
                done = pipe.start(run_started, stderr=err, env=env)
            command = pipe.command
            waited(copy)
        else:
            if connect == "direct-file":
                program = output_wrapper() + [out_path] + program
            command = launcher + program
            done = run_started(command, stdout=out, stderr=err, env=env)
        seconds = time.monotonic() - start
        standard_error(command, done, err)
    arrived = os.path.getsize(out_path)
    if connect == "dir":
        for root, _, files in os.walk(os.path.join(scratch, "dir")):
            arrived += sum(os.path.getsize(os.path.join(root, name)) for name in files
                           if name == "stdout" or name.startswith("out."))
        run_started(["rm", "-rf", os.path.join(scratch, "dir")])
    os.remove(out_path)
    return seconds, arrived


def forwarding(args):
    """The report's bytes through the launcher's forwarding in its ways, and
    past it, beside the empty program, all under run.sh's settings."""
    required(args.build_dir, "bench/empty_mpi", "bench/report_floor")
    p = args.processes
    os.environ["BUILD_DIR"] = args.build_dir
    variables, options = launch_settings(p, (), args.mpi)
    env = dict(os.environ, **variables)
    launcher = launcher_of(args.mpi)
    base = [launcher, "-n" if args.mpi == "mpich" else "-np", str(p)] + options
    empty = os.path.join(args.build_dir, "bench", "empty_mpi")
    report = os.path.join(args.build_dir, "bench", "report_floor")
    plan = [("empty program", base + [empty], "file", 0),
            ("report forwarded by the launcher to a file", base + [report], "file", REPORT_BYTES),
            ("report forwarded by the launcher through a pipe", base + [report], "pipe", REPORT_BYTES)]
    if args.mpi == "openmpi":
        plan += [("report, --output-filename DIR:nocopy (a file a rank)",
                  base + ["--output-filename", "DIR:nocopy", report], "dir", REPORT_BYTES),
                 ("report, --mca iof_base_output_limit 16777216, through a pipe",
                  base + ["--mca", "iof_base_output_limit", "16777216", report], "pipe", REPORT_BYTES)]
    else:
        plan += [("report, -outfile-pattern (a file a rank)",
                  base + ["-outfile-pattern", "DIR/out.%r", report], "dir", REPORT_BYTES)]
    plan += [("report, each rank's stdout opened on the file (appending)", base + [report], "direct-file",
              REPORT_BYTES),
             ("report, each rank's stdout opened on the pipe (as run.sh)", base + [report], "direct-pipe",
              REPORT_BYTES)]
    times = {label: [] for label, _, _, _ in plan}
    loads = []
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "dir"), exist_ok=True)
        for round_ in range(1, args.rounds + 1):
            log("[round %d/%d]" % (round_, args.rounds))
            loads.append(os.getloadavg()[0])
            for label, argv, connect, expected in plan:
                argv = [a.replace("DIR", os.path.join(scratch, "dir")) for a in argv]
                if connect == "dir":
                    os.makedirs(os.path.join(scratch, "dir"), exist_ok=True)
                seconds, arrived = forwarded_run(argv, env, connect, scratch)
                if arrived != expected:
                    sys.exit("whole_run: %s: %d bytes arrived, not %d" % (label, arrived, expected))
                times[label].append(seconds)
    floor = statistics.median(times[plan[0][0]])
    print("The report's %s bytes at P = %d, %d rounds, %s under run.sh's settings; %s, %d usable CPUs; "
          "load average %.2f-%.2f; %s"
          % ("{:,}".format(REPORT_BYTES), p, args.rounds, "MPICH" if args.mpi == "mpich" else "Open MPI",
             processor_name(), usable_cpus(), min(loads), max(loads), time.strftime("%Y-%m-%d %H:%M %Z")))
    print()
    rows = []
    for label, _, _, _ in plan:
        median, q1, q3 = quartiles(times[label])
        rows.append([label, "%.3f" % median, "%.3f-%.3f" % (q1, q3), "%+.3f" % (median - floor)])
    (markdown_table if args.markdown else text_table)(
        ["command", "median s", "quartiles s", "over the empty program"], rows)


def main():
    args = parse_args()
    if args.goal:
        goal(args)
        return
    if args.forwarding:
        forwarding(args)
        return
    checker = os.path.join(args.build_dir, "tools", "check_output")
    preload = os.path.join(args.build_dir, "bench", "libphase_times.so")
    required(args.build_dir, "tools/check_output", "bench/libphase_times.so", "src/bucket_sort",
             "bench/empty_mpi", "bench/phase_floors")
    run_sh = [os.path.join(REPO, "scripts", "run.sh"), str(args.processes)]
    floors = phase_floors(args.build_dir, args.processes)
    with tempfile.TemporaryDirectory() as scratch:
        # launch_settings.sh looks for the topology file in the build directory.
        os.environ["BUILD_DIR"] = args.build_dir
        settings = launch_settings(args.processes, (), args.mpi)
        out_path = os.path.join(scratch, "out.txt")
        direct = output_direct(args.processes, (), args.mpi, args.build_dir)
        plan = commands(args, settings, out_path, direct)
        times = {label: [] for label, _, _, _ in plan}
        loads = []
        for round_ in range(1, args.rounds + 1):
            log("[round %d/%d]" % (round_, args.rounds))
            loads.append(os.getloadavg()[0])
            for label, argv, env, is_report in plan:
                seconds, _ = timed_run(argv, out_path, args.build_dir, env, args.mpi)
                times[label].append(seconds)
                if is_report:
                    check(checker, args.processes, out_path, label)

        # The empty program under run.sh's launch, the last of the plan's
        # empty programs, for the floors of start-up and MPI_Finalize.
        empty_label, empty_argv, empty_env, _ = [entry for entry in plan if not entry[3]][-1]
        phases = {}
        empty_phases = {}
        phased = run_sh + (["-genv", "LD_PRELOAD", preload] if args.mpi == "mpich"
                           else ["-x", "LD_PRELOAD=" + preload])
        for run in range(1, args.phase_runs + 1):
            log("[phases %d/%d]" % (run, args.phase_runs))
            _, err = timed_run(phased, out_path, args.build_dir, None, args.mpi)
            check(checker, args.processes, out_path, "phases")
            for name, rank0, span in phase_lines(err):
                phases.setdefault(name, []).append((rank0, span))
            _, err = timed_run(with_preload(args.mpi, empty_argv, preload), out_path,
                               args.build_dir, empty_env, args.mpi)
            for name, rank0, _ in phase_lines(err):
                empty_phases.setdefault(name, []).append(rank0)

    floor = statistics.median(times[plan[0][0]])
    table = markdown_table if args.markdown else text_table
    print("Whole runs at P = %d, %d rounds, %s; %s, %d usable CPUs; load average %.2f-%.2f; %s"
          % (args.processes, args.rounds, "MPICH" if args.mpi == "mpich" else "Open MPI",
             processor_name(), usable_cpus(), min(loads), max(loads),
             time.strftime("%Y-%m-%d %H:%M %Z")))
    print()
    rows = []
    for label, _, _, _ in plan:
        median, q1, q3 = quartiles(times[label])
        rows.append([label, "%.3f" % median, "%.3f-%.3f" % (q1, q3), "%+.3f" % (median - floor)])
    table(["command", "median s", "quartiles s", "over floor"], rows)
    print()
    if args.mpi == "mpich":
        print("floor: the empty program under a plain mpiexec.mpich (hydra) with MPICH's defaults.")
    else:
        print("floor: the empty program under a plain mpirun with Open MPI's defaults.")
    print("Reports go to a file. run.sh's settings here: %s"
          % (" ".join(["%s=%s" % item for item in sorted(settings[0].items())] + settings[1])
             or "none"))
    if direct:
        print("With run.sh's settings each rank opens the report's file itself (appending), as "
              "run.sh has its ranks open its output pipe on this machine.")
    launched = statistics.median(times[plan[-2][0]])
    print("run.sh's own work (checking the tree, the lock, copying the output): %+.3f s "
          "over the same launch with its settings." % (statistics.median(times[plan[-1][0]]) - launched))
    if phases:
        print()
        print("Phases of %s %d, median of %d runs (seconds), each beside its floor" %
              ("scripts/run.sh", args.processes, args.phase_runs))
        print()
        floor_of = floor_rows(args.processes, floors, empty_phases)
        rows = []
        for name, values in phases.items():
            rank0 = statistics.median(v[0] for v in values)
            span = statistics.median(v[1] for v in values)
            least, what = floor_of.get(name, (None, ""))
            rows.append([name, "%.4f" % rank0, "" if span != span else "%.4f" % span,
                         "" if least is None else "%.4f" % least, what])
        table(["phase", "rank 0", "all ranks", "floor", "the floor"], rows)
        print()
        print("all ranks: from the first rank's start of the phase to the last rank's end.")
        if "copy_4mb" in floors:
            print("Copying 4 MB on one CPU, both ends in its cache, takes %.4f s here."
                  % floors["copy_4mb"])
        if "first_touch_4mb" in floors:
            print("Writing 4 MB of fresh memory for the first time takes %.4f s here: a rank "
                  "whose receive buffer is new pays it, before the receive or inside it."
                  % floors["first_touch_4mb"])


def text_table(header, rows):
    """Figures to the right; the first column, and a last one of words, to the left."""
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    words = header[-1] == "the floor"
    for row in [header] + rows:
        cells = [row[0].ljust(widths[0])]
        for i in range(1, len(header)):
            left = words and i == len(header) - 1
            cells.append(row[i].ljust(widths[i]) if left else row[i].rjust(widths[i]))
        print("  ".join(cells).rstrip())


def markdown_table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    run_tool("whole_run", main)
