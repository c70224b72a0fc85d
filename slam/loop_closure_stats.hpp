#ifndef VEXOLAN_SLAM_LOOP_CLOSURE_STATS_HPP
#define VEXOLAN_SLAM_LOOP_CLOSURE_STATS_HPP

#include <cstddef>

namespace slam {

// Counters of one re-recognition call and of the loop closure that may follow
// it. Re-recognition writes the first ten only when a debug publisher is
// attached; every re-recognition call resets all of them.
struct CurrentLoopClosureStats {
    std::size_t keyFramePointsWithDescriptors = 0;
    std::size_t candidateMapPoints = 0;
    std::size_t descriptorMatches = 0;
    // Left by the first pose estimate.
    std::size_t ransacMatches = 0;
    // After the reprojection-search matches are added.
    std::size_t reprojectionMatches = 0;
    std::size_t candidateVotes = 0;
    // Left by the second pose estimate.
    std::size_t finalMatches = 0;
    // Metres between the current and the chosen candidate key frame.
    double candidateDistance = 0;
    bool ransacDlsRefined = false;
    bool ransacAligned = false;
    bool attempted = false;
    std::size_t loopKeyFrameCount = 0;
    bool optimizationFailed = false;
    bool odometryLinksInvalid = false;
    double maxTiltDegrees = 0;
    bool closed = false;
};

} // namespace slam

#endif
