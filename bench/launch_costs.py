#!/usr/bin/env python3
"""What a launcher costs a run beyond what SMPI simulates, measured on this
machine for the simulation's predictions (bench/scaling_study.py --simulate):

  start-up      mpirun's start to the ranks' return from MPI_Init, and its
                exit after theirs: the empty program's wall time less its
                MPI_Finalize
  finalize      MPI_Finalize in the empty program (build/bench/libphase_times.so)
  forwarding    the launcher carrying rank 0's 9.8 MB report to its standard
                output: build/bench/report_floor's wall time less the empty
                program's

  run.sh        with --run-sh, scripts/run.sh's own work around the launcher:
                its wall time for the real program less that of the launcher
                started as run.sh starts it, run one after the other; the
                median of these differences at the --run-sh job sizes, which
                are short enough for the job's own spread not to hide it,
                goes into every row, since run.sh's work does not grow with P

Each round runs them once for every P, so that a change of load falls on
all of them alike; the medians replace the launcher's rows of those P and
host counts in --output. Open MPI starts a daemon on every host of a
hostfile, so measure each host count with a hostfile of its own.

  bench/launch_costs.py one-machine -p 1,2,4,8,16 -n 7
  bench/launch_costs.py namespace-hosts -p 6,16 --hostfile H --slots 2 \\
      --wrap "ip netns exec bsortX-head" -- --mca plm_rsh_agent ... (mpirun options)

Without --hostfile a job is started as scripts/run.sh starts one on this
machine (scripts/launch_settings.sh).
"""

import argparse
import csv
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import tempfile

from machine import (REPO, chosen_mpi, finished, job_pipe, launch_settings, launcher_of,
                     output_direct, parse_with_launcher_options, processor_name, read_table, start,
                     whole_number)
from tool import ArgumentParser, int_list, positive_int, run_tool, shell_command

FIELDS = ["launcher", "processes", "hosts", "startup_seconds", "finalize_seconds",
          "forwarding_seconds", "rounds", "measured_on", "date", "runsh_seconds"]


def parse_args():
    parser = ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("launcher", help="the name the platforms give it, e.g. one-machine")
    parser.add_argument("-p", "--processes", type=int_list, default="1,2,4,8,16",
                        help="process counts (default %(default)s)")
    parser.add_argument("-n", "--rounds", type=positive_int, default=7, help="rounds (default 7)")
    parser.add_argument("--hostfile", help="hostfile handed to mpirun")
    parser.add_argument("--slots", type=positive_int, default=1,
                        help="ranks per host of --hostfile, to count the hosts (default 1)")
    parser.add_argument("--wrap", default="", type=shell_command,
                        help="command put before mpirun, e.g. "
                        "'ip netns exec NAME-head'")
    parser.add_argument("--mpirun", default=launcher_of(chosen_mpi()),
                        help="the launcher (default: that of $BUCKET_SORT_MPI; here %(default)s)")
    parser.add_argument("--run-sh-script", default=os.path.join(REPO, "scripts", "run.sh"),
                        help="the run.sh whose work --run-sh measures (default %(default)s)")
    parser.add_argument("--run-sh", metavar="P,...", nargs="?", const=[], type=int_list,
                        help="also measure scripts/run.sh's own work (it runs the real program, "
                             "in --build-dir) at these P (default: the largest two of -p)")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="built tree with bench/empty_mpi, bench/report_floor and "
                             "bench/libphase_times.so (default %(default)s)")
    parser.add_argument("-o", "--output",
                        help="CSV whose rows of this launcher are replaced (default: the "
                             "launcher's own, platforms/LAUNCHER.launch_costs.csv, where the "
                             "study finds it); mpirun options of your own follow a --")
    args = parse_with_launcher_options(parser)
    if args.run_sh is not None:
        args.run_sh = args.run_sh or sorted(args.processes)[-2:]
    if not re.match(r"^[A-Za-z0-9][A-Za-z0-9._-]*$", args.launcher):
        parser.error("the launcher's name %r has more than letters, digits, '-', '_' and '.'"
                     % args.launcher)
    if args.output is None:
        args.output = os.path.join(REPO, "platforms", args.launcher + ".launch_costs.csv")
    return args


