// Sizes and numbers fixed when the program is built.
#pragma once

// A test build may shrink the data set; users always get the full million.
#ifndef BUCKET_SORT_VALUE_COUNT
#define BUCKET_SORT_VALUE_COUNT 1000000
#endif

constexpr int VALUE_COUNT = BUCKET_SORT_VALUE_COUNT;  // values in the data set
constexpr int VALUE_LIMIT = 10000;                    // every value is in [0, VALUE_LIMIT)
constexpr int ROOT_RANK = 0;                          // makes the data, roots every collective
constexpr int DATA_TAG = 1;                           // tag of the distribution messages

static_assert(VALUE_COUNT > 0, "the data set must hold at least one value");
