// check_output [--values N] [--ranks P] [FILE | -]: one line on whether a
// run's standard output shows a sound sort; exit 0 if it does, 1 if not (an
// output longer than any such job prints among them), 2 on a usage or read
// error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "check_output.h"

namespace {

// Turns command-line options into one call of check_run_output and its result into a line on
// standard output plus an exit status. main parses the options and passes them to check, which
// works out the longest output such a job can print, reads no more than that through read_all and
// has the text judged as a whole. Verdicts, the one on overlong input included, leave through
// written, so a verdict lost on its way out cannot pass for a status of 0 or 1. Usage, open, read
// and memory errors go to standard error with status 2.
constexpr int EXIT_FAULT = 1;
constexpr int EXIT_USAGE = 2;

// The caller picks the stream: standard output when help was asked for, standard error on misuse.
// The arguments at the end must keep the order of the placeholders in the text; the 16 ranks are
// only a sample job for the byte figure.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: check_output [--values N] [--ranks P] [FILE | -]\n"
                 "       check_output -h | --help\n"
                 "Reads one run's standard output from FILE, or from standard input\n"
                 "when FILE is - or absent, and prints one line: \"ok: ...\" or\n"
                 "\"fault: ...\" naming the first fault (positions count from 0).\n"
                 "Sound means: the bytes the program prints, each summary line\n"
                 "wherever the launcher put it, every number as printf writes it; one\n"
                 "summary line per rank, with the range the program cuts for that rank\n"
                 "of P and the number of values in it; the second listing the first\n"
                 "one's values in ascending order; a total time that is not negative.\n"
                 "  --values N, --values=N  the data set's size (default %d)\n"
                 "  --ranks P, --ranks=P    the job's size, P ranks from 1 to %d: a\n"
                 "                          summary line is due from each of ranks\n"
                 "                          0..P-1 (default: P is the number of summary\n"
                 "                          lines)\n"
                 "  -h, --help              this text, and exit 0\n"
                 "It reads no further than the longest output of such a job (%zu\n"
                 "bytes for %d values on %d ranks; without --ranks, that of a job of\n"
                 "%d ranks): longer input is a fault.\n"
                 "Time and memory grow linearly with the output: a job of 65,536\n"
                 "ranks on 1,000,000 values (12.1 MB) took 0.04 s and 41 MB at most\n"
                 "(AMD EPYC, Zen 5, family 26 model 2, load 14 beside).\n"
                 "Exit status: 0 sound, 1 fault, 2 usage or read error.\n",
                 VALUE_COUNT, MAX_RANKS, longest_output(VALUE_COUNT, 16), VALUE_COUNT, 16, MAX_RANKS);
}

// FAILED ends in status 2 because nothing was judged, while TOO_LONG is itself a fault verdict
// with status 1.
enum class Read { WHOLE, FAILED, TOO_LONG };

// All of `in`, or as soon as it holds more than `limit` bytes, TOO_LONG.
Read read_all(std::FILE* in, std::string& text, size_t limit) {
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        // Tested before appending, so text never exceeds limit and the subtraction cannot wrap
        // below zero. With a limit of 100 and 90 bytes held, 10 more still fit and 11 are too
        // many.
        if (got > limit - text.size()) return Read::TOO_LONG;
        text.append(buffer, got);
    }
    // fread returns 0 both at the end of the input and on an error; only ferror tells them apart.
    return std::ferror(in) ? Read::FAILED : Read::WHOLE;
}

// The verdict's status once it has reached standard output; a verdict that
// could not be written is no verdict (2), said on standard error.
int written(int status) {
    // printf may leave the line in stdio's buffer, so a failed write, as on a full disk, may not
    // show before this flush.
    if (std::fflush(stdout) == 0) return status;
    std::fprintf(stderr, "check_output: cannot write the verdict to standard output: %s\n", std::strerror(errno));
    return EXIT_USAGE;
}

