/*
 * Adds up the ranks' sort times at the root and writes the values before and after sorting,
 * followed by that total. The total is passed to print_final_report as an argument, so the
 * reduction has to come first. The outcome of each write is handed to note_write as a bool.
 */
#include "report.h"

#include <mpi.h>

#include <charconv>

#include "checks.h"
#include "constants.h"

double reduce_sort_time(double sort_seconds) {
    // MPI_Reduce fills this in at the root alone; other ranks return 0.0.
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
        // Keeping 12 bytes free means the longest int and its space fit, so to_chars cannot run
        // out of room.
        if (block + BLOCK - end < WIDEST) {
            note_write(std::fwrite(block, 1, end - block, out) == static_cast<size_t>(end - block));
            end = block;
        }
        end = std::to_chars(end, block + BLOCK, values[i]).ptr;
        *end++ = ' ';
    }
    // Writes the last, partly filled block; with no values, zero bytes written still counts as
    // success.
    note_write(std::fwrite(block, 1, end - block, out) == static_cast<size_t>(end - block));
}

void print_final_report(std::FILE* out, const int* data_set, const int* sorted_data, int count,
                        double total_sort_seconds) {
    note_write(std::fputs("Before sort: \n", out) != EOF);
    print_values(out, data_set, count);
    note_write(std::fputs("\nAfter sort: \n", out) != EOF);
    print_values(out, sorted_data, count);
    note_write(std::fputc('\n', out) != EOF);
    note_write(std::fprintf(out, "\nTotal time spent in seconds is %f\n", total_sort_seconds) >= 0);
}
