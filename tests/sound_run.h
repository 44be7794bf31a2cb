// What every complete run's output must show, for the tests that start the
// real programs.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "run_output.h"

struct Expectation {
    int processes;
    int value_count;
    time_t started;   // the run's seed is a second in [started, finished]
    time_t finished;
};

// The listing before sorting must be the C library's own sequence for a seed
// taken during the run.
bool is_rand_sequence(const std::vector<int>& listing, time_t from, time_t to);

// Everything a sound run's combined output must show; fails the test otherwise.
void expect_sound_run(const RunOutput& run, const Expectation& e);

// The parsed output; fails the test, saying why, if it does not parse or if a
// summary line did not arrive whole.
RunOutput parse_or_fail(const std::string& text);
