/*
 * Sorts tracked points into inliers and outliers of a camera motion between two moments, and marks
 * the outliers in the current tracks. filter collects tracks into groups, first per overlapping
 * stereo pair, then per single camera for the tracks left over. estimateGroup picks the motion
 * check for a group and leaves its verdict in inlierFlags, one flag per member, which filter
 * carries back to the tracks through groupIndices. Groups, masks and results live in members that
 * are refilled from group to group, so one object can serve a single filter call at a time.
 */
#include "tracker/ransac_pipeline.hpp"

#include <opencv2/calib3d.hpp>

#include <array>
#include <limits>
#include <random>

#include "theia/absolute_pose_estimator.hpp"
#include "theia/relative_pose_estimator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/overlap_rect.hpp"
#include "tracker/rot_ransac.hpp"
#include "tracker/sample_consensus_settings.hpp"
#include "tracker/stereo_upright2p.hpp"
#include "tracker/two_view_triangulation.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace tracker {

RansacPipeline::~RansacPipeline() = default;

namespace {

// The statuses inside a Result are plain ints, so the track statuses are converted once here for
// filling and comparing them.
constexpr int STATUS_INLIER = static_cast<int>(TrackStatus::OBSERVED);
constexpr int STATUS_OUTLIER = static_cast<int>(TrackStatus::RANSAC_OUTLIER);
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// What a group check decided.
enum class Outcome {
    // No model: every member is an outlier.
    FAILED,
    // A model: members without an inlier flag are outliers.
    ESTIMATED,
    // No check applies to the group; its tracks stay as they are.
    UNCHECKED,
};

using PointList = std::vector<Feature::Point>;
using PointLists = StereoUpright2p::PointLists;

Eigen::Vector2d pixel(const Feature::Point &point) { return Eigen::Vector2d(point.x, point.y); }

// Switches and ratios are read through the parameter pointer on each call, while the sample
// consensus settings built in the constructor stay as they were, whatever happens to the
// parameters later.
class RansacPipelineImplementation : public RansacPipeline {
public:
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : parameters(&parameters), rng(parameters.tracker.ransacSeed),
          rotRansac(RotRansac::build(parameters)),
          upright(parameters.tracker.uprightRansac ? StereoUpright2p::build(parameters) : nullptr) {
        const odometry::TrackerParameters &t = parameters.tracker;
        relativeParameters = makeSampleConsensusParameters(t.ransacSeed, t.relativePoseThreshold,
            t.relativePoseFailureProbability, t.relativePoseMaxIterations, t.relativePoseMinIterations,
            t.relativePoseUseMle, t.ransacMinInlierRatio);
        absoluteParameters = makeSampleConsensusParameters(t.ransacSeed, t.absolutePoseThreshold,
            t.absolutePoseFailureProbability, t.absolutePoseMaxIterations, t.absolutePoseMinIterations,
            t.absolutePoseUseMle, t.ransacMinInlierRatio);
    }

