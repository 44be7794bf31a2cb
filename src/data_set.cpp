#include "data_set.h"

#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "constants.h"

void generate_data_set(int* data_set, int count) {
    std::srand(static_cast<std::uint32_t>(std::time(nullptr)));
    for (int i = 0; i < count; ++i) data_set[i] = std::rand() % VALUE_LIMIT;
}

void distribute_data_set(int* data_set, int count, int rank, int size) {
    if (rank == ROOT_RANK) {
        for (int destination = 1; destination < size; ++destination)
            MPI_Send(data_set, count, MPI_INT, destination, DATA_TAG, MPI_COMM_WORLD);
    } else {
        MPI_Status status;
        MPI_Recv(data_set, count, MPI_INT, ROOT_RANK, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    }
}
