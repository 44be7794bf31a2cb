// The one body of every vector exchange-sort kernel, written over a
// register-traits type and instantiated in each kernel's own source, which
// is built for that kernel's instruction set.
//
// One pass is a running minimum: with m = values[i], step j makes
// m' = min(m, v[j]) and v[j]' = max(m, v[j]). A block of CELLS consecutive
// passes runs as a systolic array: cell c holds pass i+c's running minimum,
// and the stream of elements flows through the cells in order, so cell c sees
// exactly what pass i+c would see. A cell starts at the lane's maximum, so it
// takes the first element that reaches it as its values[i+c] and hands the
// maximum on as a placeholder; a cell that must not run starts at the lane's
// minimum and only hands elements on.
//
// Lane l of register r is cell K*(LANES-1-l) + r: cell r feeds cell r+1 in
// the same lane, and the last register's lane l feeds the first register's
// lane l-1, so one lane shift per step serves K registers of cells. The
// registers are cut into G groups; in one step an element goes through every
// cell of its group, one after the other, and what leaves a group waits in
// one register for the next step. So the state is K registers of minima and
// G of elements in flight, and K can be larger than with one register in
// flight per register of cells, which spreads the fixed cost of a step (the
// shift, the element read and the element stored) over more cells; each
// group's chain is only as long as the processor's pipes can hide.
//
// The element leaving the last cell sits in lane 0, and the whole register
// is stored from there: the lanes above it land on elements that have been
// read already and will be stored again in later steps. Memory is read and
// written once per block.
//
// A traits type T gives: reg, lane, LANES, LANE_MAX and LANE_MIN; min, max;
// broadcast; load and store (aligned), store_unaligned; shift_in(x, f),
// whose lane i is x's lane i+1 and whose top lane is f's lowest lane (f made
// by broadcast: on Zen 3 a broadcast load fed the shift faster than a plain
// 4-byte load into the lowest lane); and lane0. For SPLIT kernels also
// BLOCKS (128-bit blocks a register), cross(x, f), whose block b is x's
// block b+1 and whose top block is f's lowest, within(c, x), whose lane i of
// each block is x's lane i+1 there and whose top lane of each block is c's
// lowest lane of that block, and feed(p), which puts *p in the lowest lane.
//
// Everything here is in an unnamed namespace, and nothing from a shared
// header that might be emitted out of line is used: the linker could hand
// one instruction set's copy to code that runs on another processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

#define SYSTOLIC_INLINE inline __attribute__((always_inline))
#define SYSTOLIC_LAMBDA __attribute__((always_inline))

// f(integral_constant<int, i>) for i = B..E-1, unrolled at compile time.
template <int B, int E, class F>
SYSTOLIC_INLINE void unrolled(F&& f) {
    if constexpr (B < E) {
        f(std::integral_constant<int, B>{});
        unrolled<B + 1, E>(f);
    }
}

template <class T>
SYSTOLIC_INLINE typename T::lane read_lane(const typename T::lane* p) {
    typename T::lane x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
}

template <class T>
SYSTOLIC_INLINE void write_lane(typename T::lane* p, typename T::lane x) {
    __builtin_memcpy(p, &x, sizeof x);
}

// What every traits type shares: the lane type and how many fit, and the
// lane's extremes, which mark cells that run and cells that hand on.
template <int REGISTER_BYTES, class Lane>
struct LaneTraits {
    using lane = Lane;
    static constexpr int LANES = REGISTER_BYTES / sizeof(Lane);
    static constexpr Lane LANE_MAX = std::numeric_limits<Lane>::max();
    static constexpr Lane LANE_MIN = std::numeric_limits<Lane>::min();
};

// With SPLIT, the shift is cut in two: the part across 128-bit blocks
// (T::cross) is made one step ahead, off the chain of dependent instructions,
// and only the part within each block (T::within, one in-lane instruction)
// stays on it. An element then reaches the block below one step later than
// it left the one above: a cell that only hands on between every two blocks,
// so every cell still sees the stream in order, and an element leaves the
// last cell BLOCKS - 1 steps later. The element fed is read with T::feed,
// which may read the lane after it (inside the same buffer: see passes).
template <class T, int K, int G, bool SPLIT = false>
struct Systolic {
    static_assert(G >= 1 && G <= K, "every group holds at least one register of cells");
    using reg = typename T::reg;
    using lane = typename T::lane;
    static constexpr int LANES = T::LANES;
    static constexpr int CELLS = LANES * K;  // passes per block
    // Steps from entering cell 0 to leaving the last.
    static constexpr int DELAY = LANES * G - 1 + (SPLIT ? T::BLOCKS - 1 : 0);
    static_assert(DELAY >= LANES - 1, "a whole-register store must land behind the reads");

    static constexpr int group_begin(int g) { return g * K / G; }

    struct State {
        reg low[K];    // each cell's running minimum
        reg out[G];    // what left each group in the last step
        reg crossed;   // SPLIT: the next step's part across blocks
    };

