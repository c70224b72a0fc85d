#include "theia/find_pose.hpp"

#include "theia/dls_pnp.hpp"
#include "theia/random_number_generator.hpp"
#include "util/error.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <limits>

namespace util {
namespace {

// Loop closure accepts far sparser inlier sets than the tracker.
constexpr double kFixedMinInlierRatio = 0.01;
// DLS needs more than the three points of a minimal sample to be well posed.
constexpr std::size_t kMinDlsInliers = 4;
// Points closer than this count at this distance in the harmonic mean.
constexpr double kMinPointDistance = 0.001;
// Mean squared reprojection errors that differ by less than this fraction of the
// inlier threshold are equally good fits: the difference is the solvers' rounding.
constexpr double kEqualFitFraction = 1e-6;

// Camera centre in the reference frame: the translation of the inverse transform.
Eigen::Vector3d cameraCentre(const Eigen::Matrix4d &referenceToCamera) {
    return referenceToCamera.inverse().block<3, 1>(0, 3);
}

class FindPoseImplementation : public FindPose {
public:
    FindPoseImplementation(const odometry::Parameters &parameters, int minInliers, bool fixedMinInlierRatio)
        : parameters_(&parameters), minInliers_(minInliers) {
        const odometry::TrackerParameters &tracker = parameters.tracker;
        sampleConsensus_.rng = std::make_shared<theia::RandomNumberGenerator>(tracker.ransacSeed);
        sampleConsensus_.errorThreshold = tracker.absolutePoseThreshold;
        sampleConsensus_.failureProbability = tracker.absolutePoseFailureProbability;
        sampleConsensus_.maxIterations = tracker.absolutePoseMaxIterations;
        sampleConsensus_.minIterations = tracker.absolutePoseMinIterations;
        sampleConsensus_.useMle = tracker.absolutePoseUseMle;
        sampleConsensus_.minInlierRatio = fixedMinInlierRatio ? kFixedMinInlierRatio : tracker.ransacMinInlierRatio;
        sampleConsensus_.extraSampleInBound = false;
    }

    bool solve(
        const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints,
        const Eigen::Matrix4d &prior,
        Result &result,
        theia::SampleConsensusMethod method) override {
        const int n = static_cast<int>(correspondences.size());
        if (n < minInliers_) return false;
        result.pose.setIdentity();
        result.ransacPoseF.setIdentity();
        result.alignedPoseF.setIdentity();
        result.inliers.clear();
        result.refinedByDls = false;
        result.alignedIn3d = false;
        if (n < 3) return false;

        if (!estimator_) estimator_ = theia::ReusableCalibratedAbsolutePoseEstimator::Create(sampleConsensus_, method);
        // Should no hypothesis be accepted, the estimator scores this value: start from the prior.
        theia::CalibratedAbsolutePose estimate;
        estimate.rotation = prior.topLeftCorner<3, 3>();
        estimate.position = cameraCentre(prior);
        theia::SampleConsensusSummary summary;
        if (!estimator_->Estimate(correspondences, &estimate, &summary)) return false;

        result.inliers = summary.inliers;
        if (static_cast<int>(result.inliers.size()) < minInliers_) return false;
        result.pose = util::rigidTransform(estimate.rotation, -estimate.rotation * estimate.position);
        result.ransacPoseF = result.pose.cast<float>();

        const bool refineWithDls = parameters_->odometry.refinePosesWithPnp;
        if (refineWithDls && result.inliers.size() >= kMinDlsInliers &&
            refineWithDlsNearPrior(correspondences, cameraPoints, prior, estimate, result)) {
            return true;
        }
        if (parameters_->odometry.refinePosesWith3d) return alignIn3d(correspondences, cameraPoints, result);
        return !refineWithDls;
    }

private:
    // Re-solves on the inliers. Among the candidates that keep every inlier in front
    // of the camera and fit the inliers no worse than the sample-consensus pose, the
    // one whose centre is nearest the prior's becomes the pose; the prior alone would
    // pick a candidate that fits many times worse than its neighbours. When every
    // candidate fits worse, the sample-consensus pose stays. False when no candidate
    // keeps the inliers in front, so that the alignment may decide.
    bool refineWithDlsNearPrior(
        const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints,
        const Eigen::Matrix4d &prior,
        const theia::CalibratedAbsolutePose &consensus,
        Result &result) {
        inlierNormalizedPoints_.clear();
        inlierPoints_.clear();
        inlierCameraPoints_.clear();
        dlsRotations_.clear();
        dlsTranslations_.clear();
        candidatePoses_.clear();
        for (int index : result.inliers) {
            const theia::FeatureCorrespondence2D3D &correspondence = util::at(correspondences, index);
            inlierNormalizedPoints_.push_back(correspondence.normalizedPoint);
            inlierPoints_.push_back(correspondence.point3d);
            inlierCameraPoints_.push_back(util::at(cameraPoints, index));
        }
        theia::DirectLeastSquaresPnp(inlierNormalizedPoints_, inlierPoints_, sampleConsensus_.rng->UniformVector4(),
                                     &dlsRotations_, &dlsTranslations_);

        for (std::size_t i = 0; i < dlsRotations_.size(); ++i) {
            const Eigen::Matrix4d candidate =
                util::rigidTransform(dlsRotations_[i].toRotationMatrix(), dlsTranslations_[i]);
            const bool inFront = std::none_of(inlierPoints_.begin(), inlierPoints_.end(), [&](const Eigen::Vector3d &x) {
                return (candidate.topLeftCorner<3, 3>() * x + candidate.block<3, 1>(0, 3)).z() < 0.0;
            });
            if (inFront) candidatePoses_.push_back(candidate);
        }
        if (candidatePoses_.empty()) return false;

        const double worstAcceptedError =
            meanInlierError(correspondences, result.inliers, consensus) +
            kEqualFitFraction * sampleConsensus_.errorThreshold;
        const Eigen::Vector3d priorCentre = cameraCentre(prior);
        double bestDistance = std::numeric_limits<double>::infinity();
        const Eigen::Matrix4d *best = nullptr;
        for (const Eigen::Matrix4d &candidate : candidatePoses_) {
            const Eigen::Matrix3d rotation = candidate.topLeftCorner<3, 3>();
            const theia::CalibratedAbsolutePose pose{rotation, -rotation.transpose() * candidate.block<3, 1>(0, 3)};
            if (!(meanInlierError(correspondences, result.inliers, pose) <= worstAcceptedError)) continue;
            const double distance = (cameraCentre(candidate) - priorCentre).squaredNorm();
            if (distance < bestDistance) {
                bestDistance = distance;
                best = &candidate;
            }
        }
        if (best) {
            result.pose = *best;
            result.refinedByDls = true;
        }
        return true;
    }

