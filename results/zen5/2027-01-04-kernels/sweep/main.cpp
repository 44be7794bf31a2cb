/*
 * Times sorting kernels on random data and prints their speed in billions of value pairs per
 * second, beside a ceiling measured from bare min/max instructions. The kernels come from the
 * lists in shapes.h, expanded once into declarations and once into the table that main walks.
 * Every result is compared with std::sort's. base runs before and after the sweep, so a clock that
 * drifted in between shows.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <vector>
#include "shapes.h"
#define X(n, T, L, K, G, S) bool n(int*, int, int);
SHAPES_YMM SHAPES_ZMM
#undef X
struct Shape { const char* name; bool (*f)(int*, int, int); int bits; };
Shape shapes[] = {
#undef X
#define X(n, T, L, K, G, S) {#n, n, 256},
SHAPES_YMM
#undef X
#define X(n, T, L, K, G, S) {#n, n, 512},
SHAPES_ZMM
};
template <class T> struct Ymm; template <class T> struct Zmm;
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Each add needs the previous one's result, so 100 of them take about 100 cycles and the loop's
// time gives the clock. n must be positive: dec runs before the test, so zero would wrap around.
__attribute__((noinline)) void adds(long n) { asm volatile("1:\n.rept 100\nadd $1, %%rax\n.endr\ndec %0\njnz 1b" : "+r"(n) :: "rax", "cc"); }
// Twelve instructions on twelve separate registers, sharing only register 15, which is never
// written: they can overlap, so this measures throughput. Three copies make the 36 per iteration
// that base counts.
#define MM(r) "vpminsw %%" r "15, %%" r "8, %%" r "8\n vpmaxsw %%" r "15, %%" r "9, %%" r "9\n vpminsw %%" r "15, %%" r "10, %%" r "10\n vpmaxsw %%" r "15, %%" r "11, %%" r "11\n" "vpminsw %%" r "15, %%" r "0, %%" r "0\n vpmaxsw %%" r "15, %%" r "1, %%" r "1\n vpminsw %%" r "15, %%" r "2, %%" r "2\n vpmaxsw %%" r "15, %%" r "3, %%" r "3\n vpminsw %%" r "15, %%" r "4, %%" r "4\n vpmaxsw %%" r "15, %%" r "5, %%" r "5\n vpminsw %%" r "15, %%" r "6, %%" r "6\n vpmaxsw %%" r "15, %%" r "7, %%" r "7\n"
__attribute__((target("avx2"), noinline)) void mm256(long n) { asm volatile("1:\n.rept 3\n" MM("ymm") ".endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","xmm2","xmm3","xmm4","xmm5","xmm6","xmm7","xmm8","xmm9","xmm10","xmm11","cc"); }
__attribute__((target("avx512bw"), noinline)) void mm512(long n) { asm volatile("1:\n.rept 3\n" MM("zmm") ".endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","xmm2","xmm3","xmm4","xmm5","xmm6","xmm7","xmm8","xmm9","xmm10","xmm11","cc"); }
__attribute__((target("avx2"), noinline)) void chain256(long n) { asm volatile("1:\n.rept 100\nvpmaxsw %%ymm1, %%ymm0, %%ymm0\n.endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","cc"); }
__attribute__((target("avx2"), noinline)) void perm256(long n) { asm volatile("1:\n.rept 100\nvperm2i128 $33, %%ymm1, %%ymm0, %%ymm0\n.endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","cc"); }
__attribute__((target("avx2"), noinline)) void align256(long n) { asm volatile("1:\n.rept 100\nvpalignr $2, %%ymm1, %%ymm0, %%ymm0\n.endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","cc"); }
__attribute__((target("avx512bw"), noinline)) void valignq512(long n) { asm volatile("1:\n.rept 100\nvalignq $2, %%zmm1, %%zmm0, %%zmm0\n.endr\ndec %0\njnz 1b\nvzeroupper" : "+r"(n) :: "xmm0","xmm1","cc"); }
void base() {
  // Untimed first runs, so that the clock and vector units have settled before measuring.
  adds(2000000); mm256(4000000); mm512(4000000);
  double t = now(); adds(4000000); double ghz = 4e8 / (now() - t) / 1e9;
  t = now(); mm256(8000000); double g256 = 36 * 8e6 / (now() - t) / 1e9;
  t = now(); mm512(8000000); double g512 = 36 * 8e6 / (now() - t) / 1e9;
  for (auto [f, name] : {std::pair{chain256, "vpmaxsw"}, {perm256, "vperm2i128"}, {align256, "vpalignr"}, {valignq512, "valignq zmm"}}) {
    // A million iterations of 100 chained instructions make the 1e8 divided by here.
    f(100000); double t0 = now(); f(1000000); std::printf("latency %s %.2f cycles; ", name, (now() - t0) * ghz * 1e9 / 1e8);
  }
  // One exchange takes a min and a max, so 16 lanes of 16 bits give 8 pairs per instruction, and
  // 32 lanes give 16.
  std::printf("clock %.2f GHz; minmax/256 %.2f G/s (%.2f/cycle, limit %.1f); minmax/512 %.2f G/s (%.2f/cycle, limit %.1f)\n", ghz, g256, g256 / ghz, g256 * 8, g512, g512 / ghz, g512 * 16);
}
int main(int argc, char** argv) {
  std::vector<int> sizes = {62500, 250000}; if (getenv("SMALL")) sizes = {1, 2, 17, 100, 1000, 3001};
  base();
  for (const Shape& s : shapes) {
    if (argc > 1 && !std::strstr(s.name, argv[1])) continue;
    std::printf("%-10s", s.name);
    for (int n : sizes) {
      // Reseeded for each size, so every shape sorts the same values.
      std::mt19937 g(42); std::uniform_int_distribution<int> pick(0, 9999);
      std::vector<int> in(n); for (int& v : in) v = pick(g);
      std::vector<int> want = in; std::sort(want.begin(), want.end());
      int reps = n < 100000 ? 5 : 1; double best = 1e9;
      for (int r = 0; r < reps; ++r) {
        // The copy is made before the clock starts; sorting is in place, so each repetition needs
        // a fresh one.
        std::vector<int> v = in; double t = now(); s.f(v.data(), n, n); t = now() - t;
        if (v != want) { std::printf(" WRONG"); }
        best = std::min(best, t);
      }
      // Pairs among n values over the best time: 62500 values make about 1.95e9 pairs, so one
      // second prints 2.0.
      std::printf("  %6d: %6.1f", n, double(n) * (n - 1) / 2 / best / 1e9);
    }
    std::printf("\n"); std::fflush(stdout);
  }
  base();
}
