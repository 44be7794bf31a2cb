#include "checks.h"

#include <mpi.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

constexpr int ABORT_CODE = 1;

// errno of the first failed write since the last flush_output; -1 when that
// write gave none.
static int first_write_error = 0;

namespace {

// True when this rank can end the whole job by exiting non-zero: Open MPI's
// mpirun (or its orted) started it, and ends the job when a rank exits
// non-zero (orte_abort_on_non_zero_status, as this rank reads it; a user may
// turn it off, and srun has no such rule).
bool launcher_ends_job_on_exit() {
#ifdef OPEN_MPI
    if (std::getenv("OMPI_MCA_orte_hnp_uri") == nullptr) return false;
    int provided = 0;
    if (MPI_T_init_thread(MPI_THREAD_SINGLE, &provided) != MPI_SUCCESS) return false;
    bool ends = false;
    int index = -1;
    char name[64];
    char description[8];
    int name_length = sizeof name;
    int description_length = sizeof description;
    int verbosity = 0, bind = 0, scope = 0, count = 0;
    MPI_Datatype type = MPI_DATATYPE_NULL;
    MPI_T_enum enumtype = MPI_T_ENUM_NULL;
    MPI_T_cvar_handle handle = MPI_T_CVAR_HANDLE_NULL;
    if (MPI_T_cvar_get_index("orte_abort_on_non_zero_status", &index) == MPI_SUCCESS &&
        MPI_T_cvar_get_info(index, name, &name_length, &verbosity, &type, &enumtype, description,
                            &description_length, &bind, &scope) == MPI_SUCCESS &&
        MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count) == MPI_SUCCESS) {
        union {
            bool flag;
            int number;
            long long room[4];
        } value{};
        if (count == 1 && MPI_T_cvar_read(handle, &value) == MPI_SUCCESS)
            ends = type == MPI_C_BOOL ? value.flag : type == MPI_INT && value.number != 0;
        MPI_T_cvar_handle_free(&handle);
    }
    MPI_T_finalize();
    return ends;
#else
    return false;
#endif
}

}  // namespace

void abort_job(int rank, const char* message) {
    std::fprintf(stderr, "bucket_sort: rank %d: %s\n", rank, message);
    std::fflush(stderr);
    // Open MPI 4.1.4's mpirun, with PMIx 4.2.2, may hang for good or crash in
    // its own finalize once a rank has called MPI_Abort: 97 of 982 jobs on a
    // busy machine, against none of 985 that ended through a rank's non-zero
    // exit (docs/failures.md).
    if (launcher_ends_job_on_exit()) std::_Exit(ABORT_CODE);
    // MPICH's hydra ends the job the moment a rank aborts and drops what the
    // ranks wrote that it has not read yet: this line was lost in 4 of 52
    // jobs. Give it the time to read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MPI_Abort(MPI_COMM_WORLD, ABORT_CODE);
    std::exit(ABORT_CODE);  // MPI_Abort does not return; this keeps [[noreturn]] honest
}

int* allocate_values(long long count, const char* what, int rank) {
    if (count <= 0) return nullptr;
    const unsigned long long bytes = static_cast<unsigned long long>(count) * sizeof(int);
    void* memory = std::malloc(bytes);
    if (memory == nullptr) {
        char message[160];
        std::snprintf(message, sizeof message, "cannot allocate %s (%llu bytes)", what, bytes);
        abort_job(rank, message);
    }
    return static_cast<int*>(memory);
}

void note_write(bool ok) {
    if (!ok && first_write_error == 0) first_write_error = errno != 0 ? errno : -1;
}

bool flush_output(std::FILE* out, int rank) {
    errno = 0;
    const bool flushed = std::fflush(out) == 0;
    const int flush_error = errno;
    const int write_error = first_write_error;
    first_write_error = 0;
    if (flushed && write_error == 0 && !std::ferror(out)) return true;
    const int error = write_error > 0 ? write_error : flush_error;
    std::fprintf(stderr, "bucket_sort: rank %d: cannot write standard output: %s\n", rank,
                 error != 0 ? std::strerror(error) : "write error");
    std::fflush(stderr);
    return false;
}
