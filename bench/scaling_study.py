#!/usr/bin/env python3
"""Strong-scaling study of bucket_sort: runs it for a list of process counts,
checks every run's output with check_output and throws the output away, then
prints a table and writes it as CSV and as a log-log plot (gnuplot).

Each run is started as scripts/run.sh starts a job (scripts/launch_settings.sh):
on this machine alone with shared memory and no probing for fabrics, across the
hosts of --hostfile as Open MPI chooses.

Wall time is taken from starting mpirun to its exit, so it holds start-up,
distribution, sorting, gathering and printing. Speedup S(P) = median wall time
at P=1 / median wall time at P; efficiency E(P) = S(P) / P. (Without P=1 in the
list, the smallest P is the base: S(P) = T(Pmin)/T(P), E(P) = S(P) * Pmin / P.)

At a few process counts (--plain, default 4 and 16) the study also runs
bucket_sort_plain, the same program with the plain exchange-sort loop as its
only kernel, and shows the whole run's speedup of the vector kernels over it.

With --simulate PLATFORM it runs the program on a simulated cluster instead
(SimGrid SMPI, platforms/*.xml; see docs/simulated-clusters.md): the SMPI build
of scripts/smpi_build.sh, whose sort is charged at the rates measured on
--processor, under smpirun, once per P unless -r says otherwise. Its table,
CSV and plot hold the simulated time, what SMPI does not simulate (the
launcher's start-up, MPI_Finalize and forwarding of the report, from
--launch-costs for the launcher the platform names), their sum as the
predicted wall time and the phases of the simulated run; --measured puts a
measured study's wall times beside them with the error, and --broadcast adds
the what-if of the data set broadcast instead of sent rank by rank:

  bench/scaling_study.py --simulate ethernet-10g -p 16,64,256,1024 -o results
  bench/scaling_study.py --simulate one-machine -p 1,2,4,8,16 \
      --measured results/skylake-sp/2026-12-18-scaling/scaling.csv
"""

import argparse
import csv
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from machine import (OK_LINE, REPO, STUDY_CSV_FIELDS, VALUE_COUNT, chosen_mpi, draw_log_log_plot,
                     int_list, job_pipe, launch_settings, launcher_of, mpi_of_launcher,
                     output_direct, parse_with_launcher_options, processor_name, usable_cpus,
                     write_study_csv)
import simulation
import tool
from tool import ArgumentParser, positive_int, positive_seconds, run_started, run_tool, shell_command
import weak_scaling


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def clock(seconds):
    seconds = int(seconds)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def count_list(text):
    return [] if text == "none" else int_list(text)


# Where the plain loop runs too: a run at P = 1 would take about 15 minutes.
DEFAULT_PLAIN = [4, 16]


def default_processes(cpus):
    counts = []
    p = 1
    while p <= cpus:
        counts.append(p)
        p *= 2
    if counts[-1] != cpus:
        counts.append(cpus)
    return counts


EXIT_STATUSES = """exit status:
  0    every run ended 0 with a sound output, and the table and files were written
  1    a run failed or its output was not sound, a tool was missing, or a result
       could not be written: one line starting "scaling_study:" says which
  2    bad arguments
  130, 143, 129
       ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP: its runs ended, nothing written"""


