/*
 * Tallies per frame how each candidate track of the visual update ended. The entry count and the
 * category counts grow independently during a frame; endFrame then reconciles them, books the
 * difference as unclassified and moves the frame into the totals.
 */
#include "odometry/visual_update_stats.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace odometry {

void VisualUpdateStats::countEntry() {
    if (enabled) ++entries;
}

void VisualUpdateStats::count(Category category) {
    if (enabled) ++frame[category];
}

void VisualUpdateStats::classify(std::uint8_t triangulationStatus, int stackingCode, int testResult, bool tested) {
    if (!enabled) return;
    if (triangulationStatus >= 2 && triangulationStatus <= 6) {
        if (tested) util::warn("Visual update stats logic bug? 1");
        ++frame[TRIANGULATION_FAILED];
    } else if (stackingCode == 1 || stackingCode == 2) {
        if (tested) util::warn("Visual update stats logic bug? 2");
        ++frame[LINEARIZATION_FAILED];
    } else if (testResult == 2) {
        ++frame[RMS_REJECTED];
    } else if (testResult == 3) {
        ++frame[CHI_SQUARE_REJECTED];
    } else if (tested) {
        ++frame[APPLIED_OR_TESTED];
    } else {
        util::warn("Visual update stats logic bug? 3");
        ++frame[UNCLASSIFIED];
    }
}

void VisualUpdateStats::endFrame() {
    if (!enabled) return;
    std::int64_t classified = 0;
    for (int c = 0; c < CATEGORY_COUNT; ++c) {
        total[c] += frame[c];
        classified += frame[c];
    }
    // Tracks that entered but got no category: 10 entries with 7 classified leave 3. The floor at
    // 0 keeps a surplus of outcomes over entries from lowering the totals.
    const std::int64_t rest = std::max<std::int64_t>(entries - classified, 0);
    total[UNCLASSIFIED] += rest;
    frame[UNCLASSIFIED] += rest;
    lastFrame = frame;
    frame.fill(0);
    entries = 0;
}

} // namespace odometry
