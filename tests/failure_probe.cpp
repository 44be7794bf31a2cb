// Drives the run's failure checks on purpose, for the tests to watch from outside.
//   failure_probe allocate   asks for more memory than any machine has
//   failure_probe overflow   gathers buckets that hold more than sorted_data's room
#include <mpi.h>

#include <cstring>
#include <vector>

#include "checks.h"
#include "gather.h"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "allocate") == 0) {
        allocate_values(1LL << 45, "the probe's buffer", rank);
    } else if (std::strcmp(mode, "overflow") == 0) {
        // Every rank holds 3 values; the root has room for fewer than all of them.
        std::vector<int> values = {1, 2, 3};
        const Bucket bucket{0, 10000, 3, values.data()};
        std::vector<int> sorted(3 * size - 1, -1);
        gather_at_root(bucket, rank, size, sorted.data(), 3 * size - 1);
    }
    MPI_Finalize();
    return 0;
}
