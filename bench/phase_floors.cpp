// What each phase of a run needs at least on this machine, from one process
// alone and without MPI: copying the data set once at the speed of memory,
// on one core and from one core to another as a send does, writing fresh
// memory for the first time, the rand() calls that make the data set, and
// the chosen kernel sorting the largest bucket of a job of P.
//   build/bench/phase_floors P
// prints one line a floor: "phase_floors: NAME SECONDS", each the median of
// a few repetitions.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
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

// The first two CPUs this process may run on (one twice when it has one).
void two_cpus(int cpus[2]) {
    cpu_set_t allowed;
    cpus[0] = cpus[1] = -1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
    if (cpus[1] < 0) cpus[1] = cpus[0];
}

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// As a send between two ranks: one thread writes the data on one CPU, then
// another copies it on another CPU into memory of its own written already.
// The median of `times` copies.
double copy_from_another_cpu(int times) {
    int cpus[2];
    two_cpus(cpus);
    std::vector<char> source(DATA_BYTES, 1);
    std::vector<double> seconds;
    std::atomic<int> turn{0};  // even: the writer's, odd: the copier's
    std::thread writer([&] {
        pin_to(cpus[0]);
        for (int i = 0; i < times; ++i) {
            while (turn.load(std::memory_order_acquire) != 2 * i) {}
            std::memset(source.data(), i, DATA_BYTES);
            turn.store(2 * i + 1, std::memory_order_release);
        }
    });
    std::thread copier([&] {
        pin_to(cpus[1]);
        std::vector<char> target(DATA_BYTES, 2);
        for (int i = 0; i < times; ++i) {
            while (turn.load(std::memory_order_acquire) != 2 * i + 1) {}
            const double begin = now();
            std::memcpy(target.data(), source.data(), DATA_BYTES);
            asm volatile("" : : "r"(target.data()) : "memory");
            seconds.push_back(now() - begin);
            turn.store(2 * i + 2, std::memory_order_release);
        }
    });
    writer.join();
    copier.join();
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

    print("copy_4mb_other_cpu", copy_from_another_cpu(11));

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
