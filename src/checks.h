// Failures the run cannot go on from, and output that did not get out.
#pragma once

#include <cstddef>
#include <cstdio>

// Room for `count` ints, or the job ends with a line on stderr naming the
// buffer, its size and the rank. An empty buffer is nullptr, never a failure.
int* allocate_values(long long count, const char* what, int rank);

// Ends the whole job: one line on stderr, then MPI_Abort with a non-zero code.
[[noreturn]] void abort_job(int rank, const char* message);

// Flushes `out`; false, after a line on stderr, if anything written to it was lost.
bool flush_output(std::FILE* out, int rank);
