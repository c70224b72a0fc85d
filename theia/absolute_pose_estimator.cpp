/*
 * Turns 2D-3D correspondences into calibrated camera poses, both for one minimal sample and for a
 * whole set through sample consensus. Minimal fitting passes three points to the three-point
 * solver and converts each rotation and translation it yields into a rotation and camera centre,
 * the form that the residual expects. The reusable object keeps one estimator and one consensus
 * object together, so repeated calls run on the same pair.
 */
#include "theia/absolute_pose_estimator.hpp"

#include "theia/sample_consensus_estimator.hpp"
#include "theia/three_point_pose.hpp"

namespace theia {

bool CalibratedAbsolutePoseEstimator::EstimateMinimal(const std::vector<FeatureCorrespondence2D3D> &sample,
                                                      std::vector<CalibratedAbsolutePose> *models) const {
    // Exhaustive sampling hands over pairs; reading a third datum would run past the sample.
    if (sample.size() < 3) return false;
    Eigen::Vector2d imagePoints[3];
    Eigen::Vector3d worldPoints[3];
    for (int i = 0; i < 3; ++i) {
        imagePoints[i] = sample[i].normalizedPoint;
        worldPoints[i] = sample[i].point3d;
    }
    // Per-thread lists, emptied for every sample, so RANSAC iterations do not allocate.
    thread_local std::vector<Eigen::Matrix3d> rotations;
    thread_local std::vector<Eigen::Vector3d> translations;
    rotations.clear();
    translations.clear();
    if (!ThreePointAbsolutePose(imagePoints, worldPoints, &rotations, &translations)) return false;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        // The solver's translation t maps X to R * X + t, while the model stores the centre c with
        // R * c + t = 0, hence c = -R^T * t. With R the identity and t = (0, 0, 5), c is (0, 0,
        // -5).
        models->push_back({rotations[i], -rotations[i].transpose() * translations[i]});
    }
    return !models->empty();
}

double CalibratedAbsolutePoseEstimator::ResidualError(const FeatureCorrespondence2D3D &correspondence,
                                                      const CalibratedAbsolutePose &model) const {
    const Eigen::Vector3d p = model.rotation * (correspondence.point3d - model.position);
    const double dx = p.x() / p.z() - correspondence.normalizedPoint.x();
    const double dy = p.y() / p.z() - correspondence.normalizedPoint.y();
    // Left squared, so a threshold must be squared too: a distance of 0.01 gives 0.0001.
    return dx * dx + dy * dy;
}

namespace {

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const SampleConsensusParameters &parameters,
                                                SampleConsensusMethod method)
        : sampleConsensus_(CreateSampleConsensusEstimator(method, parameters, estimator_)) {}

    bool Estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences, CalibratedAbsolutePose *pose,
                  SampleConsensusSummary *summary) override {
        return sampleConsensus_->Estimate(correspondences, pose, summary);
    }

private:
    // Must stay declared before sampleConsensus_: members are initialised in declaration order,
    // and the constructor passes this one to the factory.
    CalibratedAbsolutePoseEstimator estimator_;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> sampleConsensus_;
};

} // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::Create(
    const SampleConsensusParameters &parameters, SampleConsensusMethod method) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, method);
}

} // namespace theia
