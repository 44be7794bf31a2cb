#!/usr/bin/env bash
# Brings a machine to a built tree for one MPI: asks the compiler, CMake and
# the MPI's wrappers on PATH whether the build can go ahead, installs what is
# missing where it can (apt-get, on Debian or Ubuntu, as root or through
# sudo), configures and builds. Safe to run again; skips what is already
# done. Sourced by run.sh and test.sh; may also be run on its own
# (scripts/setup.sh --help).
set -euo pipefail

# The tree: the parent of this script's directory, named as cd would name it
# (by the path, not through links); without a subshell when the path is plain.
case "${BASH_SOURCE[0]}" in /*) ROOT_DIR="${BASH_SOURCE[0]%/*}" ;; */*) ROOT_DIR="${PWD%/}/${BASH_SOURCE[0]%/*}" ;; *) ROOT_DIR="$PWD" ;; esac
case "$ROOT_DIR" in
  *//* | */./* | */../* | */. | */..) ROOT_DIR="$(cd "$ROOT_DIR/.." && pwd)" ;;
  ?*/*) ROOT_DIR="${ROOT_DIR%/*}" ;;
  *) ROOT_DIR="$(cd "$ROOT_DIR/.." && pwd)" ;;
esac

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
    MPI_WORDS="Open MPI"
    # The names the wrapper and the launcher go by, Debian's own first.
    MPI_WRAPPERS=(mpicxx mpicxx.openmpi mpic++)
    MPI_LAUNCHERS=(mpirun.openmpi mpirun mpiexec)
    DEFAULT_BUILD_DIR="$ROOT_DIR/build"
    ;;
  mpich)
    # hwloc-nox: lstopo, by which run.sh hands every rank the machine's topology.
    MPI_PACKAGES=(mpich libmpich-dev hwloc-nox)
    MPI_WORDS="MPICH"
    # Debian's generic mpicxx stays Open MPI's while both are installed.
    MPI_WRAPPERS=(mpicxx.mpich mpicxx)
    MPI_LAUNCHERS=(mpiexec.mpich mpiexec.hydra mpiexec)
    DEFAULT_BUILD_DIR="$ROOT_DIR/build-mpich"
    ;;
  *)
    fail "BUCKET_SORT_MPI must be openmpi or mpich, not '$BUCKET_SORT_MPI'"
    exit 2
    ;;
esac
BUILD_DIR="${BUILD_DIR:-$DEFAULT_BUILD_DIR}"
export BUCKET_SORT_MPI

# Debian packages of what building and running the program needs: a C++17
# compiler, CMake, Ninja (or make) and the MPI. Nothing else: the rest is
# optional, and the build leaves out what it cannot find.
RUN_PACKAGES=(
  g++ make cmake ninja-build
  "${MPI_PACKAGES[@]}"
)
# Further packages the tests, the benchmarks and the scaling study need. The
# suite builds and runs on both MPIs, so it needs both. Lmod and tclsh for
# the installed modulefile (Environment Modules conflicts with Lmod as a
# package; its test unpacks its modulecmd.tcl itself).
TEST_PACKAGES=(
  pkg-config libgtest-dev libbenchmark-dev
  openmpi-bin libopenmpi-dev mpich libmpich-dev hwloc-nox
  lmod tcl
  gnuplot-nox python3
  iproute2 valgrind shellcheck
  slurmctld slurmd slurm-client munge
  nftables vde-switch vde-wirefilter iputils-ping procps
  libsimgrid-dev
  libopen-trace-format2-dev otf2-tools python3-otf2
  # The Clang build of the tree; the Debian packages' libraries (CPack asks
  # file and dpkg-shlibdeps) and lintian on them.
  clang file dpkg-dev lintian
  # The 512-bit kernels' cases under Bochs: the emulator (bochs-term stands in
  # for its GUI, which would bring wxWidgets), the guest's ISO and initramfs,
  # and what building its small kernel from source needs.
  bochs bochs-term bochsbios vgabios
  xorriso isolinux syslinux-common busybox-static cpio
  linux-source-6.1 xz-utils bc bison flex libelf-dev lz4
)

setup_help() {
  cat <<'EOF'
usage: scripts/setup.sh
       scripts/setup.sh --help

Asks the tools on PATH (the C++ compiler, CMake, Ninja or make, the MPI's
compiler wrapper and launcher) whether the build can go ahead, and installs
what is missing with apt-get on Debian or Ubuntu (through sudo when not root);
then installs the test suite's packages that are missing (one dpkg-query),
configures the build directory once (Ninja when it is there) and builds
everything, for the MPI that BUCKET_SORT_MPI names:

  BUCKET_SORT_MPI=openmpi   (the default) Open MPI, built in build/
  BUCKET_SORT_MPI=mpich     MPICH, built in build-mpich/ with mpicxx.mpich

BUILD_DIR=DIR builds in DIR instead. run.sh and test.sh do the same before
they run; run.sh looks for what the build and the run need alone. The test
suite's packages (GoogleTest, Google Benchmark, both MPIs, valgrind, Slurm,
munge, nftables, VDE, gnuplot, OTF2, Lmod) are installed only on Debian or
Ubuntu; elsewhere the build leaves out what it cannot find, and says so.
On a cluster without root, load the compiler and MPI first (module load).

Exit status:
  0  everything is installed and built
  1  a tool the build needs is missing and cannot be installed here (one
     line names it, its Debian package, and the module to load), a package
     could not be installed, or configuring or building failed (its output
     comes first)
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
    # shellcheck disable=SC2163 # the mark is NAME=VALUE, exported as such
    [ -z "$INTERRUPTIBLE_MARK" ] || export "$INTERRUPTIBLE_MARK"
    if [ -n "$output" ]; then exec > "$output" 2>&1; fi
    exec "$@"
  ) &
  INTERRUPTIBLE_PID=$!
  wait "$INTERRUPTIBLE_PID" || status=$?
  INTERRUPTIBLE_PID=""
  return "$status"
}

# True when apt-get may install packages here: Debian or Ubuntu (or a
# derivative), with apt-get, as root or with sudo. Otherwise sets
# CANNOT_INSTALL to why not.
CANNOT_INSTALL=""
can_install() {
  local id=""
  if [ -r /etc/os-release ]; then
    # shellcheck source=/dev/null # the machine's own
    id="$(. /etc/os-release && echo "${ID:-} ${ID_LIKE:-}")"
  fi
  case " $id " in
    *" debian "* | *" ubuntu "*) ;;
    *) CANNOT_INSTALL="not Debian or Ubuntu"; return 1 ;;
  esac
  if ! command -v apt-get >/dev/null 2>&1; then CANNOT_INSTALL="no apt-get here"; return 1; fi
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    CANNOT_INSTALL="not root, and no sudo here"
    return 1
  fi
  CANNOT_INSTALL=""
}

# The first of NAME... on PATH whose output of ARGS says it is the tool
# wanted: matches PATTERN (grep -E), or, with an empty PATTERN, ends 0 (an
# MPICH wrapper says whose it is even when its compiler is missing and it
# fails); its name in FOUND_TOOL. first_answering PATTERN "ARGS" NAME...
first_answering() {
  local pattern="$1" args="$2" name text status
  shift 2
  FOUND_TOOL=""
  for name in "$@"; do
    command -v "$name" >/dev/null 2>&1 || continue
    status=0
    # shellcheck disable=SC2086 # the options, a word each
    text="$("$name" $args 2>&1 </dev/null)" || status=$?
    if { [ -z "$pattern" ] && [ "$status" -eq 0 ]; } ||
      { [ -n "$pattern" ] && grep -qE -- "$pattern" <<< "$text"; }; then
      FOUND_TOOL="$name"
      return 0
    fi
  done
  return 1
}

# Asks the tools themselves whether the build can go ahead: sets MISSING
# (what is missing, in words) and MISSING_PACKAGES (their Debian packages),
# and MPI_CONFIGURE, the wrapper CMake is to take.
find_build_tools() {
  MISSING=()
  MISSING_PACKAGES=()
  MPI_CONFIGURE=()
  local version
  if version="$(cmake --version 2>/dev/null)"; then
    version="${version#cmake version }"
    version="${version%%$'\n'*}"
    local major="${version%%.*}" minor="${version#*.}"
    minor="${minor%%.*}"
    if ! [[ "$major.$minor" =~ ^[0-9]+\.[0-9]+$ ]] ||
      [ "$major" -lt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -lt 16 ]; }; then
      MISSING+=("CMake 3.16 or newer (cmake is $version)")
      MISSING_PACKAGES+=(cmake)
    fi
  else
    MISSING+=("cmake")
    MISSING_PACKAGES+=(cmake)
  fi
  if ! first_answering "" --version ninja make; then
    MISSING+=("ninja or make")
    MISSING_PACKAGES+=(ninja-build)
  fi
  # A compiler named by CXX is the user's, and CMake judges it.
  local compiler=1
  if [ -z "${CXX:-}" ] && ! first_answering "" --version c++ g++ clang++; then
    MISSING+=("a C++17 compiler (c++, g++ or clang++)")
    MISSING_PACKAGES+=(g++)
    compiler=0
  fi
  local wrapper_says="Open MPI" wrapper_args="--showme:version" launcher_says="Open MPI|OpenRTE"
  local wrapper_package=libopenmpi-dev launcher_package=openmpi-bin
  if [ "$BUCKET_SORT_MPI" = mpich ]; then
    # MPICH's wrapper has no --showme; its -v says "mpicxx for MPICH version ...".
    wrapper_says="for MPICH" wrapper_args="-v" launcher_says="HYDRA"
    wrapper_package=libmpich-dev launcher_package=mpich
  fi
  # The wrapper answers for itself and, once there is one, for the compiler it runs.
  if first_answering "$wrapper_says" "$wrapper_args" "${MPI_WRAPPERS[@]}" &&
    { [ "$compiler" -eq 0 ] || "$FOUND_TOOL" --version >/dev/null 2>&1 </dev/null; }; then
    [ "$FOUND_TOOL" = mpicxx ] || MPI_CONFIGURE=(-DMPI_CXX_COMPILER="$FOUND_TOOL")
  else
    MISSING+=("$MPI_WORDS's C++ compiler wrapper (${MPI_WRAPPERS[*]})")
    MISSING_PACKAGES+=("$wrapper_package")
  fi
  if ! first_answering "$launcher_says" --version "${MPI_LAUNCHERS[@]}"; then
    MISSING+=("$MPI_WORDS's launcher (${MPI_LAUNCHERS[*]})")
    MISSING_PACKAGES+=("$launcher_package")
  fi
  # Not needed, but installed with the rest where it can be: lstopo, by
  # which run.sh hands MPICH's ranks the machine's topology.
  if [ "$BUCKET_SORT_MPI" = mpich ] && [ "${#MISSING[@]}" -gt 0 ] &&
    ! command -v lstopo-no-graphics >/dev/null 2>&1; then
    MISSING_PACKAGES+=(hwloc-nox)
  fi
  [ "${#MISSING[@]}" -eq 0 ]
}

# What the build needs, installed where it can be when missing; otherwise
# one line that names it, its Debian package, and the module to load.
require_build_tools() {
  local what
  find_build_tools && return 0
  printf -v what '%s; ' "${MISSING[@]}"
  what="${what%; }"
  if can_install; then
    log "missing: $what; installing: ${MISSING_PACKAGES[*]}"
    apt_install "${MISSING_PACKAGES[@]}"
    hash -r
    find_build_tools && return 0
    printf -v what '%s; ' "${MISSING[@]}"
    fail "still missing after installing ${MISSING_PACKAGES[*]}: ${what%; }"
    exit 1
  fi
  fail "missing: $what (Debian: ${MISSING_PACKAGES[*]}); cannot install it here" \
    "($CANNOT_INSTALL): put it on PATH, e.g. with module load $BUCKET_SORT_MPI (your" \
    "site's $MPI_WORDS) or module load gcc (a compiler), and run again"
  exit 1
}

# apt_install PACKAGE...: installs them, or ends with one line.
apt_install() {
  if ! as_root apt-get update -qq; then
    fail "apt-get update failed"
    exit 1
  fi
  # Several runs may install at once: apt waits for the other's lock.
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "$@" >/dev/null; then
    fail "could not install: $*"
    exit 1
  fi
}

# install_missing_packages PACKAGE...: the Debian packages of the list that
# the package database does not hold, installed.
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
  apt_install "${missing[@]}"
}

# What BUILD_DIR was configured with: sets CONFIGURED_MPI and
# CONFIGURED_LAUNCHER ("" before its first configure), in one look, or from
# the run cache while that holds.
read_configuration() {
  local line
  if [ "$RUN_CACHE_VALID" -eq 1 ]; then
    CONFIGURED_MPI="$RUN_CACHE_MPI"
    CONFIGURED_LAUNCHER="$RUN_CACHE_LAUNCHER"
    return 0
  fi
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
EARLY_LOCK_PID=""
lock_build_dir() {
  local mode=-s
  [ "$1" = exclusive ] && mode=-x
  # The shared lock that lock_build_dir_early began to take.
  if [ -n "$EARLY_LOCK_PID" ]; then
    local early="$EARLY_LOCK_PID"
    EARLY_LOCK_PID=""
    if wait "$early" 2>/dev/null && [ "$mode" = -s ]; then return 0; fi
  fi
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

# Begins to take the shared lock of an existing build directory without
# waiting for it, while the caller goes on: flock is a process of its own,
# whose start costs milliseconds. lock_build_dir shared then has it, or waits
# as it would have.
lock_build_dir_early() {
  [ -z "$BUILD_LOCK_FD$EARLY_LOCK_PID" ] && [ -f "$BUILD_DIR/.lock" ] && [ -w "$BUILD_DIR/.lock" ] || return 0
  { exec {BUILD_LOCK_FD}>>"$BUILD_DIR/.lock"; } 2>/dev/null || { BUILD_LOCK_FD=""; return 0; }
  flock -n -s "$BUILD_LOCK_FD" &
  EARLY_LOCK_PID=$!
}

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

# The run cache, BUILD_DIR/.run-cache: what a run of a built tree would
# otherwise look up every time, each look a process of its own (the
# configuration in CMakeCache.txt, whether Ninja has work to do), kept from
# the last run that looked. It holds while nothing it was taken from has
# changed since: its key (the MPI, the tree, the targets and the packages
# named), Debian's package database where there is one, CMakeCache.txt and
# build.ninja, and every file of the tree that the build of the targets reads
# (their sources and headers, and the CMake files of the configure). Its time
# is that of the start of the look it records, less a second, as file times
# lag the clock; a file changed since is newer than it.
RUN_CACHE_VALID=0
RUN_CACHE_STATUS=/var/lib/dpkg/status

# True when the run cache holds for TARGET...; then sets RUN_CACHE_VALID.
run_cache_holds() {
  local cache="$BUILD_DIR/.run-cache" file key
  RUN_CACHE_VALID=0
  [ -f "$cache" ] && [ ! -e "$BUILD_DIR/.configuring" ] || return 1
  RUN_CACHE_KEY=""
  RUN_CACHE_INPUTS=()
  RUN_CACHE_OUTPUTS=()
  # shellcheck disable=SC1090 # the build's own cache, written by run_cache_save
  source "$cache" 2>/dev/null || return 1
  printf -v key '%s|' "$BUCKET_SORT_MPI" "$ROOT_DIR" "$*" "${RUN_PACKAGES[*]}"
  [ "$RUN_CACHE_KEY" = "$key" ] || return 1
  for file in "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/build.ninja" \
    ${RUN_CACHE_INPUTS[@]+"${RUN_CACHE_INPUTS[@]}"}; do
    [ -e "$file" ] && ! [ "$file" -nt "$cache" ] || return 1
  done
  ! [ "$RUN_CACHE_STATUS" -nt "$cache" ] || return 1
  for file in ${RUN_CACHE_OUTPUTS[@]+"${RUN_CACHE_OUTPUTS[@]}"}; do
    [ -x "$file" ] || return 1
  done
  RUN_CACHE_VALID=1
}

# A path as ninja -t inputs prints it, in UNQUOTED: quoted for the shell when
# it holds anything but letters, digits and _+-./ ('...', each ' as '\'').
ninja_unquote() {
  UNQUOTED="$1"
  if [[ "$UNQUOTED" == "'"*"'" ]]; then
    UNQUOTED="${UNQUOTED:1:${#UNQUOTED}-2}"
    UNQUOTED="${UNQUOTED//"'\\''"/"'"}"
  fi
}

# Writes the run cache for TARGET..., from a look that began at STARTED
# ($EPOCHREALTIME): run_cache_save STARTED TARGET... Ninja names the files
# (Ninja 1.11's inputs tool; without it nothing is cached), each in a line of
# its own: -t inputs quoted as the shell would read it, -t deps and -t query
# as they are, after an indent. build.ninja itself is not read, where ninja
# escapes a space, a colon and a dollar sign.
run_cache_save() {
  local started="$1" cache="$BUILD_DIR/.run-cache" line in_phony=0 in_inputs=0
  shift
  [ -f "$BUILD_DIR/build.ninja" ] || return 0
  local -A inputs=()
  local objects=() listed text
  listed="$(ninja -C "$BUILD_DIR" -t inputs "$@" 2>/dev/null)" || return 0
  while IFS= read -r line; do
    ninja_unquote "$line"
    case "$UNQUOTED" in
      "$ROOT_DIR"/*) inputs["$UNQUOTED"]=1 ;;
      *.o) objects+=("$UNQUOTED") ;;
    esac
  done <<< "$listed"
  # The headers each object was compiled with, as the compiler named them.
  # Ninja 1.11 cuts a path of its compiler's at a quote, and then rebuilds
  # every time, for a file that is not there: nothing is cached then, as it
  # would miss the header.
  if [ "${#objects[@]}" -gt 0 ]; then
    while IFS= read -r line; do
      case "$line" in
        "    "*)
          line="${line#    }"
          [ -e "$line" ] || [ -e "$BUILD_DIR/$line" ] || return 0
          case "$line" in "$ROOT_DIR"/*) inputs["$line"]=1 ;; esac
          ;;
      esac
    done < <(ninja -C "$BUILD_DIR" -t deps "${objects[@]}" 2>/dev/null)
  fi
  # What the configure read, which build.ninja re-runs it for: its inputs,
  # implicit ones after "| ".
  while IFS= read -r line; do
    case "$line" in
      "  input: "*) in_inputs=1 ;;
      "  outputs:"*) in_inputs=0 ;;
      "    "*)
        [ "$in_inputs" -eq 1 ] || continue
        line="${line#    }"
        line="${line#| }"
        line="${line#|| }"
        case "$line" in "$ROOT_DIR"/*) inputs["$line"]=1 ;; esac
        ;;
    esac
  done < <(ninja -C "$BUILD_DIR" -t query build.ninja 2>/dev/null)
  # Without them, an edit of the configure would go unseen.
  [ -n "${inputs["$ROOT_DIR/CMakeLists.txt"]+listed}" ] || return 0
  RUN_CACHE_OUTPUTS=()
  while read -r line; do
    case "$line" in
      "input: phony") in_phony=1 ;;
      outputs:* | *:) in_phony=0 ;;
      *) [ "$in_phony" -eq 0 ] || RUN_CACHE_OUTPUTS+=("$BUILD_DIR/$line") ;;
    esac
  done < <(ninja -C "$BUILD_DIR" -t query "$@" 2>/dev/null)
  [ "${#RUN_CACHE_OUTPUTS[@]}" -gt 0 ] || return 0
  read_configuration
  RUN_CACHE_MPI="$CONFIGURED_MPI"
  RUN_CACHE_LAUNCHER="$CONFIGURED_LAUNCHER"
  RUN_CACHE_INPUTS=("${!inputs[@]}")
  printf -v RUN_CACHE_KEY '%s|' "$BUCKET_SORT_MPI" "$ROOT_DIR" "$*" "${RUN_PACKAGES[*]}"
  # Read back inside a function, as globals. Runs at once each write their
  # own, and one of them stays whole.
  text="$(declare -p RUN_CACHE_KEY RUN_CACHE_MPI RUN_CACHE_LAUNCHER RUN_CACHE_INPUTS RUN_CACHE_OUTPUTS)"
  text="${text//$'\n'declare /$'\n'declare -g }"
  if printf 'declare -g %s\n' "${text#declare }" > "$cache.$$" 2>/dev/null &&
    touch -d "@$((${started%[.,]*} - 1))" "$cache.$$" && mv -f "$cache.$$" "$cache"; then
    RUN_CACHE_VALID=1
    return 0
  fi
  rm -f "$cache.$$"
}

# What run.sh needs, the build directory left locked shared for its job:
# setup_for_run [TARGET...]. A tree that is already built is only looked at,
# so that runs of it go on side by side; while the run cache holds, not even
# that.
setup_for_run() {
  local started="$EPOCHREALTIME"
  lock_build_dir shared
  if run_cache_holds "$@"; then return 0; fi
  unlock_build_dir
  check_build_dir_mpi
  lock_build_dir shared
  if ! build_is_current "$@"; then
    unlock_build_dir
    require_build_tools
    lock_build_dir exclusive
    build_tree "$@"
    # Another build may slip in here; it builds the same sources.
    lock_build_dir shared
  fi
  run_cache_save "$started" "$@"
}

# What test.sh needs: everything built, the lock given back for the tests
# that start run.sh on this tree.
setup_for_tests() {
  require_build_tools
  if can_install; then
    install_missing_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  else
    log "the test suite's packages are not installed ($CANNOT_INSTALL): the build leaves out what it cannot find"
  fi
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
