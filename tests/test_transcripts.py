#!/usr/bin/env python3
"""Runs the command blocks of the README and of every docs/ page as a reader
would, from the root of the tree, and holds what each prints against the
output block the page shows under it.

A command block is a ```sh fence. The line before it is its marker, an HTML
comment that a rendered page does not show:

    <!-- transcript: run -->                      run it as shown
    <!-- transcript: not run: WHY -->             shown, not run, and why
    <!-- transcript: run; with "-p 1,2,4,8" as "-p 2"; because ... -->

Clauses, separated by ";":
  run | not run: WHY  whether the block runs (one of them, first)
  with "A" as "B"     the block runs with A replaced by B (several pairs may
                      follow, comma-separated; \n in B is a new line); the
                      page says why, with a "because" clause
  because WHY         why the block runs in another way than shown
  root                runs only as root; skipped, and said, otherwise
  given "CMD"         CMD runs first, in the same directory, not compared
  then "CMD"          CMD runs after, in the same directory, and must end 0:
                      a check of what the block made that the page does not show
  exit N              the block ends with status N (0 otherwise)
  stdout              compares standard output alone (both, as a terminal
                      shows them, otherwise)
  vary "W"            the word W stands for any number (a job id, a pid)
  timeout S           seconds the block may take (120)
  namespace hosts N   (as root) N of the suite's namespace hosts stand for the
                      block's cluster (tests/netns_hosts.sh): $NETNS names
                      them (NETNS-h1..., the launcher in NETNS-head),
                      $NETNS_OPTIONS holds Open MPI's options for them, and
                      $NETNS_LAUNCH those of them that start the daemons
  slurm cluster       (as root) the suite's Slurm cluster of 3 nodes
                      (tests/slurm_cluster.sh) stands for the reader's: the
                      Slurm commands run against it, from the block's directory

An output block is the plain ``` fence right after the command block. Each of
its lines must match the output's line, exactly but for: a number with a
decimal point, which stands for any such number (a time); "…" inside a line,
which stands for anything on that line; and a line of "…" alone, which stands
for any number of lines. Without an output block, the block must just end
with its status.

Each page's blocks run in order in one scratch directory that holds links to
every entry of the tree's root (so build/ and build-mpich/ are the trees
there, and what a block writes, run.txt say, stays in the scratch directory
for the next block and goes with it). The environment is a reader's shell:
no BUCKET_SORT_ variable, a USER, and, as root, Open MPI's OMPI_ALLOW_RUN_AS_ROOT as
the README tells a root user to set.

    test_transcripts.py SOURCE_DIR [PAGE...]   runs the pages (every page by default)
    test_transcripts.py --cases                the parser's and matcher's own cases
"""

import difflib
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ELLIPSIS = "…"
MARKER_START = "<!-- transcript:"
COMMAND_FENCE = re.compile(r"^```(sh|bash|shell|console)\s*$")
PLAIN_FENCE = re.compile(r"^```\s*$")
ANY_FENCE = re.compile(r"^```")
FENCE_OF = re.compile(r"^(`{3,})")
DECIMAL = re.compile(r"\d[\d,]*\.\d+")
DEFAULT_TIMEOUT = 120


class Block:
    def __init__(self, page, line, marker, commands, expected):
        self.page, self.line, self.marker = page, line, marker
        self.commands, self.expected = commands, expected
        self.run = False
        self.why = None
        self.substitutions = []
        self.because = None
        self.root = False
        self.given = []
        self.then = []
        self.status = 0
        self.stdout_only = False
        self.vary = []
        self.timeout = DEFAULT_TIMEOUT
        self.hosts = 0
        self.slurm = False

    def where(self):
        return "%s:%d" % (self.page, self.line)


def split_clauses(text):
    """The marker's clauses, split on ";" outside quotes."""
    clauses, current, quoted = [], "", False
    for char in text:
        if char == '"':
            quoted = not quoted
        if char == ";" and not quoted:
            clauses.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        clauses.append(current.strip())
    return clauses


PAIR = re.compile(r'"([^"]*)"\s+as\s+"([^"]*)"')
QUOTED = re.compile(r'^"([^"]*)"$')


