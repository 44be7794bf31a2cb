#!/usr/bin/env python3
"""One sitting of a validation of the simulation on this machine: calibrate it
(bench/calibrate.py), run the jobs to predict (scripts/run.sh itself, through
bench/scaling_study.py --run-sh), predict them from the calibration's files
alone, and set the two side by side.

    bench/sitting.py run                  the whole sitting: the calibration's
                                          rounds, each followed by one round
                                          of the runs (--between), then the
                                          network and launch costs, the
                                          predictions and the table
    bench/sitting.py calibrate            the calibration alone (no runs)
    bench/sitting.py measure FIRST [LAST] rounds FIRST to LAST of the runs
    bench/sitting.py predict              the predictions
    bench/sitting.py table                the table, in Markdown

Options after a -- go to every bench/calibrate.py, e.g. -- --sharers 1,2 to
calibrate with fewer copies side by side.

Every file goes into --dir: the processor and platform files, the launch
costs, the logs, runs.csv (one line a run: MPI, job, round, wall and summed
sort seconds) and runs/MPI-JOB-rROUND/, prediction-*/ and table.md. Run it
from the tree's root, as root (the namespace hosts need it), with the machine
to itself; `measure` and `run` need the namespace hosts up
(tests/netns_hosts.sh up NAMESPACE 4; `run` brings them up and down itself,
and writes hosts4 and a hostfile hostfileHxR for each shape HxR into --dir
where it has none).
"""

import argparse
import os
import shlex
import statistics
import sys
import time

from machine import parse_with_launcher_options, read_table, seconds
from tool import ArgumentParser, positive_int, run_started, run_tool

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOBS = "1,2,4,8,15,4x2,2x4"
MPI_NAMES = {"openmpi": "Open MPI", "mpich": "MPICH"}
# What is read of a run's study, and of runs.csv.
STUDY_COLUMNS = {"median_wall_seconds": seconds, "median_total_sort_seconds": seconds}
RUN_COLUMNS = {"mpi": str, "job": str, "wall_seconds": seconds, "total_sort_seconds": seconds}


def netns_options():
    """Open MPI's options for the namespace hosts of tests/netns_hosts.sh, as
    tests/netns_fixture.cpp gives them."""
    return ["--mca", "plm_rsh_agent", os.path.join(ROOT, "scripts/mpi_netns_agent.sh"),
            "--mca", "plm_rsh_no_tree_spawn", "1", "--mca", "btl", "tcp,self",
            "--mca", "btl_tcp_if_include", "10.213.0.0/24",
            "--mca", "oob_tcp_if_include", "10.213.0.0/24",
            "--mca", "oob_tcp_keepalive_time", "3", "--mca", "oob_tcp_keepalive_intvl", "1",
            "--mca", "oob_tcp_keepalive_probes", "10", "--mca", "rtc", "^hwloc",
            "--mca", "orte_startup_timeout", "30", "--mca", "orte_leave_session_attached", "1"]


def stamp(text):
    with open("/proc/loadavg") as load:
        average = " ".join(load.read().split()[:3])
    print("%s UTC, load average %s: %s" % (time.strftime("%H:%M:%S", time.gmtime()), average, text),
          flush=True)


