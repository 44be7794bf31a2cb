"""What the benchmark scripts say about the machine they measured, and how
they start a job on it."""

import contextlib
import csv
import functools
import math
import os
import re
import shutil
import subprocess
import sys

# What the tools import from here too.
from tool import (Stopped, end_started, finished, int_list, run_started, start,  # noqa: F401
                  stop_on_signals, waited)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The real program's data set.
VALUE_COUNT = 1000000


def parse_with_launcher_options(parser, argv=None, namespace=None):
    """The script's own options, then the launcher's after a "--", as
    args.options; they go to the launcher unread."""
    argv = sys.argv[1:] if argv is None else argv
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut], namespace=namespace)
    args.options = argv[cut + 1:]
    return args


def processor_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def chosen_mpi():
    """The MPI the benchmarks run on: BUCKET_SORT_MPI, openmpi by default."""
    return os.environ.get("BUCKET_SORT_MPI") or "openmpi"


def launcher_of(mpi):
    """That MPI's own launcher: Open MPI's mpirun, MPICH's hydra."""
    return "mpiexec.mpich" if mpi == "mpich" else "mpirun"


def mpi_of_launcher(launcher):
    """openmpi or mpich, by the launcher's real file (mpiexec.mpich is a link
    to mpiexec.hydra)."""
    found = shutil.which(launcher) or launcher
    name = os.path.basename(os.path.realpath(found))
    return "mpich" if "hydra" in name or "mpich" in name else "openmpi"


# Options and variables of Open MPI's alone: hydra refuses them.
OPEN_MPI_ONLY = re.compile(r"^(env OMPI_|option --(mca|oversubscribe|allow-run-as-root|bind-to|map-by)\b)")


@functools.lru_cache(maxsize=None)
def _launch_settings(processes, mpirun_options, mpi, build_dir=None):
    env = dict(os.environ, BUCKET_SORT_MPI=mpi)
    if build_dir:
        # Where the script keeps the machine's topology file.
        env["BUILD_DIR"] = os.path.abspath(build_dir)
    done = subprocess.run([os.path.join(REPO, "scripts", "launch_settings.sh"), str(processes)]
                          + list(mpirun_options), stdout=subprocess.PIPE,
                          universal_newlines=True, check=True, env=env)
    if mpi != "openmpi" and any(OPEN_MPI_ONLY.match(line) for line in done.stdout.splitlines()):
        # A launch_settings.sh that knows Open MPI alone: the launcher's defaults.
        return ""
    return done.stdout


def launch_settings(processes, mpirun_options=(), mpi="openmpi", build_dir=None):
    """What scripts/run.sh adds for a job of `processes` ranks with these
    options of the user's: (the launcher's variables as a dict, its options).
    Asked of the script once for each job size, not once a run."""
    variables = {}
    options = []
    for line in _launch_settings(processes, tuple(mpirun_options), mpi, build_dir).splitlines():
        kind, _, value = line.partition(" ")
        if kind == "env":
            name, _, setting = value.partition("=")
            variables[name] = setting
        elif kind == "option":
            options.append(value)
    return variables, options


@functools.lru_cache(maxsize=None)
def _output_wrapper():
    done = subprocess.run([os.path.join(REPO, "scripts", "launch_settings.sh"), "--output-wrapper"],
                          stdout=subprocess.PIPE, universal_newlines=True, check=True)
    return tuple(done.stdout.splitlines())


def output_wrapper():
    """How a rank opens run.sh's output pipe itself, to go before the pipe's
    path, then the program: scripts/launch_settings.sh's OUTPUT_WRAPPER,
    asked of it once a process, when first used."""
    return list(_output_wrapper())


def pipe_wrapper(fd):
    """output_wrapper() on this process's pipe end `fd`, to go before the
    program: each rank opens that pipe itself, as run.sh's open run.sh's."""
    return output_wrapper() + ["/proc/%d/fd/%d" % (os.getpid(), fd)]


