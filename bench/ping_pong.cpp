// Latency and bandwidth of the link between rank 0 and rank 1, for the
// simulation's platform files: the one-way time of a small message and of a
// data-set-sized one (1,000,000 MPI_INT), each half the median round trip,
// and the first data-set-sized message alone, which also pays for the first
// contact between the two ranks, as every send of the real program does.
//   mpirun -np 2 [placement options] build/bench/ping_pong [ROUNDS]
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const int BIG = 1000000;

double round_trip(int rank, std::vector<int>& buffer, int count) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime();
    if (rank == 0) {
        MPI_Send(buffer.data(), count, MPI_INT, 1, 0, MPI_COMM_WORLD);
        MPI_Recv(buffer.data(), count, MPI_INT, 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else if (rank == 1) {
        MPI_Recv(buffer.data(), count, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(buffer.data(), count, MPI_INT, 0, 0, MPI_COMM_WORLD);
    }
    return MPI_Wtime() - t0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (size < 2 || rounds < 1) {
        if (rank == 0) std::fprintf(stderr, "ping_pong: wants 2 ranks and ROUNDS >= 1\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    std::vector<int> buffer(BIG, 1);
    MPI_Barrier(MPI_COMM_WORLD);
    // One way only: the first message between the two, as the real program sends it.
    double first = MPI_Wtime();
    if (rank == 0) MPI_Send(buffer.data(), BIG, MPI_INT, 1, 1, MPI_COMM_WORLD);
    if (rank == 1) MPI_Recv(buffer.data(), BIG, MPI_INT, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Barrier(MPI_COMM_WORLD);
    first = MPI_Wtime() - first;
    std::vector<double> small;
    std::vector<double> big;
    for (int k = 0; k < rounds; ++k) {
        small.push_back(round_trip(rank, buffer, 1));
        big.push_back(round_trip(rank, buffer, BIG));
    }
    if (rank == 0) {
        const double latency = median(small) / 2;
        const double big_one_way = median(big) / 2;
        const double bytes = BIG * sizeof(int);
        std::printf("latency_us %.2f\n", latency * 1e6);
        std::printf("big_one_way_ms %.3f\n", big_one_way * 1e3);
        std::printf("bandwidth_gbps %.3f\n", bytes * 8 / (big_one_way - latency) / 1e9);
        std::printf("first_big_ms %.3f\n", first * 1e3);
    }
    MPI_Finalize();
    return 0;
}
