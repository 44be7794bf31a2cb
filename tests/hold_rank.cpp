// Preloaded (LD_PRELOAD) into a job: the rank that HOLD_RANK names stops
// itself (SIGSTOP) at the point HOLD_AT names, and stops again whenever it is
// continued until the file HOLD_RELEASE names exists (never, without one).
// The points: "MPI_Init" (the default), once it has returned, where the job
// provably cannot finish before the rank is released, as the root needs its
// bucket; "MPI_Finalize", as it is called, with every buffer still held.
// Open MPI's launcher sends SIGCONT before it ends a job at its time limit,
// which must not let the rank run on.
//
// It resolves the real functions at run time and references nothing of MPI,
// so that every other process that inherits the variables loads it harmlessly.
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

void hold_if_named(const char* point) {
    const char* held = std::getenv("HOLD_RANK");
    const char* at = std::getenv("HOLD_AT");
    const char* rank = own_rank();
    if (held == nullptr || rank == nullptr || std::strcmp(held, rank) != 0) return;
    if (std::strcmp(at != nullptr ? at : "MPI_Init", point) != 0) return;
    const char* release = std::getenv("HOLD_RELEASE");
    do {
        raise(SIGSTOP);
    } while (release == nullptr || access(release, F_OK) != 0);
}

template <typename Function>
Function real(const char* name) {
    const auto function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (function == nullptr) std::abort();
    return function;
}

}  // namespace

extern "C" int MPI_Init(int* argc, char*** argv) {
    const int status = real<int (*)(int*, char***)>("MPI_Init")(argc, argv);
    hold_if_named("MPI_Init");
    return status;
}

extern "C" int MPI_Finalize() {
    hold_if_named("MPI_Finalize");
    return real<int (*)()>("MPI_Finalize")();
}
