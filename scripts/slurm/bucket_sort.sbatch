#!/bin/bash
# The real program as a Slurm batch job. Submit it from the root of the built
# tree, saying how many nodes and ranks:
#
#   sbatch -N 2 -n 8 scripts/slurm/bucket_sort.sbatch
#   sbatch -N 3 --ntasks-per-node=2 scripts/slurm/bucket_sort.sbatch
#
# The report goes to bucket_sort-JOBID.out in the directory you submitted
# from, error output (the ranks' and Slurm's) to bucket_sort-JOBID.err.
# Options given to sbatch on the command line win over the lines below.
#
# What to change for your cluster:
# - --partition: the partition your site runs MPI jobs in. Left out, the job
#   goes to the default partition, which may be for short or serial jobs.
# - --time: how long the job may run before Slurm ends it. A job whose rank
#   hangs would otherwise hold its nodes until someone cancels it. A run takes
#   seconds on a few cores (about 17 s on one), so ten minutes is generous;
#   a shorter limit also lets the scheduler start the job sooner.
# - module load: on a cluster that provides Open MPI as a module, load the
#   one the program was built with, so that the ranks find the same library.
# - BUCKET_SORT: the program, if it is not build/src/bucket_sort under the
#   directory you submit from (export BUCKET_SORT=/path before sbatch).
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
if [ ! -x "$program" ]; then
    echo "bucket_sort.sbatch: no program at $program (submit from the built tree's root, or set BUCKET_SORT)" >&2
    exit 2
fi

# srun starts one rank per task of the allocation and hands each its place in
# the job through PMIx, so no mpirun and no host list are needed.
# --kill-on-bad-exit: a rank that fails ends the whole step at once instead
# of leaving the others waiting for it until the time limit.
exec srun --mpi=pmix --kill-on-bad-exit=1 "$program"
