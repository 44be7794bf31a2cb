// The 512-bit kernel on 16-bit lanes, built with -mavx512f -mavx512bw: twenty
// registers of cells in eight groups, of the 32, with the shift's part across
// 128-bit blocks made a step ahead (SPLIT), off the groups' chain.
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_zmm.h"

bool exchange_sort_passes_avx512bw_packed16(int* values, int count, int passes) {
    return Systolic<Zmm<std::int16_t>, 20, 8, true>::passes(values, count, passes);
}
