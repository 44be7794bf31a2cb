#!/bin/bash
# The releases as a site gets them (docs/release.md):
#   source  the tarball from cpack: only the tree's own files, none of
#           results/; unpacked in a fresh directory, built with plain CMake
#           with no git on PATH, and an exact 2-rank job of its program
#   lintian the Debian package of this build's MPI, which lintian accepts
#           without an error
#   dpkg    (root) that package installed with dpkg -i, an exact 4-rank job
#           with the installed program and checker, dpkg -r, and nothing of
#           it left on the machine
# usage: test_release.sh MODE CMAKE CPACK BUILD_DIR SOURCE_DIR MPI MPIEXEC
set -u
mode=$1 cmake=$2 cpack=$3 build=$4 source=$5 mpi=$6 mpiexec=$7
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package=bucket-sort-$mpi

dir=$(mktemp -d "${TMPDIR:-/tmp}/release_test.XXXXXX")
installed=0
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    if [ "$installed" -eq 1 ]; then
        echo "removing $package, left installed by this test"
        dpkg -r "$package" >/dev/null 2>&1 || echo "FAIL: dpkg -r $package in the clean-up"
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
failed=0
fail() { echo "FAIL: $*"; failed=1; }
# Missing tools fail the suite as root, which installs them, and skip otherwise.
missing() {
    if [ "$(id -u)" -eq 0 ]; then echo "FAIL: $*"; exit 1; else echo "SKIP: $*"; exit 77; fi
}

# launch PROCESSES: the launcher's arguments for a job on this machine alone.
launch() {
    launch=(-np "$1")
    if [ "$mpi" = openmpi ]; then
        launch+=(--oversubscribe)
        [ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)
    fi
}

# exact_job PROCESSES PROGRAM CHECKER: a job of the real program judged by the checker.
exact_job() {
    launch "$1"
    "$mpiexec" "${launch[@]}" "$2" >"$dir/run.out" 2>"$dir/run.err" ||
        { cat "$dir/run.err"; fail "the job of $2 ended non-zero"; return 1; }
    "$3" --ranks "$1" "$dir/run.out" || fail "the checker found the job of $2 unsound"
}

# deb: the Debian package of this build, made into $dir/deb; its path in $deb.
deb() {
    command -v dpkg-shlibdeps >/dev/null ||
        missing "dpkg-shlibdeps is not installed (Debian: dpkg-dev), which CPack asks for the package's libraries"
    "$cpack" -G DEB -B "$dir/deb" --config "$build/CPackConfig.cmake" >"$dir/cpack.log" 2>&1 ||
        { cat "$dir/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
    deb=$(ls "$dir/deb/${package}_$version-"*_*.deb 2>/dev/null)
    [ -f "$deb" ] || { ls "$dir/deb"; echo "FAIL: no package $package of version $version"; exit 1; }
    echo "made $(basename "$deb")"
}

case $mode in
source)
    "$cpack" -B "$dir/tarball" --config "$build/CPackSourceConfig.cmake" >"$dir/cpack.log" 2>&1 ||
        { cat "$dir/cpack.log"; echo "FAIL: cpack of the source tarball"; exit 1; }
    tarball=$dir/tarball/bucket_sort-$version.tar.gz
    [ -f "$tarball" ] || { ls "$dir/tarball"; echo "FAIL: no $(basename "$tarball")"; exit 1; }
    echo "made $(basename "$tarball"), $(stat -c %s "$tarball") bytes"
    tar -tzf "$tarball" | sed -n "s|^bucket_sort-$version/||p" | grep -v '/$' | grep . | sort >"$dir/packed"
    # Every file of the tree that git does not ignore, but results/; where
    # git or its repository is missing, that nothing of the excluded is there.
    if command -v git >/dev/null && git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$source" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [ -f "$source/$file" ] && [ ! -L "$source/$file" ] && echo "$file"
            done | grep -v '^results/' | sort -u >"$dir/wanted"
        comm -23 "$dir/packed" "$dir/wanted" | sed 's/^/  packed, not of the tree: /' | grep . &&
            fail "the tarball holds files that are not the tree's own (above)"
        comm -13 "$dir/packed" "$dir/wanted" | sed 's/^/  of the tree, not packed: /' | grep . &&
            fail "the tarball lacks files of the tree (above)"
    fi
    grep -E '^(build[^/]*|results|\.git)(/|$)|(^|/)(__pycache__|CMakeCache\.txt)(/|$)' "$dir/packed" &&
        fail "the tarball holds a build tree, results/, git or a cache (above)"
    for file in LICENSE CMakeLists.txt src/bucket_sort.cpp tools/check_output_main.cpp; do
        grep -qxF "$file" "$dir/packed" || fail "the tarball has no $file"
    done
    echo "packed: $(wc -l <"$dir/packed") files"

    # A site's build: a fresh directory, no git, plain CMake, the program and the checker.
    mkdir "$dir/site"
    tar -xzf "$tarball" -C "$dir/site" || { echo "FAIL: unpacking"; exit 1; }
    tree=$dir/site/bucket_sort-$version
    # shellcheck disable=SC1091 # checked on its own
    source "$here/path_without.sh"
    path_without "$dir/bin" git
    mpi_cxx=$(sed -n 's/^MPI_CXX_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt")
    generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
    if ! PATH=$dir/bin "$cmake" -S "$tree" -B "$tree/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DMPI_CXX_COMPILER="$mpi_cxx" -DBUCKET_SORT_BUILD_TESTS=OFF -DBUCKET_SORT_BUILD_BENCHMARKS=OFF \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        echo "FAIL: configuring the unpacked tarball"
        exit 1
    fi
    if ! PATH=$dir/bin "$cmake" --build "$tree/build" --parallel 4 --target bucket_sort check_output \
        >"$dir/build.log" 2>&1; then
        tail -30 "$dir/build.log"
        echo "FAIL: building the unpacked tarball"
        exit 1
    fi
    echo "built the program and the checker in $tree/build with no git on PATH"
    exact_job 2 "$tree/build/src/bucket_sort" "$tree/build/tools/check_output"
    ;;
lintian)
    command -v lintian >/dev/null || missing "lintian is not installed (Debian: lintian, which scripts/setup.sh installs)"
    deb
    # Root gets a line saying it is not recommended, and nothing else differs.
    lintian "$deb" >"$dir/lintian.out" 2>&1
    status=$?
    grep -v 'running with root privileges' "$dir/lintian.out"
    grep -q '^E: ' "$dir/lintian.out" && fail "lintian found errors in $(basename "$deb")"
    # 0 clean, 1 tags of some severity, 2 a failure of lintian itself.
    [ "$status" -le 1 ] || fail "lintian ended with status $status"
    ;;
