/*
 * Presents the estimator's latest output through the interface that tracker control and the pose
 * priors use to read odometry. setOutput replaces the held state and rebuilds the track lookup;
 * between outputs setOutputPose may advance only the pose and leave a one-pose trail behind it.
 * Camera poses and the trail size depend on the held status, while the indexed trail getters read
 * the held output directly.
 */
#include "odometry/next_gen_vio_adapter.hpp"

#include <cmath>
#include <cstddef>
#include <map>

#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "util/checked_access.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// The output status of a tracking estimator.
constexpr int statusTracking = 2;

class NextGenVioAdapterImpl : public NextGenVioAdapter {
public:
    NextGenVioAdapterImpl() : trailStore(std::make_shared<Output::PoseTrail>()) {}

    bool isTracking() const override { return output.status == statusTracking; }

    // T M^-1 at the current pose, T = [R(q)^T p] the IMU-to-world transform.
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        if (!isTracking()) return Eigen::Matrix4d::Identity();
        return util::poseMatrixTimesInverse(output.getPosition(), output.getOrientation(), imuToCamera);
    }
    Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        // Without a trail the previous pose equals the current one, which amounts to no motion
        // between the frames.
        if (!isTracking() || output.poseTrailSize() == 0) return getCameraToWorld(imuToCamera);
        // Only the newest trail pose stands for the previous frame.
        return util::poseMatrixTimesInverse(
            output.getPoseTrailPosition(0), output.getPoseTrailOrientation(0), imuToCamera);
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::invertRigidTransform(getCameraToWorld(imuToCamera));
    }
    Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::invertRigidTransform(getPreviousCameraToWorld(imuToCamera));
    }

    // The estimator placed the track or it did not: no triangulation, no distance limits.
    bool getTrackPosition(int trackId, bool, double, double, double, Eigen::Vector3d &position) const override {
        // On a miss the caller's position is left untouched.
        const auto found = tracks.find(trackId);
        if (found == tracks.end()) return false;
        position = found->second.position;
        return true;
    }

    // Reports 0 while not tracking, even if the held output carries a trail, so callers that loop
    // up to this size see none of it.
    int getTrailSize() const override { return isTracking() ? output.poseTrailSize() : 0; }
    Eigen::Vector3d getTrailPosition(int i) const override {
        // Index -1 means the current pose; other indices go to the checked trail access, so -2
        // throws.
        return i == -1 ? output.getPosition() : output.getPoseTrailPosition(i);
    }
    Eigen::Vector4d getTrailOrientation(int i) const override {
        return i == -1 ? output.getOrientation() : output.getPoseTrailOrientation(i);
    }
    double getTrailTime(int i) const override { return i == -1 ? output.time : output.getPoseTrailTime(i); }
    int getTrailFrameNumber(int i) const override {
        return i == -1 ? output.tag : output.getPoseTrailFrameNumber(i);
    }
    // Compares every trail pose. With times 3.0, 2.0 and 1.0, a query for 2.5 finds two gaps of
    // 0.5 and returns index 0. An empty trail also gives 0, so check the size before using the
    // result.
    int findTrailIndex(double time) const override {
        int nearest = 0;
        double nearestGap = 0;
        for (int i = 0; i < output.poseTrailSize(); ++i) {
            const double gap = std::abs(output.getPoseTrailTime(i) - time);
            // The first of equally near poses wins.
            if (i == 0 || gap < nearestGap) {
                nearest = i;
                nearestGap = gap;
            }
        }
        return nearest;
    }

    // Status, tag and tracks stay those of the last output.
    void setOutputPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        trailStore->clear();
        // Saved before the setters below overwrite the pose. Time and frame number come from the
        // output itself, because getTrailTime and getTrailFrameNumber read those for index -1.
        Output::PoseTrailPose previous = output.pose;
        previous.time = output.time;
        previous.frameNumber = output.tag;
        trailStore->push_back(previous);
        output.setPosition(position);
        output.setOrientation(orientation);
        // Swaps the pointer instead of writing into the held trail, which after setOutput is
        // shared with the estimator's output.
        output.setPoseTrail(trailStore);
        output.time = t;
        output.pose.time = t;
    }

    void setOutput(const Output &newOutput) override {
        output = newOutput;
        // Cleared before the early return, so an output without points leaves no tracks of an
        // older one.
        tracks.clear();
        if (!output.pointCloud) return;
        for (const PointFeature &point : *output.pointCloud) {
            if (point.trackId >= 0) tracks[point.trackId] = point;
        }
    }

private:
    // The estimator's latest output, followed by the IMU pose when so configured.
    Output output;
    // The one-pose trail of setOutputPose.
    std::shared_ptr<Output::PoseTrail> trailStore;
    // The output's point features by track id.
    std::map<int, PointFeature> tracks;
};

} // namespace

std::unique_ptr<NextGenVioAdapter> NextGenVioAdapter::build() { return std::make_unique<NextGenVioAdapterImpl>(); }

} // namespace odometry
