#!/usr/bin/env bash
# Builds what a run needs, then sorts with P processes:
#   scripts/run.sh [P] [--timeout S] [mpirun options...]
# The report is about 10 MB: redirect it, e.g. scripts/run.sh 4 > run.txt
# Exits 0 only when the job succeeded and all of its output reached standard
# output.
set -euo pipefail

fail() { printf 'run.sh: %s\n' "$*" >&2; }

# A closed standard output would lose the whole report: not worth a run.
if ! { exec {probe}>&1; } 2>/dev/null; then
  fail "standard output is closed: the report would be lost; not starting"
  exit 1
fi
exec {probe}>&-

case "${BASH_SOURCE[0]}" in */*) source "${BASH_SOURCE[0]%/*}/setup.sh" ;; *) source ./setup.sh ;; esac

PROCESSES="${1:-4}"
shift || true
if ! [[ "$PROCESSES" =~ ^[1-9][0-9]*$ ]]; then
  log "usage: scripts/run.sh [P] [--timeout S] [mpirun options...]   (P: number of processes, default 4)"
  exit 2
fi

# mpirun's --timeout, wherever it stands among the options, or MPIEXEC_TIMEOUT.
TIMEOUT="${MPIEXEC_TIMEOUT:-}"
previous=""
for arg in "$@"; do
  case "$previous" in --timeout | -timeout) TIMEOUT="$arg" ;; esac
  previous="$arg"
done
if [ -n "$TIMEOUT" ] && ! [[ "$TIMEOUT" =~ ^[1-9][0-9]*$ ]]; then
  log "--timeout wants whole seconds above 0, not '$TIMEOUT'"
  exit 2
fi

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
MPIRUN_OPTIONS=()
MPIRUN_ENV=()
if [ "$EUID" -eq 0 ]; then MPIRUN_OPTIONS+=(--allow-run-as-root); fi
if job_is_local "$@"; then
  MPIRUN_OPTIONS+=(--oversubscribe)
  user_chose pml || MPIRUN_ENV+=(OMPI_MCA_pml=ob1)
  user_chose btl || MPIRUN_ENV+=(OMPI_MCA_btl=self,vader)
  if [ "$PROCESSES" -gt 2 ] && ! user_chose hwloc_base_binding_policy; then
    MPIRUN_ENV+=(OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported)
  fi
fi

setup_for_run bucket_sort

PROGRAM="$BUILD_DIR/src/bucket_sort"
# Every process of this job carries this in its environment, so that what a
# failed job leaves behind can be found and ended.
JOB_MARK="BUCKET_SORT_RUN=$$.${EPOCHREALTIME/[.,]/}"
log "${MPIRUN_ENV[*]}${MPIRUN_ENV[*]:+ }mpirun -np $PROCESSES ${MPIRUN_OPTIONS[*]}${*:+ }$* $PROGRAM"

# Copies the job's output to standard output. When that fails it says why and
# reads on to the end: Open MPI 4.1's mpirun hangs or crashes once its output
# pipe breaks, and ignores a failed write of its own.
keep_output() {
  trap '' INT TERM HUP PIPE
  local error
  if { error="$(cat 2>&1 >&3)"; } 3>&1; then return 0; fi
  cat > /dev/null
  fail "the output did not all reach standard output (${error#cat: write error: });" \
    "the report there is incomplete"
  return 1
}

# The pids of the processes that carry this job's mark.
job_processes() {
  local file pid
  for file in $(grep -lsxzF -- "$JOB_MARK" /proc/[0-9]*/environ); do
    pid="${file#/proc/}"
    echo "${pid%/environ}"
  done
}

# Ends every process of the job that is still there.
end_job() {
  local pids
  pids="$(job_processes)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
}

# Past the time limit mpirun ends the job itself; should it not do so soon
# after, this ends the job for it.
WATCHDOG_GRACE=5
watchdog=""
if [ -n "$TIMEOUT" ]; then
  (
    sleeper=""
    trap '[ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep $((TIMEOUT + WATCHDOG_GRACE)) &
    sleeper=$!
    wait "$sleeper" || exit 0
    fail "mpirun did not end the job ${WATCHDOG_GRACE} s past its time limit; ending it"
    end_job
  ) </dev/null >/dev/null &
  watchdog=$!
  trap 'kill "$watchdog" 2>/dev/null || true' EXIT
fi

started="${EPOCHREALTIME/[.,]/}"
set +e
# Standard error goes to both through a copy: bash's own notice of a job that
# was stopped and then killed goes nowhere.
exec {stderr}>&2
{
  {
    export "$JOB_MARK" "${MPIRUN_ENV[@]}"
    exec mpirun -np "$PROCESSES" "${MPIRUN_OPTIONS[@]}" "$@" "$PROGRAM" 2>&"$stderr"
  } | keep_output 2>&"$stderr"
} 2>/dev/null
statuses=("${PIPESTATUS[@]}")
set -e
job_status="${statuses[0]}"
output_status="${statuses[1]}"
ended="${EPOCHREALTIME/[.,]/}"
elapsed_ms=$(( (ended - started) / 1000 ))
printf -v elapsed "%d.%03d s" $((elapsed_ms / 1000)) $((elapsed_ms % 1000))

if [ "$job_status" -ne 0 ]; then
  # A job that failed may leave ranks behind (a stopped one, for instance).
  end_job
  if [ -n "$TIMEOUT" ] && [ "$elapsed_ms" -ge $((TIMEOUT * 1000)) ]; then
    fail "the job ran into its time limit of $TIMEOUT s and was ended after $elapsed" \
      "(mpirun's status $job_status)"
  else
    fail "mpirun ended with status $job_status after $elapsed"
  fi
  exit "$job_status"
fi
if [ "$output_status" -ne 0 ]; then exit 1; fi
