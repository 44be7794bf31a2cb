// Reading back what a run wrote to standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SummaryLine {
    int rank;
    int low;
    int high;
    int count;
};

struct RunOutput {
    std::vector<SummaryLine> summaries;  // in the order they appear
    bool has_report = false;
    std::vector<int> before;             // the listing before sorting
    std::vector<int> after;              // the listing after sorting
    std::string total_text;              // the total exactly as printed, e.g. "0.012345"
    double total_seconds = 0.0;
};

// Parses the bytes of one run's standard output, or of one rank's. The
// launcher forwards each rank's writes on their own, so a summary line may sit
// anywhere, even inside a number of the report, and apart from its two empty
// lines; what remains must be exactly one report, or nothing, with its own
// newlines in place and, in all, two more for each summary line. Rank 0's own
// line, which it prints first, stands after two newlines and before the
// report's first byte. Every number must be spelled as the program's printf
// spells it (%d: no '+', no leading zero, no -0; the total's %f: six
// decimals, no leading zero before a single 0). On a fault, returns false and
// says in `error` what and where.
bool parse_run_output(std::string_view text, RunOutput& output, std::string& error);

// The exact bytes of one summary line.
std::string format_summary_line(const SummaryLine& line);
