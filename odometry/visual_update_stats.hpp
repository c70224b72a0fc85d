#ifndef VEXOLAN_ODOMETRY_VISUAL_UPDATE_STATS_HPP
#define VEXOLAN_ODOMETRY_VISUAL_UPDATE_STATS_HPP

#include <array>
#include <cstdint>

namespace odometry {

// Per-frame outcome counters of the visual update and their running totals,
// with warnings when a track's outcome does not fit a single category.
class VisualUpdateStats {
public:
    // Outcome categories of one candidate track.
    enum Category {
        APPLIED_OR_TESTED = 0,
        TOO_FEW_FRAMES = 1,
        DROPPED_BEFORE = 2,
        TRIANGULATION_FAILED = 3,
        LINEARIZATION_FAILED = 4,
        RMS_REJECTED = 5,
        CHI_SQUARE_REJECTED = 6,
        UNUSED = 7,
        UNCLASSIFIED = 8,
        CATEGORY_COUNT = 9,
    };

    // Counts nothing when disabled.
    explicit VisualUpdateStats(bool enabled) : enabled(enabled) {}

    // A candidate track entered the loop.
    void countEntry();
    // A track skipped before its update, in the given category.
    void count(Category category);
    // The outcome of a processed track; the first matching category wins.
    void classify(std::uint8_t triangulationStatus, int stackingCode, int testResult, bool tested);
    // Adds the frame's counts to the totals, the entries left unclassified to
    // category 8, and starts the next frame.
    void endFrame();

    // The counts of the last finished frame, unclassified entries included.
    const std::array<std::int64_t, CATEGORY_COUNT> &lastFrameCounts() const { return lastFrame; }
    const std::array<std::int64_t, CATEGORY_COUNT> &totals() const { return total; }

private:
    bool enabled;
    // Candidates entered this frame.
    std::int64_t entries = 0;
    std::array<std::int64_t, CATEGORY_COUNT> frame = {};
    std::array<std::int64_t, CATEGORY_COUNT> lastFrame = {};
    std::array<std::int64_t, CATEGORY_COUNT> total = {};
};

} // namespace odometry

#endif