def parse_args():
    cpus = usable_cpus()
    parser = ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=EXIT_STATUSES)
    parser.add_argument("-p", "--processes", type=int_list, default=default_processes(cpus),
                        help="process counts, e.g. 1,2,4,8 (default: the powers of 2 up to "
                             "the usable CPUs, and their number; here %s)"
                             % ",".join(str(p) for p in default_processes(cpus)))
    parser.add_argument("-r", "--repetitions", type=int_list, default=None,
                        help="runs per process count: one number for all, or one per count "
                             "in the order of --processes, e.g. 1,1,3,3,3 (default 3; "
                             "1 with --simulate)")
    parser.add_argument("--oversubscribe", action="store_true",
                        help="pass --oversubscribe to mpirun with --hostfile too (without "
                             "a hostfile it is passed anyway, as scripts/run.sh does); with "
                             "--simulate, ranks beyond the platform's cores share them")
    parser.add_argument("--hostfile", help="hostfile handed to mpirun")
    parser.add_argument("--wrap", default="", type=shell_command,
                        help="a command put before the launcher, e.g. "
                        "'ip netns exec NAME-head' (as bench/launch_costs.py takes it); "
                        "launcher options of your own follow a --")
    parser.add_argument("--run-sh", nargs="?", const=os.path.join(REPO, "scripts", "run.sh"),
                        metavar="RUN_SH",
                        help="time scripts/run.sh itself (in --build-dir; or another copy of "
                             "it) instead of the launcher started as run.sh starts it; the "
                             "plain loop's runs are run.sh's too, told BUCKET_SORT_PROGRAM="
                             "bucket_sort_plain")
    parser.add_argument("--binary", help="a prebuilt bucket_sort (or bucket_sort_small); "
                        "without it the program is built in --build-dir (with --simulate: "
                        "an SMPI build's bucket_sort_modelled_phases, or "
                        "bucket_sort_small_modelled_phases; without it scripts/smpi_build.sh "
                        "builds them in build-smpi/)")
    parser.add_argument("--plain", type=count_list, default=DEFAULT_PLAIN,
                        help="process counts of --processes at which the plain-loop build "
                             "runs too, or 'none' (default: those of %s in --processes)"
                             % ",".join(str(p) for p in DEFAULT_PLAIN))
    parser.add_argument("--plain-binary", help="a prebuilt bucket_sort_plain (or "
                        "bucket_sort_small_plain); without it, it is built beside the program")
    parser.add_argument("--checker", help="check_output to use (default: the one built "
                        "beside the program, or in --build-dir with --simulate)")
    parser.add_argument("--build-dir", default=os.path.join(
                            REPO, "build-scaling" + ("-mpich" if chosen_mpi() == "mpich" else "")),
                        help="build directory for cmake (default %(default)s; with --simulate "
                             "only check_output is built there)")
    parser.add_argument("--values", type=positive_int, default=VALUE_COUNT,
                        help="the program's data set size, handed to the checker "
                             "(default %(default)d; the test build has fewer)")
    parser.add_argument("--weak", type=int, metavar="N0",
                        help="weak scaling: at each P a job of P x N0 values, built for that "
                             "size in a tree of its own beside --build-dir (or build-smpi/ "
                             "with --simulate), measured or simulated (bench/weak_scaling.py)")
    parser.add_argument("-o", "--output-dir", default="scaling_study_results",
                        help="where scaling.csv, scaling.runs.csv, scaling.txt, scaling.gp "
                             "and scaling.png go (default ./%(default)s)")
    parser.add_argument("--timeout", type=positive_seconds, default=3600.0,
                        help="seconds one run may take before it is killed (default %(default)g)")
    parser.add_argument("--mpirun", default=launcher_of(chosen_mpi()),
                        help="the MPI launcher (default: that of $BUCKET_SORT_MPI, "
                             "openmpi or mpich; here %(default)s)")
    simulated = parser.add_argument_group("simulated clusters (SimGrid SMPI)")
    simulated.add_argument("--simulate", metavar="PLATFORM",
                           help="run on this simulated platform: a SimGrid platform file, or "
                                "the name of one in platforms/ (one-machine, namespace-hosts, "
                                "ethernet-10g, fat-tree-100g, ...)")
    simulated.add_argument("--processor", default="skylake-sp",
                           help="whose measured sort rates the simulated clock is charged: a "
                                "name of processors/ (here %s) or a processor file, as "
                                "bench/calibrate.py writes one (default %%(default)s)"
                                % ", ".join(simulation.modelled_processors()))
    simulated.add_argument("--launch-costs", metavar="CSV",
                           help="start-up, MPI_Finalize and forwarding per launcher and job "
                                "size (default: the launcher's own LAUNCHER.launch_costs.csv "
                                "beside the platform or in platforms/, as bench/calibrate.py "
                                "writes one, else platforms/launch_costs.csv)")
    simulated.add_argument("--launcher", help="whose launch costs to add (default: the "
                           "launcher the platform names in its bucket_sort/launcher property)")
    simulated.add_argument("--ranks-per-host", type=int, metavar="N",
                           help="N ranks on each simulated host, filled in turn (default: as "
                                "many as the host has cores)")
    simulated.add_argument("--launcher-alone", action="store_true",
                           help="predict the job as the launcher runs it, without the "
                                "scripts/run.sh work that the launch costs hold")
    simulated.add_argument("--shared-malloc", nargs="?", const="all", type=lambda text: text
                           if text == "all" else int_list(text), metavar="P,...",
                           help="let the ranks' copies of the data set share one block of "
                                "memory (SMPI's shared malloc), at every P or at those listed; "
                                "the output is checked exact as at every P")
    simulated.add_argument("--hugepages", metavar="DIR",
                           help="with --shared-malloc: that block in 2 MiB pages, a file in "
                                "DIR, a hugetlbfs mount (fewer page faults a rank; the study "
                                "says how to set one up)")
    simulated.add_argument("--measured", metavar="CSV",
                           help="a measured study's scaling.csv to set beside the prediction")
    simulated.add_argument("--broadcast", nargs="?", const="all", type=lambda text: text
                           if text == "all" else int_list(text),
                           help="also simulate the what-if of the data set broadcast, at every "
                                "P or at those listed (e.g. 16,256,1024)")
    simulated.add_argument("--broadcast-binary",
                           help="with --binary: the broadcast what-if's prebuilt program")
    simulated.add_argument("--smpirun", default="smpirun", help="SMPI's launcher (default smpirun)")
    simulated.add_argument("--smpi-option", action="append", default=[],
                           help="one more option for smpirun, e.g. --cfg=smpi/host-speed:2Gf "
                                "(may be given again)")
    args = parse_with_launcher_options(parser)
    if args.ranks_per_host is not None and args.ranks_per_host < 1:
        parser.error("--ranks-per-host wants 1 or more")
    if args.repetitions is None:
        args.repetitions = [1 if args.simulate else 3]
    if len(args.repetitions) == 1:
        args.repetitions = args.repetitions * len(args.processes)
    if len(args.repetitions) != len(args.processes):
        parser.error("--repetitions gives %d counts for %d process counts"
                     % (len(args.repetitions), len(args.processes)))
    if len(set(args.processes)) != len(args.processes):
        parser.error("--processes names a count twice")
    if args.plain is DEFAULT_PLAIN:
        args.plain = [p for p in DEFAULT_PLAIN if p in args.processes]
    elif not set(args.plain) <= set(args.processes):
        parser.error("--plain names counts that --processes does not")
    if args.simulate:
        args.plain = []
        if args.shared_malloc == "all":
            args.shared_malloc = list(args.processes)
        if args.hugepages and not args.shared_malloc:
            parser.error("--hugepages needs --shared-malloc")
        if args.broadcast == "all":
            args.broadcast = list(args.processes)
        elif args.broadcast and not set(args.broadcast) <= set(args.processes):
            parser.error("--broadcast names counts that --processes does not")
        if args.binary and args.broadcast and not args.broadcast_binary:
            parser.error("with --binary, --broadcast needs --broadcast-binary")
    if args.binary and args.plain and not args.plain_binary:
        parser.error("with --binary, --plain needs --plain-binary (or --plain none)")
    weak_scaling.check_args(parser, args, VALUE_COUNT)
    args.cpus = cpus
    return args


