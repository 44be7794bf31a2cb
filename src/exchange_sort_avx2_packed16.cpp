// Exchange-sort passes on AVX2 over 16-bit lanes, built with -mavx2: the
// systolic array of the 32-bit kernels (see exchange_sort_avx512.cpp) with
// twice the cells per register. A bucket whose values all fit in 16 bits is
// packed into the first half of its own buffer, sorted there and unpacked:
// the same passes on the same values, so the same array after every pass.
//
// The lane order is reversed (lane 15 of register 0 is cell 0) so that the
// element leaving the last cell sits in lane 0: storing the whole register
// there puts it in place, and the lanes above it land on elements that have
// been read already and will be stored again. The shift by one 16-bit lane
// takes two instructions on the shuffle port, which the min and max, on the
// other two vector ports, leave free.
//
// Nothing from a shared header that might be emitted out of line is used
// here: the linker could hand that AVX2 copy to code that runs anywhere.
#include "exchange_sort_simd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// The packed values live in the int buffer, so they are read and written
// through a type that may alias it.
typedef std::int16_t __attribute__((may_alias)) packed;

constexpr int LANES = 16;
constexpr int K = 6;                // registers of cells; AVX2 has 16 registers
constexpr int CELLS = LANES * K;    // passes per block
constexpr int DELAY = CELLS - 1;    // steps from entering cell 0 to leaving the last cell
constexpr int PACKED_MAX = 32767;
constexpr int PACKED_MIN = -32768;

struct Cells {
    __m256i low[K];   // running minimum of each cell
    __m256i high[K];  // what each cell handed on in the last step
};

// One step: every cell takes one element, keeps the smaller, hands on the larger.
inline __attribute__((always_inline)) void step(Cells& s, __m256i feed) {
    // Lane l of the first register takes what the last register's lane l+1
    // handed on; lane 15 is cell 0 and takes the next element.
    const __m256i last = s.high[K - 1];
    const __m256i upper = _mm256_permute2x128_si256(last, feed, 0x21);
    const __m256i first = _mm256_alignr_epi8(upper, last, 2);
#pragma GCC unroll 16
    for (int r = K - 1; r > 0; --r) {
        const __m256i in = s.high[r - 1];
        s.high[r] = _mm256_max_epi16(s.low[r], in);
        s.low[r] = _mm256_min_epi16(s.low[r], in);
    }
    s.high[0] = _mm256_max_epi16(s.low[0], first);
    s.low[0] = _mm256_min_epi16(s.low[0], first);
}

// Passes 0..active-1 over v[0..len), active <= CELLS and active <= len.
void run_block(packed* v, std::ptrdiff_t len, int active) {
    alignas(32) std::int16_t lanes[K][LANES];
    for (int c = 0; c < CELLS; ++c)
        lanes[c % K][LANES - 1 - c / K] = c < active ? PACKED_MAX : PACKED_MIN;
    Cells s;
#pragma GCC unroll 16
    for (int r = 0; r < K; ++r) {
        s.low[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[r]));
        s.high[r] = _mm256_set1_epi16(PACKED_MAX);
    }
    const __m256i flush = _mm256_set1_epi16(PACKED_MAX);

    // Step t feeds element t (PACKED_MAX past the end) and stores element
    // t-DELAY as it leaves the last cell; past the end of the input only that
    // one element is stored.
    const std::ptrdiff_t fill_end = len < DELAY ? len : DELAY;
    std::ptrdiff_t t = 0;
    for (; t < fill_end; ++t) step(s, _mm256_set1_epi16(v[t]));
    for (; t < len; ++t) {
        step(s, _mm256_set1_epi16(v[t]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (t - DELAY)), s.high[K - 1]);
    }
    for (; t < DELAY; ++t) step(s, flush);
    for (; t < len + DELAY; ++t) {
        step(s, flush);
        v[t - DELAY] = static_cast<std::int16_t>(_mm256_extract_epi16(s.high[K - 1], 0));
    }

    // The first `active` elements that left were the placeholders of the
    // elements the cells kept: the cells' minima go in their place.
#pragma GCC unroll 16
    for (int r = 0; r < K; ++r)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[r]), s.low[r]);
    for (int c = 0; c < active; ++c) v[c] = lanes[c % K][LANES - 1 - c / K];
}

}  // namespace

bool exchange_sort_passes_avx2_packed16(int* values, int count, int passes) {
    const int last_pass = passes < count ? passes : count;
    if (last_pass <= 0) return true;
    bool fits = true;
    for (int k = 0; k < count; ++k)
        fits &= values[k] >= PACKED_MIN && values[k] <= PACKED_MAX;
    if (!fits) return false;

    // Value k moves from byte 4k to byte 2k: forward, nothing is overwritten
    // before it has been read; back out from the end for the same reason.
    packed* const p = reinterpret_cast<packed*>(values);
    for (int k = 0; k < count; ++k) p[k] = static_cast<std::int16_t>(values[k]);
    for (std::ptrdiff_t i = 0; i < last_pass; i += CELLS) {
        const std::ptrdiff_t len = count - i;
        std::ptrdiff_t active = last_pass - i;
        if (active > CELLS) active = CELLS;
        run_block(p + i, len, static_cast<int>(active));
    }
    for (int k = count - 1; k >= 0; --k) values[k] = p[k];
    return true;
}
