// The AVX2 kernels, built with -mavx2. With 16 registers, ten registers of
// cells in three groups and three in flight leave two for the shift and the
// next element: twenty min/max share each step's two shuffles, and each
// group's chain is short enough to hide (docs/performance.md has the figures).
#include "exchange_sort_simd.h"
#include "exchange_sort_systolic.h"
#include "exchange_sort_ymm.h"

bool exchange_sort_passes_avx2_packed16(int* values, int count, int passes) {
    return Systolic<Ymm<std::int16_t>, 10, 3>::passes(values, count, passes);
}

void exchange_sort_passes_avx2(int* values, int count, int passes) {
    Systolic<Ymm<int>, 10, 3>::passes(values, count, passes);
}

// The shape before: six registers of cells, each with its own register in
// flight. Never chosen; kept so that the benchmark sets the two side by side.
bool exchange_sort_passes_avx2_packed16_k6(int* values, int count, int passes) {
    return Systolic<Ymm<std::int16_t>, 6, 6>::passes(values, count, passes);
}