    // previous and current must be aligned by index, entry i being the same feature at both
    // moments, and the frame lists are indexed by camera number. Points and order of current are
    // left alone; only statuses change. The stereo pass has to come first, because it records in
    // stereoHandled which tracks the single-camera pass must skip.
    void filter(const std::vector<Track> &previous, std::vector<Track> &current,
        const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
        const std::vector<OverlapRect> &overlapRects, const Eigen::Matrix4d *uprightPoseData) override {
        const odometry::TrackerParameters &t = parameters->tracker;
        if (!t.twoViewRansac && !t.stereoPoseRansac && !t.uprightRansac) return;
        poseData = uprightPoseData;
        stereoHandled.assign(current.size(), false);

        for (const OverlapRect &rect : overlapRects) {
            // A pair listed in both directions is checked once, in the ascending one. Tracks whose
            // first camera has the higher number match no pair here and are left to the second
            // pass.
            if (!(rect.camera < rect.otherCamera)) continue;
            const int a = static_cast<int>(rect.camera), b = static_cast<int>(rect.otherCamera);
            clearGroup(2);
            for (std::size_t i = 0; i < current.size(); ++i) {
                const Track &now = current[i];
                if (now.camera[0] != a || now.camera[1] != b) continue;
                if (!isValid(now.status[0]) || !isValid(now.status[1])) continue;
                const Track &before = util::at(previous, i);
                // A feature that was not valid in both cameras before stays unhandled, so the
                // second pass still judges it by its first camera.
                if (!isValid(before.status[0]) || !isValid(before.status[1])) continue;
                for (int s = 0; s < 2; ++s) {
                    groupPrevious[s].push_back(before.point[s]);
                    groupCurrent[s].push_back(now.point[s]);
                }
                groupIndices.push_back(i);
                stereoHandled[i] = true;
            }
            if (groupIndices.empty()) continue;
            groupPreviousFrames = {util::at(previousFrames, rect.camera), util::at(previousFrames, rect.otherCamera)};
            groupCurrentFrames = {util::at(currentFrames, rect.camera), util::at(currentFrames, rect.otherCamera)};
            const Outcome outcome = estimateGroup();
            for (std::size_t k = 0; k < groupIndices.size(); ++k) {
                if (rejects(outcome, k)) {
                    // The pair is judged as one observation, so a rejected member loses both of
                    // its statuses, even when the check looked at the first camera alone.
                    current[groupIndices[k]].status = {TrackStatus::RANSAC_OUTLIER, TrackStatus::RANSAC_OUTLIER};
                }
            }
        }

        for (std::size_t c = 0; c < previousFrames.size(); ++c) {
            clearGroup(1);
            for (std::size_t j = 0; j < current.size(); ++j) {
                const Track &now = current[j];
                // Without the stereoHandled test, a track that survived the stereo check would be
                // judged a second time, against a different model.
                if (now.camera[0] != static_cast<int>(c) || !isValid(now.status[0]) || stereoHandled[j]) continue;
                groupPrevious[0].push_back(util::at(previous, j).point[0]);
                groupCurrent[0].push_back(now.point[0]);
                groupIndices.push_back(j);
            }
            if (groupIndices.empty()) continue;
            groupPreviousFrames = {previousFrames[c]};
            groupCurrentFrames = {util::at(currentFrames, c)};
            const Outcome outcome = estimateGroup();
            for (std::size_t k = 0; k < groupIndices.size(); ++k) {
                if (rejects(outcome, k)) current[groupIndices[k]].status[0] = TrackStatus::RANSAC_OUTLIER;
            }
        }
    }

    // Refers to a member that the next filter call may overwrite. After several groups it holds
    // what the latest group to write it left there.
    const Result &lastResult() const override { return last; }

private:
    // member counts within the group, not within current. The flags are consulted only for an
    // estimated model; after a failure every member is rejected whatever its flag says.
    bool rejects(Outcome outcome, std::size_t member) const {
        if (outcome == Outcome::UNCHECKED) return false;
        return outcome == Outcome::FAILED || !inlierFlags[member];
    }

    void clearGroup(std::size_t cameras) {
        groupIndices.clear();
        for (PointList &list : groupPrevious) list.clear();
        for (PointList &list : groupCurrent) list.clear();
        groupPoints.clear();
        // groupPoints is built from the addresses of the still empty lists, and the caller pushes
        // the points afterwards. The lists sit in fixed arrays, so those addresses hold while the
        // lists grow.
        for (std::size_t s = 0; s < cameras; ++s) groupPoints.emplace_back(&groupPrevious[s], &groupCurrent[s]);
    }

    // Tries the checks in a fixed order: absolute pose for stereo groups, then the upright solver,
    // then the two-view check. A stereo check that runs is final, so its failure does not fall
    // through to the next one.
    Outcome estimateGroup() {
        const odometry::TrackerParameters &t = parameters->tracker;
        const std::size_t n = groupPrevious[0].size();
        inlierFlags.assign(n, false);
        const bool stereo = groupPreviousFrames.size() >= 2;
        if (t.stereoPoseRansac && stereo) return estimateAbsolutePose() ? Outcome::ESTIMATED : Outcome::FAILED;
        // upright exists only if its switch was on at construction. The switch is read live, so
        // the pointer is tested too; without solver or pose data the group goes on to the two-view
        // check.
        if (t.uprightRansac && stereo && poseData && upright) {
            return upright->estimate(groupPreviousFrames, groupCurrentFrames, groupPoints, poseData, last, inlierFlags)
                       ? Outcome::ESTIMATED
                       : Outcome::FAILED;
        }
        // Without the single-camera check nothing judges the group, so it is kept.
        if (!t.twoViewRansac) return Outcome::UNCHECKED;
        // A stereo group that gets this far is judged by its first camera's points alone.
        estimateRotationOrRelativePose(groupPrevious[0], groupCurrent[0], *groupPreviousFrames[0]->camera,
            *groupCurrentFrames[0]->camera);
        // The model has to be tested before the statuses are read: without a model the status list
        // is empty and indexing it would run past its end.
        if (last.model == MODEL_NONE) return Outcome::FAILED;
        for (std::size_t i = 0; i < n; ++i) inlierFlags[i] = last.statuses[i] == STATUS_INLIER;
        return Outcome::ESTIMATED;
    }

