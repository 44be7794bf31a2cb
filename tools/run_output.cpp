#include "run_output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::string_view SUMMARY_TEXT = "RANK ";
constexpr std::string_view BEFORE_HEADING = "Before sort: ";
constexpr std::string_view AFTER_HEADING = "After sort: ";
constexpr std::string_view TOTAL_TEXT = "Total time spent in seconds is ";
constexpr size_t SUMMARY_NEWLINES = 2;  // the empty lines before each summary line
constexpr size_t REPORT_NEWLINES = 6;

// Reads one decimal int at text[pos], as %d writes it.
bool read_int(std::string_view text, size_t& pos, int& value) {
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    if (first == last || !(*first == '-' || (*first >= '0' && *first <= '9'))) return false;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc()) return false;
    pos = result.ptr - text.data();
    return true;
}

bool expect(std::string_view text, size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// "RANK r {low-high}[count numbers]\n" at text[pos], or false with pos unchanged.
bool read_summary(std::string_view text, size_t& pos, SummaryLine& line) {
    size_t at = pos;
    if (expect(text, at, SUMMARY_TEXT) && read_int(text, at, line.rank) &&
        expect(text, at, " {") && read_int(text, at, line.low) && expect(text, at, "-") &&
        read_int(text, at, line.high) && expect(text, at, "}[") &&
        read_int(text, at, line.count) && expect(text, at, " numbers]\n")) {
        pos = at;
        return true;
    }
    return false;
}

// A few bytes of text from pos on, newlines shown as \n.
std::string shown_at(std::string_view text, size_t pos) {
    std::string shown;
    for (const char c : text.substr(std::min(pos, text.size()), 24))
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown;
}

// What stands at text[pos] where `wanted` should, for a fault message: the
// report cut short, or a few bytes of what is there instead.
std::string describe_at(std::string_view text, size_t pos, std::string_view wanted) {
    const std::string_view rest = text.substr(std::min(pos, text.size()));
    if (rest.size() < wanted.size() && wanted.substr(0, rest.size()) == rest)
        return "the report is cut short";
    return "found \"" + shown_at(text, pos) + "\"";
}

// "v v v ... " up to the first byte that cannot start a value.
bool read_listing(std::string_view text, size_t& pos, std::vector<int>& values,
                  const char* name, std::string& error) {
    while (pos < text.size() && (text[pos] == '-' || (text[pos] >= '0' && text[pos] <= '9'))) {
        const size_t start = pos;
        int value = 0;
        const bool read = read_int(text, pos, value);
        if (!read || pos >= text.size() || text[pos] != ' ') {
            const std::string where = "position " + std::to_string(values.size()) +
                                      " of the listing " + name + " sorting";
            error = read && pos >= text.size()
                        ? "the report is cut short at " + where
                        : "malformed value at " + where + " (" + describe_at(text, start, "") + ")";
            return false;
        }
        ++pos;
        values.push_back(value);
    }
    return true;
}

}  // namespace

std::string format_summary_line(const SummaryLine& line) {
    char buffer[96];
    const int length = std::snprintf(buffer, sizeof buffer, "\n\nRANK %d {%d-%d}[%d numbers]\n",
                                     line.rank, line.low, line.high, line.count);
    return std::string(buffer, length);
}

