// A parallel bucket sort: every rank sorts the values of its own range, the
// root lays the sorted buckets end to end and reports.
#include <mpi.h>

#include <cstdio>

#include "bucket.h"
#include "checks.h"
#include "constants.h"
#include "data_set.h"
#include "exchange_sort.h"
#include "gather.h"
#include "report.h"

constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 16;
// A buffer of our own: glibc's setvbuf ignores the size without one, and on a
// stream made unbuffered keeps its buffer of one byte.
static char output_buffer[OUTPUT_BUFFER_BYTES];

int main(int argc, char** argv) {
    // mpirun hands each rank a terminal, on which stdout is line-buffered and a
    // line leaves in pieces, between which other ranks' lines can fall: keep
    // every line whole until the explicit flushes.
    std::setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_BYTES);
    MPI_Init(&argc, &argv);
    // MPICH's MPI_Init makes stdout unbuffered (setbuf(stdout, NULL)): buffer
    // it again, so that the output leaves at the explicit flushes as it does
    // under Open MPI.
    std::setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_BYTES);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    bool output_ok = true;

    // Held for the whole run; sorted_data exists at the root only.
    int* data_set = allocate_values(VALUE_COUNT, "the data set", rank);
    int* sorted_data =
        rank == ROOT_RANK ? allocate_values(VALUE_COUNT, "the sorted data", rank) : nullptr;

    // Data set: made at the root, a full copy sent to every other rank.
    if (rank == ROOT_RANK) generate_data_set(data_set, VALUE_COUNT);
    distribute_data_set(data_set, VALUE_COUNT, rank, size);

    // Bucket: this rank's range and the values of the data set that fall in it.
    const BucketRange range = compute_bucket_range(rank, size);
    Bucket bucket = extract_bucket(data_set, VALUE_COUNT, range.low, range.high, rank);

    // Local sort, timed alone.
    const double sort_seconds = sort_bucket(bucket);

    // Gathering: the sorted buckets, in rank order, into sorted_data at the
    // root; its counts and offsets, read no more, held like every buffer.
    [[maybe_unused]] const Gathering gathering =
        gather_at_root(bucket, rank, size, sorted_data, VALUE_COUNT);

    // Summary line, flushed so that it cannot be spliced into the root's report.
    print_bucket_summary(stdout, rank, bucket);
    output_ok = flush_output(stdout, rank) && output_ok;

    // Time reduction: every rank's sort time summed at the root.
    const double total_sort_seconds = reduce_sort_time(sort_seconds);

    // Final report: the data before and after sorting, and the total time.
    if (rank == ROOT_RANK) {
        print_final_report(stdout, data_set, sorted_data, VALUE_COUNT, total_sort_seconds);
        output_ok = output_ok && flush_output(stdout, rank);
    }

    MPI_Finalize();
    // Output that never got out is a failure, not a run.
    return output_ok ? 0 : 1;
}
