#!/usr/bin/env python3
"""The README and every docs/ page stay true to the tree: every relative link
and image resolves (anchors included), in the records of results/ too, and
every record has its README and its line in results/README.md, and a
sitting's table.md is what bench/sitting.py makes of its files; every
repository path they name exists; every build/..., build-mpich/... and
build-smpi/... path is one that such a build makes; every command they show
that the project ships is there, runs its --help with status 0, and lists
every option they give it; and every figure of a table with a "record"
column is found in the record its row links to.

A figure is judged against its record so: the record is each directory under
results/ that the row links to. Its data are the numbers in every text file
under it but its README.md, or in its README.md where it keeps no other file
(its README says the output was not kept), and in the files of the tree but
pages that the README links to (a processor file, say). Each number of the
row's cells with a decimal point, but those of the processor, date, load,
measured and record columns, must equal some number of the data rounded to as many
decimals as the figure shows, the sign aside (a table writes -8.8% as
"−8.8%" or "+8.8%"). A row of such a table that links to no record is a
fault.

    test_docs.py SOURCE_DIR BUILD_DIR
    test_docs.py --cases      the path and figure checks on pages and trees made here
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

CASES = sys.argv[1:] == ["--cases"]
SOURCE, BUILD = (os.path.abspath(p) for p in (sys.argv[1:3] if not CASES else ["", ""]))

# Commands whose options the pages quote, and how to ask each for its --help.
# run.sh hands the options after P to the MPI launcher, so its launcher's help
# counts for it as well.
COMMANDS = {
    "scripts/run.sh": [["scripts/run.sh", "--help"]],
    "scripts/test.sh": [["scripts/test.sh", "--help"]],
    "scripts/setup.sh": [["scripts/setup.sh", "--help"]],
    "scripts/launch_settings.sh": [["scripts/launch_settings.sh", "--help"]],
    "scripts/smpi_build.sh": [["scripts/smpi_build.sh", "--help"]],
    "bench/scaling_study.py": [["bench/scaling_study.py", "--help"]],
    "bench/whole_run.py": [["bench/whole_run.py", "--help"]],
    "bench/calibrate.py": [["bench/calibrate.py", "--help"]],
    "bench/launch_costs.py": [["bench/launch_costs.py", "--help"]],
    "bench/timeline.py": [["bench/timeline.py", "--help"]],
    "bench/run_sh_own_work.py": [["bench/run_sh_own_work.py", "--help"]],
    "bench/sitting.py": [["bench/sitting.py", "--help"]],
    "check_output": [[os.path.join(BUILD, "tools/check_output"), "--help"]],
}
# Open MPI's mpirun gives no help to root unless allowed to run as root.
ROOT = ["--allow-run-as-root"] if os.geteuid() == 0 else []
LAUNCHER_HELP = {
    "scripts/run.sh": [["mpirun"] + ROOT + ["--help", "all"], ["mpiexec.mpich", "--help"]],
}

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")
CODE_SPAN = re.compile(r"`([^`]+)`")
REPO_PATH = re.compile(r"(?<![\w./-])((?:scripts|bench|tests|tools|src|docs|platforms|cmake|processors|results)/[\w.*/-]*[\w*])")
BUILD_PATH = re.compile(r"(?<![\w./-])(build|build-mpich|build-smpi)/([\w./-]*\w)")
ELIDED = re.compile(r"[\w./-]*…")
OPTION = re.compile(r"(?<![\w-])(--?[a-zA-Z][\w-]*)")

faults = []

# A guide is read in one sitting: its words (outside HTML comments, which a
# rendered page does not show) and the README's lines stay within these.
MOST_WORDS = 2300
MOST_README_LINES = 118


def pages():
    found = [os.path.join(SOURCE, "README.md")]
    found += sorted(glob.glob(os.path.join(SOURCE, "docs", "**", "*.md"), recursive=True))
    return found


def records():
    """The records' own pages: their links are judged too."""
    return sorted(glob.glob(os.path.join(SOURCE, "results", "**", "*.md"), recursive=True))