    static SYSTOLIC_INLINE reg read_feed(const lane* p) {
        if constexpr (SPLIT) return T::feed(p);
        else return T::broadcast(read_lane<T>(p));
    }

    // One step: every cell takes one element, keeps the smaller, hands on the
    // larger. Groups from the last down, so that each takes what the one
    // before handed on in the step before. Without SPLIT feed is this step's
    // element; with it, the next step's.
    static SYSTOLIC_INLINE void step(State& s, reg feed) {
        reg first;
        if constexpr (SPLIT) {
            first = T::within(s.crossed, s.out[G - 1]);
            s.crossed = T::cross(s.out[G - 1], feed);
        } else {
            first = T::shift_in(s.out[G - 1], feed);
        }
        unrolled<0, G>([&](auto from_last) SYSTOLIC_LAMBDA {
            constexpr int g = G - 1 - decltype(from_last)::value;
            reg x = g == 0 ? first : s.out[g == 0 ? 0 : g - 1];
            unrolled<group_begin(g), group_begin(g + 1)>([&](auto r) SYSTOLIC_LAMBDA {
                // The larger goes on in a new register and the minimum is
                // kept in place, so that no register is copied.
                const reg passed = T::max(s.low[r], x);
                s.low[r] = T::min(s.low[r], x);
                x = passed;
            });
            s.out[g] = x;
        });
    }

    // Passes 0..active-1 over v[0..len), 1 <= active <= CELLS and active <= len.
    static void run_block(lane* v, std::ptrdiff_t len, int active) {
        alignas(64) lane lanes[K][LANES];
        for (int c = 0; c < CELLS; ++c)
            lanes[c % K][LANES - 1 - c / K] = c < active ? T::LANE_MAX : T::LANE_MIN;
        State s;
#pragma GCC unroll 32
        for (int r = 0; r < K; ++r) s.low[r] = T::load(lanes[r]);
#pragma GCC unroll 32
        for (int g = 0; g < G; ++g) s.out[g] = T::broadcast(T::LANE_MAX);
        const reg flush = T::broadcast(T::LANE_MAX);

        // Step t takes element t (the maximum past the end) and stores element
        // t-DELAY as it leaves the last cell; past the end of the input only
        // that one element is stored. With SPLIT, step t is given element t+1.
        const std::ptrdiff_t ahead = SPLIT ? 1 : 0;
        if constexpr (SPLIT) s.crossed = T::cross(s.out[G - 1], read_feed(v));
        const std::ptrdiff_t fed = len - ahead;  // steps given an element
        const std::ptrdiff_t fill_end = fed < DELAY ? fed : DELAY;
        std::ptrdiff_t t = 0;
        for (; t < fill_end; ++t) step(s, read_feed(v + t + ahead));
        for (; t < fed; ++t) {
            step(s, read_feed(v + t + ahead));
            T::store_unaligned(v + (t - DELAY), s.out[G - 1]);
        }
        for (; t < DELAY; ++t) step(s, flush);
        for (; t < len; ++t) {
            step(s, flush);
            T::store_unaligned(v + (t - DELAY), s.out[G - 1]);
        }
        for (; t < len + DELAY; ++t) {
            step(s, flush);
            write_lane<T>(v + (t - DELAY), T::lane0(s.out[G - 1]));
        }

        // The first `active` elements that left were the placeholders of the
        // elements the cells kept: the cells' minima go in their place.
#pragma GCC unroll 32
        for (int r = 0; r < K; ++r) T::store(lanes[r], s.low[r]);
        for (int c = 0; c < active; ++c) write_lane<T>(v + c, lanes[c % K][LANES - 1 - c / K]);
    }

    // The contract of exchange_sort_passes. Lanes narrower than int take a
    // bucket whose values all fit in them, packed into the first part of its
    // own buffer and unpacked after: the same passes on the same values, so
    // the same array after every pass. Returns false, having changed
    // nothing, when a value does not fit.
    static bool passes(int* values, int count, int passes) {
        const int last_pass = passes < count ? passes : count;
        if (last_pass <= 0) return true;
        bool fits = true;
        for (int k = 0; k < count; ++k)
            fits &= values[k] >= T::LANE_MIN && values[k] <= T::LANE_MAX;
        if (!fits) return false;

        // Value k moves from byte 4k to byte k*sizeof(lane): forward, nothing
        // is overwritten before it has been read; back from the end for the
        // same reason.
        lane* const p = reinterpret_cast<lane*>(values);
        if (sizeof(lane) != sizeof(int))
            for (int k = 0; k < count; ++k) write_lane<T>(p + k, static_cast<lane>(values[k]));
        for (std::ptrdiff_t i = 0; i < last_pass; i += CELLS) {
            const std::ptrdiff_t active = last_pass - i < CELLS ? last_pass - i : CELLS;
            run_block(p + i, count - i, static_cast<int>(active));
        }
        if (sizeof(lane) != sizeof(int))
            for (int k = count - 1; k >= 0; --k) values[k] = read_lane<T>(p + k);
        return true;
    }
};

#undef SYSTOLIC_INLINE
#undef SYSTOLIC_LAMBDA

}  // namespace
