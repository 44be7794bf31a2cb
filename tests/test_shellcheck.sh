#!/bin/bash
# Every shell script of the tree passes shellcheck with no finding. The
# scripts are found, not listed, so that a new one is covered too: the tracked
# files of a git checkout, else every file of the tree but its build trees (a
# source tarball). A shell script ends in .sh or names sh or bash on its #!
# line. usage: test_shellcheck.sh SOURCE_DIR
set -u
root=$1
if ! command -v shellcheck >/dev/null 2>&1; then
    case "${CI:-false}" in
        "" | false | 0) echo "SKIP: no shellcheck (apt-get install shellcheck)"; exit 77 ;;
    esac
    echo "FAIL: no shellcheck, and CI=$CI wants every script checked"
    exit 1
fi
cd "$root" || exit 1

files() {
    if command -v git >/dev/null 2>&1 && top=$(git rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef . ]; then
        git ls-files -z
    else
        find . \( -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' \; \) \) -prune -o \
            -type f -print0 | sed -z 's|^\./||'
    fi
}
scripts=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    case "$file" in
        *.sh) scripts+=("$file") ;;
        *) head -n 1 -- "$file" | LC_ALL=C grep -qaE '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$file") ;;
    esac
done < <(files)
[ "${#scripts[@]}" -gt 0 ] || { echo "FAIL: no shell script found under $root"; exit 1; }

# The tree's .shellcheckrc says the same; --norc keeps a user's own out.
if ! out=$(shellcheck --norc --external-sources --source-path=SCRIPTDIR --format=gcc -- "${scripts[@]}" 2>&1); then
    printf '%s\n' "$out"
    echo "FAIL: shellcheck $(shellcheck --version | sed -n 's/^version: //p') has $(printf '%s\n' "$out" | grep -c .) findings in ${#scripts[@]} scripts"
    exit 1
fi
echo "${#scripts[@]} shell scripts, no finding of shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${scripts[*]}"
