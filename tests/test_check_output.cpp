// The output checker on small outputs built here: one sound run of 12 values
// on 4 ranks (and on other job sizes), and that run with one fault put in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bucket.h"
#include "check_output.h"
#include "run_output.h"

namespace {

constexpr int FIXTURE_VALUES = 12;

struct Run {
    std::vector<SummaryLine> lines;  // printed in this order, before the report
    std::vector<int> before;
    std::vector<int> after;
    std::string total = "0.123456";
};

Run sound_run() {
    Run run;
    run.lines = {{0, 0, 2500, 5}, {1, 2500, 5000, 2}, {2, 5000, 7500, 2}, {3, 7500, 10000, 3}};
    run.before = {7, 9999, 0, 5000, 4999, 2500, 7, 1234, 8000, 2499, 7500, 6000};
    run.after = {0, 7, 7, 1234, 2499, 2500, 4999, 5000, 6000, 7500, 8000, 9999};
    return run;
}

std::string listing(const std::vector<int>& values) {
    std::string text;
    for (const int v : values) text += std::to_string(v) + " ";
    return text;
}

std::string report(const Run& run) {
    return "Before sort: \n" + listing(run.before) + "\nAfter sort: \n" + listing(run.after) +
           "\n\nTotal time spent in seconds is " + run.total + "\n";
}

std::string render(const Run& run) {
    std::string text;
    for (const SummaryLine& line : run.lines) text += format_summary_line(line);
    return text + report(run);
}

// The sound run's report with each piece put in before the byte of the
// report that it names; pieces in ascending order.
std::string report_with(const std::vector<std::pair<size_t, std::string>>& pieces) {
    const std::string text = report(sound_run());
    std::string out;
    size_t from = 0;
    for (const auto& [at, piece] : pieces) {
        out += text.substr(from, at - from) + piece;
        from = at;
    }
    return out + text.substr(from);
}

std::string summary(int rank) { return format_summary_line(sound_run().lines[rank]); }

// Rank r's line without the two empty lines before it.
std::string bare_summary(int rank) { return summary(rank).substr(2); }

std::string with_run(const std::function<void(Run&)>& change) {
    Run run = sound_run();
    change(run);
    return render(run);
}

// The same 12 values on a job of `size` ranks, as the program cuts it.
Run job_of(int size) {
    Run run = sound_run();
    run.lines.clear();
    for (int rank = 0; rank < size; ++rank) {
        const BucketRange range = compute_bucket_range(rank, size);
        const int count = static_cast<int>(std::count_if(
            run.before.begin(), run.before.end(),
            [&](int v) { return v >= range.low && v < range.high; }));
        run.lines.push_back({rank, range.low, range.high, count});
    }
    return run;
}

std::string with_job(int size, const std::function<void(Run&)>& change) {
    Run run = job_of(size);
    change(run);
    return render(run);
}

// The sound output with the first `from` after byte `after` made `to`; ""
// (no report, so no case passes by it) if there is none.
std::string replaced(const std::string& from, const std::string& to, size_t after = 0) {
    std::string text = render(sound_run());
    const size_t at = text.find(from, after);
    if (at == std::string::npos) return "";
    return text.replace(at, from.size(), to);
}

// Where the listing after sorting starts in the sound output.
size_t second_listing() { return render(sound_run()).find("After sort: \n") + 13; }

std::string cut_at(const std::string& marker, int offset) {
    const std::string text = render(sound_run());
    return text.substr(0, text.find(marker) + offset);
}

}  // namespace

TEST(SoundOutput, IsOkAndSaysRanksValuesAndTotal) {
    const CheckResult result = check_run_output(render(sound_run()), FIXTURE_VALUES);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "ok: 4 ranks, 12 values, total 0.123456 s");
    EXPECT_EQ(result.ranks, 4);
    EXPECT_EQ(result.total_text, "0.123456");
}

// Byte for byte what a job of one prints, spelled out rather than built.
TEST(SoundOutput, ALiteralJobOfOne) {
    const std::string text =
        "\n\nRANK 0 {0-10000}[3 numbers]\n"
        "Before sort: \n5 0 5 \n"
        "After sort: \n0 5 5 \n"
        "\nTotal time spent in seconds is 0.000001\n";
    EXPECT_EQ(check_run_output(text, 3).message, "ok: 1 ranks, 3 values, total 0.000001 s");
}

