#!/usr/bin/env bash
# How scripts/run.sh starts mpirun for a job: sourced by run.sh, and run on its
# own by the benchmarks, which time jobs started the same way:
#   scripts/launch_settings.sh P [mpirun options...]
# prints one "env NAME=VALUE" line for each variable of mpirun's environment
# and one "option X" line for each option that run.sh adds before the user's.

# True when the job stays on this machine: no hosts among the options, no
# default hostfile that lists any, no batch system's allocation.
job_is_local() {
  local arg line
  for arg in "$@"; do
    case "$arg" in
      -H | --host | -host | --hostfile | -hostfile | --machinefile | -machinefile | \
        --default-hostfile | -default-hostfile | --rankfile | -rankfile | -rf | \
        --host=* | --hostfile=* | --machinefile=* | orte_default_hostfile) return 1 ;;
    esac
  done
  if [ -n "${SLURM_JOB_ID:-}${SLURM_JOBID:-}${PBS_JOBID:-}${LSB_JOBID:-}${PE_HOSTFILE:-}" ] ||
    [ -n "${OMPI_MCA_orte_default_hostfile:-}" ]; then
    return 1
  fi
  for file in /etc/openmpi/openmpi-default-hostfile; do
    [ -r "$file" ] || continue
    while read -r line || [ -n "$line" ]; do
      line="${line%%#*}"
      [[ "$line" =~ [^[:space:]] ]] && return 1
    done < "$file"
  done
  return 0
}

# True when the user chose MCA parameter NAME: in an OMPI_MCA_ variable or in
# their own parameter file. (A --mca on the command line wins over the
# environment that run.sh sets, so it needs no look.)
user_chose() {
  local name="$1" variable="OMPI_MCA_$1" line
  [ -n "${!variable:-}" ] && return 0
  local file="${HOME:-/nonexistent}/.openmpi/mca-params.conf"
  [ -r "$file" ] || return 1
  while read -r line || [ -n "$line" ]; do
    [[ "$line" =~ ^[[:space:]]*"$name"[[:space:]]*= ]] && return 0
  done < "$file"
  return 1
}

# mpirun's options and MCA environment for this job: run-as-root only for
# root. On this machine alone: oversubscription allowed; shared memory as the
# transport, chosen outright, since probing for fabric libraries costs about
# 0.2 s of start-up; and Open MPI's own binding of more than two ranks (to a
# NUMA node) kept even with more ranks than cores, where Open MPI drops it and
# every unbound rank then reads the machine's topology itself (0.17 s at P=16).
# Across hosts Open MPI finds the fabric itself.
#   launch_settings P [MPIRUN_OPTION...] sets MPIRUN_OPTIONS and MPIRUN_ENV.
launch_settings() {
  local processes="$1"
  shift
  MPIRUN_OPTIONS=()
  MPIRUN_ENV=()
  if [ "$EUID" -eq 0 ]; then MPIRUN_OPTIONS+=(--allow-run-as-root); fi
  if job_is_local "$@"; then
    MPIRUN_OPTIONS+=(--oversubscribe)
    user_chose pml || MPIRUN_ENV+=(OMPI_MCA_pml=ob1)
    user_chose btl || MPIRUN_ENV+=(OMPI_MCA_btl=self,vader)
    if [ "$processes" -gt 2 ] && ! user_chose hwloc_base_binding_policy; then
      MPIRUN_ENV+=(OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported)
    fi
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [[ "${1:-}" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 P [mpirun options...]" >&2; exit 2; }
  launch_settings "$@"
  for entry in ${MPIRUN_ENV[@]+"${MPIRUN_ENV[@]}"}; do printf 'env %s\n' "$entry"; done
  for entry in "${MPIRUN_OPTIONS[@]}"; do printf 'option %s\n' "$entry"; done
fi
