// What the exchange sort of one bucket costs on a measured processor, for the
// simulation build that charges the simulated clock instead of timing the sort.
#pragma once

// Comparisons per nanosecond of the chosen kernel at `count` values on the
// processor this build models, from its measured rates at a few bucket sizes
// (log-linear between them, the nearest one outside them), while `sharers`
// cores of one host sort at once (1: alone; beyond the measured counts, the
// nearest one's share).
double modelled_comparisons_per_ns(int count, int sharers);

// Seconds the count x (count - 1) / 2 comparisons take on that processor.
double modelled_sort_seconds(int count, int sharers);
