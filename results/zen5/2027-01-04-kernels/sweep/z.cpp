/*
 * Defines each SHAPES_ZMM name as a function forwarding to Systolic's passes.
 */
#include "exchange_sort_systolic.h"
#include "exchange_sort_zmm.h"
#include "shapes.h"
#define X(n, T, L, K, G, S) bool n(int* v, int c, int p) { return Systolic<T<L>, K, G, S>::passes(v, c, p); }
SHAPES_ZMM
