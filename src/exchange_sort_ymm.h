// Register traits of the 256-bit kernels (see exchange_sort_systolic.h),
// for the sources built with AVX2 and with AVX-512VL. In an unnamed
// namespace: each source gets its own copy, built for its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "exchange_sort_systolic.h"

namespace {

template <class Lane>
struct Ymm : LaneTraits<32, Lane> {
    using reg = __m256i;

    static reg min(reg a, reg b) {
        if constexpr (sizeof(Lane) == 2) return _mm256_min_epi16(a, b);
        else return _mm256_min_epi32(a, b);
    }
    static reg max(reg a, reg b) {
        if constexpr (sizeof(Lane) == 2) return _mm256_max_epi16(a, b);
        else return _mm256_max_epi32(a, b);
    }
    static reg broadcast(Lane x) {
        if constexpr (sizeof(Lane) == 2) return _mm256_set1_epi16(x);
        else return _mm256_set1_epi32(x);
    }
    static reg load(const Lane* p) { return _mm256_load_si256(reinterpret_cast<const reg*>(p)); }
    static void store(Lane* p, reg x) { _mm256_store_si256(reinterpret_cast<reg*>(p), x); }
    static void store_unaligned(Lane* p, reg x) {
        _mm256_storeu_si256(reinterpret_cast<reg*>(p), x);
    }
    // AVX2 has no shift across the two 128-bit halves: the upper half moves
    // down and feed's lowest lane comes in above it, then each half takes
    // one lane from the one above.
    static reg shift_in(reg x, reg feed) { return within(cross(x, feed), x); }
    static constexpr int BLOCKS = 2;
    static reg cross(reg x, reg feed) { return _mm256_permute2x128_si256(x, feed, 0x21); }
    static reg within(reg crossed, reg x) { return _mm256_alignr_epi8(crossed, x, sizeof(Lane)); }
    // One 4-byte broadcast load, which needs no shuffle pipe: for 16-bit lanes
    // it reads the lane after p too.
    static reg feed(const Lane* p) {
        std::int32_t x;
        __builtin_memcpy(&x, p, sizeof x);
        return _mm256_set1_epi32(x);
    }
    static Lane lane0(reg x) {
        return static_cast<Lane>(_mm_cvtsi128_si32(_mm256_castsi256_si128(x)));
    }
};

}  // namespace