class Sitting:
    def __init__(self, args):
        self.args = args
        self.dir = args.dir
        self.jobs = args.jobs.split(",")
        self.mpis = args.mpis.split(",")

    def call(self, argv, env=None, stdout=None, stderr=None):
        """Runs argv from the tree's root; False when it failed."""
        if self.args.dry_run:
            words = ["%s=%s" % item for item in sorted((env or {}).items())] + argv
            print(" ".join(shlex.quote(w) for w in words)
                  + (" > " + stdout if stdout else "") + (" 2> " + stderr if stderr else ""))
            return True
        full = dict(os.environ, **(env or {}))
        with open(stdout or os.devnull, "w") as out:
            if not stderr:
                return run_started(argv, cwd=ROOT, env=full, stdout=out).returncode == 0
            with open(stderr, "w") as err:
                return run_started(argv, cwd=ROOT, env=full, stdout=out,
                                   stderr=err).returncode == 0

    def build(self, mpi):
        return self.args.build_dir if mpi == "openmpi" else self.args.mpich_build_dir

    def file(self, name):
        return os.path.join(self.dir, name)

    # The calibration: the first MPI's rates, shares, network and launch
    # costs (Open MPI's unless --mpis leaves it out; with a round of the runs
    # after each round of rates and shares when between), then the other's
    # network and launch costs, then the namespace hosts' under Open MPI.
    def calibrate(self, between=False):
        args, name = self.args, self.args.name
        where = ["--processors-dir", self.dir, "--platforms-dir", self.dir] + args.options
        rounds = ["-r", str(args.rounds)] if args.rounds else []
        first, others = self.mpis[0], self.mpis[1:]
        if between:
            measure = [sys.executable, os.path.abspath(__file__)] + self.common_options() \
                + ["measure"]
            rounds += ["--between", " ".join(shlex.quote(w) for w in measure) + " $CALIBRATE_ROUND"]
        stamp("calibration" + (" with the runs between its rounds" if between else ""))
        if not self.call([sys.executable, "bench/calibrate.py", name] + rounds + where,
                         env={"BUCKET_SORT_MPI": first,
                              "BUILD_DIR": os.path.join(ROOT, self.build(first))},
                         stdout=self.file("calibrate-%s.out" % first),
                         stderr=self.file("calibrate-%s.log" % first)):
            return "%s's calibration" % MPI_NAMES[first]
        for mpi in others:
            stamp("%s's network and launch costs" % MPI_NAMES[mpi])
            if not self.call([sys.executable, "bench/calibrate.py", name, "--skip", "rates,shares"]
                             + where, env={"BUCKET_SORT_MPI": mpi,
                                           "BUILD_DIR": os.path.join(ROOT, self.build(mpi))},
                             stdout=self.file("calibrate-%s.out" % mpi),
                             stderr=self.file("calibrate-%s.log" % mpi)):
                return "%s's costs" % MPI_NAMES[mpi]
        shapes = [job for job in self.jobs if "x" in job]
        if shapes:
            stamp("the namespace hosts' network and launch costs")
            if not self.call([sys.executable, "bench/calibrate.py", name, "--hosts",
                              self.file("hosts4"), "--shapes", ",".join(shapes),
                              "--skip", "rates,shares", "--wrap",
                              "ip netns exec %s-head" % args.namespace] + where
                             + ["--"] + netns_options(),
                             env={"BUILD_DIR": os.path.join(ROOT, self.build("openmpi"))},
                             stdout=self.file("calibrate-openmpi-hosts.out"),
                             stderr=self.file("calibrate-openmpi-hosts.log")):
                return "the namespace hosts' costs"
        return None

    # One round of the runs: every job once under each MPI, which MPI first
    # alternating round by round, so that a drift of the machine's speed
    # falls on every job and both MPIs alike. MPICH's jobs over namespace
    # hosts are left out: MPICH 4.0.2 hangs there in MPI_Finalize.
    def measure(self, first, last):
        os.makedirs(self.file("runs"), exist_ok=True)
        table = self.file("runs.csv")
        if not os.path.exists(table) and not self.args.dry_run:
            with open(table, "w") as out:
                out.write("mpi,job,round,wall_seconds,total_sort_seconds\n")
        for round_ in range(first, last + 1):
            order = self.mpis if round_ % 2 else self.mpis[::-1]
            for job in self.jobs:
                for mpi in order:
                    if mpi == "mpich" and "x" in job:
                        continue
                    self.one_run(mpi, job, round_, table)

    def one_run(self, mpi, job, round_, table):
        out = self.file("runs/%s-%s-r%d" % (mpi, job, round_))
        argv = [sys.executable, "bench/scaling_study.py", "--run-sh", "-r", "1", "--plain", "none",
                "--build-dir", self.build(mpi), "-o", out]
        if "x" in job:
            hosts, ranks = (int(n) for n in job.split("x"))
            argv += ["-p", str(hosts * ranks), "--hostfile", self.file("hostfile" + job),
                     "--timeout", "120", "--wrap", "ip netns exec %s-head" % self.args.namespace,
                     "--"] + netns_options()
        else:
            argv += ["-p", job]
        if not self.call(argv, env={"BUCKET_SORT_MPI": mpi}, stderr=out + ".err"):
            print("%s %s,%s,%d failed" % (time.strftime("%H:%M:%S", time.gmtime()), mpi, job,
                                          round_), file=sys.stderr)
            return
        if self.args.dry_run:
            return
        row = read_table(os.path.join(out, "scaling.csv"), STUDY_COLUMNS, "sitting")[0].text
        line = "%s,%s,%d,%s,%s" % (mpi, job, round_, row["median_wall_seconds"],
                                   row["median_total_sort_seconds"])
        print("%s %s" % (time.strftime("%H:%M:%S", time.gmtime()), line), flush=True)
        with open(table, "a") as runs:
            runs.write(line + "\n")

    def prediction_dir(self, mpi, job=None):
        label = "" if self.args.processor == self.args.name else self.args.processor + "-"
        return self.file("prediction-%s%s" % (label, mpi) + ("-" + job if job and "x" in job else ""))

    # The predictions read only the calibration's files: the processor, the
    # platforms and the launch costs it wrote into --dir.
    def predict(self):
        args = self.args
        # Each launcher's costs are in its own file beside its platform, where
        # the study finds them; a sitting of older calibrations has them in one.
        common = ["--processor", self.file(args.processor + ".txt"), "--build-dir", args.build_dir]
        if os.path.exists(self.file("launch_costs.csv")):
            common += ["--launch-costs", self.file("launch_costs.csv")]
        env = {"SMPI_BUILD_DIR": os.path.join(ROOT, args.smpi_build_dir)}
        one_machine = ",".join(job for job in self.jobs if "x" not in job)
        for mpi in self.mpis:
            suffix = "" if mpi == "openmpi" else "-mpich"
            if one_machine and not self.call(
                    [sys.executable, "bench/scaling_study.py", "--simulate",
                     self.file("one-machine-%s%s.xml" % (args.name, suffix))] + common
                    + ["-p", one_machine, "-o", self.prediction_dir(mpi)], env=env):
                return "the prediction under " + mpi
        for job in (j for j in self.jobs if "x" in j):
            hosts, ranks = (int(n) for n in job.split("x"))
            if not self.call([sys.executable, "bench/scaling_study.py", "--simulate",
                              self.file("%s-hosts.xml" % args.name)] + common
                             + ["-p", str(hosts * ranks), "--ranks-per-host", str(ranks),
                                "-o", self.prediction_dir("openmpi", job)], env=env):
                return "the prediction of " + job
        if not args.dry_run:
            label = "" if args.processor == args.name else "-" + args.processor
            with open(self.file("prediction%s.time" % label), "w") as written:
                written.write(time.strftime("predictions written %Y-%m-%d %H:%M:%S UTC\n",
                                            time.gmtime()))
        return None

    # Each job's prediction beside the medians of its runs, the error
    # (predicted / measured - 1) and the runs' own sort rate (10^12 / 2P
    # comparisons over the summed sort seconds), which no prediction uses.
    def table(self):
        runs = {}
        for row in read_table(self.file("runs.csv"), RUN_COLUMNS, "sitting"):
            runs.setdefault((row["mpi"], row["job"]), []).append(
                (row["wall_seconds"], row["total_sort_seconds"]))
        lines = ["| job | predicted s | `scripts/run.sh` itself, median (min-max) | error | runs | "
                 "the runs' sort, comparisons per ns |", "|---|---|---|---|---|---|"]
        for mpi in ("openmpi", "mpich"):
            for job in self.jobs:
                if (mpi, job) not in runs:
                    continue
                walls = [w for w, _ in runs[(mpi, job)]]
                hosts_ranks = [int(n) for n in job.split("x")]
                p = hosts_ranks[0] * (hosts_ranks[1] if len(hosts_ranks) > 1 else 1)
                rate = 1e12 / (2 * p) / statistics.median(s for _, s in runs[(mpi, job)]) / 1e9
                median = statistics.median(walls)
                guess = self.predicted(mpi, job)
                name = ("%d namespace hosts × %d ranks" % tuple(hosts_ranks)
                        if "x" in job else "P = %s" % job)
                lines.append("| %s, %s | %.3f | %.3f (%.3f-%.3f) | %+.1f%% | %d | %.1f |" % (
                    "Open MPI" if mpi == "openmpi" else "MPICH", name, guess, median, min(walls),
                    max(walls), 100 * (guess / median - 1), len(walls), rate))
        return "\n".join(lines) + "\n"

    def predicted(self, mpi, job):
        for row in read_table(os.path.join(self.prediction_dir(mpi, job), "scaling.csv"),
                              {"processes": str, "median_wall_seconds": seconds}, "sitting"):
            if "x" in job or row["processes"] == job:
                return row["median_wall_seconds"]
        raise SystemExit("sitting: no prediction of %s under %s in %s"
                         % (job, mpi, self.prediction_dir(mpi, job)))

    def common_options(self):
        a = self.args
        return ["--dir", a.dir, "--name", a.name, "--namespace", a.namespace, "--jobs", a.jobs,
                "--mpis", a.mpis,
                "--build-dir", a.build_dir, "--mpich-build-dir", a.mpich_build_dir,
                "--smpi-build-dir", a.smpi_build_dir]

    def hostfiles(self):
        """hosts4 and a hostfile of each shape, where --dir has none yet."""
        shapes = [job for job in self.jobs if "x" in job]
        hosts = max([int(job.split("x")[0]) for job in shapes] + [4])
        wanted = {"hosts4": "".join("%s-h%d\n" % (self.args.namespace, i) for i in range(1, 5))}
        for job in shapes:
            count, ranks = job.split("x")
            wanted["hostfile" + job] = "".join("%s-h%d slots=%s\n" % (self.args.namespace, i, ranks)
                                              for i in range(1, int(count) + 1))
        for name, text in wanted.items():
            if shapes and not os.path.exists(self.file(name)) and not self.args.dry_run:
                with open(self.file(name), "w") as out:
                    out.write(text)
        return hosts

    def run(self):
        shapes = any("x" in job for job in self.jobs)
        hosts = self.hostfiles()
        if shapes and not self.call(["tests/netns_hosts.sh", "up", self.args.namespace, str(hosts),
                                     str(os.getpid())]):
            return "the namespace hosts"
        try:
            failed = self.calibrate(between=True)
        finally:
            if shapes:
                self.call(["tests/netns_hosts.sh", "down", self.args.namespace])
        if failed:
            return failed
        stamp("predictions")
        failed = self.predict()
        if failed or self.args.dry_run:
            return failed
        with open(self.file("table.md"), "w") as out:
            out.write(self.table())
        stamp("done")
        with open(self.file("table.md")) as table:
            sys.stdout.write(table.read())
        return None