def read_marker(block, text, faults):
    clauses = split_clauses(text)
    if not clauses:
        faults.append("%s: an empty transcript marker" % block.where())
        return
    first = clauses[0]
    if first.startswith("not run:"):
        # The reason is the rest, whatever it holds.
        clauses = [text.strip()]
        first = clauses[0]
    if first == "run":
        block.run = True
    elif first.startswith("not run:") and first[len("not run:"):].strip():
        block.why = first[len("not run:"):].strip()
    else:
        faults.append("%s: a transcript marker must start with 'run' or 'not run: WHY', not %r"
                      % (block.where(), first))
        return
    for clause in clauses[1:]:
        word, _, rest = clause.partition(" ")
        rest = rest.strip()
        if word == "with" and PAIR.search(rest):
            pairs = PAIR.findall(rest)
            if PAIR.sub("", rest).strip(" ,"):
                faults.append("%s: cannot read %r" % (block.where(), clause))
            block.substitutions += [(old, new.replace("\\n", "\n")) for old, new in pairs]
        elif word == "because" and rest:
            block.because = rest
        elif clause == "root":
            block.root = True
        elif clause == "stdout":
            block.stdout_only = True
        elif word == "given" and QUOTED.match(rest):
            block.given.append(QUOTED.match(rest).group(1))
        elif word == "then" and QUOTED.match(rest):
            block.then.append(QUOTED.match(rest).group(1))
        elif word == "vary" and QUOTED.match(rest):
            block.vary.append(QUOTED.match(rest).group(1))
        elif word == "exit" and rest.isdigit():
            block.status = int(rest)
        elif word == "timeout" and rest.isdigit():
            block.timeout = int(rest)
        elif clause.startswith("namespace hosts ") and clause.split()[-1].isdigit():
            block.hosts = int(clause.split()[-1])
            block.root = True
        elif clause == "slurm cluster":
            block.slurm = True
            block.root = True
        else:
            faults.append("%s: a transcript marker's clause it does not know: %r"
                          % (block.where(), clause))
    if block.substitutions and not block.because:
        faults.append("%s: runs otherwise than shown without saying why (a 'because' clause)"
                      % block.where())
    for old, _ in block.substitutions:
        if old not in block.commands:
            faults.append("%s: replaces %r, which the block does not hold" % (block.where(), old))


def parse(name, text, faults):
    """The command blocks of a page, each with its marker and output."""
    lines = text.split("\n")
    blocks = []
    number = 0
    marker = None  # (line, text) of the marker just read
    while number < len(lines):
        line = lines[number]
        if line.startswith(MARKER_START):
            body = line
            while "-->" not in body and number + 1 < len(lines):
                number += 1
                body += " " + lines[number].strip()
            marker = (number + 1, body[len(MARKER_START):body.index("-->")].strip()
                      if "-->" in body else None)
            number += 1
            continue
        if COMMAND_FENCE.match(line):
            opened = number + 1
            body = []
            number += 1
            while number < len(lines) and not ANY_FENCE.match(lines[number]):
                body.append(lines[number])
                number += 1
            number += 1
            expected = None
            if number < len(lines) and PLAIN_FENCE.match(lines[number]):
                expected = []
                number += 1
                while number < len(lines) and not ANY_FENCE.match(lines[number]):
                    expected.append(lines[number])
                    number += 1
                number += 1
            block = Block(name, opened, marker, "\n".join(body) + "\n", expected)
            if marker is None or marker[0] != opened - 1:
                faults.append("%s: a command block without a transcript marker on the line before"
                              % block.where())
            elif marker[1] is None:
                faults.append("%s: a transcript marker without its end (-->)" % block.where())
            else:
                read_marker(block, marker[1], faults)
            blocks.append(block)
            marker = None
            continue
        if ANY_FENCE.match(line):
            # Any other fence (a file's content, an output shown alone, an
            # example of a page in a longer fence): skip it whole.
            ticks = FENCE_OF.match(line).group(1)
            number += 1
            while number < len(lines) and lines[number].strip() != ticks:
                number += 1
        number += 1
    return blocks


def line_pattern(line, vary):
    words = [re.escape(w) for w in vary]
    token = re.compile("(%s)" % "|".join([re.escape(ELLIPSIS), DECIMAL.pattern] + words))
    pattern = ""
    position = 0
    for found in token.finditer(line):
        pattern += re.escape(line[position:found.start()])
        piece = found.group(0)
        if piece == ELLIPSIS:
            pattern += "[^\n]*"
        elif piece in vary:
            pattern += r"[\d,]+"
        else:
            pattern += r"-?[\d,]*\d\.\d+"
        position = found.end()
    return pattern + re.escape(line[position:])


