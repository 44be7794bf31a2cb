// The vector exchange-sort kernels, each built for its own instruction set
// from the one body in exchange_sort_systolic.h. Only call one after its
// instruction set was found on this processor.
#pragma once

// The contract of exchange_sort_passes: the first `passes` outer passes,
// leaving the very same array as the plain loop after them.
void exchange_sort_passes_avx512f(int* values, int count, int passes);
void exchange_sort_passes_avx512vl(int* values, int count, int passes);
void exchange_sort_passes_avx2(int* values, int count, int passes);

// The same over 16-bit lanes, when every value fits in 16 bits; returns false,
// having changed nothing, when one does not.
bool exchange_sort_passes_avx512bw_packed16(int* values, int count, int passes);
bool exchange_sort_passes_avx512vl_packed16(int* values, int count, int passes);
bool exchange_sort_passes_avx2_packed16(int* values, int count, int passes);
bool exchange_sort_passes_avx2_packed16_k6(int* values, int count, int passes);
