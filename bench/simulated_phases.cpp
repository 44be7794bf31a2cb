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
//
// Under SMPI's shared malloc it keeps a rank's buffers private but its first
// shared one, the copy of the data set, so that the output stays exact.
//
// A run of tens of thousands of ranks takes minutes of the host's time: the
// ranks' starts up to their receive of the data set, rank 0's sends and its
// gathering. How far they have got goes to standard error, every
// BUCKET_SORT_PROGRESS_SECONDS (default 10) of the host's time.
#include <dlfcn.h>
#include <mpi.h>
#include <simgrid/actor.h>
#include <simgrid/engine.h>
#include <xbt/config.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

// "simulated_phases: progress WHAT DONE of ALL, simulated SECONDS s", at most
// once an interval of the host's clock. SMPI runs one rank at a time; the
// study runs all ranks on one copy of this layer (no privatization), whose
// one interval and count hold for all of them.
class Progress {
public:
    void step(const char* what, long long done, long long all) {
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            const char* set = std::getenv("BUCKET_SORT_PROGRESS_SECONDS");
            char* end = nullptr;
            const double seconds = set != nullptr ? std::strtod(set, &end) : 10.0;
            interval_ = std::chrono::duration<double>(
                end != set && seconds >= 0 && seconds < 1e6 ? seconds : 10.0);
            next_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
        }
        if (now < next_ && interval_.count() > 0) return;
        next_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
        // The simulated clock as it stands: PMPI_Wtime would charge the host's
        // time since the last MPI call and let the other ranks run first.
        std::fprintf(stderr, "simulated_phases: progress %s %lld of %lld, simulated %.6f s\n", what,
                     done, all, simgrid_get_clock());
        std::fflush(stderr);
    }

private:
    bool started_ = false;
    std::chrono::duration<double> interval_{10.0};
    std::chrono::steady_clock::time_point next_;
};

Progress& progress() {
    static Progress shown;
    return shown;
}

// Whether the ranks share this layer's globals, as the study runs them.
bool one_copy() {
    static const bool shared =
        simgrid::config::get_value<std::string>("smpi/privatization") == "no";
    return shared;
}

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

// SMPI's own MPI_Gatherv has the root wait for its P-1 receives as P-1 calls
// of MPI_Waitany over all those still open, each costing the simulator O(P),
// and each receive that ends walks the list of the root's open ones: 250 s of
// 400 at P = 8,192. The same messages, a round of a few receives at a time,
// cost it O(1) a receive, and their simulated time is that of SMPI's.
constexpr int GATHERV_TAG = 32766;
constexpr int GATHERV_ROUND = 64;

int linear_gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                   const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                   MPI_Comm comm) {
    const int rank = rank_in(comm);
    // As Open MPI's linear gatherv, empty parts are not sent.
    if (rank != root)
        return sendcount > 0 ? PMPI_Send(sendbuf, sendcount, sendtype, root, GATHERV_TAG, comm)
                             : MPI_SUCCESS;
    const int size = size_of(comm);
    MPI_Aint lower = 0;
    MPI_Aint extent = 0;
    PMPI_Type_get_extent(recvtype, &lower, &extent);
    int type_size = 0;
    PMPI_Type_size(recvtype, &type_size);
    char* const into = static_cast<char*>(recvbuf);
    int result = MPI_SUCCESS;
    // The root's own part is copied, as SMPI's gatherv does, off the network.
    if (sendbuf != MPI_IN_PLACE && sendcount > 0 && sendtype == recvtype && type_size == extent)
        std::memcpy(into + displs[root] * extent, sendbuf,
                    static_cast<std::size_t>(sendcount) * type_size);
    else if (sendbuf != MPI_IN_PLACE)
        result = PMPI_Sendrecv(sendbuf, sendcount, sendtype, root, GATHERV_TAG,
                               into + displs[root] * extent, recvcounts[root], recvtype, root,
                               GATHERV_TAG, comm, MPI_STATUS_IGNORE);
    MPI_Request requests[GATHERV_ROUND];
    for (int r = 0; r < size;) {
        int open = 0;
        for (; r < size && open < GATHERV_ROUND; ++r)
            if (r != root && recvcounts[r] > 0)
                PMPI_Irecv(into + displs[r] * extent, recvcounts[r], recvtype, r, GATHERV_TAG,
                           comm, &requests[open++]);
        const int waited = PMPI_Waitall(open, requests, MPI_STATUSES_IGNORE);
        if (result == MPI_SUCCESS) result = waited;
        progress().step("gathered", r, size);
    }
    return result;
}

// SMPI's shared malloc maps every large buffer of every rank onto one block
// of memory. A rank's first large buffer is its copy of the data set, the
// same bytes on every rank: those of the other ranks share the block. The
// root's own buffers (the data set as made, the sorted data) and every later
// buffer of a rank (a bucket that large) hold bytes of their own: those are
// private. SMPI copies no bytes into a shared buffer, so a receive into one
// is given the bytes of the sender's buffer here; the other ranks' writes to
// their copies before it (their pages faulted in) are thus written over, as
// in a real run.
using Intercept = void* (*)(size_t, const char*, int);
using Release = void (*)(void*);