def build(build_dir):
    """Configures (once) and builds bucket_sort, bucket_sort_plain and check_output;
    returns their paths."""
    for tool in ("cmake",):
        if shutil.which(tool) is None:
            sys.exit("scaling_study: %s not found" % tool)
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        log("[build] configuring %s" % build_dir)
        # Ninja where it is, as run.sh configures a tree: with --run-sh each
        # run then only looks (run.sh's run cache), where make's check of a
        # Makefile tree would be timed with every run.
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        run_quietly(["cmake", "-S", REPO, "-B", build_dir] + generator
                    + ["-DCMAKE_BUILD_TYPE=Release",
                     "-DBUCKET_SORT_BUILD_TESTS=OFF", "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF"]
                    + (["-DMPI_CXX_COMPILER=mpicxx.mpich"] if chosen_mpi() == "mpich" else []))
    elif (shutil.which("ninja") and os.path.exists(os.path.join(build_dir, "Makefile"))
          and not os.path.exists(os.path.join(build_dir, "build.ninja"))):
        log("[build] note: %s was configured for make, whose check each run of run.sh "
            "then carries (--run-sh); remove it to have it configured for Ninja" % build_dir)
    log("[build] building bucket_sort, bucket_sort_plain and check_output in %s" % build_dir)
    run_quietly(["cmake", "--build", build_dir, "--target", "bucket_sort", "bucket_sort_plain",
                 "check_output", "-j", str(usable_cpus())])
    return (os.path.join(build_dir, "src", "bucket_sort"),
            os.path.join(build_dir, "src", "bucket_sort_plain"),
            os.path.join(build_dir, "tools", "check_output"))


