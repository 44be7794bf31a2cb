// Where a simulated run's time goes: an MPI profiling layer linked into the
// simulation build's program (SMPI runs every rank as a thread of one process,
// so it cannot be preloaded), which records the MPI calls that bound the
// phases on the simulated clock (bench/phase_trace, as bench/phase_times does
// on the real one) and has rank 0 print them on standard error when the run
// ends. With BUCKET_SORT_TRACE_DIR=DIR it also writes the OTF2 archive
// DIR/traces.otf2 of every rank's phases. The program itself is not changed.
//
// Built with SIMULATED_BROADCAST, it also turns the data set's P-1 sends into
// one MPI_Bcast: a what-if of the simulation only.
#include <mpi.h>

#include <cstdio>

#include "phase_trace.h"

namespace {

using phase_trace::Mark;

double simulated_clock() { return PMPI_Wtime(); }

struct Phase {
    const char* name;
    Mark from;
    Mark to;
};

// The names the scaling study reads back.
const Phase PHASES[] = {
    {"start", phase_trace::INIT_DONE, phase_trace::INIT_DONE},
    {"made", phase_trace::INIT_DONE, phase_trace::FIRST_SEND},
    {"sent", phase_trace::FIRST_SEND, phase_trace::LAST_SEND_DONE},
    {"sorted", phase_trace::LAST_SEND_DONE, phase_trace::GATHER_ENTERED},
    {"gathered", phase_trace::GATHER_ENTERED, phase_trace::GATHERV_DONE},
    {"reduced", phase_trace::GATHERV_DONE, phase_trace::REDUCE_DONE},
    {"reported", phase_trace::REDUCE_DONE, phase_trace::FINALIZE_ENTERED},
};

#ifdef SIMULATED_BROADCAST
bool broadcast_done;
#endif

int rank_in(MPI_Comm comm) {
    int rank = 0;
    PMPI_Comm_rank(comm, &rank);
    return rank;
}

int size_of(MPI_Comm comm) {
    int size = 1;
    PMPI_Comm_size(comm, &size);
    return size;
}

}  // namespace

extern "C" {

// The program reads the clock just before and just after its sort.
double MPI_Wtime() {
    phase_trace::end(phase_trace::begin(phase_trace::WTIME));
    return PMPI_Wtime();
}

int MPI_Init(int* argc, char*** argv) {
    phase_trace::set_clock("simulated_phases", simulated_clock);
    const int call = phase_trace::begin(phase_trace::INIT);
    const int result = PMPI_Init(argc, argv);
    phase_trace::end(call);
    return result;
}

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
#ifdef SIMULATED_BROADCAST
    // The first of the root's sends carries the data set to every rank at once.
    (void)dest;
    (void)tag;
    if (broadcast_done) return MPI_SUCCESS;
    broadcast_done = true;
    const int call = phase_trace::begin(phase_trace::DATA_BCAST);
    PMPI_Bcast(const_cast<void*>(buf), count, type, 0, comm);
    phase_trace::end(call, 0, 0, phase_trace::bytes_of(count, type), 0);
    return MPI_SUCCESS;
#else
    const int call = phase_trace::begin(phase_trace::SEND);
    const int result = PMPI_Send(buf, count, type, dest, tag, comm);
    phase_trace::end(call, dest, tag, phase_trace::bytes_of(count, type), 0);
    return result;
#endif
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
#ifdef SIMULATED_BROADCAST
    (void)tag;
    const int call = phase_trace::begin(phase_trace::DATA_BCAST);
    PMPI_Bcast(buf, count, type, source, comm);
    phase_trace::end(call, source, 0, 0, phase_trace::bytes_of(count, type));
    if (status != MPI_STATUS_IGNORE) {
        status->MPI_SOURCE = source;
        status->MPI_TAG = 1;
        status->MPI_ERROR = MPI_SUCCESS;
    }
    return MPI_SUCCESS;
#else
    const int call = phase_trace::begin(phase_trace::RECV);
    const int result = PMPI_Recv(buf, count, type, source, tag, comm, status);
    phase_trace::end(call, source, status != MPI_STATUS_IGNORE ? status->MPI_TAG : tag, 0,
                     phase_trace::bytes_of(count, type));
    return result;
#endif
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::GATHER);
    const int result =
        PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
    phase_trace::end(call, root, 0, phase_trace::bytes_of(sendcount, sendtype),
                     rank_in(comm) == root ? size_of(comm) * phase_trace::bytes_of(recvcount, recvtype)
                                           : 0);
    return result;
}

int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::GATHERV);
    const int result = PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                    recvtype, root, comm);
    long long received = 0;
    if (rank_in(comm) == root)
        for (int r = 0, size = size_of(comm); r < size; ++r)
            received += phase_trace::bytes_of(recvcounts[r], recvtype);
    phase_trace::end(call, root, 0, phase_trace::bytes_of(sendcount, sendtype), received);
    return result;
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op,
               int root, MPI_Comm comm) {
    const int call = phase_trace::begin(phase_trace::REDUCE);
    const int result = PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
    const long long bytes = phase_trace::bytes_of(count, type);
    phase_trace::end(call, root, 0, bytes, rank_in(comm) == root ? size_of(comm) * bytes : 0);
    return result;
}

// The slowest rank's sort goes to rank 0 with the marks, outside every phase.
int MPI_Finalize() {
    const int call = phase_trace::begin(phase_trace::FINALIZE);
    double marks[phase_trace::MARKS];
    phase_trace::marks(marks);
    const int rank = rank_in(MPI_COMM_WORLD);
    const double sort = marks[phase_trace::GATHER_ENTERED] - marks[phase_trace::LAST_SEND_DONE];
    double slowest_sort = 0;
    PMPI_Reduce(&sort, &slowest_sort, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        for (const Phase& phase : PHASES)
            std::fprintf(stderr, "simulated_phases: %s %.9f\n", phase.name,
                         phase.from == phase.to ? marks[phase.from]
                                                : marks[phase.to] - marks[phase.from]);
        std::fprintf(stderr, "simulated_phases: slowest_sort %.9f\n", slowest_sort);
    }
    phase_trace::prepare_trace();
    const int result = PMPI_Finalize();
    phase_trace::end(call);
    phase_trace::finalize_done();
    return result;
}

}  // extern "C"