// The launcher forwards each rank's lines on its own, so they come in any
// order and may land anywhere in rank 0's report, even inside a number.
struct Arrival {
    const char* name;
    std::function<std::string()> output;
};

class SummaryLinesArriving : public testing::TestWithParam<Arrival> {};

TEST_P(SummaryLinesArriving, StillSound) {
    const CheckResult result = check_run_output(GetParam().output(), FIXTURE_VALUES);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.ranks, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SummaryLinesArriving,
    testing::Values(
        Arrival{"Shuffled",
                [] {
                    return with_run([](Run& run) {
                        run.lines = {run.lines[2], run.lines[0], run.lines[3], run.lines[1]};
                    });
                }},
        // Rank 0's own line leaves before its report; the others' may come last.
        Arrival{"AfterTheReport",
                [] {
                    Run run = sound_run();
                    std::string text = summary(0) + report(run);
                    for (const int r : {3, 1, 2}) text += format_summary_line(run.lines[r]);
                    return text;
                }},
        // At: the report's start, inside "5000" of the first listing, the
        // start of the second listing, just before the total's empty line.
        Arrival{"InsideTheReport",
                [] {
                    const std::string text = report(sound_run());
                    return report_with({{0, summary(0)},
                                        {text.find("5000") + 2, summary(1)},
                                        {text.find("After sort: \n") + 13, summary(2)},
                                        {text.find("\n\nTotal"), summary(3)}});
                }},
        // As seen from mpirun: rank 2's empty lines, then all of rank 3's
        // line, then the rest of rank 2's.
        Arrival{"EmptyLinesPartedFromTheirLine",
                [] {
                    return summary(0) + summary(1) + "\n\n" + summary(3) + bare_summary(2) +
                           report(sound_run());
                }},
        // Rank 0 writes its long lines a buffer at a time, and other ranks'
        // lines may come between two buffers.
        Arrival{"ALineAndItsEmptyLinesInsideNumbers",
                [] {
                    const std::string text = report(sound_run());
                    const size_t second = text.find("After sort: ");
                    return report_with({{0, summary(0) + summary(1) + summary(2)},
                                        {text.find("1234") + 1, "\n"},
                                        {text.find("8000") + 2, "\n"},
                                        {text.find("9999", second) + 3, bare_summary(3)}});
                }}),
    [](const testing::TestParamInfo<Arrival>& info) { return info.param.name; });

// Each fault, put into the sound run, with the words the message must hold to
// say which rank, position and value is at fault.
struct Fault {
    const char* name;
    std::function<std::string()> output;
    std::vector<std::string> mentions;
    int ranks = 0;  // the job's size as --ranks gives it, or 0 for none
};

class FaultyOutput : public testing::TestWithParam<Fault> {};