dpkg)
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: installing a Debian package needs root"; exit 77; }
    command -v dpkg >/dev/null || { echo "SKIP: no dpkg here"; exit 77; }
    deb
    # Its dependencies, installed where missing.
    absent=()
    for name in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g'); do
        case $(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null) in ii*) ;; *) absent+=("$name") ;; esac
    done
    if [ "${#absent[@]}" -gt 0 ]; then
        echo "installing its dependencies: ${absent[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${absent[@]}" >/dev/null ||
            { echo "FAIL: apt-get install ${absent[*]}"; exit 1; }
    fi
    # One install at a time on this machine, whichever tree's suite runs it;
    # held until the package is removed.
    exec {lock}>>/tmp/bucket_sort-dpkg.lock
    flock "$lock"
    # A package of this name installed before is someone's own, not this test's.
    case $(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) in
    "" | un* | pn*) ;;
    *)
        echo "SKIP: $package is already installed here ($(dpkg-query -W -f='${Status}' "$package")); this test would replace it"
        exit 77
        ;;
    esac
    installed=1
    dpkg -i "$deb" >"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg -i $(basename "$deb")"; exit 1; }
    dpkg -L "$package" | sort >"$dir/listed"
    echo "installed $package: $(wc -l <"$dir/listed") paths"
    programs=/usr/libexec/bucket_sort/$version-$mpi
    for file in "$programs/bucket_sort" "$programs/bucket_sort_check_output" \
        "/usr/share/modulefiles/bucket_sort/$version-$mpi" "/usr/share/doc/$package/copyright"; do
        grep -qxF "$file" "$dir/listed" || fail "the package has no $file"
    done
    exact_job 4 "$programs/bucket_sort" "$programs/bucket_sort_check_output"
    dpkg -r "$package" >"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg -r $package"; exit 1; }
    installed=0
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)
    case $status in "" | "unknown ok not-installed") ;; *) fail "after dpkg -r, $package is '$status'" ;; esac
    # Every path it listed gone, but the directories that other packages own too.
    while IFS= read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
        echo "  left: $path"
        fail "$path is left after dpkg -r"
    done <"$dir/listed"
    [ "$failed" -eq 0 ] && echo "removed $package: nothing of it left"
    ;;
*)
    echo "unknown mode '$mode'"
    exit 2
    ;;
esac
exit "$failed"
