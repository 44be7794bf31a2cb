// The summed sort time and the root's listing before and after sorting.
#pragma once

#include <cstdio>

// Collective: the sum of every rank's sort_seconds, valid at the root.
double reduce_sort_time(double sort_seconds);

// "Before sort: ", the values as made, "After sort: ", the values sorted, then
// the total time; each value is written as "%d " would write it.
void print_final_report(std::FILE* out, const int* data_set, const int* sorted_data, int count,
                        double total_sort_seconds);
