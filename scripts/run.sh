#!/bin/bash
# Builds what a run needs, then sorts with P processes under the chosen MPI's
# launcher; scripts/run.sh --help says how, docs/failures.md what each end
# means. Exits 0 only when the job succeeded and all of its output reached
# standard output.
set -euo pipefail

SCRIPT_NAME=run.sh
fail() { printf 'run.sh: %s\n' "$*" >&2; }

# The most ranks the program supports. Up to 9,990 ranks its ranges are the
# original rule's, tiling 0..10,000 with only the last rank raised
# (tests/test_bucket.cpp checks every job size up to it); past that, ranks
# before the last would meet 9,999 too, and the program cuts them differently.
MAX_PROCESSES=9990
DEFAULT_PROCESSES=4
USAGE="scripts/run.sh [P [--timeout S] [launcher options...]]"

usage_error() {
  fail "$* (usage: $USAGE; scripts/run.sh --help)"
  exit 2
}

run_help() {
  cat <<EOF
usage: $USAGE
       scripts/run.sh --help

Builds bucket_sort and check_output, and sorts with P processes (default
$DEFAULT_PROCESSES) under the MPI that BUCKET_SORT_MPI names. The build needs a C++17
compiler, CMake, Ninja or make and the MPI, found on PATH: what is missing is
installed with apt-get on Debian or Ubuntu (through sudo when not root);
elsewhere one line names it and the module to load (module load openmpi).

  BUCKET_SORT_MPI=openmpi   (the default) built in build/, started with mpirun
  BUCKET_SORT_MPI=mpich     built in build-mpich/, started with mpiexec.hydra
  BUCKET_SORT_PROGRAM=NAME  another program of the build: bucket_sort_plain
                            (the plain exchange-sort loop as its only kernel),
                            bucket_sort_small or bucket_sort_small_plain (the
                            test-sized data set); the default is bucket_sort
The report, about 10 MB, goes to standard output: scripts/run.sh 4 > run.txt

  P              the number of processes, a whole number from 1 to $MAX_PROCESSES;
                 on this machine alone, also no more than its available
                 memory holds
  --timeout S    ends the job after S whole seconds (Open MPI's own
                 --timeout; under MPICH, hydra's MPIEXEC_TIMEOUT);
                 MPIEXEC_TIMEOUT=S in the environment does the same
  options        anything else after P goes to the launcher as it is, e.g.
                 --hostfile FILE (Open MPI) or -f FILE (MPICH); but not
                 the number of processes, which is P alone

Runs in one build directory may start at once: building waits for the runs
that use the program, and a run waits for a build ("run.sh: waiting ...").
BUILD_DIR=DIR builds and runs in DIR.

Exit status:
  0      the job succeeded and the whole report reached standard output
  1      the report did not all reach standard output, the set-up or the
         build failed, or what the build needs is missing and cannot be
         installed here
  2      refused before anything was built or started: a bad P, --timeout or
         BUCKET_SORT_MPI or BUCKET_SORT_PROGRAM, a launcher option that sets the number of
         processes (-np, -n, -c, an appfile), more ranks than this machine's
         memory holds, more ranks than the hard limit of open files
         allows the launcher (ulimit -Hn), a TMPDIR without room for a
         directory or for the launcher's files, or a build directory of the
         other MPI
  N      the launcher's own status when the job failed (Open MPI's time
         limit: 110; MPICH's: 255; a killed rank: 137 or 9)
  137    the launcher hung: every process it started had ended, yet it had
         not exited 5 s later (Open MPI's mpirun after an MPI_Abort), or it
         did not end the job 5 s past its time limit; run.sh ended it
  128+N  ended by signal N (SIGHUP 129, SIGINT 130, SIGTERM 143), which ends
         the whole job with it
Every failure is one line on standard error starting "run.sh:".
EOF
}

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  run_help
  exit 0
fi

# A closed standard output would lose the whole report: not worth a run.
if ! { exec {probe}>&1; } 2>/dev/null; then
  fail "standard output is closed: the report would be lost; not starting"
  exit 1
fi
exec {probe}>&-

# P first, and nothing built or started before it is known to be good.
if [ "$#" -eq 0 ]; then
  PROCESSES=$DEFAULT_PROCESSES
else
  PROCESSES="$1"
  shift
fi
# At most as many digits as the limit, before any arithmetic: bash's own
# wraps at 2^64.
if ! [[ "$PROCESSES" =~ ^[1-9][0-9]*$ ]] || [ "${#PROCESSES}" -gt "${#MAX_PROCESSES}" ] ||
  [ "$PROCESSES" -gt "$MAX_PROCESSES" ]; then
  usage_error "P must be a whole number from 1 to $MAX_PROCESSES, not '$PROCESSES'"
fi

# True when ARG is a launcher option that sets the job's size, which P alone
# gives: Open MPI's -c, -n and -np (one dash or two), hydra's -n and -np
# (any number of dashes, and NAME=VALUE), and the files that name counts and
# programs of their own, Open MPI's --app and hydra's -configfile.
sets_the_count() {
  local name="${1#"${1%%[!-]*}"}"
  [ "$name" != "$1" ] || return 1
  case "${name%%=*}" in c | n | np | app | configfile) return 0 ;; esac
  return 1
}

# The time limit: --timeout S wherever it stands among the options, or
# MPIEXEC_TIMEOUT; and the options without it, for a launcher that has none.
TIMEOUT="${MPIEXEC_TIMEOUT:-}"
ARGS_WITHOUT_TIMEOUT=()
previous=""
for arg in "$@"; do
  case "$previous" in
    --timeout | -timeout) TIMEOUT="$arg" ;;
    *)
      case "$arg" in
        --timeout | -timeout) ;;
        *)
          if sets_the_count "$arg"; then
            usage_error "give the number of processes as P alone, not with '$arg' among the launcher's options"
          fi
          ARGS_WITHOUT_TIMEOUT+=("$arg")
          ;;
      esac
      ;;
  esac
  previous="$arg"
