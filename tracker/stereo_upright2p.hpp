#ifndef VEXOLAN_TRACKER_STEREO_UPRIGHT2P_HPP
#define VEXOLAN_TRACKER_STEREO_UPRIGHT2P_HPP

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

#include "theia/estimator.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

// Checks the tracks of a stereo pair against the rig's motion when both
// frames' orientations are known up to a turn about the vertical: points
// triangulated in the previous pair, seen again by the current first camera,
// vote for an upright pose found by two-point RANSAC.
struct StereoUpright2p {
    // Previous and current positions of one camera's tracks, parallel.
    using PointLists = std::pair<const std::vector<Feature::Point> *, const std::vector<Feature::Point> *>;

    virtual ~StereoUpright2p();

    // previousFrames holds the pair (first camera, second camera), currentFrames
    // at least the first camera; points holds each camera's lists, in the same
    // order. poseData points to two matrices (previous, current) as for
    // RansacPipeline::filter. On success the result's model becomes 4, its count
    // the inlier count, and the flag of every inlier true; on failure nothing is
    // written.
    virtual bool estimate(const std::vector<const Frame *> &previousFrames,
        const std::vector<const Frame *> &currentFrames, const std::vector<PointLists> &points,
        const Eigen::Matrix4d *poseData, RansacPipeline::Result &result, std::vector<bool> &inliers) = 0;

    // Copies the upright sample-consensus settings and reseeds the calling thread's engine.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters &parameters);
};

// One datum of the upright model.
struct UprightCorrespondence {
    // The triangulated point, turned into the previous vertical frame.
    Eigen::Vector3d point;
    // The current unit ray, turned into the current vertical frame.
    Eigen::Vector3d bearing;
    // The current ray's normalized image point.
    Eigen::Vector2d observed;
};

// An upright motion: P maps to R(rotation) P + translation.
struct UprightPose {
    // Unit quaternion (x, y, z, w) about the vertical.
    Eigen::Vector4d rotation;
    Eigen::Vector3d translation;
};

// The two-point upright model for the sample-consensus loop; residuals are
// squared distances in normalized image coordinates of the current camera.
class UprightEstimator final : public theia::Estimator<UprightCorrespondence, UprightPose> {
public:
    // currentVerticalToCamera undoes the current frame's turn into the vertical frame.
    explicit UprightEstimator(const Eigen::Matrix3d &currentVerticalToCamera)
        : axis(0, 0, 1), verticalToCamera(currentVerticalToCamera) {}

    double MinimalSampleSize() const override { return 2.0; }
    bool EstimateMinimal(const std::vector<UprightCorrespondence> &data, std::vector<UprightPose> *models) const override;
    double ResidualError(const UprightCorrespondence &datum, const UprightPose &model) const override;
    bool ResidualsAreNonNegative() const override { return true; }
    // Called on this final class, so the scoring loop calls the residual directly.
    double ResidualErrorOrAbove(const UprightCorrespondence &datum, const UprightPose &model,
                                double) const override {
        return ResidualError(datum, model);
    }

private:
    const Eigen::Vector3d axis;
    const Eigen::Matrix3d verticalToCamera;
};

} // namespace tracker

#endif
