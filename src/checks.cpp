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

void abort_job(int rank, const char* message) {
    std::fprintf(stderr, "bucket_sort: rank %d: %s\n", rank, message);
    std::fflush(stderr);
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
