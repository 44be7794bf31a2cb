#!/bin/bash
# Configures scratch trees with one MPI's compiler wrapper: without a launcher
# CMake must take that MPI's own; with another MPI's launcher it must stop,
# since that launcher would start every rank as a job of its own.
# usage: test_mpi_launcher.sh CMAKE SOURCE_DIR      (exit 77: not both MPIs here)
set -u
cmake=$1 source=$2
for tool in mpicxx.openmpi mpiexec.openmpi mpicxx.mpich mpiexec.mpich; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_launcher.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# configure NAME WRAPPER [LAUNCHER]: sets status, out and cache.
configure() {
  local dir="$scratch/$1" extra=()
  [ -n "${3:-}" ] && extra=(-DMPIEXEC_EXECUTABLE="$(command -v "$3")")
  out=$("$cmake" -S "$source" -B "$dir" -DMPI_CXX_COMPILER="$2" "${extra[@]}" \
        -DBUCKET_SORT_BUILD_TESTS=OFF -DBUCKET_SORT_BUILD_BENCHMARKS=OFF 2>&1)
  status=$?
  cache="$dir/CMakeCache.txt"
}

# The MPI a launcher belongs to, by its own word.
launcher_kind() {
  case "$("$1" --version 2>&1)" in
    *"Open MPI"* | *OpenRTE*) echo openmpi ;;
    *HYDRA*) echo mpich ;;
    *) echo unknown ;;
  esac
}

for case in "mpich mpicxx.mpich mpiexec.openmpi openmpi" "openmpi mpicxx.openmpi mpiexec.mpich mpich"; do
  read -r kind wrapper launcher other <<< "$case"
  configure "derived-$kind" "$wrapper"
  if [ "$status" -ne 0 ]; then
    fail "$wrapper alone: configure failed: $out"
  else
    derived=$(sed -n 's/^MPIEXEC_EXECUTABLE:[A-Z]*=//p' "$cache")
    [ "$(launcher_kind "$derived")" = "$kind" ] || fail "$wrapper alone: launcher $derived is not $kind's"
    # A generic name is the alternatives', which may later point at the other MPI.
    case "${derived##*/}" in
      mpiexec | mpirun) fail "$wrapper alone: launcher $derived is a generic name, not $kind's own" ;;
    esac
    grep -qx "BUCKET_SORT_MPI:INTERNAL=$kind" "$cache" || fail "$wrapper alone: BUCKET_SORT_MPI is not $kind"
  fi
  configure "refused-$kind" "$wrapper" "$launcher"
  [ "$status" -ne 0 ] || fail "$wrapper with $launcher: configured, should have stopped"
  printf '%s\n' "$out" | tr -s ' \n' ' ' | grep -q "is a launcher of $other, but .* builds for $kind" ||
    fail "$wrapper with $launcher: no clear message: $out"
done
[ "$failed" -eq 0 ] && echo "each wrapper takes its own MPI's launcher and refuses the other's"
exit "$failed"
