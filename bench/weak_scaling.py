"""Weak scaling (bench/scaling_study.py --weak N0): at each P a job of P x N0
values, so that every rank's bucket holds about N0 values and its quadratic
sort takes the same time at every P, while rank 0's P - 1 sends of the whole
data set carry (P - 1) x P x N0 values: they grow as P^2. Each size is a
build of its own (BUCKET_SORT_VALUE_COUNT), in a tree of its own kept for
the next study; every output is checked with check_output --values P x N0.

Measured, each run is timed as the strong study times it, and one more run
a P with the phase layer (libphase_times.so) preloaded gives rank 0's
phases. Simulated (--simulate), the SMPI build of each size runs as the
strong study runs it, and its prediction adds the launch costs, the
report's forwarding scaled to the report's size. Efficiency E(P) =
time(Pmin) / time(P): 1 where the time holds."""

import copy
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from machine import (REPO, chosen_mpi, draw_log_log_plot, job_pipe, mpi_of_launcher,
                     processor_name, usable_cpus, write_study_csv)
import simulation
import tool

# Values, counts and offsets are ints: a job holds at most this many values.
MOST_VALUES = 2147483647
# The values of the report that the launch costs' forwarding was measured on.
COSTS_VALUES = 1000000
# The phase layer's names, and the study's.
MEASURED_PHASES = {"data set sent to every rank": "sent",
                   "bucket taken out and sorted": "sorted",
                   "buckets gathered at the root": "gathered",
                   "final report written": "reported"}
PHASE_LINE = re.compile(r"^phase_times: (.+?) +([0-9.]+)(?: +([0-9.]+))?$", re.M)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def memory_bytes(processes, per_rank):
    """Every rank holds a whole copy of the data set."""
    return processes * processes * per_rank * 4


def check_args(parser, args, default_values):
    """The options --weak cannot go with, and sizes an int cannot count."""
    if args.weak is None:
        return
    if args.weak < 1:
        parser.error("--weak wants N0, values per rank, from 1")
    if args.values != default_values:
        parser.error("--weak sets the values of each job itself (P x N0): no --values")
    if args.binary or args.plain_binary or getattr(args, "broadcast", None):
        parser.error("--weak builds a program for each size: no --binary, --plain-binary "
                     "or --broadcast")
    if args.run_sh:
        parser.error("--weak: scripts/run.sh runs only the program of 1,000,000 values; "
                     "the study starts the launcher as run.sh does")
    args.plain = []
    for processes in args.processes:
        if processes * args.weak > MOST_VALUES:
            parser.error("--weak %d: P = %d makes %d values, more than an int counts (%d)"
                         % (args.weak, processes, processes * args.weak, MOST_VALUES))


def tree_of(build_dir, values):
    return "%s-values-%d" % (build_dir, values)


def quiet(command, env=None):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, env=env)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        sys.exit("scaling_study: %s failed" % " ".join(command))
    return done.stdout


def build_size(build_dir, values):
    """Configures (once) and builds the program, the checker and the phase
    layer for `values` values; returns their paths."""
    tree = tree_of(build_dir, values)
    if not os.path.exists(os.path.join(tree, "CMakeCache.txt")):
        log("[build] configuring %s for %d values" % (tree, values))
        quiet(["cmake", "-S", REPO, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
               "-DBUCKET_SORT_BUILD_TESTS=OFF", "-DBUCKET_SORT_VALUE_COUNT=%d" % values]
              + (["-DMPI_CXX_COMPILER=mpicxx.mpich"] if chosen_mpi() == "mpich" else []))
    log("[build] building bucket_sort, check_output and the phase layer in %s" % tree)
    quiet(["cmake", "--build", tree, "--target", "bucket_sort", "check_output", "phase_times",
           "-j", str(usable_cpus())])
    return (os.path.join(tree, "src", "bucket_sort"), os.path.join(tree, "tools", "check_output"),
            os.path.join(tree, "bench", "libphase_times.so"))


