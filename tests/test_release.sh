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
#           (beside it the other MPI's package, when OTHER_BUILD_DIR has
#           that MPI's programs: the two stand side by side)
# usage: test_release.sh MODE CMAKE CPACK BUILD_DIR SOURCE_DIR MPI MPIEXEC [OTHER_BUILD_DIR OTHER_MPI]
set -u
mode=$1 cmake=$2 cpack=$3 build=$4 source=$5 mpi=$6 mpiexec=$7 other_build=${8:-} other_mpi=${9:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package=bucket-sort-$mpi

dir=$(mktemp -d "${TMPDIR:-/tmp}/release_test.XXXXXX")
installed=()
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    if [ "${#installed[@]}" -gt 0 ]; then
        echo "removing ${installed[*]}, left installed by this test"
        dpkg -r "${installed[@]}" >/dev/null 2>&1 || echo "FAIL: dpkg -r ${installed[*]} in the clean-up"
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

# launch PROCESSES MPI: the launcher's arguments for a job on this machine alone.
launch() {
    launch=(-np "$1")
    if [ "$2" = openmpi ]; then
        launch+=(--oversubscribe)
        [ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)
    fi
}

# exact_job PROCESSES PROGRAM CHECKER [MPI LAUNCHER]: a job of the real
# program judged by the checker; this build's MPI unless named.
exact_job() {
    launch "$1" "${4:-$mpi}"
    "${5:-$mpiexec}" "${launch[@]}" "$2" >"$dir/run.out" 2>"$dir/run.err" ||
        { cat "$dir/run.err"; fail "the job of $2 ended non-zero"; return 1; }
    "$3" --ranks "$1" "$dir/run.out" || fail "the checker found the job of $2 unsound"
}

# deb BUILD_DIR PACKAGE: the Debian package of that build, made into
# $dir/PACKAGE; its path in $deb.
deb() {
    local tool
    for tool in dpkg-shlibdeps file; do
        command -v "$tool" >/dev/null ||
            missing "$tool is not installed (Debian: dpkg-dev, file), which CPack asks for the package's libraries"
    done
    "$cpack" -G DEB -B "$dir/$2" --config "$1/CPackConfig.cmake" >"$dir/cpack.log" 2>&1 ||
        { cat "$dir/cpack.log"; echo "FAIL: cpack -G DEB in $1"; exit 1; }
    deb=$(ls "$dir/$2/${2}_$version-"*_*.deb 2>/dev/null)
    [ -f "$deb" ] || { ls "$dir/$2"; echo "FAIL: no package $2 of version $version"; exit 1; }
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
    deb "$build" "$package"
    # Root gets a line saying it is not recommended, and nothing else differs.
    lintian "$deb" >"$dir/lintian.out" 2>&1
    status=$?
    grep -v 'running with root privileges' "$dir/lintian.out"
    if grep -q '^E: ' "$dir/lintian.out"; then
        fail "lintian found errors in $(basename "$deb")"
    elif [ "$status" -ne 0 ]; then
        fail "lintian ended with status $status"
    fi
    ;;
dpkg)
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: installing a Debian package needs root"; exit 77; }
    command -v dpkg >/dev/null || { echo "SKIP: no dpkg here"; exit 77; }
    deb "$build" "$package"
    packages=("$package") debs=("$deb") mpis=("$mpi") launchers=("$mpiexec")
    # Beside it the other MPI's package, where the Slurm tests' fixture has
    # built that MPI's programs: the two install side by side.
    if [ -n "$other_build" ] && [ -x "$other_build/src/bucket_sort" ] && [ -x "$other_build/tools/check_output" ]; then
        deb "$other_build" "bucket-sort-$other_mpi"
        packages+=("bucket-sort-$other_mpi") debs+=("$deb") mpis+=("$other_mpi")
        launchers+=("$(sed -n 's/^MPIEXEC_EXECUTABLE:FILEPATH=//p' "$other_build/CMakeCache.txt")")
    else
        echo "no build of the other MPI beside this one: $package alone"
    fi
    # Their dependencies, installed where missing.
    absent=()
    for name in $(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends | tr ',' '\n'; done |
        sed 's/[(|].*//; s/ //g' | sort -u); do
        case $(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null) in ii*) ;; *) absent+=("$name") ;; esac
    done
    if [ "${#absent[@]}" -gt 0 ]; then
        echo "installing their dependencies: ${absent[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${absent[@]}" >/dev/null ||
            { echo "FAIL: apt-get install ${absent[*]}"; exit 1; }
    fi
    # One install at a time on this machine, whichever tree's suite runs it;
    # held until the packages are removed.
    exec {lock}>>/tmp/bucket_sort-dpkg.lock
    flock "$lock"
    # A package of these names installed before is someone's own, not this test's.
    for name in "${packages[@]}"; do
        case $(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null) in
        "" | un* | pn*) ;;
        *)
            echo "SKIP: $name is already installed here ($(dpkg-query -W -f='${Status}' "$name")); this test would replace it"
            exit 77
            ;;
        esac
    done
    installed=("${packages[@]}")
    dpkg -i "${debs[@]}" >"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; echo "FAIL: dpkg -i ${debs[*]##*/}"; exit 1; }
    : >"$dir/listed"
    for i in "${!packages[@]}"; do
        name=${packages[$i]} variant=${mpis[$i]}
        dpkg -L "$name" | sort >"$dir/$name.listed"
        cat "$dir/$name.listed" >>"$dir/listed"
        echo "installed $name: $(wc -l <"$dir/$name.listed") paths"
        programs=/usr/libexec/bucket_sort/$version-$variant
        for file in "$programs/bucket_sort" "$programs/bucket_sort_check_output" \
            "/usr/share/modulefiles/bucket_sort/$version-$variant" "/usr/share/doc/$name/copyright" \
            "/usr/share/doc/$name/LICENSE"; do
            grep -qxF "$file" "$dir/$name.listed" || fail "$name has no $file"
        done
        exact_job 4 "$programs/bucket_sort" "$programs/bucket_sort_check_output" "$variant" "${launchers[$i]}"
    done
    dpkg -r "${packages[@]}" >"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; echo "FAIL: dpkg -r ${packages[*]}"; exit 1; }
    installed=()
    for name in "${packages[@]}"; do
        status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)
        case $status in "" | "unknown ok not-installed") ;; *) fail "after dpkg -r, $name is '$status'" ;; esac
    done
    # Every path they listed gone, but the directories that other packages own too.
    sort -u "$dir/listed" | while IFS= read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
        echo "left after dpkg -r: $path"
    done >"$dir/left"
    if [ -s "$dir/left" ]; then cat "$dir/left"; fail "paths are left after dpkg -r (above)"; fi
    [ "$failed" -eq 0 ] && echo "removed ${packages[*]}: nothing of them left"
    ;;
*)
    echo "unknown mode '$mode'"
    exit 2
    ;;
esac
exit "$failed"
