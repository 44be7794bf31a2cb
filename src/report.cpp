#include "report.h"

#include <mpi.h>

#include <charconv>

#include "constants.h"

double reduce_sort_time(double sort_seconds) {
    double total_sort_seconds = 0.0;
    MPI_Reduce(&sort_seconds, &total_sort_seconds, 1, MPI_DOUBLE, MPI_SUM, ROOT_RANK,
               MPI_COMM_WORLD);
    return total_sort_seconds;
}

// The same bytes as printf("%d ", v) for each value, formatted into a block
// first: two million printf calls would cost more than the rest of the report.
static void print_values(std::FILE* out, const int* values, int count) {
    constexpr int BLOCK = 1 << 16;
    constexpr int WIDEST = 12;  // "-2147483648 "
    char block[BLOCK];
    char* end = block;
    for (int i = 0; i < count; ++i) {
        if (block + BLOCK - end < WIDEST) {
            std::fwrite(block, 1, end - block, out);
            end = block;
        }
        end = std::to_chars(end, block + BLOCK, values[i]).ptr;
        *end++ = ' ';
    }
    std::fwrite(block, 1, end - block, out);
}

void print_final_report(std::FILE* out, const int* data_set, const int* sorted_data, int count,
                        double total_sort_seconds) {
    std::fputs("Before sort: \n", out);
    print_values(out, data_set, count);
    std::fputs("\nAfter sort: \n", out);
    print_values(out, sorted_data, count);
    std::fputc('\n', out);
    std::fprintf(out, "\nTotal time spent in seconds is %f\n", total_sort_seconds);
}
