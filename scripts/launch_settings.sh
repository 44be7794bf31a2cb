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
--output-wrapper prints OUTPUT_WRAPPER, one word a line: a rank started as
OUTPUT_WRAPPER PIPE PROGRAM... writes its standard output into PIPE itself.

Exit status: 0, or 2 for a bad P or BUCKET_SORT_MPI.
EOF
}

# How many words after the option NAME (its dashes stripped) belong to it,
# in ARITY. One table serves both launchers: no name means one thing to Open
# MPI's mpirun 4.1 and another to MPICH's hydra, and each refuses the other's
# own. An option that neither knows takes none, so that the words after it
# are still read as options.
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
# parameters (--mca NAME VALUE, -gmca) `PREDICATE param NAME VALUE`. Each
# spelling either launcher takes: hydra strips any number of dashes and
# takes NAME=VALUE, Open MPI one dash or two. True as soon as PREDICATE is.
#   options_any PREDICATE [OPTION...]
options_any() {
  local predicate="$1" arg name words=()
  shift
  while [ "$#" -gt 0 ]; do
    arg="$1"
    shift
    name="${arg#"${arg%%[!-]*}"}"
    case "$name" in "$arg" | "") continue ;; esac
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

# True for an option or a parameter (options_any) that names hosts, or
# something that may: a host list, a hostfile, a rankfile, an appfile or a
# configuration file, a batch system to ask, an existing Open MPI daemon set.
names_hosts() {
  case "$1:$2" in
    option:H | option:host | option:hosts | option:hostlist | option:machine | option:machines | \
      option:machinelist | option:f | option:hostfile | option:machinefile | option:default-hostfile | \
      option:rf | option:rankfile | option:app | option:configfile | option:hnp | option:am | option:tune) return 0 ;;
    option:rmk) [ "$3" = user ] || return 0 ;;
    option:launcher | option:bootstrap) case "$3" in ssh | rsh | fork) ;; *) return 0 ;; esac ;;
    param:*) ompi_param_names_hosts "$2" "$3" && return 0 ;;
  esac
  return 1
}

# True for an option or a parameter (options_any) by which the launcher
# shapes the ranks' output itself, which only its forwarding does: a rank's
# tag or time on each line, XML, files of their own, standard error merged
# in, a terminal each, the output of some ranks alone, or Open MPI's
# forwarding itself chosen or set.
shapes_output() {
  case "$1:$2" in
    option:tag-output | option:timestamp-output | option:output-filename | option:merge-stderr-to-stdout | \
      option:xml | option:xml-file | option:xterm | option:prepend-rank | option:l | option:prepend-pattern | \
      option:outfile-pattern | option:errfile-pattern | option:outfile | option:errfile | option:output-from) return 0 ;;
    param:*) ompi_param_shapes_output "$2" && return 0 ;;
  esac
  return 1
}

# True when Open MPI's parameter NAME shapes the output: those of its
# forwarding (iof, the framework, and iof_*) and those of mpirun's options
# above (orte_tag_output, orte_xml_file, orte_xterm, ...).
ompi_param_shapes_output() {
  case "$1" in orte_*_output | orte_xml_file | orte_xterm | iof | iof_*) return 0 ;; esac
  return 1
}

# True when Open MPI's parameter NAME, set to VALUE, names hosts.
ompi_param_names_hosts() {
  case "$1:$2" in
    *: | *:none) return 1 ;;
    orte_default_hostfile:*) hostfile_lists_hosts "$2" ;;
    orte_default_dash_host:* | orte_rankfile:* | rmaps_rank_file_path:*) return 0 ;;
    *) return 1 ;;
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

# Asks PREDICATE (as options_any does) of each of Open MPI's parameters that
# its own settings set, as `PREDICATE param NAME VALUE`: the OMPI_MCA_
# variables of a value, then the NAME = VALUE lines of its parameter files
# (the user's, then the system's, or those that mca_base_param_files names).
# Its system files are in OPAL_SYSCONFDIR when set, as Open MPI's own are.
# True as soon as PREDICATE is.
ompi_settings_any() {
  local predicate="$1" variable file line name value lines=() text
  local files="${OMPI_MCA_mca_base_param_files:-${OMPI_MCA_mca_param_files:-}}"
  [ -n "$files" ] ||
    files="${HOME:-/nonexistent}/.openmpi/mca-params.conf,${OPAL_SYSCONFDIR:-/etc/openmpi}/openmpi-mca-params.conf"
  for variable in ${!OMPI_MCA_@}; do
    [ -n "${!variable}" ] && "$predicate" param "${variable#OMPI_MCA_}" "${!variable}" && return 0
  done
  files+=,
  while [ -n "$files" ]; do
    file="${files%%,*}"
    files="${files#*,}"
    [ -r "$file" ] || continue
    # Read at once and matched by patterns: a read a line and a regular
    # expression a line cost milliseconds a file, and even a loop over its
    # lines half of one; so a file that names none of the parameters asked
    # about here (ompi_param_names_hosts, ompi_param_shapes_output) is
    # passed over whole.
    text="$(< "$file")"
    case "$text" in *orte_* | *rank_file* | *iof*) ;; *) continue ;; esac
    mapfile -t lines < "$file"
    for line in ${lines[@]+"${lines[@]}"}; do
      case "$line" in [[:space:]]*) line="${line#"${line%%[![:space:]]*}"}" ;; esac
      case "$line" in [a-z]*=*) ;; *) continue ;; esac
      name="${line%%=*}"
      value="${line#*=}"
      value="${value#"${value%%[![:space:]]*}"}"
      "$predicate" param "${name%"${name##*[![:space:]]}"}" "${value%%[[:space:]]*}" && return 0
    done
  done
  return 1
}

