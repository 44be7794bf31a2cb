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

Exit status: 0, or 2 for a bad P or BUCKET_SORT_MPI.
EOF
}

# True when these launcher options name hosts, or something that may: a host
# list, a hostfile, a rankfile, an appfile or a configuration file, a batch
# system to ask, an existing Open MPI daemon set, or Open MPI's parameters of
# that kind (--mca NAME VALUE). Each option in every spelling either launcher
# takes: hydra strips any number of dashes and takes NAME=VALUE too.
options_name_hosts() {
  local arg name value
  while [ "$#" -gt 0 ]; do
    arg="$1"
    shift
    name="${arg#"${arg%%[!-]*}"}"
    [ "$name" != "$arg" ] || continue
    value=""
    if [[ "$name" == *=* ]]; then
      value="${name#*=}"
      name="${name%%=*}"
    elif [ "$#" -gt 0 ]; then
      value="$1"
    fi
    case "$name" in
      H | host | hosts | hostlist | machine | machines | machinelist | \
        f | hostfile | machinefile | default-hostfile | rf | rankfile | \
        app | configfile | hnp | am | tune) return 0 ;;
      rmk) [ "$value" = user ] || return 0 ;;
      launcher | bootstrap) case "$value" in ssh | rsh | fork) ;; *) return 0 ;; esac ;;
      mca | gmca)
        [ "$#" -gt 1 ] && ompi_param_names_hosts "$1" "$2" && return 0
        ;;
    esac
  done
  return 1
}

# Open MPI's parameters that name hosts or a file of them.
OMPI_HOST_PARAMS=(orte_default_hostfile orte_default_dash_host orte_rankfile rmaps_rank_file_path)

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

# True when Open MPI takes hosts from its own settings: a host parameter in
# an OMPI_MCA_ variable or in one of its parameter files (the user's, then the
# system's, or those that mca_base_param_files names), or hosts in its
# default hostfile, unless a setting of "none" turns that off. Its system
# files are in OPAL_SYSCONFDIR when set, as Open MPI's own are.
ompi_settings_name_hosts() {
  local sysconf="${OPAL_SYSCONFDIR:-/etc/openmpi}" name value variable file line default_off=0
  local files="${OMPI_MCA_mca_base_param_files:-${OMPI_MCA_mca_param_files:-}}"
  [ -n "$files" ] || files="${HOME:-/nonexistent}/.openmpi/mca-params.conf,$sysconf/openmpi-mca-params.conf"
  for name in "${OMPI_HOST_PARAMS[@]}"; do
    variable="OMPI_MCA_$name"
    [ -n "${!variable+set}" ] || continue
    ompi_param_names_hosts "$name" "${!variable}" && return 0
    [ "$name:${!variable}" = orte_default_hostfile:none ] && default_off=1
  done
  local IFS=, lines=() text
  for file in $files; do
    [ -r "$file" ] || continue
    # Lines of NAME = VALUE, read at once and matched by patterns: a read a
    # line and a regular expression a line cost milliseconds a file.
    mapfile -t lines < "$file"
    IFS=$'\n'
    text="${lines[*]-}"
    IFS=,
    [[ "$text" == *orte_* || "$text" == *rank_file* ]] || continue
    for line in "${lines[@]}"; do
      line="${line#"${line%%[![:space:]]*}"}"
      case "$line" in [a-z]*=*) ;; *) continue ;; esac
      name="${line%%=*}"
      name="${name%"${name##*[![:space:]]}"}"
      case "$name" in orte_default_hostfile | orte_default_dash_host | orte_rankfile | rmaps_rank_file_path) ;; *) continue ;; esac
      value="${line#*=}"
      value="${value#"${value%%[![:space:]]*}"}"
      value="${value%%[[:space:]]*}"
      ompi_param_names_hosts "$name" "$value" && return 0
      [ "$name:$value" = orte_default_hostfile:none ] && default_off=1
    done
  done
  [ "$default_off" -eq 0 ] && [ -r "$sysconf/openmpi-default-hostfile" ] &&
    hostfile_lists_hosts "$sysconf/openmpi-default-hostfile"
}

# True when hydra takes hosts from its own settings: HYDRA_HOST_FILE, a
# batch system or a launcher of one chosen in its variables, or options of
# that kind in its configuration file, the first of HYDRA_CONFIG_FILE,
# ~/.mpiexec.hydra.conf and its system's file that exists.
hydra_settings_name_hosts() {
  local file line words=()
  [ -z "${HYDRA_HOST_FILE:-}" ] || return 0
  case "${HYDRA_RMK:-user}" in user) ;; *) return 0 ;; esac
  case "${HYDRA_LAUNCHER:-${HYDRA_BOOTSTRAP:-ssh}}" in ssh | rsh | fork) ;; *) return 0 ;; esac
  for file in ${HYDRA_CONFIG_FILE:+"$HYDRA_CONFIG_FILE"} "${HOME:-/nonexistent}/.mpiexec.hydra.conf" \
    /usr/etc/mpiexec.hydra.conf; do
    [ -f "$file" ] || continue
    while read -r line || [ -n "$line" ]; do
      line="${line%%#*}"
      # shellcheck disable=SC2206
      words+=($line)
    done < "$file"
    options_name_hosts ${words[@]+"${words[@]}"}
    return
  done
  return 1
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
  options_name_hosts "$@" && return 1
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
# shellcheck disable=SC2016,SC2034  # expanded by the rank's shell; used by run.sh
OUTPUT_WRAPPER=(/bin/sh -c 'exec "$@" >>"$0"')

# True when these launcher options shape the ranks' output themselves (a
# rank's tag or time on each line, XML, files of their own, standard error
# merged in, a terminal each), which only the launcher's forwarding does.
options_shape_output() {
  local arg name previous=""
  for arg in "$@"; do
    name="${arg#"${arg%%[!-]*}"}"
    # Open MPI's parameters of the same, as --mca NAME VALUE.
    case "$previous:$arg" in
      mca:orte_tag_output | mca:orte_timestamp_output | mca:orte_xml_output | mca:orte_xml_file | mca:iof_*)
        return 0 ;;
    esac
    previous=""
    [ "$name" != "$arg" ] || continue
    case "${name%%=*}" in
      tag-output | timestamp-output | output-filename | merge-stderr-to-stdout | xml | xml-file | xterm | \
        prepend-rank | l | prepend-pattern | outfile-pattern | errfile-pattern) return 0 ;;
      mca | gmca) previous=mca ;;
    esac
  done
  return 1
}

# True when the user set one of Open MPI's output parameters in an
# OMPI_MCA_ variable or their own parameter file.
ompi_settings_shape_output() {
  local name
  for name in orte_tag_output orte_timestamp_output orte_xml_output orte_xml_file \
    iof_base_redirect_app_stderr_to_stdout; do
    user_chose "$name" && return 0
  done
  return 1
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
  if job_is_local "$@" && ! options_shape_output "$@" &&
    { [ "$BUCKET_SORT_MPI" = mpich ] || ! ompi_settings_shape_output; }; then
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
  case "${1:-}" in -h | --help) launch_settings_help; exit 0 ;; esac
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
