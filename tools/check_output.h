// Judging whether one run's combined standard output shows a sound sort.
#pragma once

#include <string>
#include <string_view>

#include "constants.h"

struct CheckResult {
    bool ok = false;
    std::string message;         // one line: "ok: ..." or "fault: ..."
    int ranks = 0;               // known only when ok
    int values = 0;
    std::string total_text;      // the total time exactly as printed
};

// Checks, in this order, and stops at the first fault: the output is summary
// lines plus exactly one report, every number spelled as printf spells it;
// both listings hold value_count values in [0, VALUE_LIMIT); the second
// listing ascends and holds the first one's values with the same
// multiplicities; there is one summary line per rank 0..P-1; the ranges tile
// [0, VALUE_LIMIT) in rank order, and each is the one compute_bucket_range
// gives its rank in a job of P; each count is the number of first-listing
// values in its range; the total is not negative. A fault names its rank, or
// its position in a listing (counted from 0) and the value there.
// With ranks > 0 the job had that many ranks, and a line for each is due;
// otherwise P is the number of summary lines.
CheckResult check_run_output(std::string_view text, int value_count = VALUE_COUNT, int ranks = 0);