def command(args, processes, program, preload=False):
    """(argv, environment, direct): the job as run.sh starts it; `direct` when
    its ranks write their standard output into the pipe themselves, as under
    run.sh on this machine, instead of through the launcher's forwarding."""
    mpich = "hydra" in os.path.realpath(shutil.which(args.mpirun) or args.mpirun) or \
        "mpich" in args.mpirun
    mpi = "mpich" if mpich else "openmpi"
    direct = False
    if args.hostfile:
        variables = {}
        if mpich:
            options = ["-f", args.hostfile]
        else:
            options = ["--allow-run-as-root"] if os.geteuid() == 0 else []
            options += ["--hostfile", args.hostfile]
    else:
        variables, options = launch_settings(processes, (), mpi, args.build_dir)
        direct = output_direct(processes, (), mpi, args.build_dir)
    if preload:
        library = "LD_PRELOAD=" + os.path.join(args.build_dir, "bench", "libphase_times.so")
        options += ["-genv", "LD_PRELOAD", library.split("=", 1)[1]] if mpich else ["-x", library]
    argv = shlex.split(args.wrap) + [args.mpirun, "-np", str(processes)] + options + args.options
    return argv + [program], dict(os.environ, **variables), direct


def run_sh_command(args, processes):
    """scripts/run.sh for the same job, in the same build directory."""
    argv = shlex.split(args.wrap) + [args.run_sh_script, str(processes)]
    argv += (["-f" if "mpich" in chosen_mpi() else "--hostfile", args.hostfile]
             if args.hostfile else []) + args.options
    return argv, dict(os.environ, BUILD_DIR=args.build_dir), False


# A job that hangs (over namespace hosts an Open MPI daemon now and then
# never calls back) is ended and started again.
TIMEOUT = 120.0
TRIES = 3


def timed(argv, env, direct=False):
    """Wall seconds and standard error; standard output is drained as the
    scaling study's checker drains it. With `direct`, each rank opens the
    pipe as its standard output itself, through this process's end of it,
    as run.sh's ranks open run.sh's: the job's end is then its exit."""
    for attempt in range(1, TRIES + 1):
        with job_pipe(argv, direct) as pipe:
            started = time.monotonic()
            try:
                job = pipe.start(start, stderr=subprocess.PIPE, env=env)
            except OSError as error:
                sys.exit("launch_costs: cannot start %s: %s" % (pipe.command[0], error.strerror))
            timer = threading.Timer(TIMEOUT, lambda: os.killpg(job.pid, signal.SIGKILL))
            # Not waited for at the tool's exit: a stopped tool ends at once.
            timer.daemon = True
            timer.start()
            err = []
            reader = threading.Thread(target=lambda: err.append(job.stderr.read()), daemon=True)
            reader.start()
            drain = threading.Thread(target=lambda: drain_pipe(pipe.read_end), daemon=True)
            drain.start()
            if not direct:
                drain.join()
            job.wait()
            seconds = time.monotonic() - started
            finished(job)
        # With direct, the pipe ends only now that this process's write end is closed.
        drain.join()
        timer.cancel()
        reader.join()
        text = err[0].decode(errors="replace")
        if seconds < TIMEOUT:
            break
        sys.stderr.write("launch_costs: %s hung; ended after %.0f s (try %d of %d)\n"
                         % (" ".join(pipe.command), seconds, attempt, TRIES))
    if job.returncode != 0:
        sys.exit("launch_costs: %s exited with status %d:\n%s"
                 % (" ".join(pipe.command), job.returncode, text[-3000:]))
    return seconds, text


def drain_pipe(fd):
    with os.fdopen(fd, "rb") as pipe:
        while pipe.read(1 << 16):
            pass


def finalize_seconds(text):
    for line in text.splitlines():
        if line.startswith("phase_times: MPI_Finalize"):
            return float(line.split()[-1])
    sys.exit("launch_costs: libphase_times.so printed no MPI_Finalize line:\n" + text[-2000:])


