#ifndef VEXOLAN_SLAM_SLAM_RECORDS_HPP
#define VEXOLAN_SLAM_SLAM_RECORDS_HPP

// What crosses between the odometry side and the SLAM back end: one input per
// key-frame candidate and one result per processed input.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "slam/pose_prior.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/track.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}
namespace reconstruction {
class Mesh;
}
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

// The SLAM back end as the odometry side sees it: one input per key-frame
// candidate in, one result per input out, in submission order.
struct Slam {
    virtual ~Slam() = default;

    struct Input;
    struct Result;
    // The promised result of one input (slam/slam.hpp).
    struct AsyncResult;

    // Submits an input; the handle's future gives its result.
    virtual std::shared_ptr<AsyncResult> process(const std::shared_ptr<Input> &input) = 0;
    // Reaches the pipeline only when set before the first input; may be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
    // Throws, once, the error that escaped the pipeline on the worker. From
    // that error on nothing more is processed: every handle gives a null
    // result, and finish saves nothing.
    virtual void rethrowFailure() = 0;
    // Ends the work on the calling thread: stops the worker after the input it
    // is processing (the queued ones give null results), then runs the
    // pipeline's final work (final optimisation, saving, the final mapper
    // output). Throws the worker's error that no call has thrown yet, or what
    // the final work throws. Destruction finishes a back end not yet finished.
    virtual void finish() = 0;

    // The key-frame SLAM back end: refuses the settings whose parts this build
    // lacks at once, then runs the synchronous pipeline behind the worker (on
    // its own thread with `slamThread`). Mapper outputs go to outputProcessor;
    // both arguments must outlive the returned object.
    static std::unique_ptr<Slam> build(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor);

    // The factory of the next-generation back end, which has no SLAM: null, and
    // fatal when SLAM is enabled.
    static std::unique_ptr<Slam> buildNextGen(const odometry::Parameters &parameters);

    // One odometry pose of the recent trail.
    struct TrailPose {
        // The filter's world-to-camera transform of that frame, 4x4 column-major.
        std::array<double, 16> worldToCamera = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Uncertainty of the odometry step into this frame: orientation
        // covariance (0-8), then position covariance (9-17), 3x3 column-major each.
        std::array<double, 18> uncertainty = {};
        // Seconds.
        double time = 0;
        std::int32_t frameNumber = 0;
    };

    // One key-frame candidate.
    struct Input {
        // The frames of this time step: images, depth and the frames to track.
        std::shared_ptr<tracker::FrameSet> frameSet;
        // The tracker's tracks of this frame; each range is the distance of the
        // track's triangulated point from its camera centre, -1 when none.
        std::vector<tracker::Track> tracks;
        // Per-track descriptors; used only when it has one entry per track.
        StereoTrackDescriptorStore descriptors;
        // Odometry poses, newest first; entry 0 is this input's frame. Never empty.
        std::vector<TrailPose> poseTrail;
        // Lidar points of this frame; empty when there are none.
        util::PointCloud pointCloud;
        // posePrior holds an absolute pose measurement of this frame.
        bool hasPosePrior = false;
        PosePrior posePrior;
        // The odometry is anchored to absolute (external) poses.
        bool vioAnchored = false;
        std::int32_t frameNumber = 0;
    };

    // What one processed input gives back to the odometry side.
    struct Result {
        // Where a point is observed: indexes into keyFrames and into that entry's observations.
        struct PointLink {
            std::uint64_t keyFrameIndex = 0;
            std::uint64_t observationIndex = 0;
        };
        // A map point for the odometry's visual update.
        struct PointOutput {
            std::int32_t id = 0;
            // Odometry track id of the point, -1 for none.
            std::int32_t trackId = -1;
            // Map frame, metres.
            std::array<double, 3> position = {0, 0, 0};
            std::vector<PointLink> links;
        };
        // One observation of a key frame.
        struct Observation {
            // Index into points.
            std::int64_t pointIndex = 0;
            // Normalized image coordinates.
            float x = 0;
            float y = 0;
        };
        // A key-frame pose.
        struct KeyFrameOutput {
            double time = 0;
            std::int32_t frameNumber = 0;
            // Inverse of the key frame's map pose, 4x4 column-major.
            std::array<double, 16> worldToCamera = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            std::vector<Observation> observations;
        };

        // The map frame is established.
        bool status = false;
        std::vector<PointOutput> points;
        // This input's key frame alone, or up to 5 key frames newest first.
        std::vector<KeyFrameOutput> keyFrames;
        // Latest dense mesh; null when there is none.
        std::shared_ptr<reconstruction::Mesh> mesh;
        // ICP replaced the odometry link of this key frame.
        bool icpRefined = false;
    };
};

// Whether the input's descriptor store describes its tracks: one entry per track.
inline bool hasTrackDescriptors(const Slam::Input &input) {
    return input.descriptors.entries.size() == input.tracks.size();
}

} // namespace slam

#endif
