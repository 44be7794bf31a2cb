"""What the benchmark scripts say about the machine they measured, and how
they start a job on it."""

import functools
import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


@functools.lru_cache(maxsize=None)
def _launch_settings(processes, mpirun_options):
    done = subprocess.run([os.path.join(REPO, "scripts", "launch_settings.sh"), str(processes)]
                          + list(mpirun_options), stdout=subprocess.PIPE,
                          universal_newlines=True, check=True)
    return done.stdout


def launch_settings(processes, mpirun_options=()):
    """What scripts/run.sh adds for a job of `processes` ranks with these
    options of the user's: (mpirun's MCA variables as a dict, mpirun options).
    Asked of the script once for each job size, not once a run."""
    variables = {}
    options = []
    for line in _launch_settings(processes, tuple(mpirun_options)).splitlines():
        kind, _, value = line.partition(" ")
        if kind == "env":
            name, _, setting = value.partition("=")
            variables[name] = setting
        elif kind == "option":
            options.append(value)
    return variables, options
