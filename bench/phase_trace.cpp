#include "phase_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef PHASE_TRACE_OTF2
#include <otf2/otf2.h>
#endif
#ifdef SMPI_H
#include <simgrid/actor.h>
#endif

namespace phase_trace {
namespace {

// Goes to the part file and back as raw bytes, so it must stay trivially copyable: no strings, no
// pointers.
struct Record {
    Call call;
    double enter;
    // Equal to enter until end() fills it in.
    double leave;
    // The destination of a send, the source of a receive or the root of a collective; -1 from
    // begin() until end() sets it.
    int peer;
    int tag;
    long long sent;
    long long received;
};

// What the layer keeps of one rank.
struct State {
    // In the order of the begin() calls. The indices begin() hands out are positions here, so
    // nothing may be removed or reordered.
    std::vector<Record> kept;
    const char* layer_name = "phase_trace";
    double (*clock_of_layer)() = nullptr;
    // Negative while loaded() has not run; phases_of() then starts at the entry to MPI_Init.
    double loaded_at = -1;
    // The trace agreed on in prepare_trace.
    bool tracing = false;
    // The same on every rank after pass_down(), so that all of them build the same file names from
    // it.
    unsigned long long run_id = 0;
    int trace_rank = 0;
    int trace_size = 1;
};

// A function's own static: the real layer records from its constructor,
// which may run before this file's globals would be constructed.
#ifdef SMPI_H
// Under SMPI every rank is an actor of one process, and without SMPI's copy
// of the program per rank (which large simulations cannot afford) they would
// share one state: one per actor.
State& state() {
    // Growing the map does not move its elements, so a reference one actor holds stays valid when
    // another actor's state is added.
    static std::unordered_map<sg_actor_t, State> states;
    return states[sg_actor_self()];
}
#else
State& state() {
    static State one;
    return one;
}
#endif

std::vector<Record>& records() { return state().kept; }

// Without a layer's clock it reads PMPI_Wtime, not MPI_Wtime, which a layer may intercept and
// record as a call of the program.
double now() { return state().clock_of_layer != nullptr ? state().clock_of_layer() : PMPI_Wtime(); }

// The pointer leads into the vector and holds only until the next begin() adds a record.
const Record* first(const std::vector<Record>& kept, Call call) {
    for (const Record& r : kept)
        if (r.call == call) return &r;
    return nullptr;
}

bool carries_data_set(Call call) { return call == SEND || call == RECV || call == DATA_BCAST; }

// The phases of the trace, in the program's order; each is one region of the
// archive, named as a person reads the picture.
enum Phase {
    // The order is relied on three times: as the index into PHASE_NAMES, as the region numbers of
    // the archive, and by CallRegion, which goes on from PHASES.
    STARTUP,
    MADE,
    SENT,
    RECEIVED,
    EXTRACTED,
    SORTED,
    GATHERED,
    REDUCED,
    REPORTED,
    FINALIZED,
    PHASES
};

const char* const PHASE_NAMES[PHASES] = {
    "start-up",         "data set made",   "data set sent",     "data set received",
    "bucket taken out", "bucket sorted",   "buckets gathered",  "summary line and reduction",
    "report written",   "MPI_Finalize",
};

struct Span {
    Phase phase;
    double from;
    double to;
};

// A rank's phases from its calls. Every edge is the start or end of an MPI
// call (the sort's by its two readings of MPI_Wtime); a phase whose edges were
// never passed is left out, so that any MPI program gives a sound trace.
std::vector<Span> phases_of(const std::vector<Record>& kept, double loaded, int rank) {
    const Record* init = first(kept, INIT);
    const Record* gather = first(kept, GATHER);
    const Record* gatherv = first(kept, GATHERV);
    const Record* reduce = first(kept, REDUCE);
    const Record* finalize = first(kept, FINALIZE);
    const Record* first_data = nullptr;
    const Record* last_data = nullptr;
    // Only the first two readings count, as the start and the end of the sort; later ones are
    // passed over.
    const Record* clock_reads[2] = {nullptr, nullptr};
    int reads = 0;
    for (const Record& r : kept) {
        if (carries_data_set(r.call)) {
            if (first_data == nullptr) first_data = &r;
            last_data = &r;
        }
        if (r.call == WTIME && reads < 2) clock_reads[reads++] = &r;
    }
    std::vector<Span> spans;
    auto add = [&spans](Phase phase, double from, double to) {
        // Never before the last phase's end: phases on a rank do not overlap.
        if (!spans.empty() && from < spans.back().to) from = spans.back().to;
        // A phase that ends before its shifted start is dropped: after a phase ending at 5.0, one
        // from 4.0 to 4.5 would start at 5.0 and is left out, while one from 4.0 to 6.0 becomes
        // 5.0 to 6.0.
        if (to >= from) spans.push_back({phase, from, to});
    };
    if (init != nullptr) {
        add(STARTUP, loaded >= 0 ? loaded : init->enter, init->leave);
        // The phase ends at the first data call, else at the first clock reading, else at the
        // gather. On a rank that receives the data, it is therefore the time from MPI_Init's
        // return to its first receive.
        const Record* made_end = first_data != nullptr  ? first_data
                                 : clock_reads[0] != nullptr ? clock_reads[0]
                                 : gather != nullptr     ? gather
                                                         : nullptr;
        if (made_end != nullptr) add(MADE, init->leave, made_end->enter);
    }
    if (first_data != nullptr) {
        // Decided by the first data call alone: a send, or a broadcast whose root (its peer) is
        // this rank, makes it SENT. A rank gets SENT or RECEIVED, not both.
        const bool sends = first_data->call == SEND ||
                           (first_data->call == DATA_BCAST && first_data->peer == rank);
        add(sends ? SENT : RECEIVED, first_data->enter, last_data->leave);
        if (clock_reads[0] != nullptr) add(EXTRACTED, last_data->leave, clock_reads[0]->enter);
    }
    // The readings are filled in order, so a second one implies the first. Both edges are entries,
    // which leaves the recording of the second reading outside the sort.
    if (clock_reads[1] != nullptr) add(SORTED, clock_reads[0]->enter, clock_reads[1]->enter);
    if (gather != nullptr && gatherv != nullptr) add(GATHERED, gather->enter, gatherv->leave);
    if (gatherv != nullptr && reduce != nullptr) add(REDUCED, gatherv->leave, reduce->leave);
    if (reduce != nullptr && finalize != nullptr) add(REPORTED, reduce->leave, finalize->enter);
    if (finalize != nullptr && finalize->leave >= finalize->enter)
        add(FINALIZED, finalize->enter, finalize->leave);
    return spans;
}

// Which phase holds a call as a region of its own, inside the phase's.
bool nested_in(Call call, Phase phase) {
    // Clock readings are only edges, and MPI_Finalize is a phase itself, so neither gets a region
    // inside a phase.
    switch (call) {
        case INIT: return phase == STARTUP;
        case SEND:
        case RECV:
        case DATA_BCAST: return phase == SENT || phase == RECEIVED;
        case GATHER:
        case GATHERV: return phase == GATHERED;
        case REDUCE: return phase == REDUCED;
        default: return false;
    }
}

// Rank 3 of run 77 gets DIR/.phase_trace.77.3. The run's number keeps apart the parts of two runs
// in one directory.
std::string part_path(const std::string& dir, int rank) {
    return dir + "/.phase_trace." + std::to_string(state().run_id) + "." + std::to_string(rank);
}

std::string count_path(const std::string& dir) {
    return dir + "/.phase_trace." + std::to_string(state().run_id) + ".count";
}

// One rank's part, as it goes from its process to the one that writes the archive.
struct PartHeader {
    std::uint32_t magic;
    std::int32_t rank;
    std::int32_t size;
    // The number of Records that follow the header directly.
    std::uint32_t count;
    double loaded;
};
constexpr std::uint32_t PART_MAGIC = 0x70747231;  // "ptr1"

// The format must take exactly two strings, as every caller's does.
void say(const char* format, const char* a, const char* b) {
    std::fprintf(stderr, "%s: ", state().layer_name);
    std::fprintf(stderr, format, a, b);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A write may take only part of the data, so it goes on from where the last one stopped. An
// interrupted call is repeated; a result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// False for a file that cannot be opened, has another magic number or is shorter than its header
// says. The caller must then leave header and kept unused.
bool read_part(const std::string& path, PartHeader& header, std::vector<Record>& kept) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = ::read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
              header.magic == PART_MAGIC;
    if (ok) {
        kept.resize(header.count);
        const size_t bytes = sizeof(Record) * header.count;
        ok = bytes == 0 || ::read(fd, kept.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    ::close(fd);
    return ok;
}

#ifdef PHASE_TRACE_OTF2

// The archive's regions: the phases first, then the MPI calls.
enum CallRegion { MPI_INIT_REGION = PHASES, MPI_SEND_REGION, MPI_RECV_REGION, MPI_BCAST_REGION,
                  MPI_GATHER_REGION, MPI_GATHERV_REGION, MPI_REDUCE_REGION, REGIONS };

// Reached only for calls that nested_in() has accepted, so the default stands for MPI_Reduce
// alone; a new call needs a case here and in nested_in().
OTF2_RegionRef region_of(Call call) {
    switch (call) {
        case INIT: return MPI_INIT_REGION;
        case SEND: return MPI_SEND_REGION;
        case RECV: return MPI_RECV_REGION;
        case DATA_BCAST: return MPI_BCAST_REGION;
        case GATHER: return MPI_GATHER_REGION;
        case GATHERV: return MPI_GATHERV_REGION;
        default: return MPI_REDUCE_REGION;
    }
}

OTF2_CollectiveOp collective_of(Call call) {
    switch (call) {
        case DATA_BCAST: return OTF2_COLLECTIVE_OP_BCAST;
        case GATHER: return OTF2_COLLECTIVE_OP_GATHER;
        case GATHERV: return OTF2_COLLECTIVE_OP_GATHERV;
        default: return OTF2_COLLECTIVE_OP_REDUCE;
    }
}

// OTF2 asks this when a writer's chunk is full; the answer lets it write the chunk out and go on
// recording.
OTF2_FlushType pre_flush(void*, OTF2_FileType, OTF2_LocationRef, void*, bool) {
    return OTF2_FLUSH;
}
OTF2_TimeStamp post_flush(void*, OTF2_FileType, OTF2_LocationRef) { return 0; }
OTF2_FlushCallbacks flush_callbacks = {pre_flush, post_flush};

// Nanoseconds, to match the 1,000,000,000 ticks a second in the clock properties: 1.5 seconds
// become 1500000000. The stamp is unsigned, so negative times become 0.
OTF2_TimeStamp ticks(double seconds) {
    return seconds <= 0 ? 0 : static_cast<OTF2_TimeStamp>(std::llround(seconds * 1e9));
}

// Writes one rank's events, phases with the MPI calls inside them, in time
// order; earliest and latest take in its first and last time stamps.
void write_rank(OTF2_EvtWriter* writer, const std::vector<Record>& kept, double loaded, int rank,
                OTF2_TimeStamp& earliest, OTF2_TimeStamp& latest) {
    OTF2_TimeStamp last = 0;
    bool any = false;
    // Stamps one event. With last at 100, a time of 98 is written as 100. As stamps of one rank
    // never fall, only its first can lower earliest.
    auto at = [&](double seconds) {
        OTF2_TimeStamp t = ticks(seconds);
        if (any && t < last) t = last;  // the clock may tie; it must not go back
        if (!any && t < earliest) earliest = t;
        any = true;
        last = t;
        if (t > latest) latest = t;
        return t;
    };
    // Regions must nest: enter the phase, then enter and leave each call inside it, then leave the
    // phase.
    for (const Span& span : phases_of(kept, loaded, rank)) {
        OTF2_EvtWriter_Enter(writer, nullptr, at(span.from), span.phase);
        for (const Record& r : kept) {
            // A call that sticks out of the phase at either end, say because add() moved the
            // start, is left out, since its region would not nest.
            if (!nested_in(r.call, span.phase) || r.enter < span.from || r.leave > span.to) continue;
            const OTF2_RegionRef region = region_of(r.call);
            OTF2_EvtWriter_Enter(writer, nullptr, at(r.enter), region);
            if (r.call == SEND) {
                // A send is stamped at its entry and a receive at its return, so that on a shared
                // clock a message does not seem to arrive before it left. The 0 after the peer is
                // the communicator defined in write_archive().
                OTF2_EvtWriter_MpiSend(writer, nullptr, at(r.enter), r.peer, 0, r.tag, r.sent);
            } else if (r.call == RECV) {
                OTF2_EvtWriter_MpiRecv(writer, nullptr, at(r.leave), r.peer, 0, r.tag, r.received);
            } else if (r.call != INIT) {
                // The collectives come here; MPI_Init has only its region. For them the peer is
                // the root.
                OTF2_EvtWriter_MpiCollectiveBegin(writer, nullptr, at(r.enter));
                OTF2_EvtWriter_MpiCollectiveEnd(writer, nullptr, at(r.leave), collective_of(r.call),
                                                0, r.peer, r.sent, r.received);
            }
            OTF2_EvtWriter_Leave(writer, nullptr, at(r.leave), region);
        }
        OTF2_EvtWriter_Leave(writer, nullptr, at(span.to), span.phase);
    }
}

// The archive DIR/traces.otf2 from every rank's part; returns an error or "".
std::string write_archive(const std::string& dir, int size, int& missing) {
    // The smallest chunks OTF2 takes: every writer clears its own, and P
    // writers of the default 4 MB take seconds at P = 1,024.
    OTF2_Archive* archive = OTF2_Archive_Open(dir.c_str(), "traces", OTF2_FILEMODE_WRITE,
                                              256 * 1024, 256 * 1024, OTF2_SUBSTRATE_POSIX,
                                              OTF2_COMPRESSION_NONE);
    if (archive == nullptr) return "OTF2 cannot open an archive there";
    OTF2_ErrorCode status = OTF2_Archive_SetFlushCallbacks(archive, &flush_callbacks, nullptr);
    if (status == OTF2_SUCCESS) status = OTF2_Archive_SetSerialCollectiveCallbacks(archive);
    if (status == OTF2_SUCCESS) status = OTF2_Archive_OpenEvtFiles(archive);
    if (status != OTF2_SUCCESS) {
        OTF2_Archive_Close(archive);
        return std::string("OTF2: ") + OTF2_Error_GetDescription(status);
    }
    std::vector<std::uint64_t> events(size, 0);
    OTF2_TimeStamp earliest = ~OTF2_TimeStamp(0);
    OTF2_TimeStamp latest = 0;
    missing = 0;
    for (int r = 0; r < size; ++r) {
        PartHeader header{};
        std::vector<Record> kept;
        const std::string part = part_path(dir, r);
        const bool read = read_part(part, header, kept);
        ::unlink(part.c_str());
        OTF2_EvtWriter* writer = OTF2_Archive_GetEvtWriter(archive, r);
        if (writer == nullptr) {
            OTF2_Archive_Close(archive);
            return "OTF2 cannot write rank " + std::to_string(r) + "'s events";
        }
        if (read) {
            write_rank(writer, kept, header.loaded, r, earliest, latest);
        } else {
            ++missing;
        }
        OTF2_EvtWriter_GetNumberOfEvents(writer, &events[r]);
        OTF2_Archive_CloseEvtWriter(archive, writer);
    }
    OTF2_Archive_CloseEvtFiles(archive);
    // Readers want every location's own definitions, empty as they are.
    OTF2_Archive_OpenDefFiles(archive);
    for (int r = 0; r < size; ++r) {
        OTF2_DefWriter* local = OTF2_Archive_GetDefWriter(archive, r);
        OTF2_Archive_CloseDefWriter(archive, local);
    }
    OTF2_Archive_CloseDefFiles(archive);

    OTF2_GlobalDefWriter* defs = OTF2_Archive_GetGlobalDefWriter(archive);
    if (earliest > latest) earliest = latest;
    OTF2_GlobalDefWriter_WriteClockProperties(defs, 1000000000, earliest, latest - earliest,
                                              OTF2_UNDEFINED_TIMESTAMP);
    OTF2_StringRef strings = 0;
    auto string = [&](const std::string& text) {
        OTF2_GlobalDefWriter_WriteString(defs, strings, text.c_str());
        return strings++;
    };
    const OTF2_StringRef empty = string("");
    OTF2_GlobalDefWriter_WriteParadigm(defs, OTF2_PARADIGM_MPI, string("MPI"),
                                       OTF2_PARADIGM_CLASS_PROCESS);
    struct RegionDef {
        const char* name;
        OTF2_RegionRole role;
        OTF2_Paradigm paradigm;
    };
    const RegionDef calls[REGIONS - PHASES] = {
        {"MPI_Init", OTF2_REGION_ROLE_FUNCTION, OTF2_PARADIGM_MPI},
        {"MPI_Send", OTF2_REGION_ROLE_POINT2POINT, OTF2_PARADIGM_MPI},
        {"MPI_Recv", OTF2_REGION_ROLE_POINT2POINT, OTF2_PARADIGM_MPI},
        {"MPI_Bcast", OTF2_REGION_ROLE_COLL_ONE2ALL, OTF2_PARADIGM_MPI},
        {"MPI_Gather", OTF2_REGION_ROLE_COLL_ALL2ONE, OTF2_PARADIGM_MPI},
        {"MPI_Gatherv", OTF2_REGION_ROLE_COLL_ALL2ONE, OTF2_PARADIGM_MPI},
        {"MPI_Reduce", OTF2_REGION_ROLE_COLL_ALL2ONE, OTF2_PARADIGM_MPI},
    };
    for (int p = 0; p < REGIONS; ++p) {
        const bool phase = p < PHASES;
        const bool call = !phase || p == FINALIZED;
        // OTF2's role and paradigm are one-byte typedefs, not their enums:
        // a choice between two enumerators narrows, which Clang refuses.
        const OTF2_RegionRole role = call ? OTF2_REGION_ROLE_FUNCTION : OTF2_REGION_ROLE_CODE;
        const OTF2_Paradigm paradigm = call ? OTF2_PARADIGM_MPI : OTF2_PARADIGM_USER;
        const RegionDef def = phase ? RegionDef{PHASE_NAMES[p], role, paradigm} : calls[p - PHASES];
        const OTF2_StringRef name = string(def.name);
        OTF2_GlobalDefWriter_WriteRegion(defs, p, name, name,
                                         string(phase ? "a phase of the run" : "an MPI call"),
                                         def.role, def.paradigm, OTF2_REGION_FLAG_NONE, empty, 0,
                                         0);
    }
    OTF2_GlobalDefWriter_WriteSystemTreeNode(defs, 0, string("bucket_sort job"), string("job"),
                                             OTF2_UNDEFINED_SYSTEM_TREE_NODE);
    std::vector<std::uint64_t> members(size);
    for (int r = 0; r < size; ++r) {
        const OTF2_StringRef name = string("rank " + std::to_string(r));
        OTF2_GlobalDefWriter_WriteLocationGroup(defs, r, name, OTF2_LOCATION_GROUP_TYPE_PROCESS, 0,
                                                OTF2_UNDEFINED_LOCATION_GROUP);
        OTF2_GlobalDefWriter_WriteLocation(defs, r, name, OTF2_LOCATION_TYPE_CPU_THREAD, events[r],
                                           r);
        members[r] = r;
    }
    OTF2_GlobalDefWriter_WriteGroup(defs, 0, empty, OTF2_GROUP_TYPE_COMM_LOCATIONS,
                                    OTF2_PARADIGM_MPI, OTF2_GROUP_FLAG_NONE, size, members.data());
    OTF2_GlobalDefWriter_WriteGroup(defs, 1, empty, OTF2_GROUP_TYPE_COMM_GROUP, OTF2_PARADIGM_MPI,
                                    OTF2_GROUP_FLAG_NONE, size, members.data());
    OTF2_GlobalDefWriter_WriteComm(defs, 0, string("MPI_COMM_WORLD"), 1, OTF2_UNDEFINED_COMM,
                                   OTF2_COMM_FLAG_NONE);
    const OTF2_ErrorCode closed = OTF2_Archive_Close(archive);
    if (closed != OTF2_SUCCESS) return std::string("OTF2: ") + OTF2_Error_GetDescription(closed);
    return "";
}

#endif  // PHASE_TRACE_OTF2

// The tag of the layer's own messages, which the program never uses.
constexpr int TRACE_TAG = 32767;

// Rank 0's values to every rank, down a binomial tree of sends: SMPI's
// MPI_Bcast first sets up its view of the hosts, a ring through all P ranks
// that takes minutes of the simulating machine at P = 4,096.
void pass_down(unsigned long long* values, int count) {
    // Looks for the lowest set bit of the rank, which tells whom to receive from: rank 6 (binary
    // 110) stops at 2 and receives from rank 4. Rank 0 has no set bit, receives nothing and ends
    // with the first power of two not below the job's size.
    int mask = 1;
    while (mask < state().trace_size) {
        if (state().trace_rank & mask) {
            PMPI_Recv(values, count, MPI_UNSIGNED_LONG_LONG, state().trace_rank - mask, TRACE_TAG,
                      MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            break;
        }
        mask <<= 1;
    }
    // Sends to the ranks below it in the tree, the farthest first. In a job of 6, rank 0 sends to
    // 4, 2 and 1, rank 4 to 5, and rank 2 to 3. In a job of one, mask becomes 0 and nothing is
    // sent.
    for (mask >>= 1; mask > 0; mask >>= 1)
        if (state().trace_rank + mask < state().trace_size)
            PMPI_Send(values, count, MPI_UNSIGNED_LONG_LONG, state().trace_rank + mask, TRACE_TAG,
                      MPI_COMM_WORLD);
}

}  // namespace

// Call it before loaded() and the first begin(), or times from two clocks get mixed. Only the
// pointer to the name is kept, so the string must outlive the layer.
void set_clock(const char* layer, double (*clock)()) {
    state().layer_name = layer;
    state().clock_of_layer = clock;
}

void loaded() { state().loaded_at = now(); }

// Returns an index and not a pointer, because records added before the matching end() may move the
// vector.
int begin(Call call) {
    std::vector<Record>& kept = records();
    // Read before the record is stored, so the time the vector takes to grow falls inside the
    // call.
    const double t = now();
    kept.push_back({call, t, t, -1, 0, 0, 0});
    return static_cast<int>(kept.size()) - 1;
}

// The index must come from begin() on the same rank; it is not checked.
void end(int index, int peer, int tag, long long bytes_sent, long long bytes_received) {
    Record& r = records()[index];
    r.leave = now();
    r.peer = peer;
    r.tag = tag;
    r.sent = bytes_sent;
    r.received = bytes_received;
}

void marks(double out[MARKS]) {
    const std::vector<Record>& kept = records();
    // A mark whose call was never made stays 0, so the array is fully set when the caller reduces
    // it over the ranks.
    for (int m = 0; m < MARKS; ++m) out[m] = 0;
    out[LOADED] = state().loaded_at >= 0 ? state().loaded_at : 0;
    const Record* first_data = nullptr;
    const Record* last_data = nullptr;
    for (const Record& r : kept)
        if (carries_data_set(r.call)) {
            if (first_data == nullptr) first_data = &r;
            last_data = &r;
        }
    const Record* init = first(kept, INIT);
    const Record* clock_read = first(kept, WTIME);
    const Record* gather = first(kept, GATHER);
    const Record* gatherv = first(kept, GATHERV);
    const Record* reduce = first(kept, REDUCE);
    const Record* finalize = first(kept, FINALIZE);
    if (init != nullptr) out[INIT_DONE] = init->leave;
    // A job of one rank sends nothing: its data set is ready when the sort
    // starts, or, in a program without that reading of the clock, at the gather.
    const Record* ready = clock_read != nullptr ? clock_read : gather;
    if (first_data != nullptr) {
        out[FIRST_SEND] = first_data->enter;
        out[LAST_SEND_DONE] = last_data->leave;
    } else if (ready != nullptr) {
        // Both marks get the same moment, so the sending phase has no length: a sort starting at
        // 3.2 gives 3.2 twice.
        out[FIRST_SEND] = out[LAST_SEND_DONE] = ready->enter;
    }
    if (gather != nullptr) out[GATHER_ENTERED] = gather->enter;
    if (gatherv != nullptr) out[GATHERV_DONE] = gatherv->leave;
    if (reduce != nullptr) out[REDUCE_DONE] = reduce->leave;
    // Present only if the layer calls begin(FINALIZE) before marks().
    if (finalize != nullptr) out[FINALIZE_ENTERED] = finalize->enter;
}

void prepare_trace() {
    const char* dir = std::getenv(TRACE_DIR_VARIABLE);
    // A rank without the variable leaves before pass_down(), in which all ranks take part, so the
    // variable has to be set on every rank or on none.
    if (dir == nullptr) return;
    // Kept in the state because finalize_done() runs when MPI can no longer be asked.
    PMPI_Comm_rank(MPI_COMM_WORLD, &state().trace_rank);
    PMPI_Comm_size(MPI_COMM_WORLD, &state().trace_size);
    // Rank 0 makes the file that counts the parts written, which is also the
    // test that the directory takes files; the others learn the run's name.
    unsigned long long agreed[2] = {0, 0};
    if (state().trace_rank == 0) {
#ifdef PHASE_TRACE_OTF2
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        // Mixes the process number and the wall clock, so that runs sharing a directory get
        // different file names.
        state().run_id = (static_cast<unsigned long long>(getpid()) << 32) ^
                 (static_cast<unsigned long long>(t.tv_sec) * 1000003ULL + t.tv_nsec);
        const std::string path = count_path(dir);
        const std::string anchor = std::string(dir) + "/traces.otf2";
        const std::string events = std::string(dir) + "/traces";
        // OTF2 writes no archive over another: say so now, not after the run.
        if (*dir != '\0' && (::access(anchor.c_str(), F_OK) == 0 ||
                              ::access(events.c_str(), F_OK) == 0)) {
            say("no trace written: the trace directory '%s' already holds one (%s); name an "
                "empty directory",
                dir, "traces.otf2, traces/");
            // Marks the refusal as already reported: the null gives -2 below, which skips the
            // second message, while -1 stands for an empty name or a failed open.
            dir = nullptr;
        }
        const int fd = dir == nullptr ? -2
                       : *dir == '\0'  ? -1
                                      : ::open(path.c_str(),
                                               O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                                               0644);
        // The file is left empty, which finalize_done() reads as a count of 0.
        if (fd >= 0) {
            ::close(fd);
            agreed[0] = 1;
            agreed[1] = state().run_id;
        } else if (fd == -1) {
            say("no trace written: cannot write in the trace directory '%s' (%s)", dir,
                *dir == '\0' ? "an empty name" : std::strerror(errno));
        }
#else
        say("no trace written to '%s': %s", dir,
            "this build has no OTF2 (Debian: libopen-trace-format2-dev; scripts/setup.sh)");
#endif
    }
    pass_down(agreed, 2);
    // Rank 0 also takes its values from here, so after a refusal no rank traces.
    state().tracing = agreed[0] == 1;
    state().run_id = agreed[1];
}

void finalize_done() {
    if (!state().tracing) return;
    // Not null here: tracing is set only after prepare_trace() found the variable.
    const std::string dir = std::getenv(TRACE_DIR_VARIABLE);
    const std::vector<Record>& kept = records();
    const std::string part = part_path(dir, state().trace_rank);
    // The part is written under another name and renamed when complete, so write_archive() never
    // finds half a part under the real name.
    const std::string written = part + ".tmp";
    const PartHeader header{PART_MAGIC, state().trace_rank, state().trace_size,
                            static_cast<std::uint32_t>(kept.size()), state().loaded_at};
    // A file of its own: the directory may be shared, and a name made there
    // first (a symlink to another file) is not written through.
    const int fd =
        ::open(written.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && write_all(fd, &header, sizeof header) &&
              write_all(fd, kept.data(), sizeof(Record) * kept.size());
    // Some file systems report a failed write only on closing, so the result counts. The close
    // stands before ok in the condition so that it happens after a failure too.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(written.c_str(), part.c_str()) == 0;
    // A rank that failed goes on to count itself; otherwise the total would never be reached and
    // no archive written. Its part is then counted as missing.
    if (!ok) {
        const std::string which = "rank " + std::to_string(state().trace_rank);
        say("%s: cannot write its part of the trace (%s)", which.c_str(), std::strerror(errno));
        ::unlink(written.c_str());
    }
    // The last rank to have written its part writes the archive.
    const std::string counter = count_path(dir);
    const int count_fd = ::open(counter.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (count_fd < 0) {
        say("cannot count the parts of the trace in '%s' (%s)", dir.c_str(), std::strerror(errno));
        return;
    }
    // The lock makes reading, adding and writing one step. Without it two ranks could read the
    // same number, and the count would end short of the job's size.
    flock(count_fd, LOCK_EX);
    std::int32_t done = 0;
    if (pread(count_fd, &done, sizeof done, 0) != static_cast<ssize_t>(sizeof done)) done = 0;
    ++done;
    const bool counted = pwrite(count_fd, &done, sizeof done, 0) == static_cast<ssize_t>(sizeof done);
    flock(count_fd, LOCK_UN);
    ::close(count_fd);
    if (!counted) {
        say("cannot count the parts of the trace in '%s' (%s)", dir.c_str(), std::strerror(errno));
        return;
    }
    // In a job of 4, the first three ranks store 1, 2 and 3 and return; the fourth stores 4 and
    // goes on. Each rank counts itself after renaming its part, so all the parts that could be
    // written are there by now.
    if (done != state().trace_size) return;
    ::unlink(counter.c_str());
#ifdef PHASE_TRACE_OTF2
    int missing = 0;
    const std::string error = write_archive(dir, state().trace_size, missing);
    if (!error.empty()) {
        say("no trace written in '%s': %s", dir.c_str(), error.c_str());
        return;
    }
    char summary[64];
    std::snprintf(summary, sizeof summary, "%d ranks%s", state().trace_size,
                  missing > 0 ? " (some ranks' parts missing)" : "");
    say("trace of %s written: %s", summary, (dir + "/traces.otf2").c_str());
#endif
}

long long bytes_of(int count, MPI_Datatype type) {
    int size = 0;
    PMPI_Type_size(type, &size);
    // Widened before multiplying: 1,000,000,000 values of 4 bytes are 4,000,000,000 bytes, more
    // than a 32-bit int holds.
    return static_cast<long long>(count) * size;
}

}  // namespace phase_trace
