#!/usr/bin/env python3
"""Every bench tool stopped mid-job by SIGINT, SIGTERM or SIGHUP sent to the
tool alone (its jobs run in sessions of their own, out of reach of a
terminal's signal): it ends what it started, says so in one line and exits
128 + N. One case a tool and signal; the job is the smallest that is still
running when the signal comes: the real launcher on a rank that waits, or
the tool's own smallest real job. The processes of a case are known by the
sessions and process groups of the tool's descendants, seen while it ran;
none may be left once the tool has ended.

    test_bench_ends.py BENCH_DIR BUILD_DIR MPI MPIEXEC CHECKER [TOOL...]

With TOOLs (names of the table's first column), only their cases run.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH, BUILD, MPI, MPIEXEC, CHECKER = sys.argv[1:6]
ONLY = set(sys.argv[6:])
PYTHON = sys.executable
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
READY_WITHIN = 180.0
ENDED_WITHIN = 60.0


def processes():
    """{pid: (ppid, pgrp, session, comm, state)} of every process now."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                text = stat.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        found[int(name)] = (int(fields[1]), int(fields[2]), int(fields[3]), comm, fields[0])
    return found


def descendants(root, table):
    below, grew = {root}, True
    while grew:
        grew = False
        for pid, (ppid, *_) in table.items():
            if ppid in below and pid not in below:
                below.add(pid)
                grew = True
    below.discard(root)
    return below


def left_of(groups):
    """The live processes of these sessions or process groups."""
    return {pid: row for pid, row in processes().items()
            if (row[1] in groups or row[2] in groups) and row[4] != "Z"}


def one_case(name, argv, ready, sig, line, workdir, env=None):
    """Runs argv in a session of its own, sends sig once a descendant named
    one of `ready` runs; returns the faults found."""
    err_path = os.path.join(workdir, "%s-%s.err" % (name, sig.name))
    faults = []
    with open(err_path, "w+") as err:
        tool = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True, cwd=workdir,
                                env=dict(os.environ, **(env or {})))
        groups = {tool.pid}
        deadline = time.monotonic() + READY_WITHIN
        seen = ""
        while time.monotonic() < deadline and tool.poll() is None:
            table = processes()
            below = descendants(tool.pid, table)
            groups |= {table[p][1] for p in below} | {table[p][2] for p in below}
            running = [table[p][3] for p in below if table[p][3] in ready]
            if running:
                seen = "%s ran %.1f s in" % (running[0], time.monotonic() + READY_WITHIN - deadline)
                break
            time.sleep(0.02)
        if not seen:
            faults.append("no %s started within %.0f s (status %s): %s"
                          % ("/".join(sorted(ready)), READY_WITHIN, tool.poll(), tail(err_path)))
        else:
            os.kill(tool.pid, sig)
        try:
            status = tool.wait(timeout=ENDED_WITHIN)
        except subprocess.TimeoutExpired:
            faults.append("still running %.0f s after %s" % (ENDED_WITHIN, sig.name))
            status = None
        left = left_of(groups)
        # A process the tool sent SIGKILL may take a moment to die.
        for _ in range(50):
            if not left:
                break
            time.sleep(0.1)
            left = left_of(groups)
        if left:
            faults.append("left running: %s" % ", ".join(
                "%d %s" % (pid, row[3]) for pid, row in sorted(left.items())))
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        if seen:
            if status != 128 + sig:
                faults.append("status %s, not %d" % (status, 128 + sig))
            said = open(err_path, errors="replace").read().splitlines()
            wanted = line % sig.name
            if not said or said[-1] != wanted:
                faults.append("last line %r, not %r" % (said[-1] if said else "", wanted))
            if any("Traceback" in s for s in said):
                faults.append("a traceback: %s" % tail(err_path))
    return faults, seen


def tail(path):
    with open(path, errors="replace") as text:
        return " | ".join(text.read().splitlines()[-4:])


def stub(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)
    return path


