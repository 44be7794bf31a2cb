#include "run_output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::string_view SUMMARY_START = "\n\nRANK ";
constexpr std::string_view BEFORE_HEADING = "Before sort: \n";
constexpr std::string_view AFTER_HEADING = "\nAfter sort: \n";
constexpr std::string_view TOTAL_START = "\n\nTotal time spent in seconds is ";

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

// A whole summary line at text[pos], or false with pos unchanged.
bool read_summary(std::string_view text, size_t& pos, SummaryLine& line) {
    size_t at = pos;
    if (expect(text, at, SUMMARY_START) && read_int(text, at, line.rank) &&
        expect(text, at, " {") && read_int(text, at, line.low) && expect(text, at, "-") &&
        read_int(text, at, line.high) && expect(text, at, "}[") &&
        read_int(text, at, line.count) && expect(text, at, " numbers]\n")) {
        pos = at;
        return true;
    }
    return false;
}

std::string describe_at(std::string_view text, size_t pos, std::string_view wanted);

// "v v v ... " up to the first byte that is not part of a value.
bool read_listing(std::string_view text, size_t& pos, std::vector<int>& values,
                  const char* name, std::string& error) {
    while (pos < text.size() && text[pos] != '\n') {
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

// What stands at text[pos] where `wanted` should, for a fault message: the
// report cut short, or a few bytes of what is there instead.
std::string describe_at(std::string_view text, size_t pos, std::string_view wanted) {
    const std::string_view rest = text.substr(std::min(pos, text.size()));
    if (rest.size() < wanted.size() && wanted.substr(0, rest.size()) == rest)
        return "the report is cut short";
    std::string shown;
    for (const char c : text.substr(pos, 24)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "found \"" + shown + "\" at byte " + std::to_string(pos) + " of the report";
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
    // Take out every summary line first; the rest is the report.
    std::string rest;
    rest.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        SummaryLine line{};
        if (text[pos] == '\n' && read_summary(text, pos, line)) {
            output.summaries.push_back(line);
            continue;
        }
        const size_t next = text.find(SUMMARY_START, pos + 1);
        const size_t end = next == std::string_view::npos ? text.size() : next;
        rest.append(text.substr(pos, end - pos));
        pos = end;
    }
    if (rest.empty()) return true;

    std::string_view report = rest;
    size_t pos = 0;
    if (!expect(report, pos, BEFORE_HEADING)) {
        error = "no \"Before sort: \" heading where the report should start (" +
                describe_at(report, pos, BEFORE_HEADING) + ")";
        return false;
    }
    if (!read_listing(report, pos, output.before, "before", error)) return false;
    if (!expect(report, pos, AFTER_HEADING)) {
        error = "no \"After sort: \" heading after the first listing (" +
                describe_at(report, pos, AFTER_HEADING) + ")";
        return false;
    }
    if (!read_listing(report, pos, output.after, "after", error)) return false;
    if (!expect(report, pos, TOTAL_START)) {
        error = "no total time after the second listing (" + describe_at(report, pos, TOTAL_START) +
                ")";
        return false;
    }
    const size_t newline = report.find('\n', pos);
    if (newline == std::string_view::npos) {
        error = "the report is cut short in the line of the total time";
        return false;
    }
    if (newline + 1 != report.size()) {
        error = "the report does not end with the line of the total time (" +
                describe_at(report, newline + 1, "") + ")";
        return false;
    }
    output.total_text = std::string(report.substr(pos, newline - pos));
    char* parsed_end = nullptr;
    output.total_seconds = std::strtod(output.total_text.c_str(), &parsed_end);
    const size_t point = output.total_text.find('.');
    if (output.total_text.empty() || *parsed_end != '\0' || point == std::string::npos ||
        output.total_text.size() - point - 1 != 6) {
        error = "the total time \"" + output.total_text + "\" is not in %f form";
        return false;
    }
    output.has_report = true;
    return true;
}
