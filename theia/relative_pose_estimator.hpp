#ifndef VEXOLAN_THEIA_RELATIVE_POSE_ESTIMATOR_HPP
#define VEXOLAN_THEIA_RELATIVE_POSE_ESTIMATOR_HPP

#include "theia/estimator.hpp"
#include "theia/sample_consensus_parameters.hpp"

#include <Eigen/Core>

#include <vector>

namespace theia {

// One point seen in two views, in normalized image coordinates.
struct FeatureCorrespondence {
    // Point in the first view.
    Eigen::Vector2d point1;
    // Point in the second view.
    Eigen::Vector2d point2;
};

// Relative pose of two calibrated views: a first-camera point X lies at
// rotation * (X - position) in the second camera's frame.
struct RelativePose {
    // The essential matrix the pose came from, of arbitrary scale and sign.
    Eigen::Matrix3d essentialMatrix;
    // Rotation from the first camera's frame to the second camera's frame.
    Eigen::Matrix3d rotation;
    // Unit-length centre of the second camera in the first camera's frame.
    Eigen::Vector3d position;
};

// Relative pose from minimal samples of five correspondences; the residual is the
// squared Sampson distance for points in front of both cameras and the largest
// finite double otherwise.
class RelativePoseEstimator final : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    double MinimalSampleSize() const override { return 5.0; }
    // One model per essential matrix whose best pose has at least four sample points in front.
    bool EstimateMinimal(const std::vector<FeatureCorrespondence> &sample,
                         std::vector<RelativePose> *models) const override;
    double ResidualError(const FeatureCorrespondence &correspondence, const RelativePose &model) const override;
    // The Sampson distance alone decides a datum it puts at or above the threshold.
    double ResidualErrorOrAbove(const FeatureCorrespondence &correspondence, const RelativePose &model,
                                double threshold) const override;
    bool ResidualsAreNonNegative() const override { return true; }
};

// The two rotations and the unit translation direction of an essential matrix.
void FactorEssentialMatrix(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                           Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation);

// Of the four poses of the essential matrix, the one with the most correspondences
// in front of both cameras (the earliest on ties); returns that count.
int SelectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                                  const std::vector<FeatureCorrespondence> &correspondences,
                                  Eigen::Matrix3d *rotation, Eigen::Vector3d *position);

// Whether the midpoint triangulation puts the point at positive depth in both views.
bool IsInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
                            const Eigen::Vector3d &position);

// Squared Sampson distance of the correspondence under the essential matrix, in
// squared normalized image units.
double SampsonErrorSquared(const Eigen::Matrix3d &essentialMatrix, const FeatureCorrespondence &correspondence);

// Robust relative pose with a sample-consensus object built for this call only.
// The summary's inliers index the correspondences.
bool RobustRelativePose(const SampleConsensusParameters &parameters, const SampleConsensusMethod &method,
                        const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                        SampleConsensusSummary *summary);

} // namespace theia

#endif
