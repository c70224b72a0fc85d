#ifndef VEXOLAN_ODOMETRY_OUTPUT_HPP
#define VEXOLAN_ODOMETRY_OUTPUT_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "vexolan/types.hpp"

namespace reconstruction {
class Mesh;
}

namespace odometry {

struct EnuVioOutput;
struct PointFeature;
class FrameVisualization;

// The estimated state at one instant, as a back end or the low-latency front end
// reports it. Copies share the objects behind the pointers, which are read-only
// once the record has been handed on.
struct Output {
    // One pose of the trail of recent poses.
    struct PoseTrailPose {
        // Seconds.
        double time = 0;
        // Number of the frame the pose belongs to.
        std::int32_t frameNumber = 0;
        // Odometry world frame, metres.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // Local to world, w first.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };
    // Recent poses, newest first; the vectors come from a back end's pool.
    using PoseTrail = std::vector<PoseTrailPose, Eigen::aligned_allocator<PoseTrailPose>>;

    // Seconds.
    double time = 0;
    // Tag of the frame set or trigger the output was made for; -1 when neither.
    std::int32_t tag = -1;
    // Pixels; -1 when no tracked camera set it.
    float focalLength = -1.0f;
    // The tracks show no motion.
    bool stationaryVisual = false;
    // The IMU stationarity detector reports rest.
    bool stationaryImu = false;
    // Internal tracking label: 0 and 1 initialising, 2 tracking, 3 lost.
    std::int32_t status = 0;
    // Pose and velocity in the GNSS-aligned east-north-up frame, once GNSS fusion has one.
    std::shared_ptr<EnuVioOutput> globalPose;
    // Radians per second, world frame.
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    // Metres per second squared.
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    // Points of the frame the output was made for.
    std::shared_ptr<std::vector<PointFeature>> pointCloud;
    // Visualisation record of the frame the output was made for.
    std::shared_ptr<FrameVisualization> frameVisualization;
    // The latest mesh of the SLAM bridge.
    std::shared_ptr<reconstruction::Mesh> slamResult;
    // Recent poses, newest first.
    std::shared_ptr<PoseTrail> poseTrail;
    // The current pose; time and frame number -1 and an all-zero orientation until set.
    PoseTrailPose pose = {-1.0, -1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()};
    // Metres per second, world frame.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    // Additive gyroscope bias, radians per second.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    // Additive accelerometer bias, metres per second squared.
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    // Accelerometer scale factors; (1, 1, 1) when the filter does not estimate them.
    Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero();
    // Diagonals of the covariance blocks of the three fields above.
    Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();

    Eigen::Vector3d getPosition() const { return pose.position; }
    Eigen::Vector4d getOrientation() const { return pose.orientation; }
    PoseTrailPose getPose() const { return pose; }
    int getFrameNumber() const { return pose.frameNumber; }
    Eigen::Vector3d getVelocity() const { return velocity; }
    Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
    Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
    Eigen::Vector3d getGyroscopeBias() const { return gyroscopeBias; }
    Eigen::Vector3d getAccelerometerBias() const { return accelerometerBias; }
    Eigen::Vector3d getAccelerometerTransform() const { return accelerometerTransform; }
    Eigen::Vector3d getGyroscopeBiasVariance() const { return gyroscopeBiasVariance; }
    Eigen::Vector3d getAccelerometerBiasVariance() const { return accelerometerBiasVariance; }
    Eigen::Vector3d getAccelerometerTransformVariance() const { return accelerometerTransformVariance; }

    // Number of trail poses; 0 without a trail.
    int poseTrailSize() const;
    // Trail pose i; an index outside the trail throws std::out_of_range.
    double getPoseTrailTime(int i) const;
    int getPoseTrailFrameNumber(int i) const;
    Eigen::Vector3d getPoseTrailPosition(int i) const;
    Eigen::Vector4d getPoseTrailOrientation(int i) const;

    void setPosition(const Eigen::Vector3d &position) { pose.position = position; }
    void setOrientation(const Eigen::Vector4d &orientation) { pose.orientation = orientation; }
    void setVelocity(const Eigen::Vector3d &v) { velocity = v; }
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // Writes trail pose i, growing the trail with all-zero poses up to i + 1 poses;
    // the frame number is left as it is. Does nothing without a trail.
    void setPoseTrailPose(int i, double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);

private:
    const PoseTrailPose &trailPose(int i) const;
};

// The public status of an internal tracking label; a label outside 0 to 3 is fatal.
vexolan::TrackingStatus toTrackingStatus(int label);

} // namespace odometry

#endif
