// Exchange-sort passes on AVX-512, built with -mavx512f -mavx512vl.
//
// One pass is a running minimum: with m = values[i], step j makes
// m' = min(m, v[j]) and v[j]' = max(m, v[j]). A block of CELLS consecutive
// passes runs as a systolic array: cell c holds pass i+c's running minimum,
// and the stream of elements flows through the cells one step behind each
// other, so cell c sees exactly what pass i+c would see. A cell starts at
// INT_MAX, so it takes the first element that reaches it as its values[i+c];
// a cell that must not run starts at INT_MIN and only hands elements on.
//
// Lane l of register r is cell K*l + r: cell r feeds cell r+1 in the same
// lane, so one lane shift per step (of the last register into the first)
// serves K registers. Memory is read and written once per block.
//
// The registers are 256 bits wide: on Skylake-SP a 512-bit min or max runs on
// one port instead of two and lowers the clock, so 512-bit registers sort
// fewer values per second (docs/performance.md has the figures).
// What AVX-512 adds is the one-instruction lane shift (valignd), the masked
// store of a single lane, and 32 registers.
//
// Nothing from a shared header that might be emitted out of line (std::min
// and friends) is used here: the linker could hand that AVX-512 copy to
// code that runs on any processor.
#include "exchange_sort_simd.h"

// GCC 12's AVX-512 intrinsics read a deliberately undefined vector, which
// its own -Wmaybe-uninitialized then reports from inside the header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int LANES = 8;
constexpr int K = 8;                // registers of cells
constexpr int CELLS = LANES * K;    // passes per block
constexpr int DELAY = CELLS - 1;    // steps from entering cell 0 to leaving the last cell
constexpr __mmask8 TOP_LANE = 1 << (LANES - 1);

struct Cells {
    __m256i low[K];   // running minimum of each cell
    __m256i high[K];  // what each cell handed on in the last step
};

// The element leaving the last cell is stored through a one-lane masked store
// whose base lies seven lanes before the target; masked-off lanes never touch
// memory, but the base may lie before the array, so it is an address, not a pointer.
inline __attribute__((always_inline)) void store_top_lane(std::uintptr_t target,
                                                          __m256i v) {
    _mm256_mask_storeu_epi32(reinterpret_cast<void*>(target - (LANES - 1) * sizeof(int)),
                             TOP_LANE, v);
}

// One step: every cell takes one element, keeps the smaller, hands on the larger.
inline __attribute__((always_inline)) void step(Cells& s, __m256i feed) {
    // Lane 0 of the first register is cell 0 and takes the next element; lane l
    // takes what the last register's lane l-1 handed on.
    const __m256i first = _mm256_alignr_epi32(s.high[K - 1], feed, LANES - 1);
#pragma GCC unroll 16
    for (int r = K - 1; r > 0; --r) {
        const __m256i in = s.high[r - 1];
        s.high[r] = _mm256_max_epi32(s.low[r], in);
        s.low[r] = _mm256_min_epi32(s.low[r], in);
    }
    s.high[0] = _mm256_max_epi32(s.low[0], first);
    s.low[0] = _mm256_min_epi32(s.low[0], first);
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

    // Step t feeds element t (INT_MAX past the end) and stores element t-DELAY
    // as it leaves the last cell. Elements are stored well behind the reads.
    const std::ptrdiff_t fill_end = len < DELAY ? len : DELAY;
    std::ptrdiff_t t = 0;
    for (; t < fill_end; ++t) step(s, _mm256_set1_epi32(v[t]));
    for (; t < len; ++t) {
        step(s, _mm256_set1_epi32(v[t]));
        store_top_lane(reinterpret_cast<std::uintptr_t>(v + (t - DELAY)), s.high[K - 1]);
    }
    for (; t < DELAY; ++t) step(s, flush);
    for (; t < len + DELAY; ++t) {
        step(s, flush);
        store_top_lane(reinterpret_cast<std::uintptr_t>(v + (t - DELAY)), s.high[K - 1]);
    }

    // The first `active` elements that left were the placeholders of the
    // elements the cells kept: the cells' minima go in their place.
#pragma GCC unroll 16
    for (int r = 0; r < K; ++r) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[r]), s.low[r]);
    for (int c = 0; c < active; ++c) v[c] = lanes[c % K][c / K];
}

}  // namespace

void exchange_sort_passes_avx512(int* values, int count, int passes) {
    run_pass_blocks(values, count, passes, CELLS, run_block);
}