def matches(expected, actual, vary=()):
    """Whether the output matches the page's output block."""
    pattern = ""
    for line in expected:
        if line.strip() == ELLIPSIS:
            pattern += "(?:[^\n]*\n)*?"
        else:
            pattern += line_pattern(line.rstrip(), vary) + "\n"
    text = "".join(line.rstrip() + "\n" for line in actual.rstrip("\n").split("\n")) \
        if actual.strip("\n") else ""
    return re.fullmatch(pattern, text) is not None


def reader_environment():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("BUCKET_SORT_") and k not in ("BUILD_DIR", "MPIEXEC_TIMEOUT")}
    # A login shell's USER, which a CI runner's environment may lack.
    env.setdefault("USER", pwd.getpwuid(os.geteuid()).pw_name)
    if os.geteuid() == 0:
        env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
        env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    return env


def link_tree(source, scratch):
    """Links every entry of the tree's root that the scratch directory lacks:
    a build tree a block made there (build-smpi/, say) serves the next."""
    for entry in os.listdir(source):
        if entry != ".git" and not os.path.lexists(os.path.join(scratch, entry)):
            os.symlink(os.path.join(source, entry), os.path.join(scratch, entry))


def scratch_for(source):
    scratch = tempfile.mkdtemp(prefix="transcripts.")
    link_tree(source, scratch)
    return scratch


def run_shell(script, cwd, timeout, env):
    """Runs a script in bash as its own process group; its output, status
    and whether it outlived its time."""
    process = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=timeout)
        return out.decode("utf-8", "replace"), process.returncode, False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            out, _ = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
        return out.decode("utf-8", "replace"), None, True
    finally:
        # Whatever the block left in its group goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# Open MPI's options for the namespace hosts, as the multi-host tests give them.
NETNS_LAUNCH = ("--mca plm_rsh_agent {agent} --mca plm_rsh_no_tree_spawn 1 "
                "--mca rtc ^hwloc --mca orte_leave_session_attached 1")
NETNS_OPTIONS = ("--mca plm_rsh_agent {agent} --mca plm_rsh_no_tree_spawn 1 "
                 "--mca btl tcp,self --mca btl_tcp_if_include 10.213.0.0/24 "
                 "--mca oob_tcp_if_include 10.213.0.0/24 --mca oob_tcp_keepalive_time 3 "
                 "--mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 10 "
                 "--mca rtc ^hwloc --mca orte_startup_timeout 30 --mca orte_leave_session_attached 1")
SLURM_COMMANDS = ("sbatch", "srun", "salloc", "squeue", "scontrol", "scancel", "sinfo", "sacct")