def main():
    work = tempfile.mkdtemp(prefix="bench_ends.")
    try:
        return cases(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cases(work):
    # A rank that waits until it is ended, with a child. Under Open MPI the
    # child is in a process group of its own, as Open MPI puts each rank in
    # one within the launcher's session: the job's session holds more than
    # its group. Hydra starts each rank in a session of its own, which it
    # ends itself, out of the tool's reach.
    rank = stub(os.path.join(work, "rank"), "#!/bin/bash\n%ssleep 300 &\nwait\n"
                % ("set -m\n" if MPI == "openmpi" else ""))
    # A built tree of stand-ins for the tools that start their programs by path.
    fake = os.path.join(work, "fake-build")
    for where in ("bench", "src", "tools"):
        os.makedirs(os.path.join(fake, where))
    for program in ("bench/empty_mpi", "bench/report_floor", "src/bucket_sort"):
        shutil.copy(rank, os.path.join(fake, program))
    stub(os.path.join(fake, "bench/phase_floors"), "#!/bin/sh\nexit 0\n")
    open(os.path.join(fake, "bench/libphase_times.so"), "w").close()
    os.symlink(CHECKER, os.path.join(fake, "tools/check_output"))
    smpirun = stub(os.path.join(work, "smpirun"), "#!/bin/sh\nsleep 300 &\nwait\n")
    mpi = {"BUCKET_SORT_MPI": MPI}
    out = os.path.join(work, "out")

    def tool(name):
        return [PYTHON, os.path.join(BENCH, name + ".py")]
    table = [
        ("scaling_study", tool("scaling_study") + [
            "--binary", rank, "--checker", CHECKER, "--mpirun", MPIEXEC, "-p", "2", "-r", "1",
            "--plain", "none", "--values", "20000", "-o", out], {"sleep"},
         "scaling_study: ended by %s; its jobs ended; nothing written", mpi),
        ("scaling_study_simulated", tool("scaling_study") + [
            "--simulate", "one-machine", "--binary", rank, "--checker", CHECKER, "--smpirun",
            smpirun, "-p", "2", "--values", "20000", "-o", out], {"sleep"},
         "scaling_study: ended by %s; its jobs ended; nothing written", mpi),
        ("launch_costs", tool("launch_costs") + [
            "ends", "-p", "2", "-n", "1", "--mpirun", MPIEXEC, "--build-dir", fake,
            "-o", os.path.join(work, "costs.csv")], {"sleep"},
         "launch_costs: ended by %s; its jobs ended; --output left as it was", mpi),
        ("whole_run", tool("whole_run") + ["--mpi", MPI, "-p", "2", "-n", "1",
                                           "--build-dir", fake], {"sleep"},
         "whole_run: ended by %s; its jobs ended", mpi),
        ("calibrate", tool("calibrate") + [
            "ends", "--build-dir", BUILD, "--max-busy", "100", "--sizes", "250000", "-r", "100",
            "--skip", "shares", "--sharers", "1", "-n", "1", "-p", "1", "--no-run-sh",
            "--processors-dir", work, "--platforms-dir", work], {"bench_exchange_"},
         "calibrate: ended by %s; its jobs ended; no file written, those there before left "
         "as they were", mpi),
        # Each run.sh of its rounds lasts a few ms, which a loaded machine's
        # look at /proc can miss: rounds enough to be caught in one.
        ("run_sh_own_work", tool("run_sh_own_work") + ["--mpi", MPI, "--build-dir", BUILD,
                                                       "-n", "100000"],
         {"run.sh"}, "run_sh_own_work: ended by %s; its jobs ended", mpi),
        # The real program, the smallest job of a sitting: P = 2 under run.sh.
        ("sitting", tool("sitting") + [
            "--dir", os.path.join(work, "sitting"), "--name", "ends", "--jobs", "2", "--mpis", MPI,
            "--build-dir", BUILD, "--mpich-build-dir", BUILD, "measure", "1"], {"bucket_sort"},
         "sitting: ended by %s; its jobs ended", {}),
    ]
    # timeline.py runs itself again under Debian's python, whose the bindings are.
    if any(subprocess.run([python, "-c", "import otf2"], stderr=subprocess.DEVNULL).returncode == 0
           for python in (PYTHON, "/usr/bin/python3") if os.path.exists(python)):
        table.append(("timeline", tool("timeline") + [
            "--binary", rank, "--mpi", MPI, "--build-dir", BUILD, "--values", "20000",
            "-o", os.path.join(work, "timeline"), "2"], {"sleep"},
            "timeline: ended by %s; its jobs ended; no archive kept", {}))
    else:
        print("timeline: left out, no OTF2 Python bindings (python3-otf2)")
    failed = 0
    for name, argv, ready, line, env in table:
        if ONLY and name not in ONLY:
            continue
        for sig in SIGNALS:
            started = time.monotonic()
            faults, seen = one_case(name, argv, ready, sig, line, work, env)
            if name == "launch_costs" and [f for f in os.listdir(work) if f.endswith(".new")]:
                faults.append("a staged file left beside the output")
            print("%-24s %-8s %s (%s; %.1f s in all)" % (
                name, sig.name, "FAIL: " + "; ".join(faults) if faults else "ok",
                seen or "nothing ran", time.monotonic() - started), flush=True)
            failed += bool(faults)
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(os.path.join(work, "timeline"), ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
