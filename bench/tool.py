"""What every bench tool shares: how it starts its jobs and how it ends when
a signal stops it, and the types of its arguments.

A job is started as the leader of a session of its own, so that a terminal's
Ctrl-C reaches the tool alone and the tool ends the job: stopped by SIGINT,
SIGTERM or SIGHUP, it ends every job not yet waited for, its process group
by the pid the job was started with and then what is left of its session,
says so in one line and exits 128 + the signal's number (130, 143, 129)."""

import argparse
import math
import os
import shlex
import signal
import subprocess
import sys
import time

ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long a job has to end after SIGTERM before its group gets SIGKILL:
# long enough for a tool that ends jobs of its own to end them first.
GRACE_SECONDS = 10.0


class Stopped(Exception):
    """A signal that ends the tool, with its name and number."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number
        self.name = signal.Signals(number).name


# The jobs of start() not yet waited for, by their pids.
_started = {}
# Those of them sent SIGTERM already.
_sent_term = set()
_stopping = False


def start(command, **options):
    """subprocess.Popen(command) as the leader of a session of its own, which
    end_started() ends if the tool is stopped before it is waited for."""
    job = subprocess.Popen(command, start_new_session=True, **options)
    _started[job.pid] = job
    return job


def finished(job):
    """A job of start() that has ended: no longer the tool's to end."""
    _started.pop(job.pid, None)
    _sent_term.discard(job.pid)


def waited(job, **communicate):
    """job.communicate(), then finished(job) once it has ended."""
    try:
        return job.communicate(**communicate)
    finally:
        if job.returncode is not None:
            finished(job)


def run_started(command, **options):
    """subprocess.run(command) through start(), for a tool that may be stopped."""
    job = start(command, **options)
    out, err = waited(job)
    return subprocess.CompletedProcess(command, job.returncode, out, err)


def _signal_started(sig):
    for pid in list(_started):
        try:
            os.killpg(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def _session_of(leader):
    """The pids of the session a job of start() leads, its leader's pid: the
    processes that left its process group for groups of their own (Open MPI
    puts each rank in one) are still in it."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as stat:
                    text = stat.read()
            except OSError:
                continue
            if int(text[text.rindex(")") + 2:].split()[3]) == leader:
                pids.append(int(name))
    return pids


def end_started(grace=GRACE_SECONDS):
    """Ends each job of start() not yet waited for: SIGTERM to its process
    group, by the pid it was started with (once: a launcher takes a second
    one as the word to leave its ranks at once), then, once its leader has
    ended or after `grace` s, SIGKILL to whatever of its session is left."""
    for pid in list(_started):
        if pid not in _sent_term:
            _sent_term.add(pid)
            try:
                os.killpg(pid, signal.SIGTERM)
            except (ProcessLookupError, PermissionError):
                pass
    deadline = time.monotonic() + grace
    for pid, job in list(_started.items()):
        try:
            job.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for left in _session_of(pid):
            try:
                os.kill(left, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        job.wait()
        _started.pop(pid, None)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Stopped, once they have passed SIGTERM
    on to the jobs of start(); a second one while the tool ends is let be."""
    def stopped(number, frame):
        global _stopping
        if _stopping:
            return
        _stopping = True
        for pid in list(_started):
            _sent_term.add(pid)
        _signal_started(signal.SIGTERM)
        raise Stopped(number)
    for sig in ENDING_SIGNALS:
        signal.signal(sig, stopped)


def run_tool(name, main, left=""):
    """main(), with its jobs ended when it returns or fails; a signal that
    stops it ends them and the tool with "NAME: ended by SIGX; its jobs
    ended[; left]" (left, or what left() returns) and the status 128 + N.
    Returns what main() returns."""
    stop_on_signals()
    try:
        return main()
    except Stopped as stop:
        end_started()
        said = left() if callable(left) else left
        sys.stderr.write("%s: ended by %s; its jobs ended%s\n"
                         % (name, stop.name, "; " + said if said else ""))
        sys.stderr.flush()
        sys.exit(128 + stop.number)
    finally:
        end_started()


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose usage error is one line and the status 2."""

    def error(self, message):
        self.exit(2, "%s: error: %s (%s --help)\n" % (self.prog, message, self.prog))


# Argument types: each raises argparse.ArgumentTypeError, which argparse
# turns into one usage line and the status 2.

def positive_int(text):
    """A whole number from 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("wants a whole number from 1, not %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("wants a whole number from 1, not %r" % text)
    return value


def positive_seconds(text):
    """A finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError("wants a finite number of seconds above 0, not %r"
                                         % text)
    return value


def int_list(text):
    """An option's list of whole numbers from 1, "1,2,4"."""
    try:
        values = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("wants numbers separated by commas, not %r" % text)
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError("wants positive numbers, not %r" % text)
    return values


def shell_command(text):
    """A command in the shell's words (a --wrap): kept as it is, once it splits."""
    try:
        shlex.split(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError("%s in %r" % (str(error).lower(), text))
    return text
