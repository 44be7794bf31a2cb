// Where a run's time goes, taken from outside the program: an MPI profiling
// layer, preloaded into every rank (LD_PRELOAD), marks the edges of the
// phases by the MPI calls that bound them, and rank 0 prints the phases on
// standard error when the run ends. The program itself is not changed.
//
//   mpirun -np 16 -x LD_PRELOAD=build/bench/libphase_times.so build/src/bucket_sort > out
//
// The clock is CLOCK_MONOTONIC, which every process on one machine shares, so
// the ranks' marks can be set side by side; across hosts only rank 0's are.
#include <mpi.h>
#include <time.h>

#include <cstdio>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The edges of the phases, in the order the program passes them.
enum Mark {
    LOADED,          // this library loaded: the process has just started
    INIT_DONE,       // MPI_Init returned
    FIRST_SEND,      // the root starts sending the data set (or a rank waits for it)
    LAST_SEND_DONE,  // the data set is everywhere
    GATHER_ENTERED,  // bucket taken out and sorted
    GATHERV_DONE,    // the sorted buckets are at the root
    REDUCE_DONE,     // summary line printed, sort times summed
    FINALIZE_ENTERED,  // the report is written
    MARKS
};

double marks[MARKS];
bool seen[MARKS];

void mark(Mark m) {
    marks[m] = now();
    seen[m] = true;
}

void mark_once(Mark m) {
    if (!seen[m]) mark(m);
}

__attribute__((constructor)) void loaded() { mark(LOADED); }

struct Phase {
    const char* name;
    Mark from;
    Mark to;
};

const Phase PHASES[] = {
    {"start-up to MPI_Init's return", LOADED, INIT_DONE},
    {"data set made", INIT_DONE, FIRST_SEND},
    {"data set sent to every rank", FIRST_SEND, LAST_SEND_DONE},
    {"bucket taken out and sorted", LAST_SEND_DONE, GATHER_ENTERED},
    {"buckets gathered at the root", GATHER_ENTERED, GATHERV_DONE},
    {"summary line and time reduction", GATHERV_DONE, REDUCE_DONE},
    {"final report written", REDUCE_DONE, FINALIZE_ENTERED},
};

}  // namespace

extern "C" {

int MPI_Init(int* argc, char*** argv) {
    const int result = PMPI_Init(argc, argv);
    mark(INIT_DONE);
    return result;
}

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    mark_once(FIRST_SEND);
    const int result = PMPI_Send(buf, count, type, dest, tag, comm);
    mark(LAST_SEND_DONE);
    return result;
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
    mark_once(FIRST_SEND);
    const int result = PMPI_Recv(buf, count, type, source, tag, comm, status);
    mark(LAST_SEND_DONE);
    return result;
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    // A job of one rank sends nothing: its data set is ready when its bucket is.
    mark_once(FIRST_SEND);
    mark_once(LAST_SEND_DONE);
    mark(GATHER_ENTERED);
    return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
    const int result = PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                    recvtype, root, comm);
    mark(GATHERV_DONE);
    return result;
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op,
               int root, MPI_Comm comm) {
    const int result = PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
    mark(REDUCE_DONE);
    return result;
}

// Every rank's marks go to rank 0 before MPI ends, outside every phase.
int MPI_Finalize() {
    mark(FINALIZE_ENTERED);
    int rank = 0;
    int size = 1;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    PMPI_Comm_size(MPI_COMM_WORLD, &size);
    double earliest[MARKS];
    double latest[MARKS];
    PMPI_Reduce(marks, earliest, MARKS, MPI_DOUBLE, MPI_MIN, 0, MPI_COMM_WORLD);
    PMPI_Reduce(marks, latest, MARKS, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    const double finalize_start = now();
    const int result = PMPI_Finalize();
    const double finalize_end = now();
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
    return result;
}

}  // extern "C"