done
case "$previous" in --timeout | -timeout) usage_error "--timeout wants a number of seconds after it" ;; esac
PROGRAM_NAME="${BUCKET_SORT_PROGRAM:-bucket_sort}"
case "$PROGRAM_NAME" in
  bucket_sort | bucket_sort_plain | bucket_sort_small | bucket_sort_small_plain) ;;
  *) usage_error "BUCKET_SORT_PROGRAM must be bucket_sort, bucket_sort_plain, bucket_sort_small or bucket_sort_small_plain, not '$PROGRAM_NAME'" ;;
esac
if [ -n "$TIMEOUT" ] && { ! [[ "$TIMEOUT" =~ ^[1-9][0-9]*$ ]] || [ "${#TIMEOUT}" -gt 9 ]; }; then
  usage_error "--timeout wants whole seconds from 1 to 999999999, not '$TIMEOUT'"
fi

case "${BASH_SOURCE[0]}" in */*) SCRIPTS="${BASH_SOURCE[0]%/*}" ;; *) SCRIPTS=. ;; esac
source "$SCRIPTS/setup.sh"
lock_build_dir_early
source "$SCRIPTS/launch_settings.sh"

# Hydra has no --timeout option: its limit is MPIEXEC_TIMEOUT.
LAUNCHER_ARGS=("$@")
if [ "$BUCKET_SORT_MPI" = mpich ]; then
  LAUNCHER_ARGS=(${ARGS_WITHOUT_TIMEOUT[@]+"${ARGS_WITHOUT_TIMEOUT[@]}"})
fi


# On this machine alone every rank holds its own copy of the data set: refuse
# a job that cannot fit. Across hosts that is for the user to judge.
if job_is_local ${LAUNCHER_ARGS[@]+"${LAUNCHER_ARGS[@]}"}; then
  job_memory_kib "$PROCESSES"
  needed_kib="$MEMORY_KIB"
  available_memory_kib
  available_kib="$MEMORY_KIB"
  if [ -n "$available_kib" ] && [ "$needed_kib" -gt "$available_kib" ]; then
    fail "$PROCESSES ranks would need about $((needed_kib / 1024)) MiB on this machine," \
      "but only $((available_kib / 1024)) MiB are available; not starting"
    exit 2
  fi
fi

# Open files: the launcher's process that starts the ranks on this machine
# holds about four descriptors for each (its pipes to the rank and the rank's
# connection back); past its limit Open MPI's mpirun hangs for good, and
# MPICH's hydra fails at once. Measured on Open MPI 4.1.4 and MPICH 4.0.2
# with jobs of 1 to 200 ranks (Zen 5 guest): mpirun's most open at once 27 at
# P = 1, 132 at 32, 502 at 128, 636 at 200, and a job of 64 ran out at a limit
# of 280 once in three; hydra_pmi_proxy's 4P + 9 exactly, each of its ranks'
# 2P + 21. So 4P + 64, for either MPI. The soft limit is raised up to the hard
# one where that is enough, for the launcher and the ranks to inherit; across
# hosts, where the ranks here cannot be counted, it is only raised.
OPEN_FILES_NEEDED=$((4 * PROCESSES + 64))
open_files_soft="$(ulimit -Sn)"
open_files_hard="$(ulimit -Hn)"
if [ "$open_files_soft" != unlimited ] && [ "$open_files_soft" -lt "$OPEN_FILES_NEEDED" ]; then
  if [ "$open_files_hard" = unlimited ] || [ "$open_files_hard" -ge "$OPEN_FILES_NEEDED" ]; then
    ulimit -Sn "$open_files_hard"
  elif job_is_local ${LAUNCHER_ARGS[@]+"${LAUNCHER_ARGS[@]}"}; then
    fail "$PROCESSES ranks need about $OPEN_FILES_NEEDED open files for the launcher, but the" \
      "hard limit is $open_files_hard (ulimit -Hn); raise it (nofile in" \
      "/etc/security/limits.conf, or LimitNOFILE= of a systemd unit) or run fewer ranks; not starting"
    exit 2
  else
    ulimit -Sn "$open_files_hard"
  fi
fi

# --- From here on a signal ends everything that run.sh started. ---------------

JOB_PID=""
JOB_STARTED=0
OUTPUT_PID=""
STDERR_PID=""
WATCHDOG_PID=""
HANG_WATCH_PID=""
HANG_WATCH_STATUS=0
TEMP_DIR=""
# Every process of the job carries this in its environment, and the output's
# copy its own, so that what a job leaves behind can be found and ended.
JOB_MARK="BUCKET_SORT_RUN=$$.${EPOCHREALTIME/[.,]/}"
OUTPUT_MARK="BUCKET_SORT_RUN_OUTPUT=$$.${EPOCHREALTIME/[.,]/}"
# And the build's (cmake's own checks, ninja's compilers).
INTERRUPTIBLE_MARK="BUCKET_SORT_RUN_BUILD=$$.${EPOCHREALTIME/[.,]/}"

# The pids of the processes that carry MARK.
marked_processes() {
  local file pid
  # shellcheck disable=SC2013 # paths of /proc/PID/environ, a word each
  for file in $(grep -lsxzF -- "$1" /proc/[0-9]*/environ); do
    pid="${file#/proc/}"
    echo "${pid%/environ}"
  done
}

