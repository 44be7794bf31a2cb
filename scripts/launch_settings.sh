#!/usr/bin/env bash
# How scripts/run.sh starts the launcher for a job: sourced by run.sh, and run
# on its own by the benchmarks, which time jobs started the same way
# (scripts/launch_settings.sh --help).

# The MPI whose launcher is meant; run.sh has it from setup.sh.
BUCKET_SORT_MPI="${BUCKET_SORT_MPI:-openmpi}"
case "${BASH_SOURCE[0]}" in */*) LAUNCH_SETTINGS_ROOT="${BASH_SOURCE[0]%/*}/.." ;; *) LAUNCH_SETTINGS_ROOT=.. ;; esac

launch_settings_help() {
  cat <<'EOF'
usage: scripts/launch_settings.sh P [launcher options...]
       scripts/launch_settings.sh --output-wrapper
       scripts/launch_settings.sh --help

Prints what scripts/run.sh adds when it starts a job of P ranks with these
options of the user's, under the MPI that BUCKET_SORT_MPI names (openmpi, the
default, or mpich), one item a line:
  env NAME=VALUE    a variable of the launcher's environment
  option X          an option that run.sh puts before the user's
  launcher NAME     the launcher's name (run.sh itself takes the one that
                    CMake derived for its build directory)
  local yes|no      whether the job stays on this machine
  output direct|launcher
                    whether each rank opens run.sh's output pipe itself
                    (through OUTPUT_WRAPPER) or the launcher forwards it
Nothing is built or started; under MPICH the machine's topology file may be
written into the build directory (BUILD_DIR, or build-mpich/) once.
--output-wrapper prints OUTPUT_WRAPPER and an empty identity, one word a
line: a rank started as those words, then PIPE PROGRAM..., writes its
standard output into PIPE itself (run.sh's ranks check first that PIPE is
run.sh's own, and keep the launcher's otherwise).
Where the job's hosts or the launcher's shaping of the output cannot be
judged for sure, the launcher's own defaults hold: "local no", "output
launcher", and nothing of this machine's own. The options and every
settings file are read in one walk; the job is taken to leave the machine on:
  - an option neither launcher is known by, or a word among the options that
    is no option;
  - Open MPI's -H, --host, --hostfile, --machinefile, --default-hostfile,
    --rankfile (-rf), --app, --hnp, -am, -tune, and --mca or --gmca with
    orte_default_hostfile (a file that lists a host), orte_default_dash_host,
    orte_rankfile, rmaps_rank_file_path, ras or ras_simulator_*; the same
    parameters in an OMPI_MCA_ variable, ~/.openmpi/mca-params.conf, the
    system's openmpi-mca-params.conf and its override file (in
    OPAL_SYSCONFDIR when set); a host in the system's default hostfile;
    parameter files named in place of Open MPI's own
    (mca_base_param_files, mca_base_envar_file_prefix,
    mca_base_param_file_prefix, mca_base_override_param_file);
  - hydra's -hosts, -host, -hostlist, -machine, -machines, -machinelist, -f,
    -hostfile, -machinefile, -configfile, an -rmk other than user, a
    -launcher other than ssh, rsh or fork (in any number of dashes, and as
    NAME=VALUE); HYDRA_HOST_FILE, a HYDRA_RMK or HYDRA_LAUNCHER of a batch
    system, any other HYDRA_ variable but HYDRA_CONFIG_FILE,
    HYDRA_LAUNCHER_EXEC, HYDRA_BOOTSTRAP_EXEC, HYDRA_IFACE and HYDRA_TOPOLIB,
    MPIEXEC_PREFIX_*, and the options above in hydra's configuration file
    (HYDRA_CONFIG_FILE, ~/.mpiexec.hydra.conf, /usr/etc/mpiexec.hydra.conf);
  - a batch system's allocation: SLURM_JOB_ID, SLURM_JOBID, SLURM_NODELIST,
    PBS_JOBID, PBS_ENVIRONMENT, PBS_NODEFILE, LSB_JOBID, LSB_MCPU_HOSTS,
    LSB_DJOB_HOSTFILE, PE_HOSTFILE, COBALT_JOBID, COBALT_NODEFILE,
    LOADL_STEP_ID or LOADL_HOSTFILE.

Exit status: 0, or 2 for a bad P or BUCKET_SORT_MPI.
EOF
}

# How many words after the option NAME (its dashes stripped) belong to it,
# in ARITY. One table serves both launchers: no name means one thing to Open
# MPI's mpirun 4.1 and another to MPICH's hydra, and each refuses the other's
# own. An option that neither knows takes none, and is judged unsure
# (option_verdict).
option_arity() {
  case "$1" in
    # Open MPI's parameters (NAME VALUE); hydra's variables for the ranks.
    mca | gmca | genv | env) ARITY=2 ;;
    # Both launchers'.
    n | np | host | hostfile | machinefile | wdir | bind-to | map-by) ARITY=1 ;;
    # Open MPI's.
    am | app | c | N | H | cf | cartofile | cpu-list | cpu-set | cpus-per-proc | cpus-per-rank | debugger | \
      default-hostfile | hnp | launch-agent | max-restarts | max-vm-size | npernode | npersocket | ompi-server | \
      output-filename | path | personality | ppr | prefix | preload-files | rank-by | report-events | report-pid | \
      report-uri | rf | rankfile | stdin | timeout | tune | wd | x | xml-file | xterm) ARITY=1 ;;
    # Hydra's.
    f | hosts | hostlist | machine | machines | machinelist | configfile | genvlist | envlist | launcher | \
      launcher-exec | bootstrap | bootstrap-exec | rmk | topolib | membind | demux | iface | ppn | \
      prepend-pattern | outfile-pattern | errfile-pattern | outfile | errfile | output-from | nameserver | \
      localhost | usize | order-nodes | gpus-per-proc) ARITY=1 ;;
    *) ARITY=0 ;;
  esac
}

# Reads launcher options as the launchers do and asks PREDICATE of each:
# `PREDICATE option NAME VALUE`, NAME without its dashes and VALUE its first
# word (after NAME=, else the word after it; "" for none), and for Open MPI's
# parameters (--mca NAME VALUE, -gmca) `PREDICATE param NAME VALUE`; a word
# that is no option, `PREDICATE word WORD`. Each spelling either launcher
# takes: hydra strips any number of dashes and takes NAME=VALUE, Open MPI one
# dash or two. True as soon as PREDICATE is.
#   options_any PREDICATE [OPTION...]
options_any() {
  local predicate="$1" arg name words=()
  shift
  while [ "$#" -gt 0 ]; do
    arg="$1"
    shift
    name="${arg#"${arg%%[!-]*}"}"
    case "$name" in "$arg" | "") "$predicate" word "$arg" && return 0; continue ;; esac
    words=()
    if [[ "$name" == *=* ]]; then
      words=("${name#*=}")
      name="${name%%=*}"
    fi
    option_arity "$name"
    while [ "${#words[@]}" -lt "$ARITY" ] && [ "$#" -gt 0 ]; do
      words+=("$1")
      shift
    done
    case "$name" in
      mca | gmca) "$predicate" param "${words[0]-}" "${words[1]-}" && return 0 ;;
      *) "$predicate" option "$name" "${words[0]-}" && return 0 ;;
    esac
  done
  return 1
}

# What an option of the user's (NAME without its dashes, VALUE its first
# word) tells of the job, in VERDICT: "hosts" when it names hosts or may (a
# host list, a hostfile, a rankfile, an appfile or a configuration file, a
# batch system to ask, an existing daemon set); "shapes" when the launcher
# then shapes the ranks' output itself, which only its forwarding does (a
# rank's tag or time on each line, XML, files of their own, standard error
# merged in, a terminal each, the output of some ranks alone); "harmless"
# for the options known to do neither; and "unsure" for every other one.
option_verdict() {
  case "$1" in
    H | host | hosts | hostlist | machine | machines | machinelist | f | hostfile | machinefile | \
      default-hostfile | rf | rankfile | app | configfile | hnp | ompi-server | nolocal | skip-launch-node)
      VERDICT=hosts ;;
    rmk) if [ "$2" = user ]; then VERDICT=harmless; else VERDICT=hosts; fi ;;
    launcher | bootstrap) case "$2" in ssh | rsh | fork) VERDICT=harmless ;; *) VERDICT=hosts ;; esac ;;
    tag-output | timestamp-output | output-filename | merge-stderr-to-stdout | xml | xml-file | xterm | \
      output-proctable | prepend-rank | l | prepend-pattern | outfile-pattern | errfile-pattern | outfile | \
      errfile | output-from)
      VERDICT=shapes ;;
    # Open MPI's, then hydra's, that place, bind, report or set the
    # environment on this machine alone.
    allow-run-as-root | oversubscribe | nooversubscribe | bind-to | bind-to-core | bind-to-socket | bycore | \
      bynode | byslot | map-by | rank-by | ppr | npernode | npersocket | pernode | N | cpu-list | cpu-set | \
      cpus-per-proc | cpus-per-rank | use-hwthread-cpus | report-bindings | display-map | display-devel-map | \
      display-diffable-map | display-allocation | display-devel-allocation | display-topo | q | quiet | v | \
      verbose | x | wdir | wd | path | prefix | noprefix | timeout | report-state-on-timeout | \
      get-stack-traces | stdin | max-restarts | disable-recovery | enable-recovery | launch-agent | \
      use-regexp | do-not-resolve | leave-session-attached | show-progress | report-pid | report-uri | \
      genv | env | genvlist | envlist | genvall | genvnone | envall | envnone | membind | topolib | demux | \
      iface | ppn | usize | info | print-all-exitcodes | disable-auto-cleanup | disable-hostname-propagation | \
      launcher-exec | bootstrap-exec | localhost | gpus-per-proc | enable-x)
      VERDICT=harmless ;;
    *) VERDICT=unsure ;;
  esac
}

# The same for Open MPI's parameter NAME set to VALUE: those that name hosts
# (a hostfile that lists some, a host list, a rankfile, an allocator chosen or
# simulated nodes); those of its forwarding (iof, the framework, and iof_*)
# and of mpirun's output options above (orte_tag_output, orte_xml_file,
# orte_xterm, ...); and those that read more settings from files of their
# own (mca_base_param_files, --tune's and --am's files, the override file),
# which are unsure. Any other parameter is harmless.
param_verdict() {
  VERDICT=harmless
  case "$1:$2" in
    orte_default_hostfile: | orte_default_hostfile:none) ;;
    orte_default_hostfile:*) hostfile_lists_hosts "$2" && VERDICT=hosts ;;
    orte_default_dash_host:?* | orte_rankfile:?* | rmaps_rank_file_path:?* | ras:?* | ras_simulator_*) VERDICT=hosts ;;
    orte_*_output:* | orte_xml_file:* | orte_xterm:* | orte_map_stddiag_to_stdout:* | iof:* | iof_*) VERDICT=shapes ;;
    mca_base_param_files:* | mca_param_files:* | mca_base_param_file_*:* | mca_base_envar_file_prefix:* | \
      mca_base_override_param_file:*) VERDICT=unsure ;;
  esac
}

# True when the hostfile FILE lists a host, or cannot be read.
hostfile_lists_hosts() {
  local line lines=()
  [ -r "$1" ] || return 0
  mapfile -t lines < "$1"
  for line in ${lines[@]+"${lines[@]}"}; do
    case "$line" in \#* | "") continue ;; esac
    line="${line%%#*}"
    [[ "$line" == *[![:space:]]* ]] && return 0
  done
  return 1
}

# Notes what one setting tells (options_any's predicate): `option NAME
# VALUE`, `param NAME VALUE` or `word WORD`, a word that is no option, after
# which the launcher reads no options and so cannot be judged. True once the
# job is judged both far and shaped, when nothing more can change the
# judgement.
judge_setting() {
  case "$1" in
    option) option_verdict "$2" "$3" ;;
    param)
      param_verdict "$2" "$3"
      # Open MPI's default hostfile, unless the user turned it off.
      [ "$2:$3" != orte_default_hostfile:none ] || JUDGED_DEFAULT_HOSTFILE=0
      ;;
    *) VERDICT=unsure ;;
  esac
  case "$VERDICT" in
    hosts) JUDGED_FAR=1 ;;
    shapes) JUDGED_SHAPED=1 ;;
    unsure) JUDGED_FAR=1 JUDGED_SHAPED=1 ;;
  esac
  [ "$JUDGED_FAR$JUDGED_SHAPED" = 11 ]
}

# Open MPI's parameters in its parameter file FILE, each judged; those of the
# user's own noted in USER_PARAMS too (user_chose). True once the judgement
# is complete (judge_setting).
judge_param_file() {
  local file="$1" own="${2-}" line name value lines=()
  [ -e "$file" ] || return 1
  # One Open MPI may read but this cannot.
  if [ ! -r "$file" ]; then judge_setting word "$file"; return; fi
  mapfile -t lines < "$file"
  for line in ${lines[@]+"${lines[@]}"}; do
    case "$line" in [[:space:]]*) line="${line#"${line%%[![:space:]]*}"}" ;; esac
    case "$line" in [a-z]*=*) ;; *) continue ;; esac
    name="${line%%=*}"
    name="${name%"${name##*[![:space:]]}"}"
    value="${line#*=}"
    value="${value#"${value%%[![:space:]]*}"}"
    [ "$own" != own ] || USER_PARAMS+=" $name "
    judge_setting param "$name" "${value%%[[:space:]]*}" && return 0
  done
  return 1
}

# Open MPI's own settings, each judged: its OMPI_MCA_ variables, its
# parameter files (the user's, the system's, and the system's override file,
# which wins over both; those of mca_base_param_files are unsure), and the
# system's default hostfile. Its system files are in OPAL_SYSCONFDIR when
# set, as Open MPI's own are.
judge_ompi_settings() {
  local variable etc="${OPAL_SYSCONFDIR:-/etc/openmpi}"
  for variable in ${!OMPI_MCA_@}; do
    [ -n "${!variable}" ] || continue
    USER_PARAMS+=" ${variable#OMPI_MCA_} "
    judge_setting param "${variable#OMPI_MCA_}" "${!variable}" && return 0
  done
  judge_param_file "${HOME:-/nonexistent}/.openmpi/mca-params.conf" own && return 0
  judge_param_file "$etc/openmpi-mca-params.conf" && return 0
  judge_param_file "$etc/openmpi-mca-params-override.conf" && return 0
  if [ "$JUDGED_DEFAULT_HOSTFILE" -eq 1 ] && [ -r "$etc/openmpi-default-hostfile" ] &&
    hostfile_lists_hosts "$etc/openmpi-default-hostfile"; then
    JUDGED_FAR=1
  fi
  return 1
}

# The words of hydra's configuration file, the first of HYDRA_CONFIG_FILE,
# ~/.mpiexec.hydra.conf and its system's file that exists, without its
# comments, in HYDRA_CONFIG_WORDS; false when there is none.
hydra_config_words() {
  local - file line lines=()
  # Words, not file names to expand.
  set -f
  HYDRA_CONFIG_WORDS=()
  for file in ${HYDRA_CONFIG_FILE:+"$HYDRA_CONFIG_FILE"} "${HOME:-/nonexistent}/.mpiexec.hydra.conf" \
    /usr/etc/mpiexec.hydra.conf; do
    [ -f "$file" ] || continue
    mapfile -t lines < "$file"
    for line in ${lines[@]+"${lines[@]}"}; do
      line="${line%%#*}"
      # shellcheck disable=SC2206 # a line's words, as hydra splits them
      HYDRA_CONFIG_WORDS+=($line)
    done
    return 0
  done
  return 1
}

# Hydra's own settings, each judged: its variables (a host file, a batch
# system or a launcher of one; any other HYDRA_ variable is unsure) and the
# options of its configuration file.
judge_hydra_settings() {
  local variable
  for variable in ${!HYDRA_@} ${!MPIEXEC_PREFIX_@}; do
    # The environment's alone (not this script's HYDRA_CONFIG_WORDS).
    [[ "${!variable@a}" == *x* ]] || continue
    case "$variable" in
      HYDRA_CONFIG_FILE | HYDRA_LAUNCHER_EXEC | HYDRA_BOOTSTRAP_EXEC | HYDRA_IFACE | HYDRA_TOPOLIB) ;;
      HYDRA_RMK) judge_setting option rmk "${!variable}" ;;
      HYDRA_LAUNCHER | HYDRA_BOOTSTRAP) judge_setting option launcher "${!variable}" ;;
      HYDRA_HOST_FILE) [ -z "${!variable}" ] || JUDGED_FAR=1 ;;
      *) judge_setting word "$variable" ;;
    esac
  done
  hydra_config_words && options_any judge_setting ${HYDRA_CONFIG_WORDS[@]+"${HYDRA_CONFIG_WORDS[@]}"}
}

# Judges a job of these options of the user's, in one walk over them and the
# launcher's own settings and files: JOB_IS_LOCAL=1 only when the job surely
# stays on this machine (no hosts named anywhere, no batch system's
# allocation), OUTPUT_SHAPED=1 when the launcher may shape the ranks' output
# itself. Whatever cannot be judged counts as both, so that the launcher's
# own defaults hold for it. USER_PARAMS lists Open MPI's parameters that the
# user set in the environment or their own file. The judgement for the last
# options asked about is kept: a run asks twice.
JUDGED_FOR=""
judge_job() {
  local asked
  printf -v asked '%q ' "$BUCKET_SORT_MPI" "$@"
  [ "$asked" != "$JUDGED_FOR" ] || return 0
  JUDGED_FOR="$asked"
  JUDGED_FAR=0 JUDGED_SHAPED=0 JUDGED_DEFAULT_HOSTFILE=1 USER_PARAMS=" "
  # A batch system's allocation, which both launchers take their hosts from.
  if [ -n "${SLURM_JOB_ID:-}${SLURM_JOBID:-}${SLURM_NODELIST:-}${PBS_JOBID:-}${PBS_NODEFILE:-}" ] ||
    [ -n "${PBS_ENVIRONMENT:-}${LSB_JOBID:-}${LSB_MCPU_HOSTS:-}${LSB_DJOB_HOSTFILE:-}${PE_HOSTFILE:-}" ] ||
    [ -n "${COBALT_NODEFILE:-}${COBALT_JOBID:-}${LOADL_HOSTFILE:-}${LOADL_STEP_ID:-}" ]; then
    JUDGED_FAR=1
  fi
  if ! options_any judge_setting "$@"; then
    case "$BUCKET_SORT_MPI" in
      mpich) judge_hydra_settings || true ;;
      *) judge_ompi_settings || true ;;
    esac
  fi
  JOB_IS_LOCAL=$((1 - JUDGED_FAR))
  OUTPUT_SHAPED=$JUDGED_SHAPED
}

# True when the job surely stays on this machine (judge_job).
job_is_local() {
  judge_job "$@"
  [ "$JOB_IS_LOCAL" -eq 1 ]
}

# What one rank takes from the machine at its peak, measured as its
# proportional set size at P = 1 to 64 (docs/failures.md): the data set and
# its bucket plus its share of the MPI library; the root holds the sorted
# data and its peers' endpoints on top. In KiB, the largest seen, rounded up.
# shellcheck disable=SC2034 # read by name, RANK_KIB_$BUCKET_SORT_MPI
RANK_KIB_openmpi=10000
# shellcheck disable=SC2034 # read by name, RANK_KIB_$BUCKET_SORT_MPI
RANK_KIB_mpich=10500
ROOT_EXTRA_KIB=8500

# What a job of P ranks on this machine needs, in KiB, in MEMORY_KIB.
job_memory_kib() {
  local per_rank="RANK_KIB_$BUCKET_SORT_MPI"
  MEMORY_KIB=$(($1 * ${!per_rank} + ROOT_EXTRA_KIB))
}

# The machine's MemAvailable in KiB, in MEMORY_KIB ("" when the kernel does
# not tell).
available_memory_kib() {
  local line lines=()
  MEMORY_KIB=""
  mapfile -t -n 10 lines < /proc/meminfo
  for line in ${lines[@]+"${lines[@]}"}; do
    case "$line" in
      MemAvailable:*)
        line="${line#MemAvailable:}"
        line="${line#"${line%%[![:space:]]*}"}"
        # shellcheck disable=SC2034 # the caller reads it (run.sh)
        MEMORY_KIB="${line%%[!0-9]*}"
        return 0
        ;;
    esac
  done
}

# This machine's topology in hwloc's XML, made once for each boot and set of
# usable CPUs and memory nodes, in the build directory DIR; sets
# TOPOLOGY_FILE. Every MPICH rank otherwise discovers the topology itself in
# MPI_Init, a large part of a job's start-up (docs/performance.md).
machine_topology() {
  local dir="$1" boot="" cpus="" mems="" line lines=() file
  TOPOLOGY_FILE=""
  command -v lstopo-no-graphics >/dev/null 2>&1 && [ -d "$dir" ] && [ -w "$dir" ] || return 1
  read -r boot < /proc/sys/kernel/random/boot_id || return 1
  # Read at once: a read a line costs milliseconds here.
  mapfile -t lines < /proc/self/status
  for line in ${lines[@]+"${lines[@]}"}; do
    case "$line" in
      Cpus_allowed_list:*) cpus="${line#*:}" ;;
      Mems_allowed_list:*) mems="${line#*:}" ;;
    esac
  done
  cpus="${cpus#"${cpus%%[![:space:]]*}"}"
  mems="${mems#"${mems%%[![:space:]]*}"}"
  file="$dir/.topology-${boot:0:8}-cpus${cpus//[^0-9]/_}-mems${mems//[^0-9]/_}.xml"
  if [ ! -s "$file" ]; then
    # Runs at once each write their own, and the last one stays whole.
    if ! lstopo-no-graphics --of xml "$file.$$" 2>/dev/null || ! mv -f "$file.$$" "$file"; then
      rm -f "$file.$$"
      return 1
    fi
  fi
  TOPOLOGY_FILE="$file"
}

# True when the user chose Open MPI's MCA parameter NAME: in an OMPI_MCA_
# variable or in their own parameter file, as judge_job found them. (A --mca
# on the command line wins over the environment that run.sh sets, so it needs
# no look.)
user_chose() { [[ "$USER_PARAMS" == *" $1 "* ]]; }

# On this machine each rank may write its standard output straight into
# run.sh's output pipe: the launcher would forward it in pieces of 4 KiB
# (Open MPI 4.1 reads a rank's terminal 4,095 bytes at a time), which costs
# a large report a tenth of a second (docs/performance.md). The rank runs as
#   "${OUTPUT_WRAPPER[@]}" IDENTITY PIPE PROGRAM...
# which opens PIPE for appending as its standard output and becomes PROGRAM;
# standard error stays the launcher's. PIPE must be a pipe or a file opened
# for appending, so that the ranks' writes land whole, one after another: a
# summary line is one write of less than PIPE_BUF, and the root writes its
# report only after the reduction, which every rank enters after its line.
# The rank checks on its own host that PIPE is the one meant: IDENTITY, from
# output_identity, must be this host's boot and what PIPE names here, the
# very pipe. Otherwise (another host, another process of that pid) it keeps
# the standard output the launcher gave it. An empty IDENTITY checks nothing.
# shellcheck disable=SC2016,SC2034  # expanded by the rank's shell; run.sh and bench/machine.py (--output-wrapper) use it
# One line, as --output-wrapper prints it.
OUTPUT_WRAPPER=(/bin/sh -c 'out=$1; shift; if [ -n "$0" ]; then read -r boot < /proc/sys/kernel/random/boot_id || boot=; [ "$boot $(readlink -- "$out" 2>/dev/null)" = "$0" ] || exec "$@"; fi; exec "$@" >>"$out"')

# The IDENTITY of the pipe PATH (/proc/PID/fd/N) for OUTPUT_WRAPPER, in
# OUTPUT_IDENTITY: this host's boot and the pipe's own name ("pipe:[INODE]"),
# which no other pipe of that boot has.
output_identity() {
  local boot link
  read -r boot < /proc/sys/kernel/random/boot_id && link="$(readlink -- "$1")" || return 1
  # shellcheck disable=SC2034 # the caller reads it (run.sh)
  OUTPUT_IDENTITY="$boot $link"
}

# The launcher's options and environment for this job.
#   launch_settings P [OPTION...] sets MPIRUN_OPTIONS, MPIRUN_ENV,
#   LAUNCHER_NAME and OUTPUT_DIRECT (1 when the ranks may open run.sh's
#   output themselves, OUTPUT_WRAPPER).
# Open MPI: run-as-root only for root. On this machine alone: oversubscription
# allowed; shared memory as the transport, chosen outright, since probing for
# fabric libraries costs much of the start-up; and Open MPI's own binding
# of more than two ranks (to a NUMA node) kept even with more ranks than
# cores, where Open MPI drops it and every unbound rank then reads the
# machine's topology itself; and the topology read from a file
# (machine_topology), which mpirun otherwise discovers each run
# (docs/performance.md has the figures). Across hosts Open MPI finds the
# fabric itself.
# MPICH (hydra runs as root and oversubscribes as it is), on this machine
# alone: UCX's shared memory through POSIX segments, chosen outright, unless
# the user chose UCX_TLS, since UCX's probing of every transport costs
# start-up; and the machine's topology read from a file (machine_topology),
# unless the user named one (docs/performance.md).
launch_settings() {
  local processes="$1"
  shift
  MPIRUN_OPTIONS=()
  MPIRUN_ENV=()
  OUTPUT_DIRECT=0
  judge_job "$@"
  if [ "$JOB_IS_LOCAL" -eq 1 ] && [ "$OUTPUT_SHAPED" -eq 0 ]; then OUTPUT_DIRECT=1; fi
  case "$BUCKET_SORT_MPI" in
    mpich)
      LAUNCHER_NAME=mpiexec.hydra
      if job_is_local "$@"; then
        [ -n "${UCX_TLS:-}" ] || MPIRUN_ENV+=("UCX_TLS=posix,self")
        if [ -z "${HWLOC_XMLFILE:-}" ] &&
          machine_topology "${BUILD_DIR:-$(cd "$LAUNCH_SETTINGS_ROOT" && pwd)/build-mpich}"; then
          MPIRUN_ENV+=(HWLOC_XMLFILE="$TOPOLOGY_FILE")
        fi
      fi
      ;;
    *)
      LAUNCHER_NAME=mpirun
      if [ "$EUID" -eq 0 ]; then MPIRUN_OPTIONS+=(--allow-run-as-root); fi
      if job_is_local "$@"; then
        MPIRUN_OPTIONS+=(--oversubscribe)
        user_chose pml || MPIRUN_ENV+=(OMPI_MCA_pml=ob1)
        user_chose btl || MPIRUN_ENV+=("OMPI_MCA_btl=self,vader")
        if [ "$processes" -gt 2 ] && ! user_chose hwloc_base_binding_policy; then
          MPIRUN_ENV+=("OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported")
        fi
        # mpirun, and every rank that reads it, takes the topology from the
        # file rather than discovering it.
        if ! user_chose hwloc_base_topo_file &&
          machine_topology "${BUILD_DIR:-$(cd "$LAUNCH_SETTINGS_ROOT" && pwd)/build}"; then
          MPIRUN_ENV+=(OMPI_MCA_hwloc_base_topo_file="$TOPOLOGY_FILE")
        fi
      fi
      ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    -h | --help) launch_settings_help; exit 0 ;;
    # With an empty IDENTITY after it: its callers' own pipes and files.
    --output-wrapper) printf '%s\n' "${OUTPUT_WRAPPER[@]}" ""; exit 0 ;;
  esac
  case "$BUCKET_SORT_MPI" in
    openmpi | mpich) ;;
    *) echo "launch_settings.sh: BUCKET_SORT_MPI must be openmpi or mpich, not '$BUCKET_SORT_MPI'" >&2; exit 2 ;;
  esac
  if ! [[ "${1:-}" =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "launch_settings.sh: P must be a whole number above 0, not '${1:-}'" \
      "(usage: scripts/launch_settings.sh P [launcher options...])" >&2
    exit 2
  fi
  launch_settings "$@"
  for entry in ${MPIRUN_ENV[@]+"${MPIRUN_ENV[@]}"}; do printf 'env %s\n' "$entry"; done
  for entry in ${MPIRUN_OPTIONS[@]+"${MPIRUN_OPTIONS[@]}"}; do printf 'option %s\n' "$entry"; done
  printf 'launcher %s\n' "$LAUNCHER_NAME"
  if [ "$OUTPUT_DIRECT" -eq 1 ]; then echo "output direct"; else echo "output launcher"; fi
  shift
  if job_is_local "$@"; then echo "local yes"; else echo "local no"; fi
fi