TEST_P(FaultyOutput, IsAFaultThatSaysWhere) {
    const CheckResult result =
        check_run_output(GetParam().output(), FIXTURE_VALUES, GetParam().ranks);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind("fault: ", 0), 0u) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << "not one line: " << result.message;
    for (const std::string& word : GetParam().mentions)
        EXPECT_NE(result.message.find(word), std::string::npos)
            << "\"" << word << "\" not in: " << result.message;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, FaultyOutput,
    testing::Values(
        // 1234 became 1235: still ascending, but not the same values.
        Fault{"SortedValueChanged", [] { return with_run([](Run& r) { r.after[3] = 1235; }); },
              {"value 1235 at position 3 of the listing after sorting", "not in the listing before", "lacks a 1234"}},
        Fault{"SortedValueOutOfOrder", [] { return with_run([](Run& r) { r.after[6] = 2000; }); },
              {"value 2000 at position 6", "comes after 2500"}},
        Fault{"SortedValueMissing",
              [] { return with_run([](Run& r) { r.after.erase(r.after.begin() + 4); }); },
              {"listing after sorting holds 11 values, not 12", "lacks a 2499"}},
        Fault{"SortedValueDuplicated",
              [] { return with_run([](Run& r) { r.after.insert(r.after.begin() + 8, 6000); }); },
              {"value 6000 at position 9", "more often than the 1 times", "lacks a 7500"}},
        Fault{"UnsortedValueMissing",
              [] { return with_run([](Run& r) { r.before.erase(r.before.begin() + 1); }); },
              {"listing before sorting holds 11 values, not 12"}},
        Fault{"UnsortedValueTooLarge", [] { return with_run([](Run& r) { r.before[5] = 10000; }); },
              {"value 10000 at position 5 of the listing before sorting", "outside 0..9999"}},
        Fault{"SortedValueNegative", [] { return with_run([](Run& r) { r.after[0] = -1; }); },
              {"value -1 at position 0 of the listing after sorting", "outside"}}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SummaryLines, FaultyOutput,
    testing::Values(
        Fault{"MiddleRankMissing",
              [] { return with_run([](Run& r) { r.lines.erase(r.lines.begin() + 1); }); },
              {"no summary line for rank 1"}},
        Fault{"LastRankMissing", [] { return with_run([](Run& r) { r.lines.pop_back(); }); },
              {"last range, of rank 2 (5000-7500), ends short", "the line of rank 3 is missing"}},
        Fault{"RankTwice", [] { return with_run([](Run& r) { r.lines.push_back(r.lines[2]); }); },
              {"rank 2 has more than one summary line"}},
        Fault{"WithoutItsEmptyLines",
              [] { return summary(0) + summary(1) + summary(2) + bare_summary(3) + report(sound_run()); },
              {"12 newlines in all, not 14"}},
        Fault{"Malformed",
              [] {
                  return summary(0) + summary(1) + summary(2) + "\n\nRANK 3 {7500-10000}[3]\n" +
                         report(sound_run());
              },
              {"malformed summary line", "RANK 3 {7500-10000}[3]"}},
        // Without a newline within the bytes shown, what is there is shown.
        Fault{"CutShort", [] { return summary(0) + summary(1).substr(0, 14); },
              {"malformed summary line of rank 1", "(found \"RANK 1 {2500\")"}},
        Fault{"MalformedAndLong",
              [] {
                  return summary(0) + summary(1) + summary(2) + "\n\nRANK 3 {7500-10000}[3" +
                         std::string(80, '9') + " numbers]\n" + report(sound_run());
              },
              {"malformed summary line of rank 3", "(found \"RANK 3 {7500-10000}[3999"}},
        // Rank 0 prints its line before its report, in one ordered stream.
        Fault{"RankZeroAfterTheReport",
              [] { return summary(1) + summary(2) + summary(3) + report(sound_run()) + summary(0); },
              {"rank 0's summary line", "after the start of the report"}},
        Fault{"RankZeroAfterTheReportInAJobOfOne",
              [] {
                  const Run run = job_of(1);
                  return report(run) + format_summary_line(run.lines[0]);
              },
              {"rank 0's summary line", "after the start of the report"}},
        // Its two newlines come before it, not after.
        Fault{"RankZeroEmptyLinesAfterItInAJobOfOne",
              [] {
                  const Run run = job_of(1);
                  return format_summary_line(run.lines[0]).substr(2) + "\n\n" + report(run);
              },
              {"rank 0's summary line", "not after two newlines"}},
        Fault{"NoneAtAll", [] { return with_run([](Run& r) { r.lines.clear(); }); },
              {"no summary line"}},
        Fault{"NegativeRank",
              [] { return with_run([](Run& r) { r.lines.push_back({-1, 0, 0, 0}); }); },
              {"rank -1"}},
        Fault{"WrongCount", [] { return with_run([](Run& r) { r.lines[1].count = 3; }); },
              {"rank 1 (2500-5000) reports 3 numbers", "holds 2"}},
        // Moving 2500 from rank 1 to rank 0 keeps the tiling and the sum.
        Fault{"CountsShiftedBetweenRanks",
              [] {
                  return with_run([](Run& r) {
                      r.lines[0].count = 6;
                      r.lines[1].count = 1;
                  });
              },
              {"rank 0 (0-2500) reports 6 numbers", "holds 5"}},
        Fault{"RangesWithAGap", [] { return with_run([](Run& r) { r.lines[2].low = 5001; }); },
              {"gap between rank 1 (2500-5000) and rank 2 (5001-7500)", "5000..5000"}},
        Fault{"RangesOverlapping", [] { return with_run([](Run& r) { r.lines[2].low = 4999; }); },
              {"rank 2 (4999-7500) overlaps rank 1"}},
        Fault{"FirstRangeNotFromZero", [] { return with_run([](Run& r) { r.lines[0].low = 1; }); },
              {"rank 0 (1-2500)", "does not start at 0"}},
        Fault{"LastRangePastTheLimit",
              [] { return with_run([](Run& r) { r.lines[3].high = 10001; }); },
              {"rank 3 (7500-10001), ends past 10000"}},
        Fault{"RangeReversed",
              [] {
                  return with_run([](Run& r) {
                      r.lines[1].high = 2000;
                      r.lines[2].low = 2000;
                  });
              },
              {"rank 1 (2500-2000) is reversed"}}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Ranges that tile the values, with counts to match, but not as the program
// cuts them for the job's size.
INSTANTIATE_TEST_SUITE_P(
    RangesOfTheJob, FaultyOutput,
    testing::Values(
        // 2500 (one value) moves to rank 0, and both counts follow it.
        Fault{"BorderMovedWithTheCounts",
              [] {
                  return with_run([](Run& r) {
                      r.lines[0] = {0, 0, 2501, 6};
                      r.lines[1] = {1, 2501, 5000, 1};
                  });
              },
              {"rank 0 (0-2501) should be 0-2500, the range of rank 0 in a job of 4 ranks"}},
        Fault{"BorderMovedInTheJobGiven",
              [] {
                  return with_run([](Run& r) {
                      r.lines[2] = {2, 5000, 7499, 2};
                      r.lines[3] = {3, 7499, 10000, 3};
                  });
              },
              {"rank 2 (5000-7499) should be 5000-7500, the range of rank 2 in the job of 4 ranks"},
              4},
        // An empty range past the last: tiles, and holds no value.
        Fault{"AnEmptyLineAfterTheLast",
              [] { return with_run([](Run& r) { r.lines.push_back({4, 10000, 10000, 0}); }); },
              {"rank 0 (0-2500) should be 0-2000", "a job of 5 ranks",
               "ranks 0..3 have the ranges of a job of 4 ranks",
               "the line of rank 4 (10000-10000) is one too many"}},
        Fault{"TwoEmptyLinesAfterTheLast",
              [] {
                  return with_run([](Run& r) {
                      r.lines.push_back({4, 10000, 10000, 0});
                      r.lines.push_back({5, 10000, 10000, 0});
                  });
              },
              {"a job of 6 ranks", "the lines of ranks 4..5 are too many"}},
        Fault{"AnEmptyLineInAJobOfThatSize",
              [] { return with_run([](Run& r) { r.lines.push_back({4, 10000, 10000, 0}); }); },
              {"rank 0 (0-2500) should be 0-2000, the range of rank 0 in the job of 5 ranks"},
              5},
        Fault{"AnEmptyLineBeyondTheJob",
              [] { return with_run([](Run& r) { r.lines.push_back({4, 10000, 10000, 0}); }); },
              {"a summary line for rank 4 in a job of 4 ranks"},
              4},
        // Jobs past 20,000 ranks, where most ranges are empty: a line lost,
        // one twice, one with a range of another job size.
        Fault{"ALineMissingPast20000Ranks",
              [] {
                  return with_job(30000, [](Run& r) { r.lines.erase(r.lines.begin() + 25000); });
              },
              {"no summary line for rank 25000 (lines up to rank 29999)"}},
        Fault{"ALineTwicePast20000Ranks",
              [] { return with_job(30000, [](Run& r) { r.lines[29998] = r.lines[20001]; }); },
              {"rank 20001 has more than one summary line"}},
        Fault{"ARangeOfAnotherJobPast20000Ranks",
              [] {
                  return with_job(30000, [](Run& r) {
                      for (const int rank : {22001, 22002}) {
                          const BucketRange other = compute_bucket_range(rank, 30001);
                          r.lines[rank].low = other.low;
                          r.lines[rank].high = other.high;
                      }
                  });
              },
              {"rank 22001 (7333-7333) should be 7333-7334, the range of rank 22001"}},
        Fault{"ARankShortPast20000Ranks", [] { return with_job(30000, [](Run&) {}); },
              {"no summary line for rank 30000 of a job of 30001 ranks"},
              30001},
        Fault{"RankNumberBeyondTheLines", [] { return with_run([](Run& r) { r.lines[3].rank = 5; }); },
              {"no summary line for rank 3 (lines up to rank 5)"}},
        Fault{"TheLastTwoLinesMissing",
              [] { return with_job(7, [](Run& r) { r.lines.resize(5); }); },
              {"rank 4 (5714-7142), ends short", "a job of 7 ranks",
               "the lines of ranks 5..6 are missing"}},
        // The one range 1 wider than the others belongs to the last rank.
        Fault{"TheWiderRangeFirst",
              [] {
                  return with_job(3, [](Run& r) {
                      r.lines[0] = {0, 0, 3334, 5};
                      r.lines[1] = {1, 3334, 6667, 2};
                      r.lines[2] = {2, 6667, 10000, 5};
                  });
              },
              {"rank 0 (0-3334) should be 0-3333"}},
        // Single precision puts this border at 1999; double would give 2000.
        Fault{"BorderOfRanks14And15Of75AtTheDoublePrecisionPlace",
              [] {
                  return with_job(75, [](Run& r) {
                      r.lines[14].high = 2000;
                      r.lines[15].low = 2000;
                  });
              },
              {"rank 14 (1866-2000) should be 1866-1999, the range of rank 14 in a job of 75 ranks"}},
        // The last rank's product falls just short of 10,000 and is raised.
        Fault{"LastRangeOf549NotRaised",
              [] {
                  return with_job(549, [](Run& r) {
                      r.lines[548].high = 9999;
                      r.lines[548].count = 0;
                  });
              },
              {"rank 548 (9981-9999) should be 9981-10000, the range of rank 548 in a job of 549"}}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Each number spelled otherwise than printf spells it, and layouts that only
// look alike: the same values, but not this program's bytes.
INSTANTIATE_TEST_SUITE_P(
    PrintedForms, FaultyOutput,
    testing::Values(
        Fault{"ValueWithALeadingZero", [] { return replaced(" 1234 ", " 01234 "); },
              {"malformed value at position 7 of the listing before sorting", "01234"}},
        Fault{"ValueMinusZero", [] { return replaced("0 7 7", "-0 7 7", second_listing()); },
              {"malformed value at position 0 of the listing after sorting", "-0 7"}},
        Fault{"ValueWithAPlus", [] { return replaced("7 9999", "+7 9999"); },
              {"malformed value at position 0 of the listing before sorting", "+7"}},
        Fault{"ValueOverflowingInt", [] { return replaced(" 9999 ", " 4294967296 "); },
              {"malformed value at position 1 of the listing before sorting", "4294967296"}},
        Fault{"TabInsteadOfSpace", [] { return replaced("9999 0", "9999\t0"); },
              {"no space after the value at position 1 of the listing before sorting", "9999\\t0"}},
        Fault{"NoSpaceAfterTheLastValue", [] { return replaced("6000 \nAfter", "6000\nAfter"); },
              {"no space after the value at position 11 of the listing before sorting"}},
        Fault{"CarriageReturnAfterTheHeading", [] { return replaced("sort: \n7", "sort: \r\n7"); },
              {"position 0 of the listing before sorting", "\\r7"}},
        Fault{"CarriageReturnEndingTheTotal", [] { return replaced("0.123456\n", "0.123456\r\n"); },
              {"does not end with the line of the total time", "\\r"}},
        Fault{"RankWithALeadingZero", [] { return replaced("RANK 1 ", "RANK 01 "); },
              {"malformed summary line", "RANK 01 {2500-5000}"}},
        Fault{"RankWithAPlus", [] { return replaced("RANK 2 ", "RANK +2 "); },
              {"malformed summary line", "RANK +2"}},
        Fault{"TabInASummaryLine", [] { return replaced("RANK 3 ", "RANK\t3 "); },
              {"malformed summary line", "RANK\\t3"}},
        Fault{"CarriageReturnEndingASummaryLine",
              [] { return replaced("[3 numbers]\n", "[3 numbers]\r\n"); },
              {"malformed summary line of rank 3", "numbers]\\r"}},
        Fault{"CountWithALeadingZero", [] { return replaced("[2 numbers]", "[02 numbers]"); },
              {"malformed summary line of rank 1", "[02 numbers]"}},
        Fault{"CountOverflowingInt", [] { return replaced("[2 numbers]", "[2147483648 numbers]"); },
              {"malformed summary line of rank 1", "[2147483648"}},
        Fault{"BoundMinusZero", [] { return replaced("{0-2500}", "{-0-2500}"); },
              {"malformed summary line of rank 0", "{-0-2500}"}},
        Fault{"TotalWithoutItsZero", [] { return with_run([](Run& r) { r.total = ".123456"; }); },
              {"\".123456\" is not in %f form"}},
        Fault{"TotalWithTwoZeros", [] { return with_run([](Run& r) { r.total = "00.123456"; }); },
              {"\"00.123456\" is not in %f form"}},
        Fault{"TotalWithALeadingZero", [] { return with_run([](Run& r) { r.total = "012.123456"; }); },
              {"\"012.123456\" is not in %f form"}},
        Fault{"TotalWithFiveDecimals", [] { return with_run([](Run& r) { r.total = "0.12345"; }); },
              {"\"0.12345\" is not in %f form"}},
        Fault{"TotalWithSevenDecimals", [] { return with_run([](Run& r) { r.total = "0.1234567"; }); },
              {"\"0.1234567\" is not in %f form"}},
        Fault{"TotalWithAPlus", [] { return with_run([](Run& r) { r.total = "+0.123456"; }); },
              {"\"+0.123456\" is not in %f form"}},
        Fault{"TotalMinusZero", [] { return with_run([](Run& r) { r.total = "-0.000000"; }); },
              {"the total time -0.000000 is negative"}}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Report, FaultyOutput,
    testing::Values(
        Fault{"CutInTheFirstListing", [] { return cut_at("2499 ", 5); }, {"After sort", "cut short"}},
        Fault{"CutInTheSecondListing", [] { return cut_at("8000 9999", 5); }, {"total time", "cut short"}},
        Fault{"CutInANumber", [] { return cut_at("8000 9999", 7); }, {"position 11 of the listing after sorting", "cut short"}},
        Fault{"CutBeforeTheTotal", [] { return cut_at("\n\nTotal", 1); }, {"total time", "cut short"}},
        Fault{"CutInTheTotal", [] { return cut_at("0.123456", 4); }, {"cut short in the line of the total time"}},
        Fault{"TotalWithoutItsNewline", [] { return cut_at("0.123456", 8); }, {"cut short in the line of the total time"}},
        Fault{"NoNewlineAfterTheFirstHeading",
              [] {
                  std::string text = render(sound_run());
                  text.erase(text.find("Before sort: ") + 13, 1);
                  return text;
              },
              {"newline is missing after the \"Before sort: \" heading"}},
        Fault{"NoEmptyLineBeforeTheTotal",
              [] {
                  std::string text = render(sound_run());
                  text.erase(text.find("\nTotal"), 1);
                  return text;
              },
              {"newline is missing at the end of the listing after sorting"}},
        Fault{"AnExtraNewline",
              [] {
                  std::string text = render(sound_run());
                  text.insert(text.find("After sort: "), "\n");
                  return text;
              },
              {"15 newlines in all, not 14"}},
        Fault{"NoReport",
              [] {
                  std::string text;
                  for (const SummaryLine& line : sound_run().lines) text += format_summary_line(line);
                  return text;
              },
              {"no report"}},
        Fault{"Empty", [] { return std::string(); }, {"no report"}},
        Fault{"TwoReports", [] { return render(sound_run()) + report(sound_run()); },
              {"does not end with the line of the total time", "Before sort"}},
        Fault{"LauncherTextAfterTheReport",
              [] { return render(sound_run()) + "mpirun noticed that a job aborted\n"; },
              {"does not end with the line of the total time", "mpirun noticed"}},
        Fault{"TotalNotInFixedForm",
              [] { return with_run([](Run& r) { r.total = "1.5e-03"; }); },
              {"1.5e-03"}},
        Fault{"TotalNegative", [] { return with_run([](Run& r) { r.total = "-0.000001"; }); },
              {"-0.000001 is negative"}}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Each job size's own ranges, as the program cuts them, with or without
// --ranks: P = 75 and 549 take single precision's borders and the raise to
// 10,000; past 10,000 ranks, rank 0 has 0-0, and most ranges are empty.
TEST(SoundOutput, JobsOfOtherSizes) {
    for (const int size : {1, 2, 3, 7, 75, 549, 10001, 20001, 30000, 65536}) {
        const std::string text = render(job_of(size));
        const std::string ok = "ok: " + std::to_string(size) + " ranks, 12 values";
        EXPECT_EQ(check_run_output(text, FIXTURE_VALUES).message.rfind(ok, 0), 0u)
            << "P = " << size << ": " << check_run_output(text, FIXTURE_VALUES).message;
        EXPECT_TRUE(check_run_output(text, FIXTURE_VALUES, size).ok) << "--ranks " << size;
    }
}

// The launcher forwards the ranks' lines in any order: the largest job here
// with its lines last rank first, and every line after the report.
TEST(SoundOutput, ALargeJobsLinesInAnyOrder) {
    ::Run run = job_of(65536);
    std::reverse(run.lines.begin(), run.lines.end());
    std::rotate(run.lines.begin(), run.lines.end() - 1, run.lines.end());  // rank 0 first
    std::string text = format_summary_line(run.lines.front()) + report(run);
    for (size_t i = 1; i < run.lines.size(); ++i) text += format_summary_line(run.lines[i]);
    EXPECT_EQ(check_run_output(text, FIXTURE_VALUES, 65536).message.rfind("ok: 65536 ranks", 0), 0u)
        << check_run_output(text, FIXTURE_VALUES, 65536).message;
}

// The bound on reading, summed a decimal width of rank at a time, against
// every line spelled out at its widest, across the widths' borders.
TEST(LongestOutput, IsEveryLineAtItsWidestAndTheReport) {
    for (const int values : {12, 1000000}) {
        const std::string widest_value = std::to_string(VALUE_LIMIT - 1) + " ";
        const std::string report_text = "Before sort: \n\nAfter sort: \n\n\nTotal time spent in seconds is \n";
        size_t bytes = report_text.size() + std::numeric_limits<double>::max_exponent10 + 8 +
                       2 * static_cast<size_t>(values) * widest_value.size();
        int rank = 0;
        for (const int ranks : {1, 9, 10, 11, 99, 100, 101, 65536}) {
            for (; rank < ranks; ++rank)
                bytes += format_summary_line({rank, VALUE_LIMIT, VALUE_LIMIT, values}).size();
            EXPECT_EQ(longest_output(values, ranks), bytes) << values << " values, P = " << ranks;
        }
    }
    EXPECT_GT(longest_output(1000000, MAX_RANKS), 2147483647ull * 40);
}

TEST(ValueCount, AnOutputOfAnotherSizeIsAFault) {
    const std::string text = render(sound_run());
    EXPECT_NE(check_run_output(text, 13).message.find("holds 12 values, not 13"), std::string::npos);
    EXPECT_NE(check_run_output(text).message.find("holds 12 values, not 1000000"),
              std::string::npos);
}

// Without the job's size, a missing last line shows only as a range that
// ends short; with it, the line is named, and so is one too many.
TEST(JobSize, EachRankOfTheJobHasALine) {
    const std::string text = render(sound_run());
    EXPECT_TRUE(check_run_output(text, FIXTURE_VALUES, 4).ok);
    EXPECT_EQ(check_run_output(text, FIXTURE_VALUES, 5).message,
              "fault: no summary line for rank 4 of a job of 5 ranks");
    EXPECT_EQ(check_run_output(text, FIXTURE_VALUES, 3).message,
              "fault: a summary line for rank 3 in a job of 3 ranks");
}
