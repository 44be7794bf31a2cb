// check_output [--values N] [--ranks P] [FILE | -]: one line on whether a
// run's standard output shows a sound sort; exit 0 if it does, 1 if not, 2 on
// a usage or read error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check_output.h"

namespace {

constexpr int EXIT_FAULT = 1;
constexpr int EXIT_USAGE = 2;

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
                 "  --ranks P, --ranks=P    the job's size, P ranks: a summary line is\n"
                 "                          due from each of ranks 0..P-1 (default: P\n"
                 "                          is the number of summary lines)\n"
                 "  -h, --help              this text, and exit 0\n"
                 "Exit status: 0 sound, 1 fault, 2 usage or read error.\n",
                 VALUE_COUNT);
}

bool read_all(std::FILE* in, std::string& text) {
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
    return !std::ferror(in);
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
                number = argv[++i];
            } else {
                number = argv[i] + std::strlen(name) + 1;
            }
            char* end = nullptr;
            errno = 0;
            const long parsed = std::strtol(number, &end, 10);
            if (errno != 0 || end == number || *end != '\0' || parsed < 1 || parsed > 2147483647L) {
                std::fprintf(stderr, "check_output: %s wants a positive count, not \"%s\"\n", name,
                             number);
                return EXIT_USAGE;
            }
            (values ? value_count : rank_count) = static_cast<int>(parsed);
        } else if (path == nullptr && (arg == "-" || arg.empty() || arg[0] != '-')) {
            path = argv[i];
        } else {
            usage(stderr);
            return EXIT_USAGE;
        }
    }

    std::string text;
    if (path == nullptr || std::strcmp(path, "-") == 0) {
        if (!read_all(stdin, text)) {
            std::fprintf(stderr, "check_output: cannot read standard input: %s\n",
                         std::strerror(errno));
            return EXIT_USAGE;
        }
    } else {
        std::FILE* in = std::fopen(path, "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "check_output: cannot open %s: %s\n", path, std::strerror(errno));
            return EXIT_USAGE;
        }
        const bool read = read_all(in, text);
        std::fclose(in);
        if (!read) {
            std::fprintf(stderr, "check_output: cannot read %s\n", path);
            return EXIT_USAGE;
        }
    }

    const CheckResult result = check_run_output(text, value_count, rank_count);
    std::printf("%s\n", result.message.c_str());
    if (std::fflush(stdout) != 0) return EXIT_USAGE;
    return result.ok ? 0 : EXIT_FAULT;
}