def with_preload(args, command, preload):
    """The launcher's command with the phase layer preloaded into the ranks."""
    at = command.index(args.mpirun) + 3  # after "-np P"
    option = (["-genv", "LD_PRELOAD", preload] if mpi_of_launcher(args.mpirun) == "mpich"
              else ["-x", "LD_PRELOAD=" + preload])
    return command[:at] + option + command[at:]


def phase_run(study, args, processes, binary, checker, preload, label):
    """One run with the phase layer, started as the timed runs are, its
    output piped into the checker (under run.sh's settings each rank writes
    the pipe itself: through the launcher's forwarding instead, the report
    phase would time a forwarding the timed runs do not have); returns rank
    0's phases, once its output is found sound."""
    command, env, direct = study.mpirun_command(args, processes, binary)
    with tempfile.TemporaryFile() as err_file:
        with job_pipe(with_preload(args, command, preload), direct) as pipe:
            job = pipe.start(tool.start, stderr=err_file, env=env)
            check = tool.start([checker, "--values", str(args.values), "--ranks",
                                str(processes), "-"], stdin=pipe.read_end,
                               stdout=subprocess.PIPE)
            os.close(pipe.read_end)  # the checker holds the only reading end
            try:
                job.wait(timeout=args.timeout)
            except subprocess.TimeoutExpired:
                sys.exit("scaling_study: %s: killed after %.0f s (--timeout)"
                         % (label, args.timeout))
            tool.finished(job)
        # With direct, the checker's input ends now that this process's write end is closed.
        line = tool.waited(check)[0].decode(errors="replace").strip()
        err_file.seek(0)
        err = err_file.read().decode(errors="replace")
    if job.returncode != 0:
        log("mpirun's standard error:\n" + err[-4000:])
        sys.exit("scaling_study: %s: mpirun exited with status %d" % (label, job.returncode))
    if check.returncode != 0:
        sys.exit("scaling_study: %s: the output is not sound: %s" % (label, line))
    phases = {MEASURED_PHASES[name]: float(rank0) for name, rank0, _ in PHASE_LINE.findall(err)
              if name in MEASURED_PHASES}
    if len(phases) != len(MEASURED_PHASES):
        log("mpirun's standard error:\n" + err[-4000:])
        sys.exit("scaling_study: %s: the phase layer printed no phases" % label)
    return phases


def efficiency(rows, key):
    base = min(rows, key=lambda r: r["processes"])
    for row in rows:
        row["efficiency"] = base[key] / row[key]
    # The sends' growth drawn from the largest P: (P - 1) x P x N0 values.
    top = max(rows, key=lambda r: r["processes"])
    if top["processes"] > 1 and "sent" in top:
        for row in rows:
            p = row["processes"]
            row["sends_p2"] = top["sent"] * (p - 1) * p / ((top["processes"] - 1) * top["processes"])
    return base["processes"]


PHASE_COLUMNS = [("sent s", "%9.4f", "sent"), ("sorted s", "%9.4f", "sorted"),
                 ("slowest s", "%10.4f", "slowest_sort"), ("gathered s", "%11.4f", "gathered"),
                 ("reported s", "%11.4f", "reported")]


def table(rows, header, columns, notes):
    def line(row=None):
        cells = []
        for title, form, key in columns:
            width = int(re.match(r"%(\d+)", form).group(1))
            cells.append(title.rjust(width) if row is None else
                         form % row[key] if key in row else "-".rjust(width))
        return " ".join(cells)
    return "\n".join(header + ["", line()] + [line(r) for r in rows] + [""] + notes) + "\n"


PHASE_NOTES = [
    "phases, seconds at rank 0: sent, rank 0's P-1 sends of the whole data set, (P-1) x P x N0",
    "  values, which grow as P^2; sorted, rank 0's extraction and sort of its bucket of about",
    "  N0 values; gathered, rank 0's wait for the slowest rank and the gathering; reported, the",
    "  report of 2 x P x N0 values written.",
]

