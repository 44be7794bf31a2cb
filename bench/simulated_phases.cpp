// Where a simulated run's time goes: an MPI profiling layer linked into the
// simulation build's program (SMPI runs every rank as a thread of one process,
// so it cannot be preloaded), which marks the edges of the phases on the
// simulated clock by the MPI calls that bound them and has rank 0 print them
// on standard error when the run ends. The program itself is not changed.
//
// Built with SIMULATED_BROADCAST, it also turns the data set's P-1 sends into
// one MPI_Bcast: a what-if of the simulation only.
#include <mpi.h>

#include <cstdio>

namespace {

enum Mark {
    INIT_DONE,
    FIRST_SEND,  // or, in a job of one rank, the clock read before the sort
    LAST_SEND_DONE,
    GATHER_ENTERED,
    GATHERV_DONE,
    REDUCE_DONE,
    FINALIZE_ENTERED,
    MARKS
};

double marks[MARKS];
bool seen[MARKS];

void mark(Mark m) {
    marks[m] = PMPI_Wtime();
    seen[m] = true;
}

void mark_once(Mark m) {
    if (!seen[m]) mark(m);
}

struct Phase {
    const char* name;
    Mark from;
    Mark to;
};

// The names the scaling study reads back.
const Phase PHASES[] = {
    {"start", INIT_DONE, INIT_DONE},
    {"made", INIT_DONE, FIRST_SEND},
    {"sent", FIRST_SEND, LAST_SEND_DONE},
    {"sorted", LAST_SEND_DONE, GATHER_ENTERED},
    {"gathered", GATHER_ENTERED, GATHERV_DONE},
    {"reduced", GATHERV_DONE, REDUCE_DONE},
    {"reported", REDUCE_DONE, FINALIZE_ENTERED},
};

#ifdef SIMULATED_BROADCAST
bool broadcast_done;
#endif

}  // namespace

extern "C" {

// The first reading of the clock is the one just before the sort: in a job of
// one rank, which sends nothing, the data set is made by then.
double MPI_Wtime() {
    if (!seen[FIRST_SEND]) {
        mark(FIRST_SEND);
        mark(LAST_SEND_DONE);
    }
    return PMPI_Wtime();
}

int MPI_Init(int* argc, char*** argv) {
    const int result = PMPI_Init(argc, argv);
    mark(INIT_DONE);
    return result;
}

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    mark_once(FIRST_SEND);
#ifdef SIMULATED_BROADCAST
    // The first of the root's sends carries the data set to every rank at once.
    if (!broadcast_done) PMPI_Bcast(const_cast<void*>(buf), count, type, 0, comm);
    broadcast_done = true;
    (void)dest;
    (void)tag;
    const int result = MPI_SUCCESS;
#else
    const int result = PMPI_Send(buf, count, type, dest, tag, comm);
#endif
    mark(LAST_SEND_DONE);
    return result;
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
    mark_once(FIRST_SEND);
#ifdef SIMULATED_BROADCAST
    (void)tag;
    PMPI_Bcast(buf, count, type, source, comm);
    const int result = MPI_SUCCESS;
    if (status != MPI_STATUS_IGNORE) {
        status->MPI_SOURCE = source;
        status->MPI_TAG = 1;
        status->MPI_ERROR = MPI_SUCCESS;
    }
#else
    const int result = PMPI_Recv(buf, count, type, source, tag, comm, status);
#endif
    mark(LAST_SEND_DONE);
    return result;
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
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

// The slowest rank's sort goes to rank 0 with the marks, outside every phase.
int MPI_Finalize() {
    mark(FINALIZE_ENTERED);
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const double sort = marks[GATHER_ENTERED] - marks[LAST_SEND_DONE];
    double slowest_sort = 0;
    PMPI_Reduce(&sort, &slowest_sort, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        for (const Phase& phase : PHASES)
            std::fprintf(stderr, "simulated_phases: %s %.9f\n", phase.name,
                         phase.from == phase.to ? marks[phase.from]
                                                : marks[phase.to] - marks[phase.from]);
        std::fprintf(stderr, "simulated_phases: slowest_sort %.9f\n", slowest_sort);
    }
    return PMPI_Finalize();
}

}  // extern "C"
