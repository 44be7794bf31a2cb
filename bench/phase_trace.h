// The one record of a rank's run that both profiling layers keep: the MPI
// calls that bound the program's phases, on the layer's own clock (the real
// clock in bench/phase_times.cpp, SMPI's simulated one in
// bench/simulated_phases.cpp). From it come the phase marks that each layer
// prints, and, when BUCKET_SORT_TRACE_DIR names a directory, an OTF2 archive
// of every rank's phases and MPI events, written there after MPI_Finalize.
#pragma once

#include <mpi.h>

namespace phase_trace {

// The calls recorded, in the program's order. DATA_BCAST is the simulation's
// what-if that carries the data set to every rank in one broadcast.
enum Call { INIT, SEND, RECV, DATA_BCAST, WTIME, GATHER, GATHERV, REDUCE, FINALIZE };

// The edges of the phases, as the layers' tables have them.
enum Mark {
    LOADED,            // the layer loaded (the real clock only): the process has just started
    INIT_DONE,         // MPI_Init returned
    FIRST_SEND,        // the data set starts to leave the root (or a rank waits for it)
    LAST_SEND_DONE,    // this rank's last send or receive of the data set returned
    GATHER_ENTERED,    // bucket taken out and sorted
    GATHERV_DONE,      // the sorted buckets are at the root
    REDUCE_DONE,       // summary line printed, sort times summed
    FINALIZE_ENTERED,  // the report is written
    MARKS
};

// The environment variable that asks for a trace, and names its directory.
constexpr const char* TRACE_DIR_VARIABLE = "BUCKET_SORT_TRACE_DIR";

// layer: the name that starts every line the record prints ("phase_times");
// clock: seconds on the layer's clock.
void set_clock(const char* layer, double (*clock)());

// The process started (the real layer's constructor).
void loaded();

// Before and after a PMPI call: begin() returns the call's index for end().
int begin(Call call);
// peer: the destination, source or root; bytes_sent/received: this rank's part.
void end(int index, int peer = -1, int tag = 0, long long bytes_sent = 0,
         long long bytes_received = 0);

// The marks of this rank so far; a mark never passed is 0.
void marks(double out[MARKS]);

// Called in MPI_Finalize's wrapper before PMPI_Finalize, by every rank: agrees
// with rank 0 on whether a trace is written (the directory is writable), and
// says on standard error when it is not. Costs nothing when no trace is asked for.
void prepare_trace();

// After PMPI_Finalize and the end of the FINALIZE call: writes this rank's part
// of the trace, and the last rank to do so writes the archive.
void finalize_done();

// Bytes of count elements of type, for the MPI events.
long long bytes_of(int count, MPI_Datatype type);

}  // namespace phase_trace