CSV_FIELDS = [("processes", "processes", "%d"), ("values", "values", "%d"),
              ("runs", "runs", "%d"), ("median_wall_seconds", "wall", "%.6f"),
              ("median_total_sort_seconds", "sort", "%.6f"),
              ("efficiency", "efficiency", "%.4f"),
              ("min_wall_seconds", "wall_min", "%.6f"), ("max_wall_seconds", "wall_max", "%.6f"),
              ("sent_seconds", "sent", "%.6f"), ("sorted_seconds", "sorted", "%.6f"),
              ("slowest_sort_seconds", "slowest_sort", "%.6f"),
              ("gathered_seconds", "gathered", "%.6f"), ("reported_seconds", "reported", "%.6f"),
              ("sends_p2_seconds", "sends_p2", "%.6f"),
              ("memory_mb", "memory_mb", "%.1f"),
              ("simulated_seconds", "simulated", "%.6f"),
              ("startup_seconds", "startup", "%.6f"), ("finalize_seconds", "finalize", "%.6f"),
              ("forwarding_seconds", "forwarding", "%.6f"),
              ("measured_median_wall_seconds", "measured", "%.6f"),
              ("error_percent", "error", "%.2f"),
              ("host_wall_seconds", "host_wall", "%.3f"), ("peak_memory_mb", "peak_mb", "%.0f")]


def write_plot(out_dir, rows, title, simulated):
    column = {name: i + 1 for i, (name, _, _) in enumerate(CSV_FIELDS)}
    series = [(column["median_wall_seconds"], 'lw 2 pt 7 lc rgb "#9400d3"',
               "predicted wall time" if simulated else "wall time (median)")]
    if simulated and any("measured" in r for r in rows):
        series.append((column["measured_median_wall_seconds"], 'pt 9 ps 2.5 lc rgb "#000000"',
                       "measured wall time (median)"))
    series += [(column["sent_seconds"], 'lw 1 pt 6 lc rgb "#d55e00"',
                "phase: rank 0's P-1 sends of the data set"),
               (column["sends_p2_seconds"], 'lw 1 dt 2 pt 0 lc rgb "#d55e00"',
                "the sends as (P-1) P, from the largest P"),
               (column["slowest_sort_seconds" if simulated else "sorted_seconds"],
                'lw 1 pt 4 lc rgb "#009e73"',
                "phase: slowest rank's sort" if simulated else "phase: rank 0's sort"),
               (column["gathered_seconds"], 'lw 1 pt 12 lc rgb "#0072b2"',
                "phase: the gathering at rank 0"),
               (column["reported_seconds"], 'lw 1 pt 8 lc rgb "#777777"',
                "phase: final report written")]
    plots = []
    for k, (col, style, name) in enumerate(series):
        kind = "points" if "ps 2.5" in style else "linespoints"
        plots.append('%s every ::1 using 1:%d with %s %s title "%s"'
                     % ('"scaling.csv"' if k == 0 else '""', col, kind, style, name))
    plots.append('"" every ::1 using 1:%d axes x1y2 with linespoints lw 3 pt 13 lc rgb "#cc79a7" '
                 'title "weak-scaling efficiency time(Pmin) / time(P), right axis"'
                 % column["efficiency"])
    draw_log_log_plot(out_dir, title, [r["processes"] for r in rows],
                      "plot " + ", \\\n     ".join(plots), terminal=" noenhanced",
                      settings='set datafile missing ""\nset yrange [0.0001:*]\n'
                               'set y2range [0:1.2]\nset y2tics 0.2\n'
                               'set y2label "efficiency"\n', bmargin=12)


