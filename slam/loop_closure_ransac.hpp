#ifndef VEXOLAN_SLAM_LOOP_CLOSURE_RANSAC_HPP
#define VEXOLAN_SLAM_LOOP_CLOSURE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;
struct KeyFrame;
struct Camera;

// Checks map-point matches between the current key frame and older parts of the
// map geometrically: a robust perspective-n-point estimate of the camera against
// the old points keeps only the consistent matches, each map point at most once.
class LoopClosureRansac {
public:
    // One match as the debug publisher draws it.
    struct InlierDebug {
        Eigen::Vector3f oldPosition;
        Eigen::Vector3f currentPosition;
        // The old point carried into the current map frame by the loop correction.
        Eigen::Vector3f correctedOldPosition;
        bool inlier = false;
    };

    struct Result {
        // Map coordinates into the camera frame; written only when the matches are accepted.
        util::Pose pose;
        // The estimate was refined by the DLS re-solve or replaced by the 3-D alignment.
        bool success = false;
        // The remaining fields are filled only with a debug publisher.
        std::vector<InlierDebug> inlierDebug;
        Eigen::Matrix4f poseMatrix = Eigen::Matrix4f::Identity();
        std::vector<int> estimatorDebug;
        Eigen::Matrix4f ransacPoseMatrix = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPoseMatrix = Eigen::Matrix4f::Identity();
        bool dlsRefined = false;
        bool aligned = false;
    };

    virtual ~LoopClosureRansac();
    // Every match: queryIdx a map point the current key frame observes, trainIdx the
    // old map point it was matched to. On return the list holds the accepted
    // matches by ascending distance with no map point twice, or is empty.
    virtual void estimatePose(const Map &map, const KeyFrame &current, const Camera &camera,
        std::vector<cv::DMatch> &matches, Result &result) = 0;

    // The parameters must outlive the instance; the publisher may be null.
    static std::unique_ptr<LoopClosureRansac> build(const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
