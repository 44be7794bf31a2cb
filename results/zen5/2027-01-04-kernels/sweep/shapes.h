/* Lists the kernel variants to sweep, so that declarations, table and definitions are built from
   the same entries. Whoever expands a list defines X first, taking a name, a vector template, its
   element type, two integers and a flag. The name repeats the arguments: y_k10g3s stands for Ymm,
   10, 3 and true. */
#define SHAPES_YMM X(y_k6g6, Ymm, std::int16_t, 6, 6, false) X(y_k10g3, Ymm, std::int16_t, 10, 3, false) \
  X(y_k7g7, Ymm, std::int16_t, 7, 7, false) X(y_k8g6, Ymm, std::int16_t, 8, 6, false) \
  X(y_k9g5, Ymm, std::int16_t, 9, 5, false) X(y_k10g4, Ymm, std::int16_t, 10, 4, false) \
  X(y_k8g4, Ymm, std::int16_t, 8, 4, false) X(y_k6g6s, Ymm, std::int16_t, 6, 6, true) \
  X(y_k7g7s, Ymm, std::int16_t, 7, 7, true) X(y_k8g5s, Ymm, std::int16_t, 8, 5, true) \
  X(y_k8g4s, Ymm, std::int16_t, 8, 4, true) X(y_k9g4s, Ymm, std::int16_t, 9, 4, true) \
  X(y_k10g3s, Ymm, std::int16_t, 10, 3, true) X(y_k7g4s, Ymm, std::int16_t, 7, 4, true)
/* Names starting with zi_ take int elements instead of std::int16_t, which halves the lanes per
   vector. */
#define SHAPES_ZMM X(z_k12g12, Zmm, std::int16_t, 12, 12, false) X(z_k13g13, Zmm, std::int16_t, 13, 13, false) \
  X(z_k14g14, Zmm, std::int16_t, 14, 14, false) X(z_k15g15, Zmm, std::int16_t, 15, 15, false) \
  X(z_k16g12, Zmm, std::int16_t, 16, 12, false) X(z_k18g10, Zmm, std::int16_t, 18, 10, false) \
  X(z_k20g8, Zmm, std::int16_t, 20, 8, false) X(z_k14g14s, Zmm, std::int16_t, 14, 14, true) \
  X(z_k16g12s, Zmm, std::int16_t, 16, 12, true) X(z_k18g10s, Zmm, std::int16_t, 18, 10, true) \
  X(z_k20g8s, Zmm, std::int16_t, 20, 8, true) X(z_k20g5s, Zmm, std::int16_t, 20, 5, true) \
  X(zi_k12g12, Zmm, int, 12, 12, false) X(zi_k14g14, Zmm, int, 14, 14, false) \
  X(zi_k16g12, Zmm, int, 16, 12, false) X(zi_k14g14s, Zmm, int, 14, 14, true) X(zi_k16g12s, Zmm, int, 16, 12, true)
