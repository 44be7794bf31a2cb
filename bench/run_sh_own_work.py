#!/usr/bin/env python3
"""run.sh's own work on a built tree: how long `scripts/run.sh 1 --version`
takes beside the launch it makes, done by hand (the launcher only prints its
version, so that nearly all that is left is run.sh's), and what each step of
that work costs when it runs alone: starting bash, reading the scripts, the
package check, the build directory's configuration, the lock, the check that
the build is current, the temporary directory and named pipes of the output's
copy, and a command substitution (one fork of the shell).

    bench/run_sh_own_work.py [--mpi openmpi|mpich] [-n ROUNDS] [--build-dir DIR]

Each round runs every command once, one after another, so that a change of
load falls on all of them alike; the figures are medians over the rounds, in
milliseconds. Needs a built tree (scripts/setup.sh or one scripts/run.sh).
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time

from machine import REPO, chosen_mpi, processor_name
from tool import ArgumentParser, positive_int, run_started, run_tool

SETUP = os.path.join(REPO, "scripts", "setup.sh")
RUN_SH = os.path.join(REPO, "scripts", "run.sh")


def parse_args():
    parser = ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            epilog="""exit status:
  0    the figures were printed
  1    a run failed, or the tree is not built: one line starting "run_sh_own_work:" says which
  2    bad arguments
  130, 143, 129
       ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP: its runs ended""")
    parser.add_argument("--mpi", choices=("openmpi", "mpich"), default=chosen_mpi(),
                        help="the MPI whose build and launcher to use (default: BUCKET_SORT_MPI, or openmpi)")
    parser.add_argument("-n", "--rounds", type=positive_int, default=30, help="rounds (default %(default)d)")
    parser.add_argument("--build-dir", help="the build directory (default: build/ or build-mpich/)")
    return parser.parse_args()


def fail(text):
    sys.stderr.write("run_sh_own_work: %s\n" % text)
    sys.exit(1)


def timed(argv, env=None):
    start = time.perf_counter()
    done = run_started(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        fail("%s ended with status %d: %s" % (" ".join(argv), done.returncode,
                                               done.stderr.decode(errors="replace").strip()[-300:]))
    return seconds


def bash(script, env):
    return ["bash", "-c", script, "bash"], env


def main():
    args = parse_args()
    build_dir = os.path.abspath(args.build_dir or os.path.join(
        REPO, "build-mpich" if args.mpi == "mpich" else "build"))
    env = dict(os.environ, BUCKET_SORT_MPI=args.mpi, BUILD_DIR=build_dir)
    if not os.path.exists(os.path.join(build_dir, "src", "bucket_sort")):
        fail("%s is not built (scripts/setup.sh builds it)" % build_dir)

    # The launch that run.sh makes, as it logs it.
    first = run_started([RUN_SH, "1", "--version"], env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if first.returncode != 0:
        fail("scripts/run.sh 1 --version ended with status %d" % first.returncode)
    launch = [line[4:] for line in first.stderr.decode().splitlines()
              if line.startswith("==> ") and " -np 1 " in line][-1]
    words = shlex.split(launch)
    launch_env = dict(env)
    while "=" in words[0] and not words[0].startswith("/"):
        name, value = words.pop(0).split("=", 1)
        launch_env[name] = value

    # The run packages, as setup.sh lists them.
    packages = run_started(["bash", "-c", 'source "$1"; echo "${RUN_PACKAGES[*]}"', "bash", SETUP],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True).stdout.split()
    cache = os.path.join(build_dir, "CMakeCache.txt")
    scripts = " ".join(shlex.quote(os.path.join(REPO, "scripts", name))
                       for name in ("setup.sh", "launch_settings.sh"))
    plan = [
        ("scripts/run.sh 1 --version", [RUN_SH, "1", "--version"], env),
        ("the same launch by hand", words, launch_env),
        ("bash started (env bash -c :)", ["env", "bash", "-c", ":"], env),
        ("setup.sh and launch_settings.sh read", *bash("for f in %s; do source \"$f\"; done" % scripts, env)),
        ("dpkg-query of the run packages", ["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Package} "]
         + packages, env),
        ("grep of CMakeCache.txt", ["grep", "-E", "^(BUCKET_SORT_MPI|MPIEXEC_EXECUTABLE):", cache], env),
        ("flock -n -s on the build directory's lock",
         *bash('exec 9>>"$BUILD_DIR/.lock"; flock -n -s 9', env)),
        ("ninja -n of bucket_sort and check_output",
         ["ninja", "-C", build_dir, "-n", "bucket_sort", "check_output"], env),
        ("mktemp -d, mkfifo, rm -rf",
         *bash('d=$(mktemp -d); mkfifo "$d/out"; rm -rf "$d"', env)),
        ("one command substitution", *bash("x=$(:)", env)),
        ("bash -c : (to subtract from the rows above that run bash)", ["bash", "-c", ":"], env),
    ]
    times = {label: [] for label, _, _ in plan}
    for _ in range(args.rounds):
        for label, argv, run_env in plan:
            times[label].append(timed(argv, run_env))
    median = {label: statistics.median(values) * 1000 for label, values in times.items()}
    print("run.sh's own work, %s, %d rounds; %s; load average %s" % (
        "MPICH" if args.mpi == "mpich" else "Open MPI", args.rounds, processor_name(),
        open("/proc/loadavg").read().split()[0]))
    print()
    for label, _, _ in plan:
        q = statistics.quantiles(times[label], n=4) if len(times[label]) > 1 else [0, 0, 0]
        print("%-60s %7.2f ms  (%.2f-%.2f)" % (label, median[label], q[0] * 1000, q[2] * 1000))
    print()
    print("own work: %.2f ms (run.sh less the launch by hand)" % (
        median["scripts/run.sh 1 --version"] - median["the same launch by hand"]))
    return 0


if __name__ == "__main__":
    sys.exit(run_tool("run_sh_own_work", main))