class JobPipe:
    """The pipe of job_pipe()."""

    def __init__(self, argv, direct):
        self.read_end, self._write_end = os.pipe()
        self.direct = direct
        self.command = (argv[:-1] + pipe_wrapper(self._write_end) + argv[-1:] if direct
                        else list(argv))

    def start(self, starter, **options):
        """starter(self.command, stdout=the pipe, **options), e.g. subprocess.Popen,
        or subprocess.run for a job waited for at once; returns what it returns."""
        job = starter(self.command, stdout=self._write_end, **options)
        if not self.direct:
            # The job holds the pipe now: the reader's end of file comes with its last writer's.
            self.close_write_end()
        return job

    def close_write_end(self):
        if self._write_end is not None:
            os.close(self._write_end)
            self._write_end = None


@contextlib.contextmanager
def job_pipe(argv, direct):
    """A new pipe for the standard output of the job argv, whose last word
    is the program: .start() starts .command on it, and .read_end is the
    caller's to read and close. With `direct`, .command has pipe_wrapper()
    before the program: each rank opens the pipe itself through this
    process's write end, which stays open, for ranks that open it late,
    until the block ends; end it once the job has ended. Otherwise the
    write end is closed as soon as the job has started."""
    pipe = JobPipe(argv, direct)
    try:
        yield pipe
    finally:
        pipe.close_write_end()


def output_direct(processes, mpirun_options=(), mpi="openmpi", build_dir=None):
    """Whether run.sh has each rank write its standard output into run.sh's
    pipe itself (through output_wrapper()), past the launcher's forwarding."""
    return "output direct" in _launch_settings(processes, tuple(mpirun_options), mpi,
                                               build_dir).splitlines()


def whole_number(least):
    """A column of whole numbers from `least` up, for read_table()."""
    def read(text):
        try:
            value = int(text)
        except ValueError:
            raise ValueError("%r is not a whole number" % text)
        if value < least:
            raise ValueError("%d is below %d" % (value, least))
        return value
    return read


def seconds(text):
    """A column of seconds, finite and not below 0, for read_table()."""
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%r is not a number of seconds" % text)
    if not math.isfinite(value) or value < 0:
        raise ValueError("%r is not a finite number of seconds from 0" % text)
    return value


def optional(read):
    """A column that may be left empty (None then), else read by `read`."""
    return lambda text: None if text.strip() == "" else read(text)


class Row(dict):
    """A row of read_table(): its columns read, with .line, the file's line
    number, and .text, its columns as the file has them."""


def read_table(path, columns, tool, may_lack=()):
    """The rows of a CSV file (its lines starting with '#' left out): each
    column of `columns` {name: read} read by its function, which raises
    ValueError saying why a text is wrong; the columns of `may_lack` are
    read as empty where the file has none. A file that cannot be read, a
    column missing or a value wrong ends the tool with "TOOL: FILE:LINE: why"."""
    try:
        with open(path, newline="") as lines:
            numbered = [(n, line) for n, line in enumerate(lines, 1)
                        if not line.startswith("#") and line.strip()]
    except (OSError, UnicodeDecodeError) as error:
        sys.exit("%s: cannot read %s: %s" % (tool, path, getattr(error, "strerror", None) or error))
    if not numbered:
        sys.exit("%s: %s: no header line" % (tool, path))
    reader = csv.reader(line for _, line in numbered)

    def wrong(why):
        sys.exit("%s: %s:%d: %s" % (tool, path, numbered[reader.line_num - 1][0], why))

    try:
        header = [name.strip() for name in next(reader)]
        missing = [name for name in columns if name not in header and name not in may_lack]
        if missing:
            wrong("no column %s" % ", ".join(missing))
        rows = []
        for fields in reader:
            if len(fields) > len(header):
                wrong("%d fields, past the header's %d" % (len(fields), len(header)))
            text = dict(zip(header, fields + [""] * (len(header) - len(fields))))
            for name in may_lack:
                text.setdefault(name, "")
            row = Row(text)
            row.line, row.text = numbered[reader.line_num - 1][0], text
            for name, read in columns.items():
                try:
                    row[name] = read(text[name])
                except ValueError as error:
                    wrong("%s: %s" % (name, error))
            rows.append(row)
    except csv.Error as error:
        wrong(str(error))
    return rows


# bench/simulated_phases.cpp's line of rank 0's progress.
PROGRESS_LINE = re.compile(r"^simulated_phases: progress (waiting|sent|gathered) (\d+) of (\d+), "
                           r"simulated ([0-9.]+) s$")