def run_quietly(command):
    done = run_started(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        sys.exit("scaling_study: %s failed" % " ".join(command))


def mpirun_command(args, processes, binary):
    """mpirun's argv and environment for one run: as scripts/run.sh starts a
    job of this machine alone, or across the hosts of --hostfile; with
    --run-sh, scripts/run.sh itself; after --wrap, with the options after --.
    The third item is true when, as under run.sh, each rank opens the output's
    pipe itself (pipe_wrapper before the program, which comes last)."""
    wrap = shlex.split(args.wrap)
    mpi = mpi_of_launcher(args.mpirun)
    hostfile = ([("-f" if mpi == "mpich" else "--hostfile"), args.hostfile]
                if args.hostfile else [])
    if args.run_sh:
        # run.sh runs the program of its build directory that it is told to.
        return (wrap + [os.path.abspath(args.run_sh), str(processes)] + hostfile
                + args.options, dict(os.environ, BUILD_DIR=os.path.abspath(args.build_dir),
                                     BUCKET_SORT_MPI=mpi,
                                     BUCKET_SORT_PROGRAM=os.path.basename(binary)), False)
    command = wrap + [args.mpirun, "-np", str(processes)]
    seen = (["--hostfile", args.hostfile] if args.hostfile else [])
    variables, options = launch_settings(processes, seen, mpi)
    direct = output_direct(processes, seen + args.options, mpi)
    if mpi == "mpich":
        # hydra: a hostfile is -f, and oversubscription needs no option.
        return (command + hostfile + options + args.options + [binary],
                dict(os.environ, **variables), direct)
    if args.oversubscribe and "--oversubscribe" not in options:
        options.append("--oversubscribe")
    return (command + options + hostfile + args.options + [binary],
            dict(os.environ, **variables), direct)


def launch_text(processes, mpi="openmpi"):
    variables, options = launch_settings(processes, (), mpi)
    return " ".join(["%s=%s" % item for item in sorted(variables.items())] + options)


def one_run(args, processes, binary, checker, label, study_start):
    """Runs the program once, its output piped into the checker and nowhere
    else; returns (wall seconds, summed sort seconds, checker lag, checker line)."""
    command, env, direct = mpirun_command(args, processes, binary)
    ticking = sys.stderr.isatty()
    with tempfile.TemporaryFile() as launcher_err, tempfile.TemporaryFile() as checker_err:
        with job_pipe(command, direct) as pipe:
            start = time.monotonic()
            job = pipe.start(tool.start, stderr=launcher_err, env=env)
            check = tool.start([checker, "--values", str(args.values), "--ranks",
                                str(processes), "-"], stdin=pipe.read_end,
                               stdout=subprocess.PIPE, stderr=checker_err)
            os.close(pipe.read_end)  # the checker holds the only reading end
            # A thread blocks in waitpid so that the end is taken when it comes,
            # not at the next look of a polling loop.
            ended = threading.Event()
            finish = []
            waiter = threading.Thread(target=lambda: (job.wait(), finish.append(time.monotonic()),
                                                      ended.set()), daemon=True)
            waiter.start()
            watch(args, job, check, ended, start, study_start, label, launcher_err, ticking)
            tool.finished(job)
        # With direct, the checker's input ends with the ranks' now that this
        # process's write end is closed.
        wall = finish[0] - start
        line = tool.waited(check)[0].decode(errors="replace").strip()
        lag = time.monotonic() - start - wall
        if ticking:
            sys.stderr.write("\r\033[K")
        if job.returncode != 0:
            fail("%s: mpirun exited with status %d; checker says: %s"
                 % (label, job.returncode, line), launcher_err)
        match = OK_LINE.match(line)
        if check.returncode != 0 or not match:
            checker_err.seek(0)
            fail("%s: the output is not sound: %s %s"
                 % (label, line, checker_err.read().decode(errors="replace").strip()),
                 launcher_err)
        if args.run_sh:
            check_run_sh(args, processes, binary, label, launcher_err)
        return wall, float(match.group(3)), lag, line


def check_run_sh(args, processes, binary, label, launcher_err):
    """That run.sh started the program this run stands for, as its line on
    the launch says (a copy of run.sh that cannot be told which would run
    bucket_sort for the plain loop's runs too); and says so when run.sh
    built first, which the run's wall time then holds."""
    launcher_err.seek(0)
    said = launcher_err.read().decode(errors="replace").splitlines()
    ran = None
    for line in said:
        if line.startswith("==> ") and " -np %d " % processes in line:
            try:
                ran = shlex.split(line)[-1]
            except ValueError:
                ran = line.split()[-1]
    if ran is None or os.path.realpath(ran) != os.path.realpath(binary):
        fail("%s: %s started %s, not %s" % (label, args.run_sh, ran or "no program that it named",
                                            binary), launcher_err)
    if any(line.startswith(("==> configuring", "==> building")) for line in said):
        log("%s: run.sh built before this run; its wall time holds the build" % label)


def watch(args, job, check, ended, start, study_start, label, launcher_err, ticking):
    """Shows progress until the job ends; kills it past --timeout."""
    last_note = start
    while not ended.wait(timeout=1.0):
        now = time.monotonic()
        if now - start > args.timeout:
            os.killpg(job.pid, signal.SIGKILL)
            ended.wait()
            check.kill()
            check.wait()
            fail("%s: killed after %.0f s (--timeout)" % (label, args.timeout),
                 launcher_err)
        if ticking:
            sys.stderr.write("\r%s: running %.0f s (study %s)" %
                             (label, now - start, clock(now - study_start)))
            sys.stderr.flush()
        elif now - last_note >= 60.0:
            log("%s: still running, %.0f s (study %s)" %
                (label, now - start, clock(now - study_start)))
            last_note = now


def fail(message, launcher_err):
    launcher_err.seek(0)
    text = launcher_err.read().decode(errors="replace").strip()
    if text:
        log("mpirun's standard error:\n" + text[-4000:])
    sys.exit("scaling_study: " + message)


def source_revision(args):
    """", built from commit X" when this study built the program from a git tree."""
    if args.binary:
        return ""
    try:
        commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                universal_newlines=True, check=True).stdout.strip()
        # Only what goes into the two programs counts.
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no",
                                "--", "CMakeLists.txt", "src", "tools"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return ", built from commit %s%s" % (commit, " with local changes" if dirty else "")


