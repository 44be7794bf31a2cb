#!/usr/bin/env bash
# Brings a Debian or Ubuntu machine to a built tree: installs what is missing,
# configures and builds. Safe to run again; skips what is already done.
# Sourced by run.sh and test.sh; may also be run on its own.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"

# Debian packages that building and running the program needs.
RUN_PACKAGES=(
  g++ make cmake pkg-config
  openmpi-bin libopenmpi-dev
  libgtest-dev libbenchmark-dev
)
# Further packages the tests, the benchmarks and the scaling study need.
TEST_PACKAGES=(
  gnuplot-nox python3
  iproute2 valgrind
  slurmctld slurmd slurm-client munge
  nftables vde-switch vde-wirefilter iputils-ping
)

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    log "need root to run: $*  (no sudo here)"
    exit 1
  fi
}

# install_missing_packages PACKAGE...
install_missing_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    log "packages: all present"
    return
  fi
  log "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

build_tree() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    log "configuring in $BUILD_DIR"
    cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building"
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" >/dev/null
}

# mpirun's options for this user and this job size: run-as-root only for
# root, oversubscription only when the ranks outnumber the cores.
mpirun_options() {
  local processes="$1"
  MPIRUN_OPTIONS=()
  if [ "$(id -u)" -eq 0 ]; then MPIRUN_OPTIONS+=(--allow-run-as-root); fi
  if [ "$processes" -gt "$(nproc)" ]; then MPIRUN_OPTIONS+=(--oversubscribe); fi
}

# What run.sh needs.
setup_for_run() {
  install_missing_packages "${RUN_PACKAGES[@]}"
  build_tree
}

# What test.sh needs.
setup_for_tests() {
  install_missing_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  build_tree
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  setup_for_tests
fi