# Ends every process that carries MARK and is still there, and waits a
# moment for them to be gone: SIGKILL takes effect when each is next run,
# which on a loaded machine may be after run.sh itself has ended.
end_marked() {
  local pids
  pids="$(marked_processes "$1")"
  # shellcheck disable=SC2086 # one pid a word
  if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; wait_gone "$1" 1; fi
}
end_job() { end_marked "$JOB_MARK"; }

# Waits up to SECONDS for the processes that carry MARK to be gone.
wait_gone() {
  local mark="$1" tenths=$(($2 * 10))
  while [ "$tenths" -gt 0 ] && [ -n "$(marked_processes "$mark")" ]; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
}

# run.sh's own end of the output's pipe, while the ranks may still open it.
output=""
close_output() {
  if [ -n "$output" ]; then exec {output}>&-; fi
  output=""
}

stop_watchdog() {
  if [ -n "$WATCHDOG_PID" ]; then kill "$WATCHDOG_PID" 2>/dev/null || true; fi
  WATCHDOG_PID=""
  # The hang watch's status tells whether it ended the job (watch_for_hang).
  if [ -n "$HANG_WATCH_PID" ]; then
    kill "$HANG_WATCH_PID" 2>/dev/null || true
    wait "$HANG_WATCH_PID" 2>/dev/null || HANG_WATCH_STATUS=$?
  fi
  HANG_WATCH_PID=""
}

