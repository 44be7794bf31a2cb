// Output that cannot be written: flush_output must name why the first write
// failed, buffered or not. MPICH's MPI_Init leaves stdout unbuffered, and then
// the write fails inside fprintf, long before the flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bucket.h"
#include "checks.h"
#include "report.h"

namespace {

struct Stream {
    const char* name;
    int mode;  // for setvbuf
};

void PrintTo(const Stream& s, std::ostream* out) { *out << s.name; }

class FullDevice : public testing::TestWithParam<Stream> {};

// The summary line and the report written to /dev/full, as the program
// writes them, then flushed.
std::string flush_error_after_writing(int mode, bool write_report) {
    std::FILE* out = std::fopen("/dev/full", "w");
    if (out == nullptr) return "cannot open /dev/full";
    std::setvbuf(out, nullptr, mode, 0);
    // Before the writes: capturing flushes every stream.
    testing::internal::CaptureStderr();
    const std::vector<int> values(5000, 1234);
    int bucket_values[] = {1, 2};
    print_bucket_summary(out, 3, Bucket{0, 10, 2, bucket_values});
    if (write_report)
        print_final_report(out, values.data(), values.data(), static_cast<int>(values.size()), 0.5);
    const bool flushed = flush_output(out, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    std::fclose(out);
    return flushed ? "flushed" : err;
}

TEST_P(FullDevice, TheFlushNamesTheFirstWritesReason) {
    for (const bool report : {false, true}) {
        SCOPED_TRACE(report ? "summary and report" : "summary line alone");
        EXPECT_EQ(flush_error_after_writing(GetParam().mode, report),
                  "bucket_sort: rank 3: cannot write standard output: No space left on device\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Buffering, FullDevice,
                         testing::Values(Stream{"Unbuffered", _IONBF}, Stream{"Full", _IOFBF}),
                         [](const testing::TestParamInfo<Stream>& info) {
                             return std::string(info.param.name);
                         });

// A failure is reported once: the next flush of good output succeeds.
TEST(FlushOutput, AFailureIsNotCarriedIntoTheNextFlush) {
    ASSERT_NE(flush_error_after_writing(_IONBF, false), "flushed");
    std::FILE* out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    std::fputs("fine\n", out);
    EXPECT_TRUE(flush_output(out, 0));
    std::fclose(out);
}

}  // namespace
