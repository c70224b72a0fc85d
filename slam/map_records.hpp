#ifndef VEXOLAN_SLAM_MAP_RECORDS_HPP
#define VEXOLAN_SLAM_MAP_RECORDS_HPP

// The plain value records that the SLAM map stores. The bookkeeping between
// them (indices, removal cascades) belongs to the map.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/camera.hpp"
#include "slam/pose_prior.hpp"
#include "tracker/descriptor_records.hpp"
#include "util/point_cloud.hpp"
#include "util/pose.hpp"

namespace slam {

class Map;

// One key frame of the map, keyed by id.
struct KeyFrame {
    // Unique in the map, > 0, growing with creation order.
    std::int32_t id = 0;
    // Number of the camera frame the key frame was made from.
    std::int32_t frameNumber = 0;
    // Seconds.
    double time = 0;
    // First camera to map as the odometry gave it at creation; optimisation leaves it alone.
    util::Pose vioPose;
    // First camera to map: the value optimisation and map alignment change.
    util::Pose pose;
    // The VIO pose may act as an absolute prior in optimisation.
    bool vioPrior = false;
    // The stored key frame with the next lower id in the odometry chain, or null
    // at the start of a chain; the map keeps it so on removals.
    const KeyFrame *previous = nullptr;
    // Dense points attached to the key frame, or null.
    std::shared_ptr<util::PointCloud> pointCloud;
};

// A 3-D point of the sparse map.
struct MapPoint {
    // Unique among map points and pending map points.
    std::int32_t id = 0;
    // Map frame, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Where a map point was seen in one camera of a key frame.
struct ObservationKeyPoint {
    // Id of a camera of the map.
    std::int32_t cameraId = 0;
    // Image position in that camera model's coordinates.
    float x = 0;
    float y = 0;
};

// One key frame's observation of one map point.
struct MapPointObservation {
    // Id of the observed map point.
    std::int32_t mapPointId = 0;
    // Distance of the point from the observing camera, metres; -1 unknown.
    float depth = -1.0f;
    // The depth is a measurement that optimisation keeps, not one that follows from the geometry.
    bool fixedDepth = false;
    // One entry, or two for a stereo pair.
    std::vector<ObservationKeyPoint> keyPoints;

    // Places the point from this observation alone: depth along the first key
    // point's ray, carried through its camera and the key-frame pose. False
    // (out untouched) without a depth or when the ray fails; no key point is fatal.
    bool positionFromDepth(const util::Pose &keyFramePose, const Map &map, Eigen::Vector3d &out) const;
};

// An odometry link between two key frames, stored under (earlier id, later id).
struct PoseLink {
    // Orientation covariance (elements 0 to 8), then position covariance (9 to 17);
    // the uncertainties of consecutive links add element by element.
    using Uncertainty = std::array<float, 18>;

    PoseLink() = default;
    PoseLink(const util::SE3<double, double> &relativePose, const Uncertainty &uncertainty)
        : kind(1), relativePose(relativePose), uncertainty(uncertainty) {}

    // 1: relative pose with uncertainty; 0 in a default link, which the optimiser refuses.
    std::int32_t kind = 0;
    // Pose of the first key frame in the frame of the second: inverse(second) x first.
    util::SE3<double, double> relativePose;
    Uncertainty uncertainty = {};
};

// The link from a to c through b: relative poses composed (b, c) x (a, b), uncertainties summed.
PoseLink joinPoseLinks(const PoseLink &ab, const PoseLink &bc);

// A loop-closure constraint, stored under keyFrameA, then keyFrameB.
struct LoopClosure {
    // The key frame that detected the loop.
    std::int32_t keyFrameA = 0;
    // The key frame recognised in the map.
    std::int32_t keyFrameB = 0;
    // Pose of A in the frame of B: inverse(B) x A; all zeros by default.
    util::SE3<double, double> relativePose{Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 0)};
    PoseLink::Uncertainty uncertainty = {};
    // Confidence in 0..1: start value of the switch variable of the robust constraint.
    double weight = 1.0;
};

// An AprilTag fixed in the map, keyed by tag id.
struct Landmark {
    std::int32_t id = 0;
    // Tag to map.
    util::Pose pose;
    // The four corners in the map frame.
    std::vector<Eigen::Vector3d> corners;
};

// One key frame's detection of one landmark.
struct LandmarkObservation {
    std::int32_t landmarkId = -1;
    // The camera that saw the tag.
    std::int32_t cameraId = -1;
    // Camera pose in the tag's frame from this detection.
    util::Pose tagPose;
    // The four detected corners in the camera model's coordinates.
    std::vector<Eigen::Vector2f> corners;
    // A valid depth exists for every corner.
    bool hasDepth = false;
    // One depth per corner when hasDepth, else empty.
    std::vector<float> cornerDepths;
};

} // namespace slam

#endif