at_exit() {
  stop_watchdog
  if [ -n "$TEMP_DIR" ]; then rm -rf "$TEMP_DIR"; fi
}
trap at_exit EXIT

# A signal to run.sh alone ends its whole job: the launcher first, which ends
# its ranks, then whatever of the job is still there a moment later, then the
# output's copy; run.sh then ends as the signal would have ended it.
on_signal() {
  local name="$1" number="$2"
  trap '' INT TERM HUP
  if [ -n "$INTERRUPTIBLE_PID" ]; then
    kill "$INTERRUPTIBLE_PID" 2>/dev/null || true
    wait_gone "$INTERRUPTIBLE_MARK" 1
    end_marked "$INTERRUPTIBLE_MARK"
  fi
  stop_watchdog
  if [ -n "$JOB_PID" ]; then
    kill -TERM "$JOB_PID" 2>/dev/null || true
    wait_gone "$JOB_MARK" 3
    end_job
    wait "$JOB_PID" 2>/dev/null || true
  fi
  # The copy ends once the job's output closes; if not, it goes.
  close_output
  if [ -n "$OUTPUT_PID$STDERR_PID" ]; then
    wait_gone "$OUTPUT_MARK" 1
    # shellcheck disable=SC2086 # one pid a word, or none
    kill -KILL $OUTPUT_PID $STDERR_PID 2>/dev/null || true
    end_marked "$OUTPUT_MARK"
  fi
  if [ -n "$JOB_PID" ]; then
    fail "ended by SIG$name; the job was ended with it"
  elif [ "$JOB_STARTED" -eq 1 ]; then
    fail "ended by SIG$name after the job had ended"
  else
    fail "ended by SIG$name before the job started"
  fi
  exit $((128 + number))
}
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM

# The launcher and the ranks keep their own temporary files in TMPDIR (Open
# MPI would even make it, as root), and run.sh, under a time limit, the
# launcher's errors and the end of its output. A TMPDIR that cannot hold them
# is the user's to mend, and is refused before anything is built: another
# place would hide it.
if [ -n "${TMPDIR:-}" ] && { [ ! -d "$TMPDIR" ] || [ ! -w "$TMPDIR" ]; }; then
  fail "TMPDIR=$TMPDIR is not a writable directory, where the launcher and run.sh keep" \
    "their temporary files; not starting"
  exit 2
