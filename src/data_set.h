// The unsorted data set: made at the root, copied whole to every other rank.
#pragma once

// Seeds the C library's generator with the calendar time in seconds and fills
// data_set[0..count) with rand() % VALUE_LIMIT, one call per element, in order.
void generate_data_set(int* data_set, int count);

// Root: one blocking send of the whole array to each rank 1..size-1, in order.
// Other ranks: the array's pages faulted in (fault_in_pages), then one receive
// of it from the root.
void distribute_data_set(int* data_set, int count, int rank, int size);

// Writes one byte in every page that values[0..count) spans, so that the
// kernel maps fresh memory now rather than at its first use. The contents
// are left undefined.
void fault_in_pages(int* values, int count);
