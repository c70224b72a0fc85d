#ifndef VEXOLAN_REPLAY_TIMING_TABLE_HPP
#define VEXOLAN_REPLAY_TIMING_TABLE_HPP

#include <string>
#include <vector>

#include "util/timing_statistics.hpp"

// The table the main program prints when timing is on: one row per label of
// every timer that holds one, with the number of values and the milliseconds
// per frame (mean; median and 90th percentile where the timer keeps per-frame
// series, "-" otherwise). A timer that counts no frames is taken per value.
// Null timers and timers without labels are left out; empty when none is left.
std::string formatTimingTable(const std::vector<const util::TimingStatistics *> &timers);

#endif