fi
# Nor may it be almost full: Open MPI's PMIx then fails in MPI_Init and
# mpirun hangs once the job has ended. Its files took 8.1 MiB for jobs of 1 to
# 200 ranks (docs/failures.md); hydra keeps none there, and run.sh, under a
# time limit, a few KiB.
# shellcheck disable=SC2034 # read by name, TMPDIR_NEED_KIB_$BUCKET_SORT_MPI
TMPDIR_NEED_KIB_openmpi=10240
# shellcheck disable=SC2034 # read by name, TMPDIR_NEED_KIB_$BUCKET_SORT_MPI
TMPDIR_NEED_KIB_mpich=64
tmp_need="TMPDIR_NEED_KIB_$BUCKET_SORT_MPI"
if tmp_free="$(stat -f -c '%a %S' -- "${TMPDIR:-/tmp}" 2>/dev/null)"; then
  tmp_free=$(( ${tmp_free% *} * ${tmp_free#* } / 1024 ))
  if [ "$tmp_free" -lt "${!tmp_need}" ]; then
    fail "${TMPDIR:+TMPDIR=}${TMPDIR:-/tmp} has $tmp_free KiB free, but the launcher and run.sh" \
      "need about ${!tmp_need} KiB there for their temporary files;" \
      "free some or give TMPDIR another directory; not starting"
    exit 2
  fi
fi
if [ -n "$TIMEOUT" ] && ! TEMP_DIR="$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_run.XXXXXX" 2>&1)"; then
  reason="${TEMP_DIR##*: }"
  TEMP_DIR=""
  fail "cannot make a temporary directory in ${TMPDIR:-/tmp} ($reason); give TMPDIR a" \
    "writable directory; not starting"
  exit 2
fi

# run.sh runs the program of 1,000,000 values: a tree built for another size
# (BUCKET_SORT_VALUE_COUNT) is not its to run.
refuse_other_value_count() {
  local line
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || return 0
  line="$(grep -m1 '^BUCKET_SORT_VALUE_COUNT:' "$BUILD_DIR/CMakeCache.txt" || true)"
  if [ -n "$line" ] && [ "${line#*=}" != 1000000 ]; then
    fail "$BUILD_DIR is built for a data set of ${line#*=} values, not 1000000;" \
      "run.sh runs the program as it is: give BUILD_DIR a directory of its own"
    exit 2
  fi
}
refuse_other_value_count

# The checker too, so that a run can be judged as the README shows.
setup_for_run "$PROGRAM_NAME" check_output

# What the launcher gets besides the user's options: see launch_settings.sh.
launch_settings "$PROCESSES" ${LAUNCHER_ARGS[@]+"${LAUNCHER_ARGS[@]}"}
if [ "$BUCKET_SORT_MPI" = mpich ] && [ -n "$TIMEOUT" ]; then MPIRUN_ENV+=(MPIEXEC_TIMEOUT="$TIMEOUT"); fi

PROGRAM="$BUILD_DIR/src/$PROGRAM_NAME"
read_configuration
LAUNCHER="$CONFIGURED_LAUNCHER"
if [ -z "$LAUNCHER" ]; then
  fail "$BUILD_DIR names no MPI launcher (MPIEXEC_EXECUTABLE); remove it and run again"
  exit 1
fi

# Copies the job's output to standard output. When that fails it says why and
# reads on to the end: Open MPI 4.1's mpirun hangs or crashes once its output
# pipe breaks, and ignores a failed write of its own. Under MPICH's time limit
# the last 4 KiB go to OUTPUT_TAIL too, where hydra says it ran out.
keep_output() {
  trap '' INT TERM HUP PIPE
  # shellcheck disable=SC2163 # the mark is NAME=VALUE, exported as such
  export "$OUTPUT_MARK"
  local error
  if { error="$(copy_output 2>&1 >&3)"; } 3>&1; then return 0; fi
  if [ -n "${OUTPUT_TAIL:-}" ]; then tail -c 4096 > "$OUTPUT_TAIL"; else cat > /dev/null; fi
  error="${error%%$'\n'*}"
  fail "the output did not all reach standard output (${error##*: });" \
    "the report there is incomplete"
  return 1
}
# The copy itself; with a tail to keep, tee, which must stop at a failed
# write (with SIGPIPE ignored, GNU tee would drop that output and go on).
copy_output() {
  [ -n "${OUTPUT_TAIL:-}" ] || exec cat
  local status=0
  tee --output-error=exit -- >(exec tail -c 4096 > "$OUTPUT_TAIL") || status=$?
  wait "$!"
  return "$status"
}

# Past the time limit the launcher ends the job itself; should it not do so
# soon after, this ends the job for it.
WATCHDOG_GRACE=5
if [ -n "$TIMEOUT" ]; then
  (
    sleeper=""
    trap '[ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep $((TIMEOUT + WATCHDOG_GRACE)) &
    sleeper=$!
    wait "$sleeper" || exit 0
    fail "the launcher did not end the job ${WATCHDOG_GRACE} s past its time limit; ending it"
    : > "$TEMP_DIR/watchdog"
    end_job
  ) </dev/null >/dev/null &
  WATCHDOG_PID=$!
fi

# Open MPI 4.1.4's mpirun may hang for good in its finalize once a rank has
# called MPI_Abort, every rank a zombie that it never reaps
# (docs/failures.md). A launcher all of whose children have ended, some of
# them unreaped, for HANG_GRACE s is taken as hung: this ends the job and
# exits HANG_ENDED. One that has reaped them all may still be writing out
# their output, and is left alone.
HANG_GRACE=5
HANG_ENDED=3
watch_for_hang() {
  local launcher="$1" looks=0 file line rest ppid running zombies sleeper=""
  trap '[ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' TERM
  while :; do
    # A look costs some 20 ms of CPU time on a busy machine: one a second.
    sleep 1 &
    sleeper=$!
    wait "$sleeper" || true
    sleeper=""
    running=0 zombies=0
    for file in /proc/[0-9]*/stat; do
      { read -r line < "$file"; } 2>/dev/null || continue
      # "PID (NAME) STATE PPID ...", NAME perhaps with spaces and parentheses.
      rest="${line##*) }"
      ppid="${rest#* }"
      [ "${ppid%% *}" = "$launcher" ] || continue
      case "$rest" in Z*) zombies=$((zombies + 1)) ;; *) running=$((running + 1)) ;; esac
    done
    if [ "$running" -eq 0 ] && [ "$zombies" -gt 0 ]; then looks=$((looks + 1)); else looks=0; fi
    # The first look that saw them may have come just after they ended.
    if [ "$looks" -gt "$HANG_GRACE" ]; then
      trap '' TERM
      end_job
      exit "$HANG_ENDED"
    fi
  done
}

