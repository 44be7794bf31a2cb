// The data-parallel exchange-sort kernels, each built for its own instruction
// set. Only call one after its instruction set was found on this processor.
#pragma once

#include <cstddef>

// The first `passes` outer passes over values[0..count), a block of `cells`
// passes at a time: run_block(block, len, active) runs the first `active`
// passes (active <= cells, active <= len) over the `len` elements from block.
// Built for any x86-64, so that no kernel's instruction set reaches another.
void run_pass_blocks(int* values, int count, int passes, int cells,
                     void (*run_block)(int* block, std::ptrdiff_t len, int active));

// Same contract as exchange_sort_passes: the first `passes` outer passes,
// leaving the very same array as the plain loop after them.
void exchange_sort_passes_avx512(int* values, int count, int passes);
void exchange_sort_passes_avx2(int* values, int count, int passes);

// The same over 16-bit lanes, when every value fits in 16 bits; returns false,
// having changed nothing, when one does not.
bool exchange_sort_passes_avx2_packed16(int* values, int count, int passes);