def summarise(processes, runs):
    """One row per process count: medians, speedup and efficiency on wall time,
    and where the plain loop ran, its medians and the kernels' speedup over it."""
    def measured(p, plain, key):
        return [r[key] for r in runs if r["processes"] == p and r["plain"] == plain]

    rows = []
    for p in processes:
        walls = measured(p, False, "wall")
        rows.append({"processes": p, "runs": len(walls), "wall": statistics.median(walls),
                     "wall_min": min(walls), "wall_max": max(walls),
                     "sort": statistics.median(measured(p, False, "sort"))})
        plain_walls = measured(p, True, "wall")
        if plain_walls:
            rows[-1]["plain_wall"] = statistics.median(plain_walls)
            rows[-1]["plain_sort"] = statistics.median(measured(p, True, "sort"))
            rows[-1]["over_plain"] = rows[-1]["plain_wall"] / rows[-1]["wall"]
    base = min(rows, key=lambda row: row["processes"])
    for row in rows:
        ratio = base["processes"] / row["processes"]
        row["speedup"] = base["wall"] / row["wall"]
        row["efficiency"] = row["speedup"] * ratio
        # The quadratic sort: each rank's share falls as 1/P^2, their sum as 1/P.
        row["ideal_share"] = base["sort"] * ratio * ratio
        row["ideal_sum"] = base["sort"] * ratio
    return rows, base["processes"]


def table_text(rows, base, header):
    lines = header + [
        "",
        "%5s %5s %9s %17s %15s %9s %11s %14s %11s" % (
            "P", "runs", "wall s", "wall s min-max", "sort s summed", "speedup", "efficiency",
            "plain wall s", "over plain"),
    ]
    for row in rows:
        plain = ("%14.3f %10.1fx" % (row["plain_wall"], row["over_plain"])
                 if "plain_wall" in row else "%14s %11s" % ("-", "-"))
        lines.append("%5d %5d %9.3f %17s %15.3f %9.2f %11.3f %s" % (
            row["processes"], row["runs"], row["wall"],
            "%.3f-%.3f" % (row["wall_min"], row["wall_max"]), row["sort"], row["speedup"],
            row["efficiency"], plain))
    lines += [
        "",
        "wall s: median wall time of a run, mpirun start to exit (start-up, distribution,",
        "  sort, gathering, printing), and its range over the runs. sort s summed: median",
        "  of the program's own total, the sum of all ranks' sort times.",
        "speedup S(P) = wall(P=%d) / wall(P); efficiency E(P) = S(P) * %d / P." % (base, base),
        "plain wall s: median wall time of the same program with the plain exchange-sort",
        "  loop as its only kernel, at the same P; over plain = plain wall s / wall s.",
    ]
    return "\n".join(lines) + "\n"


