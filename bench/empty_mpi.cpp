// The floor of a run's wall time: an MPI program that joins the job and leaves it.
#include <mpi.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    MPI_Finalize();
    return 0;
}