def hosts_of(args, processes):
    return -(-processes // args.slots) if args.hostfile else 1


def main():
    args = parse_args()
    bench = os.path.join(args.build_dir, "bench")
    empty, report = os.path.join(bench, "empty_mpi"), os.path.join(bench, "report_floor")
    program = os.path.join(args.build_dir, "src", "bucket_sort")
    found = {p: {"empty": [], "finalize": [], "report": []} for p in args.processes}
    runsh_differences = []
    # The rows of --output that stay, read before minutes of measuring.
    comment = ("# What SMPI does not simulate, per launcher and job size: written by\n"
               "# bench/launch_costs.py (medians of its rounds).\n")
    kept = []
    if os.path.exists(args.output):
        kept = read_table(args.output, {"launcher": str, "processes": whole_number(1),
                                        "hosts": whole_number(1)}, "launch_costs")
        with open(args.output) as old:
            # The file's own comment, which says where its older rows come from, stays.
            comment = "".join(line for line in old if line.startswith("#")) or comment
    staged = staged_output(args.output)
    try:
        measure(args, found, runsh_differences, program, empty, report)
        rows = table_rows(args, kept, found, runsh_differences)
        try:
            with open(staged, "w", newline="") as out:
                out.write(comment)
                writer = csv.DictWriter(out, fieldnames=FIELDS, lineterminator="\n", restval="")
                writer.writeheader()
                for row in rows:
                    writer.writerow(row)
            os.replace(staged, args.output)
        except OSError as error:
            sys.exit("launch_costs: cannot write %s: %s" % (args.output, error.strerror or error))
    finally:
        if os.path.exists(staged):
            os.unlink(staged)
    for p in args.processes:
        print(" ".join("%s=%s" % (k, v) for k, v in rows[-len(args.processes) +
                                                            args.processes.index(p)].items()))


def staged_output(path):
    """An empty file beside `path` that takes its place once every round has
    ended: made before the minutes of measuring, so that an output that
    cannot be written is said at once."""
    if os.path.isdir(path):
        sys.exit("launch_costs: cannot write %s: it is a directory" % path)
    try:
        fd, staged = tempfile.mkstemp(prefix=".launch_costs.", suffix=".new",
                                      dir=os.path.dirname(os.path.abspath(path)))
    except OSError as error:
        sys.exit("launch_costs: cannot write %s: %s" % (path, error.strerror or error))
    os.close(fd)
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(staged, 0o666 & ~mask)
    return staged


def measure(args, found, runsh_differences, program, empty, report):
    if args.run_sh:
        # Untimed: run.sh builds what it needs on its first run.
        timed(*run_sh_command(args, max(args.run_sh)))
    for r in range(1, args.rounds + 1):
        for p in args.processes:
            found[p]["empty"].append(timed(*command(args, p, empty))[0])
            found[p]["finalize"].append(finalize_seconds(timed(*command(args, p, empty, True))[1]))
            found[p]["report"].append(timed(*command(args, p, report))[0])
            line = ("[round %d/%d] P=%d: empty %.3f s, MPI_Finalize %.3f s, report %.3f s"
                    % (r, args.rounds, p, found[p]["empty"][-1], found[p]["finalize"][-1],
                       found[p]["report"][-1]))
            if args.run_sh and p in args.run_sh:
                runsh = timed(*run_sh_command(args, p))[0]
                alone = timed(*command(args, p, program))[0]
                runsh_differences.append(runsh - alone)
                line += ", run.sh %.3f s, the launcher alone %.3f s" % (runsh, alone)
            sys.stderr.write(line + "\n")
            sys.stderr.flush()


def table_rows(args, kept, found, runsh_differences):
    rows = [row.text for row in kept
            if row["launcher"] != args.launcher
            or (row["processes"], row["hosts"]) not in set((p, hosts_of(args, p))
                                                          for p in args.processes)]
    for p in args.processes:
        empty_wall = statistics.median(found[p]["empty"])
        finalize = statistics.median(found[p]["finalize"])
        # On a busy machine the launcher alone can take longer than run.sh
        # around it: run.sh's own work is then no more than noise, not less
        # than nothing, which the study would refuse.
        runsh = ("%.4f" % max(0.0, statistics.median(runsh_differences))
                 if runsh_differences else "")
        rows.append({"launcher": args.launcher, "processes": p, "hosts": hosts_of(args, p),
                     "runsh_seconds": runsh,
                     "startup_seconds": "%.4f" % (empty_wall - finalize),
                     "finalize_seconds": "%.4f" % finalize,
                     "forwarding_seconds": "%.4f" % max(
                         0.0, statistics.median(found[p]["report"]) - empty_wall),
                     "rounds": args.rounds, "measured_on": processor_name(),
                     "date": time.strftime("%Y-%m-%d")})
    return rows


if __name__ == "__main__":
    run_tool("launch_costs", main, "--output left as it was")
