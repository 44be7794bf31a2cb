// The 512-bit kernel on 32-bit lanes, built with -mavx512f: sixteen registers
// of cells in twelve groups, of the 32.
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_zmm.h"

void exchange_sort_passes_avx512f(int* values, int count, int passes) {
    Systolic<Zmm<int>, 16, 12>::passes(values, count, passes);
}
