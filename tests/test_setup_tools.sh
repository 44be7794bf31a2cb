#!/bin/bash
# setup.sh asks the tools on PATH whether the build can go ahead, and has
# apt-get install only what is missing: each case takes some tools off PATH,
# with an apt-get (and a sudo) that only note what they were asked and
# install nothing, so that whatever was asked for stays missing; and the
# test suite's packages, of which apt-get is asked only for those that the
# package database does not hold installed.
# usage: test_setup_tools.sh SETUP_SH MPI
set -u
setup=$1 mpi=$2
{ [ -r /etc/os-release ] && grep -qiE '^(ID|ID_LIKE)=.*(debian|ubuntu)' /etc/os-release; } ||
    { echo "SKIP: not Debian or Ubuntu, where setup.sh would not call apt-get"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/setup_tools_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/path_without.sh"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

case $mpi in
openmpi)
    wrappers="mpicxx mpicxx.openmpi mpic++" launchers="mpirun.openmpi mpirun mpiexec"
    wrapper_package=libopenmpi-dev launcher_package=openmpi-bin
    ;;
*)
    wrappers="mpicxx.mpich mpicxx" launchers="mpiexec.mpich mpiexec.hydra mpiexec"
    wrapper_package=libmpich-dev launcher_package=mpich
    ;;
esac

# One case a line: its name | the programs taken off PATH | the packages
# apt-get must be asked to install, in order (none: not called at all).
cases="all present||
no compiler wrapper|$wrappers|$wrapper_package
no launcher, ninja or make|$launchers ninja make|ninja-build $launcher_package
no cmake or compiler|cmake c++ g++ clang++|cmake g++"

while IFS='|' read -r name removed packages; do
    farm=$dir/tools-${name// /_}
    # shellcheck disable=SC2086 # the names, a word each
    path_without "$farm" $removed apt-get sudo
    printf '#!/bin/sh\necho "$*" >> "%s/asked"\n' "$farm" >"$farm/apt-get"
    printf '#!/bin/sh\nexec "$@"\n' >"$farm/sudo"
    chmod +x "$farm/apt-get" "$farm/sudo"
    # shellcheck disable=SC2016 # expanded by the inner bash
    env -i PATH="$farm" HOME="$dir" BUCKET_SORT_MPI="$mpi" SCRIPT_NAME=setup.sh \
        bash -c 'source "$1" && require_build_tools' bash "$setup" >"$dir/out" 2>"$dir/err"
    status=$?
    asked=$(sed -n 's/^install .* -o DPkg::Lock::Timeout=600 //p' "$farm/asked" 2>/dev/null)
    echo "== $name: status $status, apt-get asked to install: ${asked:-nothing}"
    cat "$dir/err"
    if [ -z "$packages" ]; then
        [ "$status" -eq 0 ] || fail "$name: status $status"
        [ ! -e "$farm/asked" ] || fail "$name: apt-get was called: $(cat "$farm/asked")"
    else
        [ "$status" -eq 1 ] || fail "$name: status $status, not 1"
        [ "$asked" = "$packages" ] || fail "$name: apt-get asked for '$asked', not '$packages'"
        [ "$(grep -c '^setup.sh:' "$dir/err")" -eq 1 ] || fail "$name: not one setup.sh: line"
        grep -q "^setup.sh: still missing after installing $packages: " "$dir/err" ||
            fail "$name: the line does not say what is still missing"
    fi
done <<<"$cases"

# install_missing_packages asks the package database once and apt-get for
# what it does not hold installed: a stand-in dpkg-query answers for the
# packages named installed ("ii"), and for the others as removed with its
# configuration kept ("rc"), never installed ("un"), or unknown (nothing).
# One case a line: its name | installed | the rest and their states | the
# packages apt-get must be asked for (none: not called at all).
package_cases="all installed|g++ make cmake||
one never installed|g++ cmake|make:un|make
removed, unknown and never installed|cmake|g++:rc make:unknown ninja-build:un|g++ make ninja-build"
while IFS='|' read -r name installed others packages; do
    farm=$dir/packages-${name//[ ,]/_}
    path_without "$farm" apt-get sudo dpkg-query
    printf '#!/bin/sh\necho "$*" >> "%s/asked"\n' "$farm" >"$farm/apt-get"
    printf '#!/bin/sh\nexec "$@"\n' >"$farm/sudo"
    for package in $installed; do echo "$package ii"; done >"$farm/states"
    for entry in $others; do echo "${entry%%:*} ${entry#*:}"; done >>"$farm/states"
    # As dpkg-query -W -f='${db:Status-Abbrev}${Package} ' PACKAGE... prints them.
    cat >"$farm/dpkg-query" <<'EOF'
#!/bin/bash
echo "$*" >> "${0%/*}/queried"
declare -A state=()
while read -r package abbrev; do state[$package]=$abbrev; done < "${0%/*}/states"
for package in "${@:3}"; do
    case ${state[$package]:-unknown} in
    unknown) echo "dpkg-query: no packages found matching $package" >&2 ;;
    *) printf '%s %s ' "${state[$package]}" "$package" ;;
    esac
done
EOF
    chmod +x "$farm/apt-get" "$farm/sudo" "$farm/dpkg-query"
    all="$installed"
    for entry in $others; do all+=" ${entry%%:*}"; done
    # shellcheck disable=SC2086,SC2016 # the packages, a word each; bash -c's own words
    env -i PATH="$farm" HOME="$dir" BUCKET_SORT_MPI="$mpi" SCRIPT_NAME=setup.sh \
        bash -c 'source "$1" && shift && install_missing_packages "$@"' bash "$setup" $all \
        >"$dir/out" 2>"$dir/err"
    status=$?
    asked=$(sed -n 's/^install .* -o DPkg::Lock::Timeout=600 //p' "$farm/asked" 2>/dev/null)
    echo "== packages, $name: status $status, apt-get asked to install: ${asked:-nothing}"
    cat "$dir/err"
    [ "$status" -eq 0 ] || fail "packages, $name: status $status"
    [ "$(wc -l <"$farm/queried" 2>/dev/null)" = 1 ] || fail "packages, $name: dpkg-query not asked once"
    [ "$asked" = "$packages" ] || fail "packages, $name: apt-get asked for '$asked', not '$packages'"
    if [ -z "$packages" ]; then
        [ ! -e "$farm/asked" ] || fail "packages, $name: apt-get was called: $(cat "$farm/asked")"
        grep -qx "==> packages: all present" "$dir/err" || fail "packages, $name: not said all present"
    fi
done <<<"$package_cases"
exit $failed
