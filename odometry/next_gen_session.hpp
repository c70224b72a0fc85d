#ifndef VEXOLAN_ODOMETRY_NEXT_GEN_SESSION_HPP
#define VEXOLAN_ODOMETRY_NEXT_GEN_SESSION_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "odometry/slam_handler.hpp"
#include "slam/next_gen_estimator.hpp"
#include "slam/pose_prior.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/track.hpp"
#include "tracker/tracker_control_output.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

struct NextGenContext;
struct Parameters;

// What the next-generation estimator receives of one synchronised sample.
struct NextGenInput {
    // The sample's frame set; null for a sample without one.
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The tracker's tracks and descriptors of the frame set.
    std::vector<tracker::Track> tracks;
    slam::StereoTrackDescriptorStore descriptors;
    // Of the frame set; -1 before the first one.
    std::int32_t frameNumber = -1;
    // The tracks have not moved for the stationarity duration.
    std::uint8_t stationary = 0;
    // pointCloud holds the lidar points of the frame.
    bool hasLidar = false;
    // In the frame's first camera, metres.
    util::PointCloud pointCloud;
    // Kind 0 when no external pose or GNSS fix was at hand.
    slam::PosePrior posePrior;
};

// Makes the estimator of a session from its context; null when there is none.
using NextGenEstimatorFactory = std::function<std::unique_ptr<slam::NextGenEstimator>(const NextGenContext &)>;

// What a next-generation session hands to the successor that replaces it at a
// reset: the anchoring pose, the latest input and output, and the recent lidar scans.
struct NextGenContext {
    // No estimator factory, a hook without a sink, no anchoring pose.
    explicit NextGenContext(const Parameters &parameters) : parameters(&parameters) {}
    NextGenContext(const NextGenContext &) = delete;
    NextGenContext &operator=(const NextGenContext &) = delete;

    // The shared parameter record; not owned.
    const Parameters *parameters;
    // Where SLAM would publish mapper outputs; not owned, may be null.
    api::OutputProcessor *outputProcessor = nullptr;
    // A copy of the hook connected last.
    DebugAPI debugHook;
    // Makes the estimator at a session's first sample; empty when the build has none.
    NextGenEstimatorFactory estimatorFactory;
    // The pose the estimator is anchored to; the position of the last tracking output.
    Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
    // Local to world, w first; all zero (the identity) until given.
    Eigen::Vector4d initialOrientation = Eigen::Vector4d::Zero();
    // The input of the latest sample.
    NextGenInput input;
    // The latest output; status 0 before the first.
    Output lastOutput;
    // The tracker's result of the latest frame set.
    TrackerControl::Output trackerOutput;
    // The frames to track of the latest frame set.
    std::vector<const tracker::Frame *> framesToTrack;
    // Tracks of the latest frame and point features of the latest output, as
    // the tracking quality is told them.
    std::array<int, 2> counts = {0, 0};
    // Recent lidar scans, oldest first.
    LidarSamples lidarSamples;
};

// The next-generation back end: tracker control, inputs and IMU samples for
// the estimator that estimatorFactory makes, and the post-processing of its
// outputs (tracking quality, anchoring pose, status line). Without an
// estimator its first sample is fatal ("Not built with support"). The output
// processor is not owned; neither it nor the record may go before the session.
std::unique_ptr<BackEnd> buildNextGenSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    NextGenEstimatorFactory estimatorFactory = nullptr);
// A new session over the old session's context; the old one is destroyed
// first. Anything but a next-generation session is fatal.
std::unique_ptr<BackEnd> rebuildNextGenSession(std::unique_ptr<BackEnd> old);

} // namespace odometry

#endif