# The launcher's output reaches the copy through a pipe, and each side has
# a pid of its own that a signal's trap can end: the copy is a process
# substitution.
exec {stderr}>&2
OUTPUT_TAIL=""
if [ -n "$TIMEOUT" ]; then
  # The launcher says on its standard error (Open MPI) or at the end of its
  # output (hydra) when the job ran into its limit.
  if [ "$BUCKET_SORT_MPI" = mpich ]; then OUTPUT_TAIL="$TEMP_DIR/output"; fi
  mkfifo "$TEMP_DIR/err"
  (
    trap '' INT TERM HUP PIPE
    # shellcheck disable=SC2163 # the mark is NAME=VALUE, exported as such
    export "$OUTPUT_MARK"
    exec tee -- "$TEMP_DIR/errors" < "$TEMP_DIR/err" >&"$stderr"
  ) &
  STDERR_PID=$!
fi
exec {output}> >(keep_output)
OUTPUT_PID=$!

# On this machine each rank opens that pipe as its standard output itself,
# through run.sh's own end of it, which stays open until the job has ended,
# once it has made sure that it is run.sh's pipe; the launcher keeps the
# ranks' standard error (launch_settings.sh).
PROGRAM_ARGV=("$PROGRAM")
if [ "$OUTPUT_DIRECT" -eq 1 ] && [ -p "/proc/$$/fd/$output" ] && output_identity "/proc/$$/fd/$output"; then
  PROGRAM_ARGV=("${OUTPUT_WRAPPER[@]}" "$OUTPUT_IDENTITY" "/proc/$$/fd/$output" "$PROGRAM")
