#!/usr/bin/env bash
# Brings a Debian or Ubuntu machine to a built tree: installs what is missing,
# configures and builds. Safe to run again; skips what is already done.
# Sourced by run.sh and test.sh; may also be run on its own.
set -euo pipefail

case "${BASH_SOURCE[0]}" in */*) ROOT_DIR="${BASH_SOURCE[0]%/*}/.." ;; *) ROOT_DIR=.. ;; esac
ROOT_DIR="$(cd "$ROOT_DIR" && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"

# Debian packages that building and running the program needs.
RUN_PACKAGES=(
  g++ make cmake ninja-build pkg-config
  openmpi-bin libopenmpi-dev
  libgtest-dev libbenchmark-dev
)
# Further packages the tests, the benchmarks and the scaling study need.
TEST_PACKAGES=(
  gnuplot-nox python3
  iproute2 valgrind
  slurmctld slurmd slurm-client munge
  nftables vde-switch vde-wirefilter iputils-ping
  libsimgrid-dev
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
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# build_tree [TARGET...]: configures once (Ninja when it is there: its build
# that finds nothing to do takes milliseconds; a directory configured earlier
# keeps its generator), then builds the targets, or everything.
build_tree() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    log "configuring in $BUILD_DIR"
    local generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    cmake -S "$ROOT_DIR" -B "$BUILD_DIR" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building${1:+ $*}"
  local command
  if [ -f "$BUILD_DIR/build.ninja" ]; then
    command=(ninja -C "$BUILD_DIR" "$@")
  else
    command=(cmake --build "$BUILD_DIR" --parallel "$(nproc)")
    if [ "$#" -gt 0 ]; then command+=(--target "$@"); fi
  fi
  local output
  if ! output="$("${command[@]}" 2>&1)"; then
    printf '%s\n' "$output" >&2
    log "the build failed: ${command[*]}"
    exit 1
  fi
}

# What run.sh needs: setup_for_run [TARGET...]
setup_for_run() {
  install_missing_packages "${RUN_PACKAGES[@]}"
  build_tree "$@"
}

# What test.sh needs.
setup_for_tests() {
  install_missing_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  build_tree
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  setup_for_tests
fi