CSV_FIELDS = STUDY_CSV_FIELDS


def write_csv(path, rows):
    """The plain loop's fields stay empty where it did not run."""
    write_study_csv(path, CSV_FIELDS, rows)


def write_runs_csv(path, runs):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["processes", "repetition", "wall_seconds", "total_sort_seconds",
                         "checker_seconds_after_exit", "kernel"])
        for r in runs:
            writer.writerow([r["processes"], r["repetition"], "%.6f" % r["wall"],
                             "%.6f" % r["sort"], "%.6f" % r["lag"],
                             "plain" if r["plain"] else "vector"])


def write_plot(out_dir, rows, base, title):
    """scaling.gp reads scaling.csv; scaling.png is what it draws."""
    # Columns of scaling.csv: 1 P, 3 wall, 4 summed sort, 9 ideal share, 10 ideal sum,
    # 11 and 12 the plain loop's wall and summed sort (empty where it did not run).
    plain = "" if not any("plain_wall" in row for row in rows) else (
        ', \\\n     "" every ::1 using 1:11 with points pt 9 ps 2 lc rgb "#d55e00" '
        'title "wall time, plain exchange-sort loop (median)"'
        ', \\\n     "" every ::1 using 1:12 with points pt 11 ps 2 lc rgb "#e69f00" '
        'title "sort time summed, plain exchange-sort loop (median)"')
    draw_log_log_plot(out_dir, title, [row["processes"] for row in rows], """\
# Each ideal line in the colour of the measured curve it is the ideal of.
plot "scaling.csv" every ::1 using 1:3 with linespoints lw 2 pt 7 lc rgb "#9400d3" title "wall time (median)", \\
     "" every ::1 using 1:4 with linespoints lw 2 pt 5 lc rgb "#009e73" title "sort time summed over ranks (median)", \\
     "" every ::1 using 1:10 with lines dt 2 lw 2 lc rgb "#009e73" title "ideal summed sort time: T_{sort}(%d) %d/P", \\
     "" every ::1 using 1:($4/$1) with linespoints lw 2 pt 4 lc rgb "#0072b2" title "sort time per rank (summed / P)", \\
     "" every ::1 using 1:9 with lines dt 2 lw 2 lc rgb "#0072b2" title "ideal sort share of wall time: T_{sort}(%d) (%d/P)^2", \\
     "" every ::1 using 1:($3-$4/$1) with linespoints lw 1 pt 6 lc rgb "#777777" title "wall time - sort time per rank: start-up, distribution, gathering, printing"%s""" % (base, base, base, base, plain))


def write_stdout(_, text):
    sys.stdout.write(text)
    sys.stdout.flush()


def write_text(path, text):
    with open(path, "w") as out:
        out.write(text)


def keep(what, write, *args):
    """write(what, *args) writes one of the study's results; a failure ends the
    study, naming what was lost."""
    try:
        write(what, *args)
    except OSError as error:
        if what == STDOUT:
            # Python would fail again on flushing it at exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit("scaling_study: could not write %s (%s); the results are incomplete"
                 % (what, error.strerror or error))


STDOUT = "the table to standard output"