bool parse_run_output(std::string_view text, RunOutput& output, std::string& error) {
    output = RunOutput{};
    // The launcher passes on each rank's writes as they come, a line or a
    // buffer at a time, so another rank's lines may stand between any two of
    // rank 0's writes, even inside a number, and the empty lines before a
    // summary line may be parted from it. So: take out every summary line,
    // then every newline, noting where in the rest each one stood; what is
    // left must be one report, whose own newlines are checked by position.
    std::string report;
    report.reserve(text.size());
    std::vector<size_t> newlines;  // offsets in `report`, one per newline, ascending
    for (size_t pos = 0; pos < text.size();) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != 'R') ++end;
        report.append(text.data() + pos, end - pos);
        pos = end;
        if (pos == text.size()) break;
        if (text[pos] == '\n') {
            newlines.push_back(report.size());
            ++pos;
            continue;
        }
        SummaryLine line{};
        if (text.substr(pos, SUMMARY_TEXT.size()) == SUMMARY_TEXT) {
            if (!read_summary(text, pos, line)) {
                error = "malformed summary line at byte " + std::to_string(pos) + " (found \"" +
                        shown_at(text, pos) + "\")";
                return false;
            }
            output.summaries.push_back(line);
            continue;
        }
        report.push_back(text[pos++]);
    }

    const size_t summary_newlines = SUMMARY_NEWLINES * output.summaries.size();
    if (report.empty()) {
        if (newlines.size() != summary_newlines) {
            error = std::to_string(newlines.size()) + " newlines besides the summary lines, not " +
                    std::to_string(summary_newlines) + " (two empty lines before each)";
            return false;
        }
        return true;
    }

    std::string_view rest = report;
    size_t pos = 0;
    if (!expect(rest, pos, BEFORE_HEADING)) {
        error = "no \"Before sort: \" heading where the report should start (" +
                describe_at(rest, pos, BEFORE_HEADING) + ")";
        return false;
    }
    const size_t before_heading_end = pos;
    if (!read_listing(rest, pos, output.before, "before", error)) return false;
    const size_t before_end = pos;
    if (!expect(rest, pos, AFTER_HEADING)) {
        error = "no \"After sort: \" heading after the first listing (" +
                describe_at(rest, pos, AFTER_HEADING) + ")";
        return false;
    }
    const size_t after_heading_end = pos;
    if (!read_listing(rest, pos, output.after, "after", error)) return false;
    const size_t after_end = pos;
    if (!expect(rest, pos, TOTAL_TEXT)) {
        error = "no total time after the second listing (" + describe_at(rest, pos, TOTAL_TEXT) +
                ")";
        return false;
    }
    const size_t total_start = pos;
    while (pos < rest.size() && (std::string_view("0123456789.+-eE").find(rest[pos]) !=
                                 std::string_view::npos))
        ++pos;
    output.total_text = std::string(rest.substr(total_start, pos - total_start));
    if (pos != rest.size()) {
        error = "the report does not end with the line of the total time (found \"" +
                shown_at(rest, pos) + "\" after it)";
        return false;
    }

    // The report's own newlines: where each must stand, and how many.
    struct Break {
        size_t at;
        size_t count;
        const char* what;
    };
    const Break breaks[] = {
        {before_heading_end, 1, "after the \"Before sort: \" heading"},
        {before_end, 1, "at the end of the listing before sorting"},
        {after_heading_end, 1, "after the \"After sort: \" heading"},
        {after_end, 2, "at the end of the listing after sorting, and the empty line"},
        {rest.size(), 1, "at the end of the line of the total time"},
    };
    for (const Break& b : breaks) {
        const auto range = std::equal_range(newlines.begin(), newlines.end(), b.at);
        if (static_cast<size_t>(range.second - range.first) < b.count) {
            error = b.at == rest.size() ? "the report is cut short in the line of the total time"
                                        : std::string("a newline is missing ") + b.what;
            return false;
        }
    }

    char* parsed_end = nullptr;
    output.total_seconds = std::strtod(output.total_text.c_str(), &parsed_end);
    const size_t point = output.total_text.find('.');
    if (output.total_text.empty() || *parsed_end != '\0' || point == std::string::npos ||
        output.total_text.size() - point - 1 != 6 ||
        output.total_text.find_first_of("+eE") != std::string::npos) {
        error = "the total time \"" + output.total_text + "\" is not in %f form";
        return false;
    }
    if (newlines.size() != REPORT_NEWLINES + summary_newlines) {
        error = std::to_string(newlines.size()) + " newlines in all, not " +
                std::to_string(REPORT_NEWLINES + summary_newlines) + ": " +
                std::to_string(REPORT_NEWLINES) + " in the report and two before each of the " +
                std::to_string(output.summaries.size()) + " summary lines";
        return false;
    }
    output.has_report = true;
    return true;
}
