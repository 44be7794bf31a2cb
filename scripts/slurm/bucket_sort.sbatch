#!/bin/bash
# The real program as a Slurm batch job. Submit it from the root of the built
# tree, saying how many nodes and ranks:
#
#   sbatch -N 3 --ntasks-per-node=2 scripts/slurm/bucket_sort.sbatch
#
# --ntasks-per-node fixes the spread; -N 3 -n 6 leaves it to Slurm, which may
# place 4/1/1.
#
# The report goes to bucket_sort-JOBID.out in the directory you submitted
# from, error output (the ranks' and Slurm's) to bucket_sort-JOBID.err.
# Options given to sbatch on the command line win over the lines below. A job
# whose tasks did not run as one job of the allocation's size fails (exit 3)
# with a line in the .err file, whatever they printed.
#
# What to change for your cluster:
# - --partition: the partition your site runs MPI jobs in. Left out, the job
#   goes to the default partition, which may be for short or serial jobs.
# - --time: how long the job may run before Slurm ends it. A job whose rank
#   hangs would otherwise hold its nodes until someone cancels it. A run takes
#   seconds on a few cores (about 17 s on one), so ten minutes is generous;
#   a shorter limit also lets the scheduler start the job sooner.
# - module load: on a cluster that provides MPI as a module, load the one the
#   program was built with (Open MPI or MPICH), so that the ranks find the
#   same library.
# - BUCKET_SORT: the program, if it is not build/src/bucket_sort under the
#   directory you submit from (export BUCKET_SORT=/path before sbatch); an
#   MPICH build is build-mpich/src/bucket_sort.
# - BUCKET_SORT_PMI: srun's --mpi plugin, if the one picked below does not
#   suit your site (srun --mpi=list shows the plugins it has).
#
# The name squeue shows.
#SBATCH --job-name=bucket_sort
# The report, named after the job (%j is its id), so that runs do not
# overwrite each other; errors apart from it, so that check_output reads the
# report alone.
#SBATCH --output=bucket_sort-%j.out
#SBATCH --error=bucket_sort-%j.err
# Hours:minutes:seconds; see above.
#SBATCH --time=00:10:00
# Your site's partition for MPI jobs: remove one "#" and name it.
##SBATCH --partition=compute
# A node lost mid-run ends the job as NODE_FAIL rather than putting it back
# in the queue to start again from the beginning, unseen.
#SBATCH --no-requeue

# module load openmpi

# The job starts in the directory it was submitted from.
program=${BUCKET_SORT:-build/src/bucket_sort}
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
    cat <<EOF
usage: sbatch -N NODES --ntasks-per-node=RANKS scripts/slurm/bucket_sort.sbatch
       scripts/slurm/bucket_sort.sbatch --help

Runs $program
(BUCKET_SORT names another) with srun on every task of the allocation, under
the PMI plugin its MPI speaks (BUCKET_SORT_PMI names another). The report
goes to bucket_sort-JOBID.out, error output to bucket_sort-JOBID.err; the
comments at the top of the script say what to change for a cluster.

Exit status:
  0  every task ended 0 as one job of the allocation's size
  2  no program at BUCKET_SORT
  3  the tasks did not run as one job of the allocation's size
  N  srun's own status when a task failed (143 when the job was ended)
EOF
    exit 0
fi

if [ ! -x "$program" ]; then
    echo "bucket_sort.sbatch: no program at $program (submit from the built tree's root, or set BUCKET_SORT)" >&2
    exit 2
fi

# srun hands each task its place in the job through a PMI plugin, which must
# be one that the program's MPI speaks: Open MPI's ranks speak PMIx, MPICH's
# PMI-2. Under a plugin they do not speak, each task starts as a job of one
# rank of its own. The MPI is told by the library the program loads (MPICH
# and its derivatives ship libmpi.so.12 or libmpich.so.12, Open MPI
# libmpi.so.40 with libopen-pal); an MPI not known here gets the site's
# default plugin, and the check below.
mpi=$(ldd "$program" 2>/dev/null | awk '
    /libopen-pal\.so|libmpi\.so\.40/ { print "openmpi"; exit }
    /libmpich\.so|libmpi\.so\.12/ { print "mpich"; exit }')
case ${BUCKET_SORT_PMI:-} in
'')
    case $mpi in
    openmpi) pmi=pmix ;;
    mpich) pmi=pmi2 ;;
    *) pmi= ;;
    esac
    ;;
*) pmi=$BUCKET_SORT_PMI ;;
esac

# Whatever the plugin, the output must be one report of one job of
# SLURM_NTASKS ranks: one summary line for each rank 0 to SLURM_NTASKS - 1
# and one report. Tasks that started as jobs of their own each print a whole
# report as rank 0, and end 0. The output is counted on its way to the .out
# file, through a pipe of its own, byte for byte as the ranks wrote it.
work=$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_sbatch.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# scancel and the time limit signal every process of the job; srun ends the
# ranks, and the script ends after it with 143, as srun does, leaving no
# temporary directory behind.
trap 'exit 143' TERM
mkfifo "$work/copy"
plugin=${pmi:-(the site default)}
# Tasks of jobs of their own write at once, so one line may hold the start of
# another's report or summary line: each is counted wherever it stands.
awk -v ranks="${SLURM_NTASKS:-1}" -v plugin="$plugin" -v mpi="${mpi:-not known}" '
    {
        reports += gsub(/Before sort: /, "&")
        rest = $0
        while (match(rest, /RANK [0-9]+ \{/)) {
            rank = substr(rest, RSTART + 5, RLENGTH - 7)
            rest = substr(rest, RSTART + RLENGTH)
            lines++
            seen[rank + 0]++
            if (lines <= 16) order = order " " rank
            else if (lines == 17) order = order " ..."
        }
    }
    END {
        sound = reports == 1 && lines == ranks
        for (r = 0; r < ranks; r++) if (seen[r] != 1) sound = 0
        if (sound) exit 0
        printf "bucket_sort.sbatch: the %d tasks did not run as one job of %d ranks " \
               "(%d reports; summary lines of ranks%s): srun --mpi=%s does not suit the " \
               "MPI the program is built on (%s); the output is not the report of one job\n",
               ranks, ranks, reports, lines ? order : " none", plugin, mpi
        exit 3
    }' "$work/copy" >"$work/verdict" &
tally=$!

# --kill-on-bad-exit: a rank that fails ends the whole step at once instead
# of leaving the others waiting for it until the time limit.
srun ${pmi:+--mpi=$pmi} --kill-on-bad-exit=1 "$program" | tee "$work/copy"
statuses=("${PIPESTATUS[@]}")
wait "$tally"
counted=$?
# A failed step says so itself; the count speaks for a step that ended 0.
[ "${statuses[0]}" -eq 0 ] || exit "${statuses[0]}"
[ "${statuses[1]}" -eq 0 ] || exit "${statuses[1]}"
if [ "$counted" -ne 0 ]; then
    cat "$work/verdict" >&2
    exit 3
fi
