#!/usr/bin/env python3
"""The table of this validation: each job's prediction (prediction-*/,
written first) beside the medians of scripts/run.sh's runs (runs.csv, from
measure.sh's lines), the error (predicted / measured - 1) and the runs' own
sort rate (10^12 / 2P comparisons over the summed sort seconds), which no
prediction uses. usage: table.py (from this directory)"""
import csv
import statistics

runs = {}
for row in csv.DictReader(open("runs.csv")):
    runs.setdefault((row["mpi"], row["job"]), []).append(
        (float(row["wall_seconds"]), float(row["total_sort_seconds"])))


def predicted(mpi, job):
    where = "prediction-%s" % mpi + ("-" + job if "x" in job else "")
    for row in csv.DictReader(open(where + "/scaling.csv")):
        if "x" in job or row["processes"] == job:
            return float(row["median_wall_seconds"])


print("| job | predicted s | `scripts/run.sh` itself, median (min-max) | error | runs | "
      "the runs' sort, comparisons per ns |")
print("|---|---|---|---|---|---|")
for mpi in ("openmpi", "mpich"):
    for job in ("1", "2", "4", "8", "15", "4x2", "2x4"):
        if (mpi, job) not in runs:
            continue
        walls = [w for w, _ in runs[(mpi, job)]]
        p = eval(job.replace("x", "*"))
        rate = 1e12 / (2 * p) / statistics.median(s for _, s in runs[(mpi, job)]) / 1e9
        median = statistics.median(walls)
        guess = predicted(mpi, job)
        name = ("%d namespace hosts × %d ranks" % tuple(map(int, job.split("x")))
                if "x" in job else "P = %s" % job)
        print("| %s, %s | %.3f | %.3f (%.3f-%.3f) | %+.1f%% | %d | %.1f |" % (
            "Open MPI" if mpi == "openmpi" else "MPICH", name, guess, median, min(walls),
            max(walls), 100 * (guess / median - 1), len(walls), rate))
