#ifndef VEXOLAN_THEIA_ABSOLUTE_POSE_ESTIMATOR_HPP
#define VEXOLAN_THEIA_ABSOLUTE_POSE_ESTIMATOR_HPP

#include "theia/estimator.hpp"
#include "theia/sample_consensus_parameters.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace theia {

// An observed image point and the 3D point it sees.
struct FeatureCorrespondence2D3D {
    // Image point on the plane z = 1 of the camera frame.
    Eigen::Vector2d normalizedPoint;
    // The 3D point in a reference frame of the caller's choice.
    Eigen::Vector3d point3d;
};

// A calibrated camera pose; a reference point X lies at rotation * (X - position) in the camera frame.
struct CalibratedAbsolutePose {
    // Rotation from the reference frame to the camera frame.
    Eigen::Matrix3d rotation;
    // Camera centre in the reference frame.
    Eigen::Vector3d position;
};

// Absolute pose from minimal samples of three correspondences, scored by squared
// reprojection error in normalized image coordinates.
class CalibratedAbsolutePoseEstimator final : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double MinimalSampleSize() const override { return 3.0; }
    // Uses the first three correspondences; one model per three-point candidate.
    bool EstimateMinimal(const std::vector<FeatureCorrespondence2D3D> &sample,
                         std::vector<CalibratedAbsolutePose> *models) const override;
    // Squared distance between the projection and the observation. The depth sign is
    // not tested; a point on the camera plane gives an infinite or NaN residual, which
    // no threshold accepts.
    double ResidualError(const FeatureCorrespondence2D3D &correspondence,
                         const CalibratedAbsolutePose &model) const override;
    bool ResidualsAreNonNegative() const override { return true; }
    // Called on this final class, so the scoring loop calls the residual directly.
    double ResidualErrorOrAbove(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &model,
                                double) const override {
        return ResidualError(datum, model);
    }
};

// One absolute-pose estimator and its sample-consensus object, built once and
// reused by callers that estimate a pose every frame.
struct ReusableCalibratedAbsolutePoseEstimator {
    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

    // Same contract as SampleConsensusEstimator::Estimate.
    virtual bool Estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                          CalibratedAbsolutePose *pose, SampleConsensusSummary *summary) = 0;

    // The parameters are referenced and must outlive the object; the method is fixed for its life.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> Create(
        const SampleConsensusParameters &parameters, SampleConsensusMethod method);
};

} // namespace theia

#endif