def main():
    parser = ArgumentParser(
        prog="bench/sitting.py", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("step", choices=["run", "calibrate", "measure", "predict", "table"])
    parser.add_argument("rounds_of", nargs="*", type=positive_int, metavar="ROUND",
                        help="measure: the first and last round (one number: that round)")
    parser.add_argument("--dir", required=True, help="where every file of the sitting goes")
    parser.add_argument("--name", required=True, help="the processor's name, as calibrate.py takes it")
    parser.add_argument("--processor", help="predict and table: the processor file in --dir to "
                        "predict with, without .txt (default --name); another one's predictions "
                        "go to prediction-PROCESSOR-MPI/")
    parser.add_argument("-r", "--rounds", type=positive_int,
                        help="the calibration's rounds of rates and shares (calibrate.py's -r)")
    parser.add_argument("--jobs", default=JOBS,
                        help="the jobs: P on one machine, HxR over H namespace hosts of R ranks "
                        "(default %s)" % JOBS)
    parser.add_argument("--mpis", default="openmpi,mpich",
                        help="the MPIs whose runs are measured and predicted, the first "
                        "calibrated in full (default %(default)s)")
    parser.add_argument("--namespace", default="bsortc5",
                        help="the namespace hosts' set, NAMESPACE-h1... (default bsortc5)")
    parser.add_argument("--build-dir", default="build-calib", help="Open MPI's build (build-calib)")
    parser.add_argument("--mpich-build-dir", default="build-mpich-calib",
                        help="MPICH's build (build-mpich-calib)")
    parser.add_argument("--smpi-build-dir", default="build-smpi-calib",
                        help="the SMPI build (build-smpi-calib)")
    parser.add_argument("-n", "--dry-run", action="store_true",
                        help="print the commands, run none")
    args = parse_with_launcher_options(parser)
    mpis = args.mpis.split(",")
    if not mpis or not set(mpis) <= set(MPI_NAMES) or len(set(mpis)) != len(mpis):
        parser.error("--mpis wants openmpi, mpich or both, not %r" % args.mpis)
    if any("x" in job for job in args.jobs.split(",")) and "openmpi" not in mpis:
        parser.error("the jobs over namespace hosts (HxR) run under Open MPI alone: "
                     "give --mpis openmpi too")
    args.processor = args.processor or args.name
    # Every command runs from the tree's root, and so do the paths in --dir.
    args.dir = os.path.relpath(os.path.abspath(args.dir), ROOT)
    os.chdir(ROOT)
    sitting = Sitting(args)
    if args.step != "measure" and args.rounds_of:
        parser.error("only measure takes rounds")
    os.makedirs(args.dir, exist_ok=True)
    if args.step == "measure":
        if len(args.rounds_of) not in (1, 2):
            parser.error("measure takes FIRST [LAST]")
        if args.rounds_of[0] > args.rounds_of[-1]:
            parser.error("measure takes FIRST [LAST], FIRST not past LAST, not %d %d"
                         % tuple(args.rounds_of))
        sitting.measure(args.rounds_of[0], args.rounds_of[-1])
        return 0
    if args.step == "table":
        sys.stdout.write(sitting.table())
        return 0
    failed = {"run": sitting.run, "calibrate": sitting.calibrate,
              "predict": sitting.predict}[args.step]()
    if failed:
        stamp(failed + " failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run_tool("sitting", main))
