// What every complete run's output must show, for the tests that start the
// real programs.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "launch.h"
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

// The parsed output; fails the test, saying why, if it does not parse or if a
// summary line did not arrive whole.
RunOutput parse_or_fail(const std::string& text);

// Everything a sound run's combined output must show: what check_output
// judges, every line whole, the seed a second of the run, and the very ranges
// this program cuts. Fails the test otherwise; returns the parsed output.
RunOutput expect_sound_output(const std::string& text, const Expectation& e);

struct Job {
    Finished finished;
    RunOutput run;
};

// Runs a job that must succeed, times it for its seed, and checks its whole
// output as expect_sound_output does.
Job expect_sound_job(const std::vector<std::string>& argv, int processes, int value_count,
                     int timeout_seconds);
