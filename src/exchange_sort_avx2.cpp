// Exchange-sort passes on AVX2, built with -mavx2: the systolic array of the
// AVX-512 kernel (see there) on eight lanes. AVX2 has no lane shift across
// the register, so the last register is rotated by one lane and the next
// element blended into lane 0; the rotated register's lane 0 is the element
// leaving the last cell.
//
// Nothing from a shared header that might be emitted out of line is used
// here: the linker could hand that AVX2 copy to code that runs anywhere.
#include "exchange_sort_simd.h"

#include <immintrin.h>

#include <climits>
#include <cstddef>

namespace {

constexpr int LANES = 8;
constexpr int K = 4;                // registers of cells; AVX2 has 16 registers
constexpr int CELLS = LANES * K;    // passes per block
constexpr int DELAY = CELLS - 1;    // steps from entering cell 0 to leaving the last cell

struct Cells {
    __m256i low[K];   // running minimum of each cell
    __m256i high[K];  // what each cell handed on in the last step
};

// One step: every cell takes one element, keeps the smaller, hands on the
// larger. Returns the last register rotated up by one lane, whose lane 0 is
// the element that left the last cell in the step before.
inline __attribute__((always_inline)) __m256i step(Cells& s, __m256i feed, __m256i rotate) {
    const __m256i rotated = _mm256_permutevar8x32_epi32(s.high[K - 1], rotate);
    const __m256i first = _mm256_blend_epi32(rotated, feed, 1);
#pragma GCC unroll 16
    for (int r = K - 1; r > 0; --r) {
        const __m256i in = s.high[r - 1];
        s.high[r] = _mm256_max_epi32(s.low[r], in);
        s.low[r] = _mm256_min_epi32(s.low[r], in);
    }
    s.high[0] = _mm256_max_epi32(s.low[0], first);
    s.low[0] = _mm256_min_epi32(s.low[0], first);
    return rotated;
}

// Passes 0..active-1 over v[0..len), active <= CELLS and active <= len.
void run_block(int* v, std::ptrdiff_t len, int active) {
    alignas(32) int lanes[K][LANES];
    for (int c = 0; c < CELLS; ++c) lanes[c % K][c / K] = c < active ? INT_MAX : INT_MIN;
    Cells s;
#pragma GCC unroll 16
    for (int r = 0; r < K; ++r) {
        s.low[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[r]));
        s.high[r] = _mm256_set1_epi32(INT_MAX);
    }
    const __m256i flush = _mm256_set1_epi32(INT_MAX);
    const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);

    // Step t feeds element t (INT_MAX past the end); the element leaving the
    // last cell in step t-1 is element t-1-DELAY. While reading, the whole
    // rotated register is stored from there: the seven lanes above it fall on
    // elements that have been read already and will be stored again in later
    // steps. Past the end of the input only lane 0 is stored.
    const std::ptrdiff_t fill_end = len < DELAY + 1 ? len : DELAY + 1;
    std::ptrdiff_t t = 0;
    for (; t < fill_end; ++t) step(s, _mm256_set1_epi32(v[t]), rotate);
    for (; t < len; ++t) {
        const __m256i left = step(s, _mm256_set1_epi32(v[t]), rotate);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (t - 1 - DELAY)), left);
    }
    for (; t < DELAY + 1; ++t) step(s, flush, rotate);
    for (; t < len + DELAY + 1; ++t) {
        const __m256i left = step(s, flush, rotate);
        v[t - 1 - DELAY] = _mm256_cvtsi256_si32(left);
    }

    // The first `active` elements that left were the placeholders of the
    // elements the cells kept: the cells' minima go in their place.
#pragma GCC unroll 16
    for (int r = 0; r < K; ++r)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[r]), s.low[r]);
    for (int c = 0; c < active; ++c) v[c] = lanes[c % K][c / K];
}

}  // namespace

void exchange_sort_passes_avx2(int* values, int count, int passes) {
    run_pass_blocks(values, count, passes, CELLS, run_block);
}