def slug(heading):
    """The anchor a Markdown renderer gives a heading, GitHub's way."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    names = set()
    in_code = False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if FENCE.match(line):
                in_code = not in_code
            elif not in_code and line.startswith("#"):
                names.add(slug(line.lstrip("#")))
    return names


def code_text(path):
    """Each line of code, fenced or inline, with its line number."""
    in_code = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if FENCE.match(line):
                in_code = not in_code
                continue
            if in_code:
                yield number, line.rstrip("\n")
            else:
                for span in CODE_SPAN.findall(line):
                    yield number, span


def where(path, number):
    return "%s:%d" % (os.path.relpath(path, SOURCE), number)


def check_length(path):
    with open(path, encoding="utf-8") as page:
        text = page.read()
    if os.path.basename(path) == "README.md" and os.path.dirname(path) == SOURCE:
        lines = text.count("\n")
        if lines > MOST_README_LINES:
            faults.append("README.md: %d lines, more than %d" % (lines, MOST_README_LINES))
        return
    words = len(re.sub(r"<!--.*?-->", "", text, flags=re.S).split())
    if words > MOST_WORDS:
        faults.append("%s: %d words, more than a sitting's %d"
                      % (os.path.relpath(path, SOURCE), words, MOST_WORDS))


def check_links(path):
    with open(path, encoding="utf-8") as page:
        text = page.read()
    in_code = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            in_code = not in_code
        if in_code:
            continue
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(resolved):
                faults.append("%s: link to %s, which does not exist" % (where(path, number), target))
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                faults.append("%s: link to %s, which has no heading #%s"
                              % (where(path, number), file_part or "this page", anchor))


def configured_for(tree, kind):
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
            return "BUCKET_SORT_MPI:INTERNAL=%s\n" % kind in cache.read()
    except OSError:
        return False


def build_trees():
    """The tree that judges the paths under each build directory the pages
    name, and what it is called; None where there is no such tree here."""
    # An MPICH tree is configured as any other with MPICH's compiler wrapper,
    # and the CMake files make the same paths under either MPI: the tree at
    # hand judges, which in MPICH's part of the suite is build-mpich/ itself.
    trees = {"build": (BUILD, "the build"), "build-mpich": (BUILD, "an MPICH build")}
    # The SMPI build has options of its own: only such a tree judges, the
    # simulation test's or scripts/smpi_build.sh's.
    smpi = [tree for tree in (os.path.join(BUILD, "smpi"), os.path.join(SOURCE, "build-smpi"))
            if configured_for(tree, "smpi")]
    trees["build-smpi"] = (smpi[0], "the SMPI build") if smpi else None
    return trees


not_judged = set()


def check_paths(path):
    trees = build_trees()
    for number, code in code_text(path):
        for named in REPO_PATH.findall(code):
            # processors/NAME.txt, results/PROCESSOR/DATE-WHAT/: a name to fill in.
            if any(re.fullmatch(r"[A-Z][A-Z_-]*(\.\w+)?", part) for part in named.split("/")):
                continue
            if not glob.glob(os.path.join(SOURCE, named.rstrip("/"))):
                faults.append("%s: names %s, which is not in the tree" % (where(path, number), named))
        for match in BUILD_PATH.finditer(code):
            directory, named = match.groups()
            # A name cut short with an ellipsis stands for files a run makes.
            if ELIDED.match(code, match.end()):
                continue
            if trees[directory] is None:
                not_judged.add("%s/%s" % (directory, named))
                continue
            tree, called = trees[directory]
            if not glob.glob(os.path.join(tree, named)):
                faults.append("%s: names %s/%s, which %s does not make"
                              % (where(path, number), directory, named, called))


help_cache = {}


def help_text(command):
    if command not in help_cache:
        text = ""
        for argv in COMMANDS[command] + LAUNCHER_HELP.get(command, []):
            local = os.path.join(SOURCE, argv[0])
            if os.path.exists(local):
                # A script without a --help of its own would do its real work.
                with open(local, encoding="utf-8", errors="replace") as source:
                    body = source.read()
                    if "--help" not in body and "argparse" not in body:
                        faults.append("%s has no --help" % command)
                        continue
                argv = [local] + argv[1:]
            try:
                done = subprocess.run(argv, cwd=SOURCE, capture_output=True, text=True,
                                      timeout=60, stdin=subprocess.DEVNULL)
            except (OSError, subprocess.TimeoutExpired) as error:
                if argv[0].endswith(("mpirun", "mpiexec.mpich")):
                    continue  # an MPI that is not installed names no options
                faults.append("%s --help could not run: %s" % (command, error))
                continue
            if argv[1:] == ["--help"] and done.returncode != 0 and command in COMMANDS \
                    and argv[0].endswith(command.split("/")[-1]):
                faults.append("%s --help exits %d, not 0" % (command, done.returncode))
            text += done.stdout + done.stderr
        help_cache[command] = text
    return help_cache[command]


def check_options(path):
    for number, code in code_text(path):
        for command in COMMANDS:
            at = code.find(command)
            if at < 0:
                continue
            if command in ("check_output",) and not os.path.exists(COMMANDS[command][0][0]):
                faults.append("%s: shows %s, which the build does not make" % (where(path, number), command))
                continue
            # The command shown runs: its --help must (help_text says when not).
            help_text(command)
            # The options that follow the command on its line, up to a pipe or
            # the next command.
            rest = re.split(r"[|;&>]", code[at + len(command):])[0]
            for option in OPTION.findall(rest):
                if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), help_text(command)):
                    faults.append("%s: %s %s, which its --help does not list"
                                  % (where(path, number), command, option))


NUMBER = re.compile(r"(?<![\w.])\d[\d,]*\.\d+(?![\d])")
DATA_NUMBER = re.compile(r"\d+\.\d+|\d+")
# Columns that say where and when, not what was measured ("measured" holds a date and a load).
UNJUDGED_COLUMNS = ("processor", "date", "load", "record")
record_data_cache = {}


def record_data(record):
    """Every number of the record's data, as text, by how many decimals it shows."""
    if record in record_data_cache:
        return record_data_cache[record]
    files, linked_files, readme = [], [], os.path.join(record, "README.md")
    for root, _, names in os.walk(record):
        files += [os.path.join(root, n) for n in names if os.path.join(root, n) != readme]
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as page:
            for target in LINK.findall(page.read()):
                linked = os.path.normpath(os.path.join(record, target.partition("#")[0]))
                if os.path.isfile(linked) and not linked.startswith(os.path.join(SOURCE, "results")) \
                        and not linked.endswith(".md"):
                    linked_files.append(linked)
        if not files:
            files = [readme]
        files += linked_files
    numbers = set()
    for name in files:
        try:
            with open(name, "rb") as data:
                raw = data.read(20_000_000)
        except OSError:
            continue
        if b"\0" in raw[:4096]:
            continue  # a picture or a trace: no figures to read
        for found in DATA_NUMBER.findall(raw.decode("utf-8", "replace")):
            numbers.add(found)
    rounded = {}
    for text in numbers:
        value = float(text)
        for places in range(0, 5):
            rounded.setdefault(places, set()).add("%.*f" % (places, value))
    record_data_cache[record] = rounded
    return rounded


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def check_index():
    """Every record has its README and a line of the index, results/README.md."""
    index = os.path.join(SOURCE, "results", "README.md")
    if not os.path.isdir(os.path.join(SOURCE, "results")):
        return
    listed = set()
    if os.path.exists(index):
        with open(index, encoding="utf-8") as page:
            listed = {os.path.normpath(os.path.join(os.path.dirname(index), target))
                      for target in LINK.findall(page.read())}
    for record in sorted(glob.glob(os.path.join(SOURCE, "results", "*", "*", ""))):
        record = os.path.normpath(record)
        name = os.path.relpath(record, SOURCE)
        if not os.path.exists(os.path.join(record, "README.md")):
            faults.append("%s: a record without its README.md" % name)
        if record not in listed:
            faults.append("%s: a record that results/README.md does not list" % name)