# True when Open MPI takes hosts from its own settings: a host parameter in
# its variables or parameter files (ompi_settings_any), or hosts in its
# default hostfile, unless a setting of "none" turns that off.
ompi_settings_name_hosts() {
  DEFAULT_HOSTFILE_OFF=0
  ompi_settings_any ompi_setting_names_hosts && return 0
  local file="${OPAL_SYSCONFDIR:-/etc/openmpi}/openmpi-default-hostfile"
  [ "$DEFAULT_HOSTFILE_OFF" -eq 0 ] && [ -r "$file" ] && hostfile_lists_hosts "$file"
}
ompi_setting_names_hosts() {
  [ "$2:$3" != orte_default_hostfile:none ] || DEFAULT_HOSTFILE_OFF=1
  names_hosts "$@"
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
      # shellcheck disable=SC2206
      HYDRA_CONFIG_WORDS+=($line)
    done
    return 0
  done
  return 1
}

# True when hydra takes hosts from its own settings: HYDRA_HOST_FILE, a
# batch system or a launcher of one chosen in its variables, or options of
# that kind in its configuration file.
hydra_settings_name_hosts() {
  [ -z "${HYDRA_HOST_FILE:-}" ] || return 0
  case "${HYDRA_RMK:-user}" in user) ;; *) return 0 ;; esac
  case "${HYDRA_LAUNCHER:-${HYDRA_BOOTSTRAP:-ssh}}" in ssh | rsh | fork) ;; *) return 0 ;; esac
  hydra_config_words && options_any names_hosts ${HYDRA_CONFIG_WORDS[@]+"${HYDRA_CONFIG_WORDS[@]}"}
}

# True when the job stays on this machine: no hosts named among the options
# or in the launcher's own settings and files, no batch system's allocation.
# The answer for the last options asked about is kept: a run asks twice.
JOB_IS_LOCAL_FOR=""
JOB_IS_LOCAL=1
job_is_local() {
  local asked
  printf -v asked '%q ' "$BUCKET_SORT_MPI" "$@"
  if [ "$asked" != "$JOB_IS_LOCAL_FOR" ]; then
    JOB_IS_LOCAL_FOR="$asked"
    JOB_IS_LOCAL=0
    job_is_local_now "$@" || JOB_IS_LOCAL=1
  fi
  return "$JOB_IS_LOCAL"
}
job_is_local_now() {
  if [ -n "${SLURM_JOB_ID:-}${SLURM_JOBID:-}${SLURM_NODELIST:-}${PBS_JOBID:-}${PBS_NODEFILE:-}" ] ||
    [ -n "${LSB_JOBID:-}${LSB_MCPU_HOSTS:-}${LSB_DJOB_HOSTFILE:-}${PE_HOSTFILE:-}" ] ||
    [ -n "${COBALT_NODEFILE:-}${LOADL_HOSTFILE:-}" ]; then
    return 1
  fi
  options_any names_hosts "$@" && return 1
  case "$BUCKET_SORT_MPI" in
    mpich) hydra_settings_name_hosts && return 1 ;;
    *) ompi_settings_name_hosts && return 1 ;;
  esac
  return 0
}

# What one rank takes from the machine at its peak, measured as its
# proportional set size at P = 1 to 64 (docs/failures.md): the data set and
# its bucket plus its share of the MPI library; the root holds the sorted
# data and its peers' endpoints on top. In KiB, the largest seen, rounded up.
RANK_KIB_openmpi=10000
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
# variable or in their own parameter file. (A --mca on the command line wins
# over the environment that run.sh sets, so it needs no look.)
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

# On this machine each rank may write its standard output straight into
# run.sh's output pipe: the launcher would forward it in pieces of 4 KiB
# (Open MPI 4.1 reads a rank's terminal 4,095 bytes at a time), which costs
# a large report a tenth of a second (docs/performance.md). The rank runs as
#   "${OUTPUT_WRAPPER[@]}" PIPE PROGRAM...
# which opens PIPE for appending as its standard output and becomes PROGRAM;
# standard error stays the launcher's. PIPE must be a pipe or a file opened
# for appending, so that the ranks' writes land whole, one after another: a
# summary line is one write of less than PIPE_BUF, and the root writes its
# report only after the reduction, which every rank enters after its line.
# shellcheck disable=SC2016,SC2034  # expanded by the rank's shell; run.sh and bench/machine.py (--output-wrapper) use it
OUTPUT_WRAPPER=(/bin/sh -c 'exec "$@" >>"$0"')

# True when the launcher's own settings shape the output (shapes_output):
# Open MPI's parameters in its variables and files, hydra's options in its
# configuration file.
settings_shape_output() {
  case "$BUCKET_SORT_MPI" in
    mpich) hydra_config_words && options_any shapes_output ${HYDRA_CONFIG_WORDS[@]+"${HYDRA_CONFIG_WORDS[@]}"} ;;
    *) ompi_settings_any shapes_output ;;
  esac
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
  if job_is_local "$@" && ! options_any shapes_output "$@" && ! settings_shape_output; then
    OUTPUT_DIRECT=1
  fi
  case "$BUCKET_SORT_MPI" in
    mpich)
      LAUNCHER_NAME=mpiexec.hydra
      if job_is_local "$@"; then
        [ -n "${UCX_TLS:-}" ] || MPIRUN_ENV+=(UCX_TLS=posix,self)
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
        user_chose btl || MPIRUN_ENV+=(OMPI_MCA_btl=self,vader)
        if [ "$processes" -gt 2 ] && ! user_chose hwloc_base_binding_policy; then
          MPIRUN_ENV+=(OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported)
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
    --output-wrapper) printf '%s\n' "${OUTPUT_WRAPPER[@]}"; exit 0 ;;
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
