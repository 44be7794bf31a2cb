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
constexpr size_t SUMMARY_SHOWN = 64;  // bytes of a malformed summary line shown, at most

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one int at text[pos] in the one form %d writes it: no sign but a
// minus before a non-zero value, no leading zero, within int's range. Other
// spellings of the same number would not be this program's output.
bool read_int(std::string_view text, size_t& pos, int& value) {
    const char* const first = text.data() + pos;
    const char* const last = text.data() + text.size();
    const char* const digits = first != last && *first == '-' ? first + 1 : first;
    // from_chars takes neither '+' nor a number beyond int's range.
    if (digits == last || !is_digit(*digits)) return false;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc()) return false;
    if (*digits == '0' && (result.ptr - digits > 1 || digits != first)) return false;
    pos = result.ptr - text.data();
    return true;
}

bool expect(std::string_view text, size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// "RANK r {low-high}[count numbers]\n" at text[pos], or false with pos
// unchanged and `rank_read` telling whether the rank, at least, was sound.
bool read_summary(std::string_view text, size_t& pos, SummaryLine& line, bool& rank_read) {
    size_t at = pos;
    rank_read = expect(text, at, SUMMARY_TEXT) && read_int(text, at, line.rank);
    if (rank_read && expect(text, at, " {") && read_int(text, at, line.low) &&
        expect(text, at, "-") && read_int(text, at, line.high) && expect(text, at, "}[") &&
        read_int(text, at, line.count) && expect(text, at, " numbers]\n")) {
        pos = at;
        return true;
    }
    return false;
}

// A few bytes of text from pos on (`length`, or up to the newline that ends
// the line), with newlines, tabs, carriage returns and other control bytes
// made visible.
std::string shown_at(std::string_view text, size_t pos, size_t length = 24,
                     bool to_line_end = false) {
    std::string_view bytes = text.substr(std::min(pos, text.size()), length);
    // A line cut short, or longer than `length`, has no newline here: all of it is shown.
    const size_t newline = bytes.find('\n');
    if (to_line_end && newline != std::string_view::npos) bytes = bytes.substr(0, newline + 1);
    std::string shown;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n') shown += "\\n";
        else if (c == '\t') shown += "\\t";
        else if (c == '\r') shown += "\\r";
        else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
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

// "v v v ... " up to `next`, the first byte of what follows the listing, or
// the end of the text; every value as "%d " writes it.
bool read_listing(std::string_view text, size_t& pos, char next, std::vector<int>& values,
                  const char* name, std::string& error) {
    while (pos < text.size() && text[pos] != next) {
        const size_t start = pos;
        int value = 0;
        const bool read = read_int(text, pos, value);
        if (!read || pos >= text.size() || text[pos] != ' ') {
            const std::string where = "position " + std::to_string(values.size()) +
                                      " of the listing " + name + " sorting";
            if (read && pos >= text.size()) {
                error = "the report is cut short at " + where;
            } else if (read) {
                error = "no space after the value at " + where + " (found \"" +
                        shown_at(text, start) + "\")";
            } else {
                error = "malformed value at " + where + " (found \"" + shown_at(text, start) +
                        "\")";
            }
            return false;
        }
        ++pos;
        values.push_back(value);
    }
    return true;
}

// digits "." six digits, as %f writes a value that is not negative: a single
// 0 before the point, or no leading zero at all.
bool is_fixed_form(std::string_view text) {
    const size_t point = text.find('.');
    if (point == std::string_view::npos || point == 0 || text.size() - point - 1 != 6) return false;
    if (text[0] == '0' && point > 1) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != point && !is_digit(text[i])) return false;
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
        // The report holds no 'R': every one starts a summary line.
        SummaryLine line{};
        bool rank_read = false;
        const size_t start = pos;
        if (!read_summary(text, pos, line, rank_read)) {
            error = "malformed summary line" +
                    (rank_read ? " of rank " + std::to_string(line.rank) : std::string()) +
                    " at byte " + std::to_string(pos) + " (found \"" +
                    shown_at(text, pos, SUMMARY_SHOWN, true) + "\")";
            return false;
        }
        // Rank 0's bytes come in the order it wrote them: its two newlines,
        // its line, and only then its report.
        if (line.rank == 0 && !report.empty()) {
            error = "rank 0's summary line at byte " + std::to_string(start) +
                    " stands after the start of the report; rank 0 prints it before "
                    "\"Before sort: \"";
            return false;
        }
        if (line.rank == 0 && newlines.size() < SUMMARY_NEWLINES) {
            error = "rank 0's summary line at byte " + std::to_string(start) +
                    " is not after two newlines; rank 0 prints them before it";
            return false;
        }
        output.summaries.push_back(line);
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
    if (!read_listing(rest, pos, AFTER_HEADING[0], output.before, "before", error)) return false;
    const size_t before_end = pos;
    if (!expect(rest, pos, AFTER_HEADING)) {
        error = "no \"After sort: \" heading after the first listing (" +
                describe_at(rest, pos, AFTER_HEADING) + ")";
        return false;
    }
    const size_t after_heading_end = pos;
    if (!read_listing(rest, pos, TOTAL_TEXT[0], output.after, "after", error)) return false;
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

    const std::string_view total = output.total_text;
    if (!is_fixed_form(!total.empty() && total[0] == '-' ? total.substr(1) : total)) {
        error = "the total time \"" + output.total_text + "\" is not in %f form";
        return false;
    }
    output.total_seconds = std::strtod(output.total_text.c_str(), nullptr);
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
