#include "data_set.h"

#include <mpi.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "constants.h"

void generate_data_set(int* data_set, int count) {
    std::srand(static_cast<std::uint32_t>(std::time(nullptr)));
    for (int i = 0; i < count; ++i) data_set[i] = std::rand() % VALUE_LIMIT;
}

void fault_in_pages(int* values, int count) {
    if (count <= 0) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(values);
    const std::uintptr_t end = start + static_cast<std::size_t>(count) * sizeof(int);
    // The first byte, then the first byte of every later page: a buffer that
    // starts inside a page spans one page more than its size in pages.
    // Volatile, or the compiler may drop stores that the receive overwrites.
    volatile char* bytes = reinterpret_cast<volatile char*>(values);
    for (std::uintptr_t at = start; at < end; at = (at / page + 1) * page) bytes[at - start] = 0;
}

void distribute_data_set(int* data_set, int count, int rank, int size) {
    if (rank == ROOT_RANK) {
        for (int destination = 1; destination < size; ++destination)
            MPI_Send(data_set, count, MPI_INT, destination, DATA_TAG, MPI_COMM_WORLD);
    } else {
        // Fresh memory is mapped at its first write. Inside the receive that
        // would be while the root waits for this send to end, one rank after
        // another; here it is while the root still makes the data.
        fault_in_pages(data_set, count);
        MPI_Status status;
        MPI_Recv(data_set, count, MPI_INT, ROOT_RANK, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    }
}
