// The AVX2 kernels, built with -mavx2. With 16 registers, seven registers of
// cells, each its own group with its own register in flight, leave two for
// the shift and the next element. On Zen 5 a min/max takes two cycles, so a
// group's chain of dependent max must stay short: longer groups (ten
// registers in three, the shape before) waited on them (docs/performance.md
// has the figures, in cycles per step).
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_ymm.h"

bool exchange_sort_passes_avx2_packed16(int* values, int count, int passes) {
    return Systolic<Ymm<std::int16_t>, 7, 7>::passes(values, count, passes);
}

void exchange_sort_passes_avx2(int* values, int count, int passes) {
    Systolic<Ymm<int>, 7, 7>::passes(values, count, passes);
}

// Six registers of cells, each with its own register in flight. Never
// chosen; kept so that the benchmark sets a second shape beside the chosen.
bool exchange_sort_passes_avx2_packed16_k6(int* values, int count, int passes) {
    return Systolic<Ymm<std::int16_t>, 6, 6>::passes(values, count, passes);
}
