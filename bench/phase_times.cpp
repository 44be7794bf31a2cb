// Where a run's time goes, taken from outside the program: an MPI profiling
// layer, preloaded into every rank (LD_PRELOAD), records the MPI calls that
// bound the phases (bench/phase_trace), and rank 0 prints the phases on
// standard error when the run ends. The program itself is not changed.
//
//   mpirun -np 16 -x LD_PRELOAD=build/bench/libphase_times.so build/src/bucket_sort > out
//
// With BUCKET_SORT_TRACE_DIR=DIR (passed to every rank) it also writes an OTF2
// archive of every rank's phases, DIR/traces.otf2 (bench/timeline.py draws it).
//
// The clock is CLOCK_MONOTONIC, which every process on one machine shares, so
// the ranks' marks can be set side by side; across hosts only rank 0's are.
#include <mpi.h>
#include <time.h>

#include <cstdio>

#include "phase_trace.h"

namespace {

using phase_trace::Mark;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

__attribute__((constructor)) void loaded() {
    phase_trace::set_clock("phase_times", now);
    phase_trace::loaded();
}

struct Phase {
    const char* name;
    Mark from;
    Mark to;
};

const Phase PHASES[] = {
    {"start-up to MPI_Init's return", phase_trace::LOADED, phase_trace::INIT_DONE},
    {"data set made", phase_trace::INIT_DONE, phase_trace::FIRST_SEND},
    {"data set sent to every rank", phase_trace::FIRST_SEND, phase_trace::LAST_SEND_DONE},
    {"bucket taken out and sorted", phase_trace::LAST_SEND_DONE, phase_trace::GATHER_ENTERED},
    {"buckets gathered at the root", phase_trace::GATHER_ENTERED, phase_trace::GATHERV_DONE},
    {"summary line and time reduction", phase_trace::GATHERV_DONE, phase_trace::REDUCE_DONE},
    {"final report written", phase_trace::REDUCE_DONE, phase_trace::FINALIZE_ENTERED},
};

}  // namespace

extern "C" {

int MPI_Init(int* argc, char*** argv) {
    const int call = phase_trace::begin(phase_trace::INIT);
    const int result = PMPI_Init(argc, argv);
    phase_trace::end(call);
    return result;
}

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::SEND);
    const int result = PMPI_Send(buf, count, type, dest, tag, comm);
    phase_trace::end(call, dest, tag, phase_trace::bytes_of(count, type), 0);
    return result;
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
    const int call = phase_trace::begin(phase_trace::RECV);
    const int result = PMPI_Recv(buf, count, type, source, tag, comm, status);
    phase_trace::end(call, source, status != MPI_STATUS_IGNORE ? status->MPI_TAG : tag, 0,
                     phase_trace::bytes_of(count, type));
    return result;
}

// The program reads the clock just before and just after its sort.
double MPI_Wtime() {
    phase_trace::end(phase_trace::begin(phase_trace::WTIME));
    return PMPI_Wtime();
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::GATHER);
    const int result =
        PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
    int rank = 0;
    int size = 1;
    PMPI_Comm_rank(comm, &rank);
    PMPI_Comm_size(comm, &size);
    phase_trace::end(call, root, 0, phase_trace::bytes_of(sendcount, sendtype),
                     rank == root ? size * phase_trace::bytes_of(recvcount, recvtype) : 0);
    return result;
}

int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::GATHERV);
    const int result = PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                    recvtype, root, comm);
    int rank = 0;
    int size = 1;
    PMPI_Comm_rank(comm, &rank);
    PMPI_Comm_size(comm, &size);
    long long received = 0;
    if (rank == root)
        for (int r = 0; r < size; ++r) received += phase_trace::bytes_of(recvcounts[r], recvtype);
    phase_trace::end(call, root, 0, phase_trace::bytes_of(sendcount, sendtype), received);
    return result;
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op,
               int root, MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::REDUCE);
    const int result = PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
    int rank = 0;
    int size = 1;
    PMPI_Comm_rank(comm, &rank);
    PMPI_Comm_size(comm, &size);
    const long long bytes = phase_trace::bytes_of(count, type);
    phase_trace::end(call, root, 0, bytes, rank == root ? size * bytes : 0);
    return result;
}

// Every rank's marks go to rank 0 before MPI ends; the trace, when asked
// for, is written after it.
int MPI_Finalize() {
    const int call = phase_trace::begin(phase_trace::FINALIZE);
    double marks[phase_trace::MARKS];
    phase_trace::marks(marks);
    int rank = 0;
    int size = 1;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    PMPI_Comm_size(MPI_COMM_WORLD, &size);
    double earliest[phase_trace::MARKS];
    double latest[phase_trace::MARKS];
    PMPI_Reduce(marks, earliest, phase_trace::MARKS, MPI_DOUBLE, MPI_MIN, 0, MPI_COMM_WORLD);
    PMPI_Reduce(marks, latest, phase_trace::MARKS, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    phase_trace::prepare_trace();
    const double finalize_start = now();
    const int result = PMPI_Finalize();
    const double finalize_end = now();
    phase_trace::end(call);
    if (rank == 0) {
        std::fprintf(stderr,
                     "phase_times: %d ranks; seconds at rank 0, and from the first rank's start "
                     "of the phase to the last rank's end\n",
                     size);
        for (const Phase& phase : PHASES)
            std::fprintf(stderr, "phase_times: %-34s %8.4f %8.4f\n", phase.name,
                         marks[phase.to] - marks[phase.from],
                         latest[phase.to] - earliest[phase.from]);
        std::fprintf(stderr, "phase_times: %-34s %8.4f\n", "MPI_Finalize",
                     finalize_end - finalize_start);
    }
    phase_trace::finalize_done();
    return result;
}

}  // extern "C"
