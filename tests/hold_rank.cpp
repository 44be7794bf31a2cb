// Preloaded (LD_PRELOAD) into a job: the rank that HOLD_RANK names stops
// itself (SIGSTOP) as soon as its MPI_Init has returned, and stops again
// whenever it is continued until the file HOLD_RELEASE names exists (never,
// without one). Such a job provably cannot finish before it is released: the
// root needs that rank's bucket. Open MPI's launcher sends SIGCONT before it
// ends a job at its time limit, which must not let the rank run on.
//
// It resolves the real MPI_Init at run time and references nothing of MPI, so
// that every other process that inherits the variable loads it harmlessly.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// This process's rank, as Open MPI's or MPICH's launcher tells it; null if
// it is no rank.
const char* own_rank() {
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    return rank != nullptr ? rank : std::getenv("PMI_RANK");
}

}  // namespace

extern "C" int MPI_Init(int* argc, char*** argv) {
    using Init = int (*)(int*, char***);
    const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "MPI_Init"));
    if (real == nullptr) std::abort();
    const int status = real(argc, argv);
    const char* held = std::getenv("HOLD_RANK");
    const char* rank = own_rank();
    if (held != nullptr && rank != nullptr && std::strcmp(held, rank) == 0) {
        const char* release = std::getenv("HOLD_RELEASE");
        do {
            raise(SIGSTOP);
        } while (release == nullptr || access(release, F_OK) != 0);
    }
    return status;
}
