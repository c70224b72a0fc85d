#ifndef VEXOLAN_TRACKER_RANSAC_PIPELINE_HPP
#define VEXOLAN_TRACKER_RANSAC_PIPELINE_HPP

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;
struct OverlapRect;

// Removes tracks whose motion between the previous and the current frame
// disagrees with a robust two-view model: stereo pairs are checked together
// against an absolute pose from stereo triangulation (or the upright two-point
// model), the remaining tracks camera by camera against a pure rotation or a
// relative pose. Outliers get status 4; nothing else of a track is changed.
struct RansacPipeline {
    // Model kinds of a result.
    static constexpr std::uint8_t MODEL_NONE = 0;
    static constexpr std::uint8_t MODEL_ROTATION = 1;
    static constexpr std::uint8_t MODEL_ABSOLUTE_POSE = 2;
    static constexpr std::uint8_t MODEL_RELATIVE_POSE = 3;
    static constexpr std::uint8_t MODEL_UPRIGHT = 4;

    // The outcome of one group estimate.
    struct Result {
        // One of the MODEL_ kinds.
        std::uint8_t model = MODEL_NONE;
        // Number of inliers of the model.
        std::uint64_t inlierCount = 0;
        // Per point of the group, 1 (inlier) or 4 (outlier); written by the
        // rotation-only and relative-pose checks only.
        std::vector<int> statuses;
    };

    virtual ~RansacPipeline();

    // previous[i] and current[i] are the same track in the previous and the
    // current frame (previous at least as long as current); only current
    // statuses are written. The frame lists are indexed by camera index; of the
    // overlap rectangles only the camera indices are read. uprightPoseData is
    // null, or points to two consecutive matrices whose rotation blocks turn the
    // previous and the current first camera's coordinates into frames with a
    // common vertical third axis.
    virtual void filter(const std::vector<Track> &previous, std::vector<Track> &current,
        const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
        const std::vector<OverlapRect> &overlapRects, const Eigen::Matrix4d *uprightPoseData) = 0;

    // The result of the last group whose estimate succeeded.
    virtual const Result &lastResult() const = 0;

    // The switches, ratios and relative-pose variant are read from the record at
    // every call, so it must outlive the pipeline; sample-consensus settings are
    // copied now.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