fi
printf -v launch ' %q' "${PROGRAM_ARGV[@]}"
log "${MPIRUN_ENV[*]}${MPIRUN_ENV[*]:+ }$LAUNCHER -np $PROCESSES${MPIRUN_OPTIONS[*]:+ }${MPIRUN_OPTIONS[*]}${LAUNCHER_ARGS[*]:+ }${LAUNCHER_ARGS[*]}$launch"

started="${EPOCHREALTIME/[.,]/}"
(
  # shellcheck disable=SC2163 # the mark is NAME=VALUE, exported as such
  export "$JOB_MARK" ${MPIRUN_ENV[@]+"${MPIRUN_ENV[@]}"}
  if [ -n "$TIMEOUT" ]; then exec 2> "$TEMP_DIR/err"; fi
  exec {output}>&-
  exec "$LAUNCHER" -np "$PROCESSES" ${MPIRUN_OPTIONS[@]+"${MPIRUN_OPTIONS[@]}"} \
    ${LAUNCHER_ARGS[@]+"${LAUNCHER_ARGS[@]}"} "${PROGRAM_ARGV[@]}"
) >&"$output" &
JOB_PID=$!
watch_for_hang "$JOB_PID" </dev/null >/dev/null &
HANG_WATCH_PID=$!
if [ "${#PROGRAM_ARGV[@]}" -eq 1 ]; then close_output; fi
JOB_STARTED=1
# No notice of bash's own on a job that was stopped and then killed.
job_status=0
wait "$JOB_PID" 2>/dev/null || job_status=$?
ended="${EPOCHREALTIME/[.,]/}"
stop_watchdog
# A launcher that had to be ended failed its job, whatever it exited with.
if [ "$HANG_WATCH_STATUS" -eq "$HANG_ENDED" ] && [ "$job_status" -eq 0 ]; then job_status=137; fi
# A job that failed may leave ranks behind (a stopped one, for instance),
# which may hold the output open.
if [ "$job_status" -ne 0 ]; then end_job; fi
# The copy ends once the last writer closes.
close_output
output_status=0
wait "$OUTPUT_PID" || output_status=$?
if [ -n "$STDERR_PID" ]; then wait "$STDERR_PID" || true; fi
JOB_PID=""
OUTPUT_PID=""
STDERR_PID=""
elapsed_ms=$(( (ended - started) / 1000 ))
printf -v elapsed "%d.%03d s" $((elapsed_ms / 1000)) $((elapsed_ms % 1000))

# True when the launcher itself said that the job ran into its time limit.
launcher_reported_time_limit() {
  [ -n "$TIMEOUT" ] || return 1
  case "$BUCKET_SORT_MPI:$job_status" in
    openmpi:*) grep -qsF "The user-provided time limit for job execution has been reached" "$TEMP_DIR/errors" ;;
    mpich:255) tail -c 4096 "$OUTPUT_TAIL" 2>/dev/null | grep -qF "APPLICATION TIMED OUT" ;;
    *) return 1 ;;
  esac
}

if [ "$job_status" -ne 0 ]; then
  if [ -n "$TEMP_DIR" ] && [ -e "$TEMP_DIR/watchdog" ]; then
    :  # the watchdog has said why
  elif [ "$HANG_WATCH_STATUS" -eq "$HANG_ENDED" ]; then
    fail "${LAUNCHER##*/} hung: every process it started had ended, but it had not exited" \
      "${HANG_GRACE} s later; it and the job were ended after $elapsed (status $job_status)"
  elif launcher_reported_time_limit; then
    fail "the job ran into its time limit of $TIMEOUT s and was ended after $elapsed" \
      "(${LAUNCHER##*/}'s status $job_status)"
  else
    fail "${LAUNCHER##*/} ended with status $job_status after $elapsed"
  fi
  exit "$job_status"
fi
if [ "$output_status" -ne 0 ]; then exit 1; fi
