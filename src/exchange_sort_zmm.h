// Register traits of the 512-bit kernels (see exchange_sort_systolic.h): 16-bit
// lanes need AVX-512BW, 32-bit ones AVX-512F. In an unnamed namespace: each
// source gets its own copy, built for its own instruction set.
#pragma once

// GCC 12's AVX-512 intrinsics read a deliberately undefined vector, which
// its own -Wmaybe-uninitialized and -Wuninitialized then report from inside
// the header. Clang has no such warning, and warns of the unknown name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "exchange_sort_systolic.h"

namespace {

template <class Lane>
struct Zmm : LaneTraits<64, Lane> {
    using reg = __m512i;

    static reg min(reg a, reg b) {
        if constexpr (sizeof(Lane) == 2) return _mm512_min_epi16(a, b);
        else return _mm512_min_epi32(a, b);
    }
    static reg max(reg a, reg b) {
        if constexpr (sizeof(Lane) == 2) return _mm512_max_epi16(a, b);
        else return _mm512_max_epi32(a, b);
    }
    static reg broadcast(Lane x) {
        if constexpr (sizeof(Lane) == 2) return _mm512_set1_epi16(x);
        else return _mm512_set1_epi32(x);
    }
    static reg load(const Lane* p) { return _mm512_load_si512(p); }
    static void store(Lane* p, reg x) { _mm512_store_si512(p, x); }
    static void store_unaligned(Lane* p, reg x) { _mm512_storeu_si512(p, x); }
    // 32-bit lanes shift across the register in one instruction (valignd);
    // 16-bit ones as AVX2 does: the 128-bit blocks move down one (valignq),
    // then each block takes one lane from the one above.
    static reg shift_in(reg x, reg feed) {
        if constexpr (sizeof(Lane) == 2) {
            return within(cross(x, feed), x);
        } else {
            return _mm512_alignr_epi32(feed, x, 1);
        }
    }
    static constexpr int BLOCKS = 4;
    static reg cross(reg x, reg feed) { return _mm512_alignr_epi64(feed, x, 2); }
    static reg within(reg crossed, reg x) { return _mm512_alignr_epi8(crossed, x, sizeof(Lane)); }
    // One 4-byte broadcast load, which needs no shuffle pipe: for 16-bit lanes
    // it reads the lane after p too.
    static reg feed(const Lane* p) {
        std::int32_t x;
        __builtin_memcpy(&x, p, sizeof x);
        return _mm512_set1_epi32(x);
    }
    static Lane lane0(reg x) {
        return static_cast<Lane>(_mm_cvtsi128_si32(_mm512_castsi512_si128(x)));
    }
};

}  // namespace