int check(const char* path, int value_count, int rank_count) {
    // A rank_count of 0 means the job's size was not given, so the limit is that of the largest
    // job.
    const size_t limit = longest_output(value_count, rank_count > 0 ? rank_count : MAX_RANKS);
    const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
    const char* const name = from_stdin ? "standard input" : path;
    std::string text;
    Read read = Read::WHOLE;
    if (from_stdin) {
        read = read_all(stdin, text, limit);
    } else {
        // Binary mode keeps the bytes as they are, since the parser counts newlines and reports
        // byte offsets.
        std::FILE* in = std::fopen(path, "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "check_output: cannot open %s: %s\n", path, std::strerror(errno));
            return EXIT_USAGE;
        }
        read = read_all(in, text, limit);
        std::fclose(in);
    }
    if (read == Read::FAILED) {
        std::fprintf(stderr, "check_output: cannot read %s: %s\n", name, std::strerror(errno));
        return EXIT_USAGE;
    }
    // No job prints more: the output itself is at fault, whatever follows.
    if (read == Read::TOO_LONG) {
        std::printf("fault: the output goes on past %zu bytes, the longest output of a job of "
                    "%s%d ranks on %d values\n",
                    limit, rank_count > 0 ? "" : "up to ", rank_count > 0 ? rank_count : MAX_RANKS,
                    value_count);
        return written(EXIT_FAULT);
    }

    const CheckResult result = check_run_output(text, value_count, rank_count);
    std::printf("%s\n", result.message.c_str());
    return written(result.ok ? 0 : EXIT_FAULT);
}

}  // namespace

int main(int argc, char** argv) {
    int value_count = VALUE_COUNT;
    int rank_count = 0;  // any
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        // rfind from position 0 matches only a prefix. The "=" belongs to it, so "--valuesX" is no
        // option and ends in the usage text.
        const bool values = arg == "--values" || arg.rfind("--values=", 0) == 0;
        const bool ranks = arg == "--ranks" || arg.rfind("--ranks=", 0) == 0;
        if (values || ranks) {
            const char* name = values ? "--values" : "--ranks";
            const char* number = nullptr;
            if (arg == name) {
                if (i + 1 >= argc) {
                    usage(stderr);
                    return EXIT_USAGE;
                }
                // The next argument is taken whatever it looks like: in "--values -h" the "-h" is
                // rejected as a number, not read as a request for help.
                number = argv[++i];
            } else {
                // Skips the name and the "=": for "--ranks=16" that is 7 + 1 characters, leaving
                // "16".
                number = argv[i] + std::strlen(name) + 1;
            }
            char* end = nullptr;
            // strtol sets errno on overflow but never clears it, so an older value would look like
            // a failure.
            errno = 0;
            const long parsed = std::strtol(number, &end, 10);
            const long most = values ? 2147483647L : MAX_RANKS;
            // Rejects in turn a number beyond long, no digits at all, trailing characters as in
            // "12x", and counts outside 1..most. The upper bound is what lets the cast to int
            // below keep the value.
            if (errno != 0 || end == number || *end != '\0' || parsed < 1 || parsed > most) {
                std::fprintf(stderr, "check_output: %s wants a count from 1 to %ld, not \"%s\"\n",
                             name, most, number);
                return EXIT_USAGE;
            }
            (values ? value_count : rank_count) = static_cast<int>(parsed);
        } else if (path == nullptr && (arg == "-" || arg.empty() || arg[0] != '-')) {
            // Only one path is accepted; a second one falls through to the usage error.
            path = argv[i];
        } else {
            usage(stderr);
            return EXIT_USAGE;
        }
    }

    // A failed allocation is a read error like any other, not a crash.
    try {
        // Both the growing text and the checker's own vectors can run out of memory, so the try
        // spans reading and judging.
        return check(path, value_count, rank_count);
    } catch (const std::bad_alloc&) {
        const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
        std::fprintf(stderr, "check_output: out of memory reading or checking %s\n",
                     from_stdin ? "standard input" : path);
        return EXIT_USAGE;
    }
}