def check_sitting_tables():
    """A sitting's table.md is what bench/sitting.py makes of its runs and
    predictions, so that the tool that replaced the sittings' scripts still
    gives every record's table."""
    for table in sorted(glob.glob(os.path.join(SOURCE, "results", "**", "table.md"), recursive=True)):
        sitting = os.path.dirname(table)
        names = [os.path.basename(f)[len("one-machine-"):-len(".xml")]
                 for f in glob.glob(os.path.join(sitting, "one-machine-*.xml"))
                 if not f.endswith("-mpich.xml")]
        if len(names) != 1 or not os.path.exists(os.path.join(sitting, "runs.csv")):
            continue
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "sitting.py"), "table",
                               "--dir", sitting, "--name", names[0]],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        with open(table, encoding="utf-8") as written:
            if done.returncode != 0 or done.stdout != written.read():
                faults.append("%s: bench/sitting.py table gives another table (%s)"
                              % (os.path.relpath(table, SOURCE),
                                 done.stderr.strip() or "status %d" % done.returncode))


def check_figures(path):
    """Every figure of a table with a record column against its record."""
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    header = None
    for number, line in enumerate(lines, 1):
        if not line.startswith("|"):
            header = None
            continue
        if header is None:
            header = [cell.lower() for cell in cells(line)]
            continue
        if set(line) <= set("|-: "):
            continue
        if "record" not in header:
            continue
        row = cells(line)
        targets = [t for cell in row for t in LINK.findall(cell) if "results/" in t]
        record_dirs = []
        for target in targets:
            # A link to a record's file stands for the directory that holds it.
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target.partition("#")[0]))
            if os.path.isfile(resolved):
                resolved = os.path.dirname(resolved)
            if os.path.isdir(resolved):
                record_dirs.append(resolved)
        if not record_dirs:
            faults.append("%s: a figure row that links to no record in results/" % where(path, number))
            continue
        for name, cell in zip(header, row):
            if name == "measured" or any(name.startswith(word) for word in UNJUDGED_COLUMNS):
                continue
            text = LINK.sub("", cell)
            for figure in NUMBER.findall(text):
                figure = figure.replace(",", "")
                places = len(figure.split(".")[1])
                if not any(figure in record_data(r).get(places, ()) for r in record_dirs):
                    faults.append("%s: %s (%s) is in none of the data of %s"
                                  % (where(path, number), figure, name,
                                     ", ".join(os.path.relpath(r, SOURCE) for r in record_dirs)))