def write_results(study, args, rows, text, what):
    study.keep(study.STDOUT, study.write_stdout, text)
    study.keep(os.path.join(args.output_dir, "scaling.txt"), study.write_text, text)
    study.keep(os.path.join(args.output_dir, "scaling.csv"), write_study_csv, CSV_FIELDS, rows)
    study.keep(args.output_dir, write_plot, rows, what, "simulated" in rows[0])


def measured_study(study, args):
    """The real program at each P, one build a size."""
    if shutil.which(args.mpirun) is None:
        sys.exit("scaling_study: %s not found" % args.mpirun)
    if shutil.which("cmake") is None:
        sys.exit("scaling_study: cmake not found")
    build_dir = os.path.abspath(args.build_dir)
    programs = {p: build_size(build_dir, p * args.weak) for p in args.processes}
    study.keep(args.output_dir, os.makedirs, 0o777, True)
    total = sum(args.repetitions) + len(args.processes)
    log("[study] weak scaling, %d values a rank, P = %s, %d runs in all (one a P with the "
        "phase layer)" % (args.weak, ",".join(map(str, args.processes)), total))
    study_start = time.monotonic()
    rows, done = [], 0
    for processes, repetitions in zip(args.processes, args.repetitions):
        binary, checker, preload = programs[processes]
        sized = copy.copy(args)
        sized.values = processes * args.weak
        found = []
        for repetition in range(1, repetitions + 1):
            done += 1
            label = "[run %d/%d] P=%d, %d values, rep %d/%d" % (
                done, total, processes, sized.values, repetition, repetitions)
            log("%s: started (study %s)" % (label, study.clock(time.monotonic() - study_start)))
            wall, sort, _, line = study.one_run(sized, processes, binary, checker, label,
                                                study_start)
            found.append((wall, sort))
            log("%s: wall %.3f s, summed sort %.3f s; %s" % (label, wall, sort, line))
        done += 1
        label = "[run %d/%d] P=%d phases" % (done, total, processes)
        phases = phase_run(study, sized, processes, binary, checker, preload, label)
        log("%s: %s" % (label, ", ".join("%s %.4f s" % item for item in sorted(phases.items()))))
        walls = [w for w, _ in found]
        row = {"processes": processes, "values": sized.values, "runs": len(found),
               "wall": statistics.median(walls), "wall_min": min(walls), "wall_max": max(walls),
               "sort": statistics.median(s for _, s in found),
               "memory_mb": memory_bytes(processes, args.weak) / 1e6}
        row.update(phases)
        rows.append(row)
    base = efficiency(rows, "wall")
    machine = "%s, %d usable CPUs, load %.2f at the end" % (processor_name(), args.cpus,
                                                             os.getloadavg()[0])
    header = ["Weak scaling of bucket_sort, %d values a rank (P x %d in all)"
              % (args.weak, args.weak), machine,
              "%s on this machine as scripts/run.sh starts it%s" % (
                  os.path.basename(args.mpirun),
                  ", over --hostfile " + args.hostfile if args.hostfile else ""),
              "%s%s" % (time.strftime("%Y-%m-%d %H:%M %Z"), study.source_revision(args))]
    columns = [("P", "%6d", "processes"), ("values", "%10d", "values"), ("runs", "%5d", "runs"),
               ("wall s", "%9.4f", "wall"), ("efficiency", "%11.3f", "efficiency")] + \
        [c for c in PHASE_COLUMNS if c[2] != "slowest_sort"] + \
        [("sort s summed", "%14.4f", "sort"), ("memory MB", "%10.1f", "memory_mb")]
    notes = ["wall s: median wall time of a run, the launcher's start to its exit.",
             "efficiency E(P) = wall(P=%d) / wall(P): 1 while the time holds." % base] + \
        PHASE_NOTES + ["  From one more run a P with the phase layer preloaded.",
                       "memory MB: P x P x N0 x 4 bytes, every rank's copy of the data set."]
    text = table(rows, header, columns, notes)
    write_results(study, args, rows, text, "Weak scaling, %d values a rank, %s"
                  % (args.weak, processor_name()))
    log("[study] done in %s; wrote scaling.txt, scaling.csv, scaling.gp and scaling.png in %s"
        % (study.clock(time.monotonic() - study_start), args.output_dir))