def main():
    args = parse_args()
    if sys.stdout is None:
        sys.exit("scaling_study: standard output is closed: the table would be lost; not starting")
    if args.weak:
        study = sys.modules[__name__]
        (weak_scaling.simulated_study if args.simulate else weak_scaling.measured_study)(study, args)
        return
    if args.simulate:
        simulation.study(args, keep, write_stdout, write_text, STDOUT)
        return
    if args.binary:
        binary = os.path.abspath(args.binary)
        plain_binary = args.plain_binary and os.path.abspath(args.plain_binary)
        checker = args.checker or os.path.join(os.path.dirname(os.path.dirname(binary)),
                                               "tools", "check_output")
    else:
        binary, plain_binary, checker = build(os.path.abspath(args.build_dir))
        if args.plain_binary:
            plain_binary = os.path.abspath(args.plain_binary)
        checker = args.checker or checker
    if args.run_sh:
        # run.sh runs BUILD_DIR/src/NAME: the programs are those of --build-dir.
        programs = os.path.realpath(os.path.join(args.build_dir, "src"))
        for path in (binary,) + ((plain_binary,) if args.plain else ()):
            if os.path.dirname(os.path.realpath(path)) != programs:
                log("scaling_study: with --run-sh, run.sh runs the programs of --build-dir "
                    "(%s), not %s" % (programs, path))
                sys.exit(2)
    for path in (binary, checker) + ((plain_binary,) if args.plain else ()):
        if not os.access(path, os.X_OK):
            sys.exit("scaling_study: %s is not an executable program" % path)
    if shutil.which(args.mpirun) is None:
        sys.exit("scaling_study: %s not found" % args.mpirun)
    keep(args.output_dir, os.makedirs, 0o777, True)

    # The plain loop's runs right after the kernels' at the same P, so that the
    # two are measured as close together as they can be.
    plan = []
    for processes, repetitions in zip(args.processes, args.repetitions):
        plan.append((processes, repetitions, False))
        if processes in args.plain:
            plan.append((processes, repetitions, True))
    total_runs = sum(reps for _, reps, _ in plan)
    plain_part = ("; %s on P = %s" % (plain_binary, ",".join(str(p) for p in args.plain))
                  if args.plain else "")
    log("[study] %s on P = %s%s, %d runs in all, output checked by %s"
        % (binary, ",".join(str(p) for p in args.processes), plain_part, total_runs, checker))
    study_start = time.monotonic()
    runs = []
    for processes, repetitions, plain in plan:
        for repetition in range(1, repetitions + 1):
            label = "[run %d/%d] P=%d%s rep %d/%d" % (len(runs) + 1, total_runs, processes,
                                                     " plain" if plain else "",
                                                     repetition, repetitions)
            log("%s: started (study %s)" % (label, clock(time.monotonic() - study_start)))
            wall, sort, lag, line = one_run(args, processes, plain_binary if plain else binary,
                                            checker, label, study_start)
            runs.append({"processes": processes, "repetition": repetition, "wall": wall,
                         "sort": sort, "lag": lag, "plain": plain})
            log("%s: wall %.3f s, summed sort %.3f s, checked %.3f s after exit; %s (study %s)%s"
                % (label, wall, sort, lag, line, clock(time.monotonic() - study_start),
                   "; run.sh ran %s" % os.path.basename(plain_binary if plain else binary)
                   if args.run_sh else ""))

    rows, base = summarise(args.processes, runs)
    machine = "%s, %d usable CPUs" % (processor_name(), args.cpus)
    started = ("%s itself%s" % (args.run_sh, " --hostfile " + args.hostfile if args.hostfile
                                  else "") if args.run_sh else
               "mpirun --hostfile %s" % args.hostfile if args.hostfile else
               "%s on this machine as scripts/run.sh starts it, e.g. at P = %d: %s"
               % (os.path.basename(args.mpirun), args.processes[-1],
                  launch_text(args.processes[-1], mpi_of_launcher(args.mpirun)) or "its defaults"))
    header = ["Strong scaling of %s, %d values" % (os.path.basename(binary), args.values),
              machine, started,
              "%s%s" % (time.strftime("%Y-%m-%d %H:%M %Z"), source_revision(args))]
    text = table_text(rows, base, header)
    keep(STDOUT, write_stdout, text)
    keep(os.path.join(args.output_dir, "scaling.txt"), write_text, text)
    keep(os.path.join(args.output_dir, "scaling.csv"), write_csv, rows)
    keep(os.path.join(args.output_dir, "scaling.runs.csv"), write_runs_csv, runs)
    keep(args.output_dir, write_plot, rows, base, "Strong scaling of %s, %d values, %s"
         % (os.path.basename(binary), args.values, machine))
    log("[study] done in %s; wrote scaling.txt, scaling.csv, scaling.runs.csv, scaling.gp and "
        "scaling.png in %s" % (clock(time.monotonic() - study_start), args.output_dir))


if __name__ == "__main__":
    run_tool("scaling_study", main, "nothing written")