# Each case of the figure check: a record's data file, a guide's table, and
# the fault the check must find, or None.
def table(figure, cited="[r](../results/zen5/r/)", processor="zen5"):
    """A guide's figure table of one row."""
    return ("| processor | kernel | rate | record |\n|---|---|---|---|\n"
            "| %s | packed16 | %s | %s |\n" % (processor, figure, cited))


RATE = {"data.csv": "rate 250000 69.5\n"}
FIGURE_CASES = [
    ("a figure in its record's data", RATE, table("69.5"), None),
    ("a figure rounded from its record's data", {"data.csv": "rate 250000 69.4731\n"},
     table("69.5"), None),
    ("a figure that is not in its record", RATE, table("69.6"), "69.6 (rate) is in none"),
    ("a signed error against its record", {"data.csv": "| P = 1 | -8.8% |\n"},
     table("−8.8%", "[r](../results/zen5/r/data.csv)"), None),
    ("a row that cites no record", RATE, table("69.5", ""), "links to no record"),
    ("a processor's column is not judged", RATE, table("69.5", processor="family 26.2"), None),
    ("a record that is not there", RATE, table("69.5", "[r](../results/zen5/gone/)"),
     "links to no record"),
    ("a record of its README alone", {"README.md": "It made 69.5 per ns.\n"}, table("69.5"), None),
    ("a README beside raw files is not data", {"README.md": "69.6\n", "data.csv": "69.5\n"},
     table("69.6"), "69.6 (rate) is in none"),
    ("a file of the tree that the README links to",
     {"README.md": "[rates](../../../rates.txt)\n"}, table("69.5"), None),
]


def run_figure_cases():
    global SOURCE
    failed = 0
    for name, data, page_text, wanted in FIGURE_CASES:
        with tempfile.TemporaryDirectory() as root:
            SOURCE = root
            os.makedirs(os.path.join(root, "results", "zen5", "r"))
            os.makedirs(os.path.join(root, "docs"))
            for name_of, text in data.items():
                with open(os.path.join(root, "results", "zen5", "r", name_of), "w") as out:
                    out.write(text)
            with open(os.path.join(root, "rates.txt"), "w") as out:
                out.write("rate 250000 69.5\n")
            with open(os.path.join(root, "docs", "page.md"), "w", encoding="utf-8") as page:
                page.write(page_text)
            record_data_cache.clear()
            del faults[:]
            check_figures(os.path.join(root, "docs", "page.md"))
            found = [f for f in faults if wanted and wanted in f]
            if (wanted is None and faults) or (wanted is not None and not found):
                print("FAIL: %s: %s" % (name, faults or "no fault found"))
                failed += 1
    print("%d figure cases passed, %d failed" % (len(FIGURE_CASES) - failed, failed))
    return failed


