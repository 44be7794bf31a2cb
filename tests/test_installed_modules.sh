#!/bin/bash
# The install and its modulefile: this tree installed into a temporary prefix,
# and beside it the other MPI's build when there is one, neither overwriting
# the other; then, from a fresh login shell under Lmod and again under
# Environment Modules, for each MPI: module use, module load, an exact job
# through the installed program and the installed checker, and module unload.
# usage: test_installed_modules.sh CMAKE BUILD_DIR MPI [OTHER_BUILD_DIR OTHER_MPI]
# Environment Modules conflicts with Lmod as a Debian package: its
# modulecmd.tcl is unpacked from the package (apt-get download) into
# BUILD_DIR/environment-modules, once, and run with tclsh.
set -u
cmake=$1 build=$2 mpi=$3 other_build=${4:-} other_mpi=${5:-}
processes=4

dir=$(mktemp -d "${TMPDIR:-/tmp}/installed_modules_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
# Missing tools fail the suite as root, which installs them, and skip otherwise.
missing() {
    if [ "$(id -u)" -eq 0 ]; then fail "$*"; else echo "SKIP: $*"; exit 77; fi
}
prefix=$dir/prefix
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# install BUILD MPI: into the prefix; its files listed in $dir/MPI.files.
install() {
    "$cmake" --install "$1" --prefix "$prefix" >"$dir/$2.log" 2>&1 || { cat "$dir/$2.log"; fail "install of $1"; return 1; }
    sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$dir/$2.log" | sort >"$dir/$2.files"
}
mpis=()
install "$build" "$mpi" && mpis+=("$mpi")
if [ -n "$other_build" ] && [ -x "$other_build/src/bucket_sort" ] && [ -x "$other_build/tools/check_output" ]; then
    # Side by side: what both install is the docs alone, the same files.
    if install "$other_build" "$other_mpi"; then
        mpis+=("$other_mpi")
        shared=$(comm -12 "$dir/$mpi.files" "$dir/$other_mpi.files")
        echo "installed by both: $(echo "$shared" | grep -c .) files"
        echo "$shared" | grep -v "^$prefix/share/doc/bucket_sort/" | grep . && fail "both install the files above"
        for variant in "$mpi" "$other_mpi"; do
            [ -x "$prefix/libexec/bucket_sort/$version-$variant/bucket_sort" ] || fail "no program of $variant"
        done
    fi
else
    echo "no build of the other MPI beside this one: $mpi alone"
fi

# The installed pages link only to what is installed with them, or to the
# web: a link to the records or scripts of the source tree is text there.
docs=$prefix/share/doc/bucket_sort
if [ ! -f "$docs/README.md" ] || [ ! -f "$docs/docs/slurm.md" ]; then fail "the pages are not in $docs"; fi
pages=0
while IFS= read -r page; do
    pages=$((pages + 1))
    while IFS= read -r target; do
        target=${target%%#*}
        case $target in '' | *:*) continue ;; esac
        [ -e "$(dirname "$page")/$target" ] || fail "the installed ${page#"$docs"/} links to $target, which is not installed"
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
done < <(find "$docs" -name '*.md')
[ "$pages" -ge 2 ] || fail "only $pages installed pages"
[ -z "$(find "$prefix" -path '*/results/*' -print -quit)" ] || fail "the records under results/ were installed"

# The module systems: Lmod's own set-up in a login shell, and Environment
# Modules' modulecmd.tcl as a shell function.
lmod_init=/etc/profile.d/lmod.sh
[ -r "$lmod_init" ] || missing "Lmod is not installed ($lmod_init; Debian: lmod, which scripts/setup.sh installs)"
modulecmd=$build/environment-modules/usr/lib/x86_64-linux-gnu/modulecmd.tcl
if [ ! -r "$modulecmd" ]; then
    unpack=$dir/unpack
    mkdir -p "$unpack"
    if (cd "$unpack" && apt-get download environment-modules >/dev/null 2>&1) &&
        dpkg-deb -x "$unpack"/environment-modules_*.deb "$unpack/root" &&
        rm -rf "$build/environment-modules" && mv "$unpack/root" "$build/environment-modules"; then
        echo "unpacked $(ls "$unpack")"
    fi
fi
[ -r "$modulecmd" ] || missing "no modulecmd.tcl of Environment Modules (apt-get download environment-modules failed)"
command -v tclsh >/dev/null || missing "tclsh is not installed (Debian: tcl)"
[ "$failed" -eq 0 ] || exit 1

systems=(lmod environment-modules)
for system in "${systems[@]}"; do
    for variant in "${mpis[@]}"; do
        name=bucket_sort/$version-$variant
        launch=(-np "$processes")
        case $variant in
        openmpi)
            launch+=(--oversubscribe)
            [ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)
            words="MPI: Open MPI"
            ;;
        *) words="MPI: MPICH" ;;
        esac
        setup=""
        [ "$system" = environment-modules ] &&
            setup="unset -f module ml 2>/dev/null; module() { eval \"\$(tclsh '$modulecmd' bash \"\$@\")\"; }"
        # A fresh login shell of a user with a plain PATH.
        env -i HOME="${HOME:-/root}" USER="$(id -un)" PATH=/usr/local/bin:/usr/bin:/bin TERM=dumb \
            bash -l -c "$setup
            set -u
            module use '$prefix/share/modulefiles' || exit 11
            module load '$name' || exit 12
            echo \"program: \$(command -v bucket_sort)\"
            echo \"checker: \$(command -v bucket_sort_check_output)\"
            echo \"mpi: \$BUCKET_SORT_MPI\"
            module whatis '$name' 2>&1 | grep -F '$words' || exit 13
            \"\$BUCKET_SORT_MPIEXEC\" ${launch[*]} bucket_sort > '$dir/run.out' || exit 14
            bucket_sort_check_output --ranks $processes '$dir/run.out'
            module unload '$name'
            if command -v bucket_sort >/dev/null; then echo 'still on PATH after unload'; exit 15; fi
            " >"$dir/shell.out" 2>"$dir/shell.err"
        status=$?
        echo "== $system, $name: status $status"
        cat "$dir/shell.out"
        [ "$status" -eq 0 ] || { cat "$dir/shell.err"; fail "$system, $name: status $status"; continue; }
        out=$(cat "$dir/shell.out")
        programs=$prefix/libexec/bucket_sort/$version-$variant
        says=("program: $programs/bucket_sort" "checker: $programs/bucket_sort_check_output"
              "mpi: $variant" "ok: $processes ranks, 1000000 values, total ")
        for piece in "${says[@]}"; do
            [[ "$out" == *"$piece"* ]] || fail "$system, $name: no '$piece'"
        done
    done
done
exit $failed
