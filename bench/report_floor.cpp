// What forwarding the report costs the launcher: an MPI program that joins
// the job, has rank 0 write as many bytes as the real report (two lines of
// 1,000,000 values of about 4.9 bytes each) in 64 KiB blocks, and leaves.
// Its wall time less the empty program's is the forwarding.
//   mpirun -np P build/bench/report_floor [BYTES] > /dev/null
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// 9,000 four-digit, 900 three-digit, 90 two-digit and 10 one-digit values
// in 10,000, each with its space: 4.8889 bytes a value on average.
const long long REPORT_BYTES = 2 * 4888900LL + 40;
const size_t BLOCK = 65536;

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        long long left = argc > 1 ? std::atoll(argv[1]) : REPORT_BYTES;
        std::vector<char> block(BLOCK);
        for (size_t i = 0; i < BLOCK; ++i) block[i] = i % 5 == 4 ? ' ' : '0' + i % 10;
        while (left > 0) {
            const size_t n = left < static_cast<long long>(BLOCK) ? left : BLOCK;
            std::fwrite(block.data(), 1, n, stdout);
            left -= n;
        }
        std::fflush(stdout);
    }
    MPI_Finalize();
    return 0;
}