    // Stereo points of the previous pair seen again by the current first camera:
    // the pose of the current first camera relative to the previous one.
    bool estimateAbsolutePose() {
        const Frame &previous0 = *groupPreviousFrames[0];
        const Frame &previous1 = *groupPreviousFrames[1];
        const Frame &current0 = *groupCurrentFrames[0];
        // Takes coordinates in the second camera of the previous pair to coordinates in its first
        // camera, by way of the IMU frame. The triangulated points are therefore in the first
        // camera's frame.
        const Eigen::Matrix4d stereo = previous0.getCameraMatrix() * previous1.getCameraMatrix().inverse();
        absoluteCorrespondences.clear();
        correspondenceIndices.clear();
        for (std::size_t i = 0; i < groupPrevious[0].size(); ++i) {
            Eigen::Vector2d u0, u1, m;
            Eigen::Vector3d inverseDepth;
            if (!previous0.camera->pixelToNormalized(pixel(groupPrevious[0][i]), u0)) continue;
            if (!previous1.camera->pixelToNormalized(pixel(groupPrevious[1][i]), u1)) continue;
            if (!odometry::triangulateTwoViews(u0, u1, stereo, inverseDepth)) continue;
            const double rho = inverseDepth.z();
            // The triangulation yields x/z, y/z and 1/z. For example (0.2, -0.1, 0.5) becomes the
            // point (0.4, -0.2, 2).
            const Eigen::Vector3d X(inverseDepth.x() / rho, inverseDepth.y() / rho, 1.0 / rho);
            // Written as a negation so that a NaN depth is dropped along with points behind the
            // camera.
            if (!(X.z() > 0)) continue;
            if (!current0.camera->pixelToNormalized(pixel(groupCurrent[0][i]), m)) continue;
            absoluteCorrespondences.push_back({m, X});
            correspondenceIndices.push_back(i);
        }
        // A calibrated pose needs at least three 2D-3D matches. With fewer the group fails, and
        // filter rejects its members, including those skipped above.
        if (absoluteCorrespondences.size() < 3) return false;
        // Created when first needed and then kept for later groups.
        if (!absoluteEstimator) {
            absoluteEstimator = theia::ReusableCalibratedAbsolutePoseEstimator::Create(absoluteParameters, theia::RANSAC);
        }
        // No datum fits the starting pose, so a search that samples nothing fails.
        theia::CalibratedAbsolutePose pose{Eigen::Matrix3d::Constant(NaN), Eigen::Vector3d::Constant(NaN)};
        if (!absoluteEstimator->Estimate(absoluteCorrespondences, &pose, &summary) || summary.inliers.empty()) {
            return false;
        }
        last.inlierCount = summary.inliers.size();
        // The solver numbers its inliers by correspondence, and skipped members make that
        // numbering shorter than the group's. If member 1 of four was skipped, the indices are {0,
        // 2, 3} and inlier 1 means member 2.
        for (const int k : summary.inliers) inlierFlags[correspondenceIndices[static_cast<std::size_t>(k)]] = true;
        last.model = MODEL_ABSOLUTE_POSE;
        return true;
    }