def smpi_build(values):
    """The SMPI build of one size (scripts/smpi_build.sh), in a tree of its
    own beside build-smpi/; returns the phase-marking program."""
    base = os.environ.get("SMPI_BUILD_DIR", os.path.join(REPO, "build-smpi"))
    tree = tree_of(os.path.abspath(base), values)
    log("[build] SMPI build of %d values in %s" % (values, tree))
    out = quiet([os.path.join(REPO, "scripts", "smpi_build.sh")],
                env=dict(os.environ, SMPI_BUILD_DIR=tree, BUCKET_SORT_VALUE_COUNT=str(values),
                         SMPI_BUILD_TARGETS="bucket_sort_modelled_phases"))
    return os.path.join(out.strip().splitlines()[-1], "bucket_sort_modelled_phases")


def simulated_study(study, args):
    """The SMPI build of each size on the simulated platform, predicted as the
    strong study predicts, the launcher alone (the measured runs' launch)."""
    args.processor_file = simulation.processor_path(args.processor)
    if args.hugepages:
        simulation.check_hugepages(args.hugepages)
    platform = simulation.platform_path(args.simulate)
    hosts, launcher = simulation.platform_slots(platform)
    launcher = args.launcher or launcher
    if args.launch_costs is None:
        args.launch_costs = simulation.launch_costs_file(platform, launcher)
    cost_rows = simulation.read_launch_costs(args.launch_costs, launcher)
    measured = simulation.read_measured(args.measured) if args.measured else {}
    if shutil.which(args.smpirun) is None:
        sys.exit("scaling_study: %s not found (Debian: libsimgrid-dev)" % args.smpirun)
    checker = args.checker
    if not checker:
        build_dir = os.path.abspath(args.build_dir)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            quiet(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                   "-DBUCKET_SORT_BUILD_TESTS=OFF", "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF"])
        quiet(["cmake", "--build", build_dir, "--target", "check_output"])
        checker = os.path.join(build_dir, "tools", "check_output")
    programs = {p: smpi_build(p * args.weak) for p in args.processes}
    study.keep(args.output_dir, os.makedirs, 0o777, True)
    total = sum(args.repetitions)
    log("[study] simulated weak scaling, %d values a rank, P = %s on %s, output checked by %s"
        % (args.weak, ",".join(map(str, args.processes)), platform, checker))
    study_start = time.monotonic()
    rows, done = [], 0
    with tempfile.TemporaryDirectory(prefix="bucket_sort_weak.") as scratch:
        for processes, repetitions in zip(args.processes, args.repetitions):
            sized = copy.copy(args)
            sized.values = processes * args.weak
            hostfile = os.path.join(scratch, "hosts.%d" % processes)
            used = simulation.write_hostfile(hostfile, hosts, processes, args.oversubscribe,
                                             args.ranks_per_host)
            startup, finalize, forwarding, _, how = simulation.launch_costs(cost_rows, processes,
                                                                            used)
            found = []
            for repetition in range(1, repetitions + 1):
                done += 1
                label = "[run %d/%d] P=%d, %d values, rep %d/%d" % (
                    done, total, processes, sized.values, repetition, repetitions)
                log("%s: started (study %.0f s)" % (label, time.monotonic() - study_start))
                result = simulation.simulate_once(sized, platform, hostfile, processes,
                                                  programs[processes], checker, label,
                                                  study_start)
                found.append(result)
                log("%s: simulated %.3f s, host wall %.1f s, peak %.0f MB; %s"
                    % (label, result[0], result[3], result[4], result[5]))
            row = {"processes": processes, "values": sized.values, "runs": len(found),
                   "hosts": used, "startup": startup, "finalize": finalize,
                   # The report's forwarding, measured on 1,000,000 values, grows
                   # with the report.
                   "forwarding": forwarding * sized.values / COSTS_VALUES, "costs": how,
                   "simulated": statistics.median(r[0] for r in found),
                   "sort": statistics.median(r[2] for r in found),
                   "host_wall": statistics.median(r[3] for r in found),
                   "peak_mb": max(r[4] for r in found),
                   "memory_mb": memory_bytes(processes, args.weak) / 1e6}
            for name in ("sent", "slowest_sort", "gathered", "reported"):
                row[name] = statistics.median(r[1][name] for r in found)
            row["sorted"] = statistics.median(r[1]["sorted"] for r in found) \
                if all("sorted" in r[1] for r in found) else row["slowest_sort"]
            row["wall"] = row["simulated"] + startup + finalize + row["forwarding"]
            row["wall_min"] = row["wall_max"] = row["wall"]
            if processes in measured:
                row["measured"] = measured[processes]
                row["error"] = 100.0 * (row["wall"] - row["measured"]) / row["measured"]
            rows.append(row)
    base = efficiency(rows, "wall")
    header = ["Simulated weak scaling of bucket_sort, %d values a rank (P x %d in all), on %s"
              % (args.weak, args.weak, os.path.relpath(platform, REPO)
                 if platform.startswith(REPO) else platform),
              "sort charged at the rates of %s; launch costs of %s from %s, the launcher alone"
              % (args.processor, launcher or "no launcher", args.launch_costs
                 if not os.path.abspath(args.launch_costs).startswith(REPO)
                 else os.path.relpath(args.launch_costs, REPO)),
              "simulated by SimGrid SMPI on %s" % processor_name(),
              time.strftime("%Y-%m-%d %H:%M %Z")]
    columns = [("P", "%6d", "processes"), ("values", "%10d", "values"),
               ("simulated s", "%12.4f", "simulated"), ("start-up s", "%11.4f", "startup"),
               ("finalize s", "%11.4f", "finalize"), ("forwarding s", "%13.4f", "forwarding"),
               ("predicted s", "%12.4f", "wall")]
    if measured:
        columns += [("measured s", "%11.4f", "measured"), ("error %", "%8.1f", "error")]
    columns += [("efficiency", "%11.3f", "efficiency")] + PHASE_COLUMNS + \
        [("memory MB", "%10.1f", "memory_mb"), ("host s", "%8.1f", "host_wall"),
         ("peak MB", "%8.0f", "peak_mb")]
    costs = sorted(set(r["costs"] for r in rows) - {"measured"})
    notes = ["predicted s = simulated + start-up + finalize + forwarding, which SMPI does not",
             "  simulate; forwarding is the launch costs' figure for a report of %d values,"
             % COSTS_VALUES,
             "  scaled to the report's 2 x P x N0 values."] + \
        (["  Launch costs %s." % "; ".join(costs)] if costs else []) + \
        (["measured s: median wall time of the measured study; error = predicted / measured - 1."]
         if measured else []) + \
        ["efficiency E(P) = predicted(P=%d) / predicted(P)." % base] + PHASE_NOTES + \
        ["  slowest: the slowest rank's extraction and sort.",
         "memory MB: P x P x N0 x 4 bytes, every rank's copy of the data set (with",
         "  --shared-malloc they share one block); host s, peak MB: the simulation's own."]
    text = table(rows, header, columns, notes)
    write_results(study, args, rows, text, "Simulated weak scaling, %d values a rank, on %s"
                  % (args.weak, os.path.basename(platform)))
    log("[study] done in %.0f s; wrote scaling.txt, scaling.csv, scaling.gp and scaling.png in %s"
        % (time.monotonic() - study_start, args.output_dir))