    // Mean squared reprojection error of the inliers, in normalised image units.
    double meanInlierError(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<int> &inliers, const theia::CalibratedAbsolutePose &pose) const {
        double sum = 0.0;
        for (int index : inliers) sum += residual_.ResidualError(correspondences[index], pose);
        return sum / static_cast<double>(inliers.size());
    }

    // Rigid alignment of the inlier 3D points onto their camera-frame measurements,
    // leaving out points beyond twice the harmonic mean distance of all 3D points.
    bool alignIn3d(
        const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints,
        Result &result) {
        double inverseDistanceSum = 0.0;
        for (const theia::FeatureCorrespondence2D3D &correspondence : correspondences) {
            inverseDistanceSum += 1.0 / std::max(correspondence.point3d.norm(), kMinPointDistance);
        }
        const double limit = 2.0 / (inverseDistanceSum / static_cast<double>(correspondences.size()));
        const double squaredLimit = limit * limit;

        alignmentIndices_.clear();
        for (int index : result.inliers) {
            const Eigen::Vector3d &x = util::at(correspondences, index).point3d;
            const Eigen::Vector3d &y = util::at(cameraPoints, index);
            if (x.squaredNorm() <= squaredLimit && y.squaredNorm() <= squaredLimit) alignmentIndices_.push_back(index);
        }
        if (static_cast<int>(alignmentIndices_.size()) < minInliers_) return false;

        Eigen::Vector3d meanX = Eigen::Vector3d::Zero(), meanY = Eigen::Vector3d::Zero();
        for (int index : alignmentIndices_) {
            meanX += correspondences[index].point3d;
            meanY += cameraPoints[index];
        }
        meanX /= static_cast<double>(alignmentIndices_.size());
        meanY /= static_cast<double>(alignmentIndices_.size());
        Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
        for (int index : alignmentIndices_) {
            h += (correspondences[index].point3d - meanX) * (cameraPoints[index] - meanY).transpose();
        }
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d rotation = svd.matrixV() * svd.matrixU().transpose();
        if (rotation.determinant() < 0.0) {
            rotation = svd.matrixV() * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * svd.matrixU().transpose();
        }

        // X goes to rotation * (X - meanX) + meanY.
        result.pose = util::rigidTransform(rotation, meanY - rotation * meanX);
        result.alignedIn3d = true;
        result.alignedPoseF = result.pose.cast<float>();
        return true;
    }

    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator_;
    // Scores a pose on the inliers the way the sample consensus does.
    theia::CalibratedAbsolutePoseEstimator residual_;
    const odometry::Parameters *parameters_;
    int minInliers_;
    theia::SampleConsensusParameters sampleConsensus_;
    // Work lists reused by every solve so that a solve per frame stops allocating.
    std::vector<Eigen::Matrix4d> candidatePoses_;
    std::vector<Eigen::Vector2d> inlierNormalizedPoints_;
    std::vector<Eigen::Vector3d> inlierPoints_;
    // Gathered with bounds checks, so a camera-point list that does not match the
    // correspondences is caught on the re-solve path too; nothing reads it further.
    std::vector<Eigen::Vector3d> inlierCameraPoints_;
    std::vector<Eigen::Quaterniond> dlsRotations_;
    std::vector<Eigen::Vector3d> dlsTranslations_;
    std::vector<int> alignmentIndices_;
};

} // namespace

std::unique_ptr<FindPose> FindPose::build(
    const odometry::Parameters &parameters, int minInliers, bool fixedMinInlierRatio) {
    return std::make_unique<FindPoseImplementation>(parameters, minInliers, fixedMinInlierRatio);
}

} // namespace util
