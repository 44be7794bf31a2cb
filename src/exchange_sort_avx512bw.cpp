// The 512-bit kernel on 16-bit lanes, built with -mavx512f -mavx512bw: twelve
// registers of cells, each with its own register in flight, of the 32.
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_zmm.h"

bool exchange_sort_passes_avx512bw_packed16(int* values, int count, int passes) {
    return Systolic<Zmm<std::int16_t>, 12, 12>::passes(values, count, passes);
}
