// What the exchange sort of one bucket costs on a measured processor, for the
// simulation build that charges the simulated clock instead of timing the sort.
#pragma once

#include <string>
#include <vector>

// A processor's measured rates, as a processor file (processors/NAME.txt)
// holds them, one item a line, '#' starting a comment:
//   processor TEXT        what was measured, for people
//   kernel NAME           the kernel the rates are of
//   rate VALUES CMP_PER_NS    the kernel sorting VALUES values alone, pinned
//   share K SHARE         each of K cores sorting at once keeps SHARE of its rate
// Rates come in ascending VALUES, shares in ascending K; at least one rate.
struct ProcessorRates {
    struct Point {
        int at;
        double value;
    };
    std::string processor;
    std::string kernel;
    std::vector<Point> rates;   // comparisons per ns by values sorted
    std::vector<Point> shares;  // share of the rate alone by cores sorting; empty: 1
};

// The file a processor name stands for (processors/NAME.txt of this tree);
// anything holding a '/' or ending in .txt is taken as a path.
std::string processor_file(const std::string& name_or_path);

// Reads a processor file; throws std::runtime_error naming the file, and the
// line where it is wrong.
ProcessorRates read_processor_rates(const std::string& path);

// Comparisons per nanosecond of the kernel at `count` values (log-linear
// between the measured sizes, the nearest one outside them), while `sharers`
// cores of one host sort at once (1: alone; linear between the measured
// counts, the nearest one's share beyond them).
double modelled_comparisons_per_ns(const ProcessorRates& rates, int count, int sharers);

// Seconds the count x (count - 1) / 2 comparisons take on that processor.
double modelled_sort_seconds(const ProcessorRates& rates, int count, int sharers);

#ifdef BUCKET_SORT_COST_MODEL
// Under SMPI: runs sort(values, count) off the simulated clock and charges the
// clock what it costs on the processor that BUCKET_SORT_PROCESSOR names (a
// name or a file, read once); a rank that cannot read it ends the job.
void sort_on_modelled_clock(int* values, int count, void (*sort)(int*, int));
#endif
