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

case "${BASH_SOURCE[0]}" in */*) SCRIPTS="${BASH_SOURCE[0]%/*}" ;; *) SCRIPTS=. ;; esac
source "$SCRIPTS/setup.sh"
source "$SCRIPTS/launch_settings.sh"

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

# What mpirun gets besides the user's options: see launch_settings.sh.
launch_settings "$PROCESSES" "$@"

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
