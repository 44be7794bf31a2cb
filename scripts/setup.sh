#!/usr/bin/env bash
# Brings a Debian or Ubuntu machine to a built tree for one MPI: installs what
# is missing, configures and builds. Safe to run again; skips what is already
# done. Sourced by run.sh and test.sh; may also be run on its own
# (scripts/setup.sh --help).
set -euo pipefail

case "${BASH_SOURCE[0]}" in */*) ROOT_DIR="${BASH_SOURCE[0]%/*}/.." ;; *) ROOT_DIR=.. ;; esac
ROOT_DIR="$(cd "$ROOT_DIR" && pwd)"

# The name that starts every failure line: the script that the user ran.
SCRIPT_NAME="${SCRIPT_NAME:-setup.sh}"
fail() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
log() { printf '==> %s\n' "$*" >&2; }

# Which MPI to build on and run with. Each has its own packages and its own
# build directory, so that switching never mixes the two.
BUCKET_SORT_MPI="${BUCKET_SORT_MPI:-openmpi}"
case "$BUCKET_SORT_MPI" in
  openmpi)
    MPI_PACKAGES=(openmpi-bin libopenmpi-dev)
    MPI_CONFIGURE=()
    DEFAULT_BUILD_DIR="$ROOT_DIR/build"
    ;;
  mpich)
    # hwloc-nox: lstopo, by which run.sh hands every rank the machine's topology.
    MPI_PACKAGES=(mpich libmpich-dev hwloc-nox)
    # Debian's generic mpicxx stays Open MPI's while both are installed.
    MPI_CONFIGURE=(-DMPI_CXX_COMPILER=mpicxx.mpich)
    DEFAULT_BUILD_DIR="$ROOT_DIR/build-mpich"
    ;;
  *)
    fail "BUCKET_SORT_MPI must be openmpi or mpich, not '$BUCKET_SORT_MPI'"
    exit 2
    ;;
esac
BUILD_DIR="${BUILD_DIR:-$DEFAULT_BUILD_DIR}"
export BUCKET_SORT_MPI

# Debian packages that building and running the program needs.
RUN_PACKAGES=(
  g++ make cmake ninja-build pkg-config
  "${MPI_PACKAGES[@]}"
  libgtest-dev libbenchmark-dev
)
# Further packages the tests, the benchmarks and the scaling study need. The
# suite builds and runs on both MPIs, so it needs both.
TEST_PACKAGES=(
  openmpi-bin libopenmpi-dev mpich libmpich-dev hwloc-nox
  gnuplot-nox python3
  iproute2 valgrind
  slurmctld slurmd slurm-client munge
  nftables vde-switch vde-wirefilter iputils-ping procps
  libsimgrid-dev
  libopen-trace-format2-dev otf2-tools python3-otf2
)

setup_help() {
  cat <<'EOF'
usage: scripts/setup.sh
       scripts/setup.sh --help

Installs the Debian packages that are missing (one dpkg-query; apt-get through
sudo when not root), configures the build directory once (Ninja when it is
there) and builds everything, for the MPI that BUCKET_SORT_MPI names:

  BUCKET_SORT_MPI=openmpi   (the default) Open MPI, built in build/
  BUCKET_SORT_MPI=mpich     MPICH, built in build-mpich/ with mpicxx.mpich

BUILD_DIR=DIR builds in DIR instead. run.sh and test.sh do the same before
they run. The test suite's packages (both MPIs, valgrind, Slurm, munge,
nftables, VDE, gnuplot, OTF2) are installed too.

Exit status:
  0  everything is installed and built
  1  a package could not be installed, root was needed and there is no sudo,
     or configuring or building failed (its output comes first)
  2  a bad BUCKET_SORT_MPI, or BUILD_DIR was configured for the other MPI
Every failure is one line on standard error starting "setup.sh:".
EOF
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    fail "need root to run: $*  (not root, and no sudo here)"
    exit 1
  fi
}

# The pid of a command that a signal's trap may have to end (see interruptible).
INTERRUPTIBLE_PID=""

# A NAME=VALUE that every process of an interruptible command carries, when
# set, so that a trap can find and end what it started too.
INTERRUPTIBLE_MARK=""

# interruptible [--output FILE] COMMAND...: runs COMMAND as a child that the
# caller's traps can end at once; bash runs no trap while a command runs in its
# foreground. Its output goes to FILE when given: the child alone is
# redirected, since a redirection of this call would hold for a trap that
# runs inside it too, and the trap's own line would land in FILE.
interruptible() {
  local status=0 output=""
  if [ "$1" = --output ]; then
    output="$2"
    shift 2
  fi
  (
    [ -z "$INTERRUPTIBLE_MARK" ] || export "$INTERRUPTIBLE_MARK"
    if [ -n "$output" ]; then exec > "$output" 2>&1; fi
    exec "$@"
  ) &
  INTERRUPTIBLE_PID=$!
  wait "$INTERRUPTIBLE_PID" || status=$?
  INTERRUPTIBLE_PID=""
  return "$status"
}

# install_missing_packages PACKAGE...
install_missing_packages() {
  # One look at the package database for all of them.
  local installed
  installed=" $(dpkg-query -W -f='${db:Status-Abbrev}${Package} ' "$@" 2>/dev/null || true)"
  local missing=()
  local package
  for package in "$@"; do
    [[ "$installed" == *" ii $package "* ]] || missing+=("$package")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    log "packages: all present"
    return
  fi
  log "installing: ${missing[*]}"
  if ! as_root apt-get update -qq; then
    fail "apt-get update failed"
    exit 1
  fi
  # Several runs may install at once: apt waits for the other's lock.
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null; then
    fail "could not install: ${missing[*]}"
    exit 1
  fi
}

# What BUILD_DIR was configured with: sets CONFIGURED_MPI and
# CONFIGURED_LAUNCHER ("" before its first configure), in one look.
read_configuration() {
  local line
  CONFIGURED_MPI=""
  CONFIGURED_LAUNCHER=""
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || return 0
  while read -r line; do
    case "$line" in
      BUCKET_SORT_MPI:*) CONFIGURED_MPI="${line#*=}" ;;
      MPIEXEC_EXECUTABLE:*) CONFIGURED_LAUNCHER="${line#*=}" ;;
    esac
  done < <(grep -E '^(BUCKET_SORT_MPI|MPIEXEC_EXECUTABLE):' "$BUILD_DIR/CMakeCache.txt")
}

# Refuses a build directory configured for the other MPI.
check_build_dir_mpi() {
  read_configuration
  local configured="$CONFIGURED_MPI"
  if [ -n "$configured" ] && [ "$configured" != "$BUCKET_SORT_MPI" ]; then
    fail "$BUILD_DIR is built on $configured, not on $BUCKET_SORT_MPI; give BUILD_DIR" \
      "a directory of its own for $BUCKET_SORT_MPI"
    exit 2
  fi
}


# The build directory's lock: runs of a built program hold it shared for as
# long as their job runs; configuring and building hold it alone, so that no
# run starts a program that is half written, and no build replaces the
# program under a job that is starting it. lock_build_dir shared|exclusive
BUILD_LOCK_FD=""
lock_build_dir() {
  local mode=-s
  [ "$1" = exclusive ] && mode=-x
  if [ -z "$BUILD_LOCK_FD" ]; then
    [ -d "$BUILD_DIR" ] || mkdir -p "$BUILD_DIR" 2>/dev/null ||
      { fail "cannot make the build directory $BUILD_DIR"; exit 1; }
    if ! { exec {BUILD_LOCK_FD}>>"$BUILD_DIR/.lock"; } 2>/dev/null; then
      fail "cannot open $BUILD_DIR/.lock for writing (a build directory of another user?)"
      exit 1
    fi
  fi
  flock -n "$mode" "$BUILD_LOCK_FD" && return 0
  if [ "$mode" = -x ]; then
    printf '%s: waiting until no other run or build uses %s, to build there\n' \
      "$SCRIPT_NAME" "$BUILD_DIR" >&2
  else
    printf '%s: waiting for the build in %s to finish\n' "$SCRIPT_NAME" "$BUILD_DIR" >&2
  fi
  interruptible flock "$mode" "$BUILD_LOCK_FD"
}
unlock_build_dir() { [ -z "$BUILD_LOCK_FD" ] || flock -u "$BUILD_LOCK_FD"; }

# build_tree [TARGET...]: configures once (Ninja when it is there: its build
# that finds nothing to do takes milliseconds; a directory configured earlier
# keeps its generator), then builds the targets, or everything. The caller
# holds the build directory's lock alone.
build_tree() {
  check_build_dir_mpi
  mkdir -p "$BUILD_DIR" 2>/dev/null || { fail "cannot make the build directory $BUILD_DIR"; exit 1; }
  local output="$BUILD_DIR/.build-output" configuring="$BUILD_DIR/.configuring"
  # A configure that failed or was cut short leaves a cache behind, which may
  # hold what made it fail (a compiler that does not work, say), and no build
  # files, or old ones: such a directory is configured afresh. The mark is
  # there from the start of a configure until it has finished.
  if [ -e "$configuring" ] ||
    { [ ! -f "$BUILD_DIR/build.ninja" ] && [ ! -f "$BUILD_DIR/Makefile" ]; }; then
    rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles"
  fi
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    log "configuring in $BUILD_DIR for $BUCKET_SORT_MPI"
    local generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    : > "$configuring"
    if ! interruptible --output "$output" cmake -S "$ROOT_DIR" -B "$BUILD_DIR" \
        ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=Release \
        ${MPI_CONFIGURE[@]+"${MPI_CONFIGURE[@]}"}; then
      cat "$output" >&2
      fail "configuring $BUILD_DIR failed"
      exit 1
    fi
    rm -f "$configuring"
  fi
  log "building${1:+ $*}"
  local command
  if [ -f "$BUILD_DIR/build.ninja" ]; then
    command=(ninja -C "$BUILD_DIR" "$@")
  else
    command=(cmake --build "$BUILD_DIR" --parallel "$(nproc)")
    if [ "$#" -gt 0 ]; then command+=(--target "$@"); fi
  fi
  if ! interruptible --output "$output" "${command[@]}"; then
    cat "$output" >&2
    fail "the build failed: ${command[*]}"
    exit 1
  fi
}

# True when building TARGET... in BUILD_DIR would do nothing (Ninja alone can
# tell without building).
build_is_current() {
  [ -f "$BUILD_DIR/build.ninja" ] && [ ! -e "$BUILD_DIR/.configuring" ] || return 1
  local output
  output="$(ninja -C "$BUILD_DIR" -n "$@" 2>&1)" || return 1
  [[ "$output" == *"ninja: no work to do."* ]]
}

# What run.sh needs, the build directory left locked shared for its job:
# setup_for_run [TARGET...]. A tree that is already built is only looked at,
# so that runs of it go on side by side.
setup_for_run() {
  check_build_dir_mpi
  install_missing_packages "${RUN_PACKAGES[@]}"
  lock_build_dir shared
  if build_is_current "$@"; then return 0; fi
  unlock_build_dir
  lock_build_dir exclusive
  build_tree "$@"
  # Another build may slip in here; it builds the same sources.
  lock_build_dir shared
}

# What test.sh needs: everything built, the lock given back for the tests
# that start run.sh on this tree.
setup_for_tests() {
  install_missing_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  lock_build_dir exclusive
  build_tree
  unlock_build_dir
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    -h | --help) setup_help; exit 0 ;;
    "") ;;
    *) fail "unknown argument '$1' (usage: scripts/setup.sh [--help])"; exit 2 ;;
  esac
  setup_for_tests
fi