def own_start():
    with open("/proc/self/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[19]


class Fixtures:
    """The suite's namespace hosts and Slurm cluster, stood up for the blocks
    that stand them for a reader's cluster, and taken down after them."""

    def __init__(self, source):
        self.source = source
        self.count = 0
        self.slurm = None

    def name(self, prefix):
        self.count += 1
        return "%s%ds%sn%d" % (prefix, os.getpid(), own_start(), self.count)

    def tool(self, script, *args, timeout=120):
        done = subprocess.run([os.path.join(self.source, "tests", script)] + list(args),
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("tests/%s %s failed: %s" % (script, " ".join(args),
                                                           done.stderr.strip()))

    def hosts_up(self, count):
        name = self.name("bsort")
        self.tool("netns_hosts.sh", "clean")
        self.tool("netns_hosts.sh", "up", name, str(count), str(os.getpid()))
        return name

    def hosts_down(self, name):
        self.tool("netns_hosts.sh", "down", name)

    def slurm_prelude(self):
        if self.slurm is None:
            self.slurm = self.name("bsortslurm")
            self.tool("slurm_cluster.sh", "clean")
            self.tool("slurm_cluster.sh", "up", self.slurm, "3", str(os.getpid()))
        run = "%s run %s head" % (os.path.join(self.source, "tests", "slurm_cluster.sh"),
                                  self.slurm)
        return "".join('%s() { %s %s "$@"; }\n' % (c, run, c) for c in SLURM_COMMANDS)

    def close(self):
        if self.slurm:
            name, self.slurm = self.slurm, None
            self.tool("slurm_cluster.sh", "down", name)


def run_block(block, scratch, env, fixtures=None):
    """A fault's text, or None when the block printed what the page shows."""
    hosts = None
    try:
        prelude = ""
        if block.hosts:
            hosts = fixtures.hosts_up(block.hosts)
            agent = os.path.join(fixtures.source, "scripts", "mpi_netns_agent.sh")
            env = dict(env, NETNS=hosts, NETNS_OPTIONS=NETNS_OPTIONS.format(agent=agent),
                       NETNS_LAUNCH=NETNS_LAUNCH.format(agent=agent))
        if block.slurm:
            prelude = fixtures.slurm_prelude()
        return run_commands(block, scratch, env, prelude)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        return "%s: the cluster it runs on could not be stood up: %s" % (block.where(), error)
    finally:
        if hosts:
            fixtures.hosts_down(hosts)


def run_commands(block, scratch, env, prelude):
    commands = block.commands
    for old, new in block.substitutions:
        commands = commands.replace(old, new)
    for given in block.given:
        out, status, late = run_shell(prelude + given, scratch, block.timeout, env)
        if status != 0:
            return "%s: its set-up %r failed (%s):\n%s" % (
                block.where(), given, "timed out" if late else "status %s" % status, out)
    script = "set -eo pipefail\n" + prelude + (commands if not block.stdout_only
                                     else "{\n%s} 2>/dev/null\n" % commands)
    started = time.monotonic()
    out, status, late = run_shell(script, scratch, block.timeout, env)
    took = time.monotonic() - started
    shown = commands if commands == block.commands else commands + "(as shown: " + \
        block.commands.strip() + ")\n"
    if late:
        return "%s: still running after %d s:\n%s\n%s" % (block.where(), block.timeout, shown, out)
    if status != block.status:
        return "%s: ended with status %d, not %d:\n%s--- its output:\n%s" % (
            block.where(), status, block.status, shown, out)
    if block.expected is not None and not matches(block.expected, out, block.vary):
        diff = "\n".join(difflib.unified_diff(block.expected, out.rstrip("\n").split("\n"),
                                              "the page", "the run", lineterm=""))
        return "%s: printed other than the page shows:\n%s%s" % (block.where(), shown, diff)
    for then in block.then:
        out, status, late = run_shell(prelude + then, scratch, block.timeout, env)
        if status != 0:
            return "%s: its check %r failed (%s):\n%s" % (
                block.where(), then, "timed out" if late else "status %s" % status, out)
    print("ok %s (%.1f s)" % (block.where(), took), flush=True)
    return None


def pages(source):
    found = [os.path.join(source, "README.md")]
    found += sorted(glob.glob(os.path.join(source, "docs", "**", "*.md"), recursive=True))
    return found


def run_pages(source, chosen):
    faults, skipped, ran = [], [], 0
    env = reader_environment()
    fixtures = Fixtures(source)
    # A SIGTERM (ctest's time limit) takes the clusters down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for path in chosen:
        name = os.path.relpath(path, source)
        with open(path, encoding="utf-8") as page:
            blocks = parse(name, page.read(), faults)
        scratch = scratch_for(source)
        try:
            for block in blocks:
                if not block.run:
                    if block.why:
                        skipped.append("%s: %s" % (block.where(), block.why))
                    continue
                if block.root and os.geteuid() != 0:
                    skipped.append("%s: needs root" % block.where())
                    continue
                link_tree(source, scratch)
                fault = run_block(block, scratch, env, fixtures)
                ran += 1
                if fault:
                    faults.append(fault)
        finally:
            try:
                fixtures.close()
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                faults.append("%s: the Slurm cluster was not taken down: %s" % (name, error))
            shutil.rmtree(scratch, ignore_errors=True)
    for line in skipped:
        print("not run: " + line)
    for fault in faults:
        print("fault: " + fault)
    print("%d blocks run, %d not run, %d faults" % (ran, len(skipped), len(faults)))
    return 1 if faults else 0


# The runner's own cases: a page, and the fault it must find (None: none).
CASES = [
    ("an output as shown", '<!-- transcript: run -->\n```sh\necho ok: 4 ranks\n```\n```\nok: 4 ranks\n```\n',
     None),
    ("an output changed on the page", '<!-- transcript: run -->\n```sh\necho ok: 4 ranks\n```\n'
     '```\nok: 5 ranks\n```\n', "printed other than the page shows"),
    ("a time matched loosely", '<!-- transcript: run -->\n```sh\necho total 1.25 s\n```\n'
     '```\ntotal 4.525175 s\n```\n', None),
    ("a whole number exactly", '<!-- transcript: run -->\n```sh\necho 1000000 values\n```\n'
     '```\n100000 values\n```\n', "printed other than"),
    ("a word said to vary", '<!-- transcript: run; vary "42" -->\n```sh\necho job 917\n```\n'
     '```\njob 42\n```\n', None),
    ("an ellipsis in a line", '<!-- transcript: run -->\n```sh\necho "==> a b c"\n```\n'
     '```\n==> …\n```\n', None),
    ("lines left out", '<!-- transcript: run -->\n```sh\nseq 1 5\n```\n```\n1\n…\n5\n```\n', None),
    ("a line too many", '<!-- transcript: run -->\n```sh\nseq 1 3\n```\n```\n1\n2\n```\n',
     "printed other than"),
    ("stderr is what a reader sees", '<!-- transcript: run -->\n```sh\necho oops >&2\n```\n'
     '```\noops\n```\n', None),
    ("stdout alone", '<!-- transcript: run; stdout -->\n```sh\necho oops >&2; echo ok\n```\n'
     '```\nok\n```\n', None),
    ("a failure the page does not expect", '<!-- transcript: run -->\n```sh\nfalse\n```\n',
     "ended with status 1, not 0"),
    ("a failure in a pipe", '<!-- transcript: run -->\n```sh\nfalse | cat\n```\n', "status 1"),
    ("a status the page expects", '<!-- transcript: run; exit 3 -->\n```sh\n(exit 3)\n```\n', None),
    ("a substitution", '<!-- transcript: run; with "-p 1024" as "-p 2"; because small -->\n'
     '```sh\necho -p 1024\n```\n```\n-p 2\n```\n', None),
    ("a substitution of lines", '<!-- transcript: run; with "b" as "b\\necho c"; because d -->\n'
     '```sh\necho b\n```\n```\nb\nc\n```\n', None),
    ("a substitution without its reason", '<!-- transcript: run; with "x" as "y" -->\n'
     '```sh\necho x\n```\n', "without saying why"),
    ("a substitution of what is not there", '<!-- transcript: run; with "z" as "y"; because b -->\n'
     '```sh\necho x\n```\n', "which the block does not hold"),
    ("a block without a marker", '```sh\necho x\n```\n', "without a transcript marker"),
    ("a marker two lines up", '<!-- transcript: run -->\n\n```sh\necho x\n```\n',
     "without a transcript marker"),
    ("not run, with its reason", '<!-- transcript: not run: a real cluster -->\n```sh\nfalse\n```\n',
     None),
    ("a reason with a semicolon", '<!-- transcript: not run: a cluster; or root -->\n```sh\nfalse\n```\n',
     None),
    ("not run, without a reason", '<!-- transcript: not run: -->\n```sh\nfalse\n```\n',
     "must start with"),
    ("a clause it does not know", '<!-- transcript: run; quickly -->\n```sh\ntrue\n```\n',
     "does not know"),
    ("a set-up first", '<!-- transcript: run; given "echo 7 > f" -->\n```sh\ncat f\n```\n'
     '```\n7\n```\n', None),
    ("a check after", '<!-- transcript: run; then "test -s f" -->\n```sh\necho 7 > f\n```\n', None),
    ("a check after that fails", '<!-- transcript: run; then "test -s g" -->\n```sh\necho 7 > f\n```\n',
     "its check 'test -s g' failed"),
    ("a block past its time", '<!-- transcript: run; timeout 1 -->\n```sh\nsleep 30\n```\n',
     "still running after 1 s"),
    ("a page shown in a longer fence", '````\n<!-- transcript: run -->\n```sh\nfalse\n```\n````\n',
     None),
    ("a marker over two lines", '<!-- transcript: run;\n  with "a" as "b"; because c -->\n'
     '```sh\necho a\n```\n```\nb\n```\n', None),
]


def run_cases():
    failed = 0
    env = reader_environment()
    for name, text, wanted in CASES:
        faults = []
        blocks = parse("page.md", text, faults)
        scratch = tempfile.mkdtemp(prefix="transcript-case.")
        try:
            for block in blocks:
                if block.run and not faults:
                    fault = run_block(block, scratch, env)
                    if fault:
                        faults.append(fault)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        found = [f for f in faults if wanted and wanted in f]
        if (wanted is None and faults) or (wanted is not None and not found):
            print("FAIL: %s: %s" % (name, faults or "no fault found"))
            failed += 1
    print("%d transcript cases passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--cases"]:
        return run_cases()
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = os.path.abspath(sys.argv[1])
    for tree in ("build", "build-mpich"):
        if not os.path.exists(os.path.join(source, tree, "CMakeCache.txt")):
            print("skipped: %s/ is not built, and the pages use both MPIs' trees "
                  "(scripts/test.sh builds both)" % tree)
            return 77
    chosen = [os.path.abspath(p) for p in sys.argv[2:]] or pages(source)
    return run_pages(source, chosen)


if __name__ == "__main__":
    sys.exit(main())
