#include "exchange_sort.h"

#include <mpi.h>

#ifdef BUCKET_SORT_COST_MODEL
#include "sort_cost.h"
#endif

double sort_bucket(Bucket& bucket) {
    const double t0 = MPI_Wtime();
#ifdef BUCKET_SORT_COST_MODEL
    // Under SMPI the simulated clock is charged what the sort costs on the
    // modelled processor, not what it cost here.
    sort_on_modelled_clock(bucket.values, bucket.count, exchange_sort);
#else
    exchange_sort(bucket.values, bucket.count);
#endif
    return MPI_Wtime() - t0;
}
