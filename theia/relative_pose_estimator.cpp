/*
 * Turns five-point samples into scored two-view poses for the sample-consensus loop. Each
 * essential matrix solved from a sample is split into two rotations and a translation direction,
 * and the pose that puts most sample points in front of both cameras becomes the model. Residuals
 * then combine the same depth test with the Sampson distance, so a model's matrix, rotation and
 * position must stay together as one set. RobustRelativePose ties these steps to the loop for a
 * single call.
 */
#include "theia/relative_pose_estimator.hpp"

#include "theia/five_point_relative_pose.hpp"
#include "theia/sample_consensus_estimator.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <limits>

namespace theia {
namespace {

// Expansion along the first row; FactorEssentialMatrix uses only its sign, to tell a reflection
// from a rotation.
double cofactorDeterminant(const Eigen::Matrix3d &m) {
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

} // namespace

bool RelativePoseEstimator::EstimateMinimal(const std::vector<FeatureCorrespondence> &sample,
                                            std::vector<RelativePose> *models) const {
    // Per-thread lists, refilled for every sample, so RANSAC iterations do not allocate.
    thread_local std::vector<Eigen::Vector2d> points1, points2;
    thread_local std::vector<Eigen::Matrix3d> essentialMatrices;
    points1.resize(sample.size());
    points2.resize(sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) {
        points1[i] = sample[i].point1;
        points2[i] = sample[i].point2;
    }
    // The list still holds the thread's previous sample, so it is emptied before the solver fills
    // it.
    essentialMatrices.clear();
    if (!FivePointRelativePose(points1, points2, &essentialMatrices)) return false;
    models->reserve(models->size() + 4 * essentialMatrices.size());
    for (const Eigen::Matrix3d &essentialMatrix : essentialMatrices) {
        RelativePose model;
        model.essentialMatrix = essentialMatrix;
        // One of the five sample points may fail the depth test; a matrix whose best pose has only
        // three in front yields no model.
        if (SelectPoseFromEssentialMatrix(essentialMatrix, sample, &model.rotation, &model.position) >= 4) {
            models->push_back(model);
        }
    }
    // Tests the whole list, so the result speaks for this sample only if the caller passed an
    // empty list, as Estimate does.
    return !models->empty();
}

double RelativePoseEstimator::ResidualError(const FeatureCorrespondence &correspondence,
                                            const RelativePose &model) const {
    if (!IsInFrontOfBothCameras(correspondence, model.rotation, model.position)) {
        return std::numeric_limits<double>::max();
    }
    return SampsonErrorSquared(model.essentialMatrix, correspondence);
}

double RelativePoseEstimator::ResidualErrorOrAbove(const FeatureCorrespondence &correspondence,
                                                   const RelativePose &model, double threshold) const {
    // With threshold 4, a distance of 9 is returned without the depth test, while a distance of 1
    // still needs it to choose between 1 and the largest double.
    const double sampson = SampsonErrorSquared(model.essentialMatrix, correspondence);
    // The residual is this distance or the largest double; a threshold up to that
    // double rejects both when it rejects the distance.
    if (!(sampson < threshold) && threshold <= std::numeric_limits<double>::max()) return sampson;
    if (!IsInFrontOfBothCameras(correspondence, model.rotation, model.position)) {
        return std::numeric_limits<double>::max();
    }
    return sampson;
}

void FactorEssentialMatrix(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                           Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essentialMatrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d v = svd.matrixV();
    // Negating the third column makes the determinant positive, so the products below are proper
    // rotations. An essential matrix has a zero third singular value, so the flip leaves its
    // factorization valid.
    if (cofactorDeterminant(u) < 0) u.col(2) = -u.col(2);
    if (cofactorDeterminant(v) < 0) v.col(2) = -v.col(2);
    Eigen::Matrix3d w;
    // A quarter turn about the third axis; using it and its transpose gives the two candidate
    // rotations.
    w << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *rotation1 = u * w * v.transpose();
    *rotation2 = u * w.transpose() * v.transpose();
    *translation = u.col(2);
    if (translation->squaredNorm() > 0) translation->normalize();
}

int SelectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                                  const std::vector<FeatureCorrespondence> &correspondences,
                                  Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
    Eigen::Matrix3d rotation1, rotation2;
    Eigen::Vector3d translation;
    FactorEssentialMatrix(essentialMatrix, &rotation1, &rotation2, &translation);
    const Eigen::Matrix3d rotations[4] = {rotation1, rotation1, rotation2, rotation2};
    // A translation t in rotation * X + t becomes the centre -rotation^T * t, as RelativePose
    // stores it. Both signs of t are tried because the matrix does not fix its sign.
    const Eigen::Vector3d positions[4] = {-rotation1.transpose() * translation, rotation1.transpose() * translation,
                                          -rotation2.transpose() * translation, rotation2.transpose() * translation};
    // Starting below zero lets the first candidate win even with no point in front, so the outputs
    // are always set.
    int bestCount = -1;
    int best = 0;
    for (int candidate = 0; candidate < 4; ++candidate) {
        int count = 0;
        for (const FeatureCorrespondence &correspondence : correspondences) {
            if (IsInFrontOfBothCameras(correspondence, rotations[candidate], positions[candidate])) ++count;
        }
        if (count > bestCount) {
            bestCount = count;
            best = candidate;
        }
    }
    *rotation = rotations[best];
    *position = positions[best];
    return bestCount;
}

// Numerators of the two depths of the midpoint solution of d1 f - d2 v = c; their
// common denominator a e - b^2 is never negative and need not be formed.
bool IsInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
                            const Eigen::Vector3d &position) {
    // Both rays are expressed in the first camera's frame. With identity rotation, position (1, 0,
    // 0), point1 (0, 0) and point2 (-0.5, 0), both numerators are 0.5 and the point passes;
    // exactly parallel rays give zero and fail.
    const Eigen::Vector3d f = correspondence.point1.homogeneous();
    const Eigen::Vector3d v = rotation.transpose() * correspondence.point2.homogeneous();
    const double a = f.dot(f), b = f.dot(v), e = v.dot(v);
    const double p = position.dot(f), q = v.dot(position);
    return p * e - b * q > 0 && b * p - a * q > 0;
}

// Scaling the matrix by 2 multiplies numerator and denominator by 4, so its arbitrary scale and
// sign do not affect the distance.
double SampsonErrorSquared(const Eigen::Matrix3d &essentialMatrix, const FeatureCorrespondence &correspondence) {
    const Eigen::Vector3d p1 = correspondence.point1.homogeneous();
    const Eigen::Vector3d p2 = correspondence.point2.homogeneous();
    const Eigen::Vector3d line2 = essentialMatrix * p1;
    const Eigen::Vector3d line1 = essentialMatrix.transpose() * p2;
    const double n = p2.x() * line2(0) + p2.y() * line2(1) + line2(2);
    return n * n / (line2(0) * line2(0) + line2(1) * line2(1) + line1(0) * line1(0) + line1(1) * line1(1));
}

bool RobustRelativePose(const SampleConsensusParameters &parameters, const SampleConsensusMethod &method,
                        const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                        SampleConsensusSummary *summary) {
    // The sample-consensus object keeps a pointer to this estimator, so it is declared first and
    // destroyed last.
    const RelativePoseEstimator estimator;
    const auto sampleConsensus = CreateSampleConsensusEstimator(method, parameters, estimator);
    return sampleConsensus->Estimate(correspondences, pose, summary);
}

} // namespace theia