# Each case: a page's line, the build trees beside it (a path under the
# fixture's root: the kind its cache gives, and the files it holds), and the
# fault the path check must find, or None.
ORDINARY = {"build": ("openmpi", ["src/bucket_sort", "tools/check_output"])}
SMPI_IN_BUILD = dict(ORDINARY, **{"build/smpi": ("smpi", ["src/bucket_sort_modelled"])})
PATH_CASES = [
    ("a program the build makes", "`build/src/bucket_sort`", ORDINARY, None),
    ("a program the build does not make", "`build/src/no_such_program`", ORDINARY,
     "names build/src/no_such_program"),
    ("a program an MPICH build makes", "`build-mpich/src/bucket_sort`", ORDINARY, None),
    ("a program an MPICH build does not make", "`build-mpich/src/no_such_program`", ORDINARY,
     "names build-mpich/src/no_such_program"),
    ("a program the SMPI build makes", "`build-smpi/src/bucket_sort_modelled`", SMPI_IN_BUILD,
     None),
    ("a program the SMPI build does not make", "`build-smpi/src/no_such_program`", SMPI_IN_BUILD,
     "names build-smpi/src/no_such_program"),
    ("a program build-smpi/ does not make", "`build-smpi/src/no_such_program`",
     dict(ORDINARY, **{"source/build-smpi": ("smpi", ["src/bucket_sort_modelled"])}),
     "names build-smpi/src/no_such_program"),
    ("an ordinary tree in build-smpi/ judges nothing", "`build-smpi/src/no_such_program`",
     dict(ORDINARY, **{"source/build-smpi": ("openmpi", ["src/no_such_program"])}), None),
    ("a file named in part, which runs make", "`build-mpich/.topology-….xml`", ORDINARY, None),
]


# Each case: the page's name, its text, and whether the length check faults it.
LENGTH_CASES = [
    ("docs/page.md", "word " * MOST_WORDS, False),
    ("docs/page.md", "word " * (MOST_WORDS + 1), True),
    ("docs/page.md", "word " * MOST_WORDS + "<!-- transcript: not run: a\nlong reason -->", False),
    ("README.md", "line\n" * MOST_README_LINES, False),
    ("README.md", "line\n" * (MOST_README_LINES + 1), True),
]


def run_length_cases():
    global SOURCE
    failed = 0
    for name, text, wanted in LENGTH_CASES:
        with tempfile.TemporaryDirectory() as root:
            SOURCE = root
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, name), "w", encoding="utf-8") as page:
                page.write(text)
            del faults[:]
            check_length(os.path.join(root, name))
            if bool(faults) != wanted:
                print("FAIL: length of %s (%d bytes): %s" % (name, len(text), faults or "no fault"))
                failed += 1
    print("%d length cases passed, %d failed" % (len(LENGTH_CASES) - failed, failed))
    return failed


def run_path_cases():
    global SOURCE, BUILD
    failed = 0
    for name, line, trees, wanted in PATH_CASES:
        with tempfile.TemporaryDirectory() as root:
            SOURCE, BUILD = os.path.join(root, "source"), os.path.join(root, "build")
            os.makedirs(SOURCE)
            for tree, (kind, files) in trees.items():
                for made in files:
                    os.makedirs(os.path.dirname(os.path.join(root, tree, made)), exist_ok=True)
                    open(os.path.join(root, tree, made), "w").close()
                with open(os.path.join(root, tree, "CMakeCache.txt"), "w") as cache:
                    cache.write("BUCKET_SORT_MPI:INTERNAL=%s\n" % kind)
            with open(os.path.join(SOURCE, "README.md"), "w", encoding="utf-8") as page:
                page.write(line + "\n")
            del faults[:]
            check_paths(os.path.join(SOURCE, "README.md"))
            found = [f for f in faults if wanted and wanted in f]
            if (wanted is None and faults) or (wanted is not None and not found):
                print("FAIL: %s, %s: %s" % (name, line, faults or "no fault found"))
                failed += 1
    print("%d passed, %d failed" % (len(PATH_CASES) - failed, failed))
    failed += run_figure_cases()
    failed += run_length_cases()
    sys.exit(1 if failed else 0)


if CASES:
    run_path_cases()

for page in pages():
    check_length(page)
    check_links(page)
    check_paths(page)
    check_options(page)
    check_figures(page)
for page in records():
    check_links(page)
check_index()
check_sitting_tables()

for fault in faults:
    print("fault: " + fault)
if not_judged:
    print("not judged, for want of an SMPI build here (scripts/smpi_build.sh makes one): "
          + ", ".join(sorted(not_judged)))
print("%d pages and %d records' pages checked, %d faults" % (len(pages()), len(records()), len(faults)))
sys.exit(1 if faults else 0)