    // Fits a rotation first and tries a relative pose only if the rotation leaves enough points
    // unexplained. Each candidate must reach the minimum inlier ratio; if both do, the preference
    // ratio decides, and if neither does, last says that there is no model.
    void estimateRotationOrRelativePose(
        const PointList &previousPoints, const PointList &currentPoints, const Camera &P, const Camera &C) {
        const odometry::TrackerParameters &t = parameters->tracker;
        const std::size_t n = previousPoints.size();
        rotation.statuses.assign(n, STATUS_INLIER);
        rotation.inlierCount = 0;
        rotation.model = MODEL_NONE;
        // A single point gets no rotation, and it is too few for a relative pose as well, so a
        // group of one ends without a model.
        if (n >= 2) {
            std::size_t count = 0;
            rotRansac->estimate(previousPoints, currentPoints, P, C, rotation.statuses, count, rng);
            rotation.inlierCount = count;
            rotation.model = MODEL_ROTATION;
        }
        // Never zero, since filter skips empty groups; the ratios below divide by it.
        const double size = static_cast<double>(n);
        const bool pureRotation = static_cast<double>(rotation.inlierCount) > size * t.pureRotationRatio;
        const bool relativeValid = !pureRotation && estimateRelativePose(previousPoints, currentPoints, P, C) &&
                                   !(static_cast<double>(relative.inlierCount) / size < t.ransacMinInlierRatio);
        const bool rotationUsable = rotation.model == MODEL_ROTATION &&
                                    !(static_cast<double>(rotation.inlierCount) / size < t.ransacMinInlierRatio);
        if (rotationUsable) {
            const double relativeShare = t.rotationPreferenceRatio * static_cast<double>(relative.inlierCount);
            // relativeValid must be tested as well: after a pure rotation, relative still holds an
            // earlier group's count. For example, with 60 rotation inliers, 80 relative ones and a
            // preference ratio of 0.7, the share is 56 and the rotation wins.
            const bool preferRelative = relativeValid && static_cast<double>(rotation.inlierCount) <= relativeShare;
            copyResult(preferRelative ? relative : rotation);
        } else if (relativeValid) {
            copyResult(relative);
        } else {
            last.model = MODEL_NONE;
            last.inlierCount = 0;
            last.statuses.clear();
        }
    }

    void copyResult(const Result &from) {
        last.model = from.model;
        last.inlierCount = from.inlierCount;
        last.statuses.assign(from.statuses.begin(), from.statuses.end());
    }

    // Fills relative from the points both cameras can normalize, and marks the rest as outliers. A
    // false return leaves its model at none and its inlier count at zero.
    bool estimateRelativePose(
        const PointList &previousPoints, const PointList &currentPoints, const Camera &P, const Camera &C) {
        const std::size_t n = previousPoints.size();
        relative.statuses.assign(n, STATUS_INLIER);
        relative.inlierCount = 0;
        relative.model = MODEL_NONE;
        correspondenceIndices.clear();
        // Read once, so that the buffers filled below are the ones the chosen solver reads.
        const bool fivePoint = parameters->tracker.useFivePointSolver;
        if (fivePoint) {
            relativeCorrespondences.clear();
        } else {
            previousNormalized.clear();
            currentNormalized.clear();
        }
        for (std::size_t i = 0; i < n; ++i) {
            Eigen::Vector2d p1, p2;
            if (!P.pixelToNormalized(pixel(previousPoints[i]), p1) || !C.pixelToNormalized(pixel(currentPoints[i]), p2)) {
                relative.statuses[i] = STATUS_OUTLIER;
                continue;
            }
            if (fivePoint) {
                relativeCorrespondences.push_back({p1, p2});
            } else {
                previousNormalized.emplace_back(p1.x(), p1.y());
                currentNormalized.emplace_back(p2.x(), p2.y());
            }
            correspondenceIndices.push_back(i);
        }
        // Five matches are the minimum for an essential matrix between calibrated views.
        if (correspondenceIndices.size() < 5) return false;
        if (fivePoint ? !fivePointInliers() : !openCvInliers()) return false;
        for (std::size_t i = 0; i < n; ++i) {
            // mask has an entry for every group point. Points that were never handed to the solver
            // keep a zero there and so stay outliers.
            if (!mask[i]) relative.statuses[i] = STATUS_OUTLIER;
        }
        std::uint64_t count = 0;
        for (const int status : relative.statuses) count += status == STATUS_INLIER ? 1 : 0;
        relative.inlierCount = count;
        relative.model = MODEL_RELATIVE_POSE;
        return true;
    }

