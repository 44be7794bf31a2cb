// The 256-bit kernels on AVX-512VL's 32 registers, built with -mavx512f
// -mavx512bw -mavx512vl: the AVX2 kernels' traits, with twelve registers of
// cells, each with its own register in flight. For processors whose 512-bit
// min/max run at half the rate of 256-bit ones.
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_ymm.h"

bool exchange_sort_passes_avx512vl_packed16(int* values, int count, int passes) {
    return Systolic<Ymm<std::int16_t>, 12, 12>::passes(values, count, passes);
}

void exchange_sort_passes_avx512vl(int* values, int count, int passes) {
    Systolic<Ymm<int>, 12, 12>::passes(values, count, passes);
}