template <typename Function>
Function simgrids(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_shared(const void* memory) {
    std::vector<std::pair<size_t, size_t>> private_blocks;
    size_t offset = 0;
    return memory != nullptr && smpi_is_shared(memory, private_blocks, &offset);
}

// The actors that hold their shared buffer, and the buffers made private.
std::unordered_set<sg_actor_t>& holding_shared() {
    static std::unordered_set<sg_actor_t> actors;
    return actors;
}

std::unordered_set<void*>& made_private() {
    static std::unordered_set<void*> buffers;
    return buffers;
}

bool is_root() {
    int initialized = 0;
    PMPI_Initialized(&initialized);
    return initialized && rank_in(MPI_COMM_WORLD) == 0;
}

// Each rank's last send buffer, by its rank in the communicator of the send.
struct Sent {
    const void* buffer;
    long long bytes;
};

std::unordered_map<MPI_Comm, std::unordered_map<int, Sent>>& last_sent() {
    static std::unordered_map<MPI_Comm, std::unordered_map<int, Sent>> sent;
    return sent;
}

void note_sent(const void* buffer, int count, MPI_Datatype type, MPI_Comm comm) {
    last_sent()[comm][rank_in(comm)] = Sent{buffer, phase_trace::bytes_of(count, type)};
}

// What SMPI leaves out of a receive into a shared buffer.
void deliver(void* buffer, int count, MPI_Datatype type, int source, MPI_Comm comm) {
    if (!is_shared(buffer)) return;
    const auto from = last_sent()[comm].find(source);
    if (from == last_sent()[comm].end() || from->second.buffer == buffer) return;
    const long long bytes = std::min(from->second.bytes, phase_trace::bytes_of(count, type));
    if (bytes > 0) std::memcpy(buffer, from->second.buffer, static_cast<size_t>(bytes));
}

}  // namespace

extern "C" {

// The program's malloc and free, under SMPI (smpicxx's own header makes them
// these calls).
void* smpi_shared_malloc_intercept(size_t size, const char* file, int line) {
    static const Intercept intercept = simgrids<Intercept>("smpi_shared_malloc_intercept");
    static const Release release = simgrids<Release>("smpi_shared_free");
    void* memory = intercept(size, file, line);
    if (!is_shared(memory) || (!is_root() && holding_shared().insert(sg_actor_self()).second))
        return memory;
    release(memory);
    memory = (malloc)(size);  // the C library's, not the macro's
    if (memory != nullptr) made_private().insert(memory);
    return memory;
}

void smpi_shared_free(void* data) {
    static const Release release = simgrids<Release>("smpi_shared_free");
    if (made_private().erase(data) != 0)
        (free)(data);
    else
        release(data);
}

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
    note_sent(buf, count, type, comm);
    PMPI_Bcast(const_cast<void*>(buf), count, type, 0, comm);
    phase_trace::end(call, 0, 0, phase_trace::bytes_of(count, type), 0);
    return MPI_SUCCESS;
#else
    const int call = phase_trace::begin(phase_trace::SEND);
    note_sent(buf, count, type, comm);
    const int result = PMPI_Send(buf, count, type, dest, tag, comm);
    phase_trace::end(call, dest, tag, phase_trace::bytes_of(count, type), 0);
    // The root's sends of the data set, one to each other rank.
    if (rank_in(comm) == 0) {
        static long long sent = 0;
        progress().step("sent", ++sent, size_of(comm) - 1);
    }
    return result;
#endif
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
    // The ranks' one receive, of the data set: counted where they share the count.
    if (one_copy()) {
        static long long started = 0;
        progress().step("waiting", ++started, size_of(comm) - 1);
    }
#ifdef SIMULATED_BROADCAST
    (void)tag;
    const int call = phase_trace::begin(phase_trace::DATA_BCAST);
    PMPI_Bcast(buf, count, type, source, comm);
    deliver(buf, count, type, source, comm);
    phase_trace::end(call, source, 0, 0, phase_trace::bytes_of(count, type));
    if (status != MPI_STATUS_IGNORE) {
        status->MPI_SOURCE = source;
        status->MPI_TAG = 1;
        status->MPI_ERROR = MPI_SUCCESS;
    }
    return MPI_SUCCESS;
#else
    const int call = phase_trace::begin(phase_trace::RECV);
    MPI_Status own;
    if (status == MPI_STATUS_IGNORE) status = &own;
    const int result = PMPI_Recv(buf, count, type, source, tag, comm, status);
    if (result == MPI_SUCCESS) deliver(buf, count, type, status->MPI_SOURCE, comm);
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
    const int result = linear_gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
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
