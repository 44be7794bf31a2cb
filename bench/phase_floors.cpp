// What each phase of a run needs at least on this machine, from one process
// alone and without MPI: copying the data set once at the speed of memory,
// writing fresh memory for the first time, the rand() calls that make the
// data set, and the chosen kernel sorting the largest bucket of a job of P.
//   build/bench/phase_floors P
// prints one line a floor: "phase_floors: NAME SECONDS", each the median of
// a few repetitions.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bucket.h"
#include "constants.h"
#include "data_set.h"
#include "exchange_sort.h"

namespace {

const size_t DATA_BYTES = static_cast<size_t>(VALUE_COUNT) * sizeof(int);

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `work` `times` times, and at least once, for at most about `budget`
// seconds; the median of its times.
template <typename Work>
double timed(int times, double budget, Work work) {
    std::vector<double> seconds;
    const double start = now();
    do {
        const double begin = now();
        work();
        seconds.push_back(now() - begin);
    } while (static_cast<int>(seconds.size()) < times && now() - start < budget);
    return median(seconds);
}

void print(const char* name, double seconds) { std::printf("phase_floors: %s %.6f\n", name, seconds); }

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 0;
    if (size < 1) {
        std::fprintf(stderr, "usage: phase_floors P (the job's ranks, 1 or more)\n");
        return 2;
    }
    // Both ends written once already, as a receiver's buffer is when its
    // pages were faulted in before the receive and the root's after it made
    // the data: what is left is the copy.
    std::vector<int> source(VALUE_COUNT, 1);
    std::vector<int> target(VALUE_COUNT, 2);
    print("copy_4mb", timed(21, 1.0, [&] {
              std::memcpy(target.data(), source.data(), DATA_BYTES);
              asm volatile("" : : "r"(target.data()) : "memory");
          }));

    // A fresh mapping of the data set's size, every page written once: what a
    // rank pays when its buffer's pages are first touched.
    print("first_touch_4mb", timed(11, 1.0, [] {
              void* memory = mmap(nullptr, DATA_BYTES, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              if (memory == MAP_FAILED) std::abort();
              fault_in_pages(static_cast<int*>(memory), VALUE_COUNT);
              munmap(memory, DATA_BYTES);
          }));

    // The data set made into memory already written: the rand() calls alone.
    print("rand_data_set", timed(7, 1.0, [&] { generate_data_set(target.data(), VALUE_COUNT); }));

    // The largest bucket of a job of `size` ranks, sorted alone on one core.
    Bucket largest{0, 0, 0, nullptr};
    for (int rank = 0; rank < size; ++rank) {
        const BucketRange range = compute_bucket_range(rank, size);
        Bucket bucket = extract_bucket(target.data(), VALUE_COUNT, range.low, range.high, rank);
        if (bucket.count >= largest.count) {
            std::free(largest.values);
            largest = bucket;
        } else {
            std::free(bucket.values);
        }
    }
    std::vector<int> values(largest.values, largest.values + largest.count);
    print("largest_bucket_sort", timed(3, 2.0, [&] {
              std::copy(largest.values, largest.values + largest.count, values.begin());
              exchange_sort(values.data(), largest.count);
          }));
    std::printf("phase_floors: largest_bucket_values %d\n", largest.count);
    std::printf("phase_floors: kernel %s\n", exchange_sort_kernel().name);
    return 0;
}
