// The output checker on small outputs built here: one sound run of 12 values
// on 4 ranks, and that run with one fault put in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
        Arrival{"AfterTheReport",
                [] {
                    Run run = sound_run();
                    std::string text = report(run);
                    for (const int r : {3, 1, 0, 2}) text += format_summary_line(run.lines[r]);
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
};

class FaultyOutput : public testing::TestWithParam<Fault> {};

TEST_P(FaultyOutput, IsAFaultThatSaysWhere) {
    const CheckResult result = check_run_output(GetParam().output(), FIXTURE_VALUES);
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
              {"last range, of rank 2 (5000-7500), ends short", "rank 3 missing"}},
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
