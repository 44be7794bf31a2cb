#!/usr/bin/env python3
"""The README and every docs/ page stay true to the tree: every relative link
and image resolves (anchors included); every repository path they name exists;
every build/..., build-mpich/... and build-smpi/... path is one that such a
build makes; and every option they give to one of the project's commands is
one that the command's --help lists.

    test_docs.py SOURCE_DIR BUILD_DIR
    test_docs.py --cases      the path check on pages and trees made here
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
    "bench/scaling_study.py": [["bench/scaling_study.py", "--help"]],
    "bench/whole_run.py": [["bench/whole_run.py", "--help"]],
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
REPO_PATH = re.compile(r"(?<![\w./-])((?:scripts|bench|tests|tools|src|docs|platforms|cmake)/[\w.*/-]*[\w*])")
BUILD_PATH = re.compile(r"(?<![\w./-])(build|build-mpich|build-smpi)/([\w./-]*\w)")
ELIDED = re.compile(r"[\w./-]*…")
OPTION = re.compile(r"(?<![\w-])(--?[a-zA-Z][\w-]*)")

faults = []


def pages():
    found = [os.path.join(SOURCE, "README.md")]
    found += sorted(glob.glob(os.path.join(SOURCE, "docs", "**", "*.md"), recursive=True))
    return found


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
            # The options that follow the command on its line, up to a pipe or
            # the next command.
            rest = re.split(r"[|;&>]", code[at + len(command):])[0]
            for option in OPTION.findall(rest):
                if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), help_text(command)):
                    faults.append("%s: %s %s, which its --help does not list"
                                  % (where(path, number), command, option))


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
    sys.exit(1 if failed else 0)


if CASES:
    run_path_cases()

for page in pages():
    check_links(page)
    check_paths(page)
    check_options(page)

for fault in faults:
    print("fault: " + fault)
if not_judged:
    print("not judged, for want of an SMPI build here (scripts/smpi_build.sh makes one): "
          + ", ".join(sorted(not_judged)))
print("%d pages checked, %d faults" % (len(pages()), len(faults)))
sys.exit(1 if faults else 0)
