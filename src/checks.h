// Failures the run cannot go on from, and output that did not get out.
#pragma once

#include <cstddef>
#include <cstdio>

// Room for `count` ints, or the job ends with a line on stderr naming the
// buffer, its size and the rank. An empty buffer is nullptr, never a failure.
int* allocate_values(long long count, const char* what, int rank);

// Ends the whole job: one line on stderr, then MPI_Abort with a non-zero code,
// or under Open MPI's mpirun, which ends the job on it, the rank's own exit.
[[noreturn]] void abort_job(int rank, const char* message);

// Called after each write to an output stream with whether it succeeded: the
// first failure's errno is kept for flush_output, since on an unbuffered
// stream (MPICH's MPI_Init makes stdout one) nothing is left to fail at the
// flush and that errno would be lost.
void note_write(bool ok);

// Flushes `out`; false, after a line on stderr naming why the first write
// failed, if anything written to it since the last flush was lost.
bool flush_output(std::FILE* out, int rank);