    // Marks the inliers of the five-point RANSAC in mask, by point index.
    bool fivePointInliers() {
        theia::RelativePose pose{Eigen::Matrix3d::Constant(NaN), Eigen::Matrix3d::Constant(NaN), Eigen::Vector3d::Zero()};
        theia::RobustRelativePose(relativeParameters, theia::RANSAC, relativeCorrespondences, &pose, &summary);
        // No datum fits the starting pose: no inliers means nothing was estimated.
        if (summary.inliers.empty()) return false;
        mask.assign(previousPointCount(), 0);
        for (const int k : summary.inliers) mask[correspondenceIndices[static_cast<std::size_t>(k)]] = 1;
        return true;
    }

    // The same through OpenCV's essential-matrix RANSAC on normalized points
    // (focal length 1, principal point 0).
    bool openCvInliers() {
        const odometry::TrackerParameters &t = parameters->tracker;
        const int count = static_cast<int>(previousNormalized.size());
        openCvMask.assign(previousNormalized.size(), 1);
        // These are headers over the vectors' own storage, not copies, so the vectors must not be
        // resized before the call returns. The caller's minimum of five points means they are not
        // empty.
        const cv::Mat previousMat(count, 1, CV_64FC2, previousNormalized.data());
        const cv::Mat currentMat(count, 1, CV_64FC2, currentNormalized.data());
        // With focal length 1 the threshold is in normalized image units, not pixels. For a camera
        // with a focal length of 500 pixels, one pixel corresponds to 0.002.
        const cv::Mat essential = cv::findEssentialMat(previousMat, currentMat, 1.0, cv::Point2d(0, 0), cv::RANSAC,
            t.essentialConfidence, t.essentialThreshold, t.essentialMaxIterations, openCvMask);
        // The size test keeps the loop below within correspondenceIndices, which has one entry per
        // normalized point.
        if (essential.empty() || openCvMask.size() != previousNormalized.size()) return false;
        mask.assign(previousPointCount(), 0);
        for (std::size_t k = 0; k < openCvMask.size(); ++k) {
            if (openCvMask[k]) mask[correspondenceIndices[k]] = 1;
        }
        return true;
    }

    // The full group size, including points that could not be normalized. It relies on
    // estimateRelativePose having sized the statuses before a solver runs.
    std::size_t previousPointCount() const { return relative.statuses.size(); }

    const odometry::Parameters *parameters;
    // Seeded once at construction and not reseeded between groups or calls.
    std::mt19937 rng;
    std::unique_ptr<RotRansac> rotRansac;
    std::unique_ptr<StereoUpright2p> upright;
    // rotation and relative are the two candidates; the winner is copied into last, the one
    // callers can see.
    Result last, rotation, relative;
    theia::SampleConsensusParameters relativeParameters;
    theia::SampleConsensusParameters absoluteParameters;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> absoluteEstimator;

    // Work buffers, refilled for every group.
    theia::SampleConsensusSummary summary;
    std::vector<theia::FeatureCorrespondence> relativeCorrespondences;
    std::vector<theia::FeatureCorrespondence2D3D> absoluteCorrespondences;
    // For each correspondence given to a solver, the index of its point in the group. Both the
    // absolute and the relative pose paths refill it.
    std::vector<std::size_t> correspondenceIndices;
    std::vector<unsigned char> mask;
    // One entry per correspondence, unlike mask, which has one per group point.
    std::vector<unsigned char> openCvMask;
    std::vector<cv::Point2d> previousNormalized;
    std::vector<cv::Point2d> currentNormalized;
    // One flag per current track, reset at the start of each filter call that has a check enabled.
    std::vector<bool> stereoHandled;
    // For each group member, its index in current.
    std::vector<std::size_t> groupIndices;
    std::array<PointList, 2> groupPrevious;
    std::array<PointList, 2> groupCurrent;
    std::vector<PointLists> groupPoints;
    std::vector<bool> inlierFlags;
    // Holds one frame for a single camera or two for a stereo pair; estimateGroup tells the two
    // cases apart by this size.
    std::vector<const Frame *> groupPreviousFrames;
    std::vector<const Frame *> groupCurrentFrames;
    // Borrowed from the caller of filter and replaced on each call that has a check enabled; null
    // rules out the upright check.
    const Eigen::Matrix4d *poseData = nullptr;
};

} // namespace

// The pipeline keeps a pointer to parameters, which must outlive it.
std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
