/*
 * Estimates the motion between two frames of a stereo rig when only a turn about the vertical and
 * a translation are unknown, and flags the tracks that agree with it. Each track is triangulated
 * in the previous pair, and the point and its current ray are turned into vertical frames. A
 * RANSAC loop then has UprightEstimator propose poses from two correspondences and score the data
 * by reprojection error in the current first camera. The working lists are members refilled by
 * every call, so one object cannot serve two calls at once.
 */
#include "tracker/stereo_upright2p.hpp"

#include <limits>

#include "theia/sample_consensus_estimator.hpp"
#include "theia/upright_two_point_pose.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/sample_consensus_settings.hpp"
#include "tracker/two_view_triangulation.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace tracker {

StereoUpright2p::~StereoUpright2p() = default;

// Reads the first two data unchecked, so a sample must hold at least two. The solver can return
// more than one pose for a sample, and each becomes a candidate; with none, the sample is dropped.
bool UprightEstimator::EstimateMinimal(
    const std::vector<UprightCorrespondence> &data, std::vector<UprightPose> *models) const {
    models->clear();
    Eigen::Vector4d rotations[2];
    Eigen::Vector3d translations[2];
    const int count = theia::UprightPoseFromTwoPoints(
        axis, data[0].point, data[1].point, data[0].bearing, data[1].bearing, rotations, translations);
    for (int i = 0; i < count; ++i) models->push_back({rotations[i], translations[i]});
    return count > 0;
}

// Moves the point into the current vertical frame, then into the camera, and divides by depth. A
// projection at (0.10, 0) observed at (0.13, 0.04) gives 0.0009 + 0.0016 = 0.0025.
double UprightEstimator::ResidualError(const UprightCorrespondence &datum, const UprightPose &model) const {
    const double x = model.rotation(0), y = model.rotation(1), z = model.rotation(2), w = model.rotation(3);
    // This expansion is a rotation only for a unit quaternion.
    Eigen::Matrix3d R;
    R << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
        2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
        2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
    const Eigen::Vector3d v = verticalToCamera * (R * datum.point + model.translation);
    const double dx = v.x() / v.z() - datum.observed.x();
    const double dy = v.y() / v.z() - datum.observed.y();
    return dx * dx + dy * dy;
}

namespace {

// Inverse by cofactors and determinant; the pose data need not be exactly orthonormal.
Eigen::Matrix3d cofactorInverse(const Eigen::Matrix3d &m) {
    Eigen::Matrix3d cofactors;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices carry the cofactor's sign with them, so no separate sign factor is
            // needed: for r = 0, c = 1 this gives m(1,2) * m(2,0) - m(1,0) * m(2,2), the minor
            // already negated.
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cofactors(r, c) = m(r1, c1) * m(r2, c2) - m(r1, c2) * m(r2, c1);
        }
    }
    const double determinant = m.row(0).dot(cofactors.row(0));
    return cofactors.transpose() / determinant;
}

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::TrackerParameters &tracker)
        : parameters(makeSampleConsensusParameters(tracker.ransacSeed, tracker.uprightThreshold,
              tracker.uprightFailureProbability, tracker.uprightMaxIterations, tracker.uprightMinIterations,
              tracker.uprightUseMle, tracker.ransacMinInlierRatio)) {}

    bool estimate(const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
        const std::vector<PointLists> &points, const Eigen::Matrix4d *poseData, RansacPipeline::Result &result,
        std::vector<bool> &inliers) override {
        const Frame &previous0 = *util::at(previousFrames, 0);
        const Frame &previous1 = *util::at(previousFrames, 1);
        const Frame &current0 = *util::at(currentFrames, 0);
        const Eigen::Matrix4d stereo = previous0.getCameraMatrix() * previous1.getCameraMatrix().inverse();
        // Only the rotation blocks of the two poses are used; their translations play no part.
        const Eigen::Matrix3d A = poseData[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d B = poseData[1].topLeftCorner<3, 3>();
        correspondences.clear();
        indices.clear();

        const std::vector<Feature::Point> &previousFirst = *util::at(points, 0).first;
        const std::vector<Feature::Point> &currentFirst = *util::at(points, 0).second;
        const std::vector<Feature::Point> &previousSecond = *util::at(points, 1).first;
        // The flags are written at the end without a bounds check, through indices below this
        // size.
        if (inliers.size() < previousFirst.size()) util::throwOutOfRange("invalid vector subscript");
        for (std::size_t i = 0; i < previousFirst.size(); ++i) {
            Eigen::Vector2d u0, u1;
            Eigen::Vector3d inverseDepth, ray;
            // A track that fails one of these steps is left out of the vote, and its flag stays as
            // the caller set it.
            if (!previous0.camera->pixelToNormalized(pixel(previousFirst[i]), u0)) continue;
            if (!previous1.camera->pixelToNormalized(pixel(util::at(previousSecond, i)), u1)) continue;
            if (!odometry::triangulateTwoViews(u0, u1, stereo, inverseDepth)) continue;
            const double rho = inverseDepth.z();
            // The triangulation gives (x/z, y/z, 1/z): (0.2, -0.1, 0.5) becomes the point (0.4,
            // -0.2, 2).
            const Eigen::Vector3d X(inverseDepth.x() / rho, inverseDepth.y() / rho, 1.0 / rho);
            // Written as a negation so that NaN is dropped along with points behind the camera.
            if (!(X.z() > 0)) continue;
            if (!current0.camera->pixelToRay(pixel(util::at(currentFirst, i)), ray)) continue;
            // The bearing is in the vertical frame for the solver, while the observed point stays
            // in the camera frame, where the residual is measured.
            correspondences.push_back({A * X, B * ray, ray.head<2>() / ray.z()});
            // Skipped tracks leave gaps, so this maps back to track numbers. If track 1 of four is
            // skipped the list is 0, 2, 3, and inlier 1 sets flag 2.
            indices.push_back(i);
        }
        if (correspondences.size() < 2) return false;

        const UprightEstimator estimator(cofactorInverse(B));
        const auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
        // No datum fits the starting model, so a search that samples nothing
        // yields no inliers instead of a made-up motion.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        UprightPose model{Eigen::Vector4d::Constant(nan), Eigen::Vector3d::Constant(nan)};
        theia::SampleConsensusSummary summary;
        // Leaving here, before the result or the flags are touched, keeps the promise that failure
        // writes nothing.
        if (!ransac->Estimate(correspondences, &model, &summary) || summary.inliers.empty()) return false;
        result.inlierCount = summary.inliers.size();
        // Flags are only ever raised, so the caller chooses what the other tracks hold.
        for (const int k : summary.inliers) inliers[indices[static_cast<std::size_t>(k)]] = true;
        result.model = RansacPipeline::MODEL_UPRIGHT;
        return true;
    }

private:
    static Eigen::Vector2d pixel(const Feature::Point &point) { return Eigen::Vector2d(point.x, point.y); }

    theia::SampleConsensusParameters parameters;
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::size_t> indices;
};

} // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters.tracker);
}

} // namespace tracker