PROGRESS_WORDS = {"waiting": "ranks started and waiting for the data set:",
                  "sent": "rank 0's sends", "gathered": "rank 0's receives of the buckets"}


class SimulationProgress:
    """How far a simulated run has got, from the progress lines its phase
    layer writes to its standard error: a file open for reading at `fd`,
    read as it grows."""

    def __init__(self, fd):
        self.fd, self.offset, self.partial = fd, 0, b""

    def new(self):
        """The progress lines written since the last call, each said for a person."""
        while True:
            data = os.pread(self.fd, 1 << 16, self.offset)
            if not data:
                break
            self.offset += len(data)
            self.partial += data
        *complete, self.partial = self.partial.split(b"\n")
        said = []
        for line in complete:
            match = PROGRESS_LINE.match(line.decode(errors="replace"))
            if match:
                what, done, of, simulated = match.groups()
                said.append("%s %s of %s, at %.3f s on the simulated clock" % (
                    PROGRESS_WORDS[what], "{:,}".format(int(done)), "{:,}".format(int(of)),
                    float(simulated)))
        return said


# check_output's line for a sound output: its ranks, values and summed sort seconds.
OK_LINE = re.compile(r"^ok: (\d+) ranks, (\d+) values, total ([0-9.]+) s$")

# The columns of a study's scaling.csv: (name, key of a row, format). The
# simulated study writes the same first, then its own.
STUDY_CSV_FIELDS = [("processes", "processes", "%d"), ("runs", "runs", "%d"),
                    ("median_wall_seconds", "wall", "%.6f"),
                    ("median_total_sort_seconds", "sort", "%.6f"),
                    ("speedup", "speedup", "%.4f"), ("efficiency", "efficiency", "%.4f"),
                    ("min_wall_seconds", "wall_min", "%.6f"), ("max_wall_seconds", "wall_max", "%.6f"),
                    ("ideal_sort_share_seconds", "ideal_share", "%.6f"),
                    ("ideal_total_sort_seconds", "ideal_sum", "%.6f"),
                    ("plain_median_wall_seconds", "plain_wall", "%.6f"),
                    ("plain_median_total_sort_seconds", "plain_sort", "%.6f"),
                    ("speedup_over_plain", "over_plain", "%.4f")]


def write_study_csv(path, fields, rows):
    """One row of `fields` per row; a field stays empty where the row has none."""
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow([name for name, _, _ in fields])
        for row in rows:
            writer.writerow([form % row[key] if key in row else "" for _, key, form in fields])


def draw_log_log_plot(out_dir, title, processes, plot, terminal="", settings="", bmargin=14):
    """Writes out_dir/scaling.gp, a log-log plot of scaling.csv over the
    process counts whose plot command is `plot` (after `settings`, further
    gnuplot lines), and draws scaling.png with it; exits with a line when
    gnuplot is missing or fails."""
    script = os.path.join(out_dir, "scaling.gp")
    tics = ", ".join('"%d" %d' % (p, p) for p in processes)
    with open(script, "w") as gp:
        gp.write("""# Draws scaling.png from scaling.csv: gnuplot scaling.gp
set terminal pngcairo size 1000,800 font ",11"%s
set output "scaling.png"
set datafile separator ","
%sset key below box Left reverse maxcols 2 width 2 spacing 1.1
set bmargin %d
set logscale x 2
set logscale y 10
set xrange [%g:%g]
set xtics (%s)
set format y "%%g"
set grid
set xlabel "processes P"
set ylabel "seconds (log scale)"
set title "%s" noenhanced
%s
""" % (terminal, settings, bmargin, min(processes) / 1.2, max(processes) * 1.2, tics,
           title.replace('"', "'"), plot))
    if shutil.which("gnuplot") is None:
        sys.exit("scaling_study: gnuplot not found (Debian: gnuplot-nox); the table and the "
                 "CSV are written, the plot is not")
    done = subprocess.run(["gnuplot", "scaling.gp"], cwd=out_dir, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0 or not os.path.exists(os.path.join(out_dir, "scaling.png")):
        sys.stderr.write(done.stdout)
        sys.exit("scaling_study: gnuplot failed on %s" % script)
