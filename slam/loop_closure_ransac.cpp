/*
 * Filters matches between points of the current key frame and older map points by estimating one
 * camera pose that explains them. The matches are sorted by distance, turned into 2D-3D
 * correspondences, solved, and then compacted in place to the inliers. Matches that give no
 * correspondence are skipped, so correspondenceOf links the two numberings throughout. The working
 * vectors are members refilled on each call, which rules out concurrent calls on one instance.
 */
#include "slam/loop_closure_ransac.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "slam/map.hpp"
#include "theia/find_pose.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

class LoopClosureRansacImpl : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : minInliers(static_cast<int>(parameters.slam.minPoseCorrespondences)),
          findPose(util::FindPose::build(parameters, minInliers, true)),
          publisher(publisher) {}

    void estimatePose(const Map &map, const KeyFrame &current, const Camera &camera,
        std::vector<cv::DMatch> &matches, Result &result) final {
        // Equal distances keep their order so that the same input always samples alike.
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.success = false;
        result.inlierDebug.clear();
        result.estimatorDebug.clear();
        result.poseMatrix.setIdentity();
        result.ransacPoseMatrix.setIdentity();
        result.alignedPoseMatrix.setIdentity();
        result.dlsRefined = false;
        result.aligned = false;

        // composePoses() applies its second argument first: map to key frame, then key frame to
        // camera.
        const util::Pose mapToCamera = util::composePoses(camera.pose, util::invertPose(current.pose));
        correspondences.clear();
        cameraPoints.clear();
        correspondenceOf.assign(matches.size(), -1);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const MapPoint &old = map.mapPoint(matches[i].trainIdx, true);
            const MapPoint &own = map.mapPoint(matches[i].queryIdx, true);
            // Only the first key point of the observation counts. If it belongs to another camera,
            // the match gets no correspondence and is dropped at the end.
            const ObservationKeyPoint &keyPoint = map.observation(current.id, own.id).keyPoints.at(0);
            if (keyPoint.cameraId != camera.id) continue;
            const float model[2] = {keyPoint.x, keyPoint.y};
            double normalized[2];
            if (!camera.model->unproject(model, normalized)) continue;
            // Skipped matches make the indices drift apart. If the second of three matches is
            // skipped, correspondenceOf is 0, -1, 1.
            correspondenceOf[i] = static_cast<int>(correspondences.size());
            correspondences.push_back({Eigen::Vector2d(normalized[0], normalized[1]), old.position});
            // Stays parallel to correspondences: the same match seen as the current point in the
            // camera frame, next to the old point in map coordinates.
            cameraPoints.push_back(mapToCamera.transformPoint(own.position));
        }

        // The estimator leaves its record untouched when there are too few
        // correspondences; a fresh record keeps an earlier call's flags from
        // passing for this one's.
        estimate = util::FindPose::Result();
        // PROSAC draws from the front of the list first, which is why the matches were sorted by
        // ascending distance.
        const bool solved =
            findPose->solve(correspondences, cameraPoints, mapToCamera.toMatrix(), estimate, theia::PROSAC);
        // This tells how the estimate was obtained, not whether it was accepted. It can be true
        // although the matches are cleared below for too few inliers; acceptance shows in the
        // match list.
        result.success = estimate.refinedByDls || estimate.alignedIn3d;
        if (publisher) {
            result.dlsRefined = estimate.refinedByDls;
            result.aligned = estimate.alignedIn3d;
            result.estimatorDebug = estimate.callerIndices;
            result.ransacPoseMatrix = estimate.ransacPoseF;
            result.alignedPoseMatrix = estimate.alignedPoseF;
        }
        if (!solved) {
            matches.clear();
            return;
        }

        const util::Pose found = util::poseFromMatrix(estimate.pose);
        isInlier.assign(correspondences.size(), false);
        for (int index : estimate.inliers) {
            if (index >= 0 && static_cast<std::size_t>(index) < isInlier.size()) isInlier[index] = true;
        }
        if (publisher) {
            // Read from right to left: the old point goes from the map into the camera by the
            // found pose, on to the key frame, and back to the map by the current pose.
            const util::Pose correction = util::composePoses(
                util::composePoses(current.pose, util::invertPose(camera.pose)), found);
            result.poseMatrix = estimate.pose.cast<float>();
            for (std::size_t i = 0; i < matches.size(); ++i) {
                const Eigen::Vector3d &old = map.mapPoint(matches[i].trainIdx, true).position;
                const Eigen::Vector3d &own = map.mapPoint(matches[i].queryIdx, true).position;
                result.inlierDebug.push_back({old.cast<float>(), own.cast<float>(),
                    correction.transformPoint(old).cast<float>(),
                    correspondenceOf[i] >= 0 && isInlier[correspondenceOf[i]]});
            }
        }
        // The count is taken before repeated points are dropped, so the accepted list can be
        // shorter than minInliers. With a minimum of 10, 12 inliers of which 3 repeat a point pass
        // and leave 9 matches.
        if (static_cast<int>(estimate.inliers.size()) < minInliers) {
            matches.clear();
            return;
        }
        result.pose = found;

        used.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (correspondenceOf[i] < 0 || !isInlier[correspondenceOf[i]]) continue;
            const cv::DMatch &match = matches[i];
            // Both roles share one set, so a point used as an old point cannot return as a current
            // one. The nearest match wins because of the sort: after 5 to 2 at distance 10, a
            // match of 5 to 3 at distance 12 is dropped, and 3 stays free.
            if (used.contains(match.trainIdx) || used.contains(match.queryIdx)) continue;
            used.insert(match.trainIdx);
            used.insert(match.queryIdx);
            // kept never exceeds i, so no match is overwritten before it has been read.
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

private:
    // Declared ahead of findPose because members are initialised in declaration order and building
    // findPose reads it.
    const int minInliers;
    std::unique_ptr<util::FindPose> findPose;
    DebugPublisher *publisher;
    absl::flat_hash_set<int> used;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    // Per match, the index of its correspondence, or -1.
    std::vector<int> correspondenceOf;
    std::vector<bool> isInlier;
    util::FindPose::Result estimate;
};

} // namespace

LoopClosureRansac::~LoopClosureRansac() = default;

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::build(
    const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, publisher);
}

} // namespace slam
