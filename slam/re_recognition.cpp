/*
 * Recognises a place mapped earlier by matching the current key frame against candidate map
 * points, and delivers a pose, the matches and an older key frame that shares them. Both entry
 * points fill candidates and pass on to matchCandidates(), which tries the pose prior if asked,
 * then descriptor matches with RANSAC; either guess counts only once confirmByReprojection()
 * accepts it. The lists and sets are members reused from call to call, and matches travels through
 * the stages in place, so an object can serve one call at a time.
 */
#include "slam/re_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/orb.hpp"
#include "slam/reprojection_search.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// Key frames sharing at least this many map points with the current one form its local map.
constexpr int LOCAL_MAP_MIN_SHARED = 50;

class ReRecognitionImpl : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters.slam),
          descriptors(Descriptors::build(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::build(parameters.slam)),
          ransac(LoopClosureRansac::build(parameters, publisher)),
          mapSearch(MapSearch::build()),
          publisher(publisher) {}

    // Candidates are map points seen by key frames that are old enough or loaded and lie outside
    // the local map, less the points the current key frame observes itself. Those that could not
    // be visible from the current pose are then removed.
    void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &current, const Camera &camera,
        bool usePrior, bool useDescriptors, Result &result) final {
        result.candidate = nullptr;
        result.matches.clear();
        localKeyFrames.clear();
        mapSearch->findCovisibleKeyFrames(
            map, current, [this](int id) { localKeyFrames.insert(id); }, LOCAL_MAP_MIN_SHARED);
        considered.clear();
        // Seeding the set with the current key frame's own points keeps them out of the
        // candidates; insert() below then also filters points that several key frames share.
        for (int id : map.observedMapPoints(current.id)) considered.insert(id);

        candidates.clear();
        // Loaded key frames are exempt from this age. With a minimum of 10 and a current time of
        // 100, this session's key frames count up to time 90.
        const double minAge = static_cast<double>(parameters.minRecognitionKeyFrameAge);
        for (const auto &entry : map.keyFrames()) {
            const KeyFrame &old = entry.second;
            // This session's key frames come in time order after the loaded ones.
            if (!loaded(old.id) && current.time - old.time < minAge) break;
            // This skips the key frame, not its points: a point that a key frame outside the local
            // map sees too can still become a candidate.
            if (localKeyFrames.contains(old.id)) continue;
            for (int id : map.observedMapPoints(old.id)) {
                if (considered.insert(id).second) candidates.push_back(id);
            }
        }

        // Map to key frame, then key frame to camera. The position of the inverse is the camera
        // centre in map coordinates.
        const util::Pose mapToCamera = util::composePoses(camera.pose, util::invertPose(current.pose));
        const Eigen::Vector3d centre = util::invertPose(mapToCamera).position;
        // The angle limit becomes a cosine, so that a dot product can be compared directly: a
        // limit of 60 degrees gives 0.5, and a dot product of 0.7, about 46 degrees, passes.
        const double minCos = std::cos(static_cast<double>(descriptors->maxViewingAngle()) * M_PI / 180.0);
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                             [&](int id) {
                                 return !isPlausiblyVisible(map, camera, mapToCamera, centre, minCos, id);
                             }),
            candidates.end());
        matchCandidates(map, current, camera, usePrior, useDescriptors, result);
    }

    // The current pose has no part in choosing candidates here: there is no visibility filter and
    // no prior. The age rule applies only later, when findCandidateKeyFrame() counts votes.
    void matchAllMapPoints(const Map &map, const KeyFrame &current, const Camera &camera, Result &result) final {
        candidates.clear();
        for (const auto &entry : map.mapPoints()) {
            if (map.hasDescriptors(entry.first)) candidates.push_back(entry.first);
        }
        matchCandidates(map, current, camera, false, true, result);
    }

    bool hasVisualization() const final { return reprojectionSearch->hasVisualization(); }
    cv::Mat &visualize(cv::Mat &image) final { return image; }
    void setLoadedKeyFrames(int lastId) final { lastLoadedKeyFrameId = lastId; }

private:
    bool loaded(int keyFrameId) const { return keyFrameId <= lastLoadedKeyFrameId; }

    // A point passes if it has descriptors, projects into the camera and was seen at least once
    // from a similar direction; one descriptor within the angle is enough.
    static bool isPlausiblyVisible(const Map &map, const Camera &camera, const util::Pose &mapToCamera,
        const Eigen::Vector3d &centre, double minCos, int id) {
        if (!map.hasDescriptors(id)) return false;
        const Eigen::Vector3d &position = map.mapPoint(id, true).position;
        float projected[2];
        if (!camera.model->projectPoint(mapToCamera.transformPoint(position), projected)) return false;
        Eigen::Vector3d direction = position - centre;
        // Scaling by the largest component first keeps far and near points alike in precision.
        const double largest = direction.cwiseAbs().maxCoeff();
        // A point exactly at the camera centre has no direction, and the division below would be
        // by zero.
        if (largest <= 0) return false;
        direction /= largest;
        direction.normalize();
        for (const DescriptorObservation &descriptor : map.descriptors(id)) {
            const auto *fields = dynamic_cast<const DescriptorObservationBase *>(&descriptor);
            if (!fields) continue;
            const Eigen::Vector3d view(
                fields->viewingDirection[0], fields->viewingDirection[1], fields->viewingDirection[2]);
            // The dot product is a cosine only between unit vectors, so viewingDirection has to be
            // normalised and point from the camera towards the map point.
            if (view.dot(direction) > minCos) return true;
        }
        return false;
    }

    // The codes tell where an attempt ended: 1 no candidates, 2 too few matches after the
    // descriptor RANSAC, 3 too few after reprojection, 4 too few inliers or a failed estimate, 5
    // no key frame with enough votes. One call can report twice when the prior fails and
    // descriptors follow.
    void report(int code) {
        if (publisher) publisher->reportEvent(code);
    }

    void matchCandidates(const Map &map, const KeyFrame &current, const Camera &camera, bool usePrior,
        bool useDescriptors, Result &result) {
        // These values stand on every failed path: no candidate, no matches and the pose
        // unchanged. A candidate that is not null is thus the sign of success.
        result.candidate = nullptr;
        result.matches.clear();
        result.pose = current.pose;
        result.stats = CurrentLoopClosureStats();
        if (publisher) {
            std::size_t withDescriptors = 0;
            for (int id : map.observedMapPoints(current.id)) withDescriptors += map.hasDescriptors(id) ? 1 : 0;
            result.stats.keyFramePointsWithDescriptors = withDescriptors;
            result.stats.candidateMapPoints = candidates.size();
        }
        if (candidates.empty()) {
            report(1);
            return;
        }
        if (usePrior) {
            // confirmByReprojection() appends to matches, so the attempt with the prior has to
            // start from an empty list, whereas the descriptor path enters with its RANSAC
            // matches.
            matches.clear();
            if (confirmByReprojection(map, current, camera, current.pose, result)) {
                result.usedPrior = true;
                return;
            }
        }
        if (!useDescriptors) {
            result.matches.clear();
            return;
        }
        result.usedPrior = false;
        descriptors->matchMapPoints(map, current, candidates, matches, parameters.maxDescriptorDistanceRatio);
        if (publisher) result.stats.descriptorMatches = matches.size();
        ransac->estimatePose(map, current, camera, matches, result.ransac);
        if (publisher) {
            result.stats.ransacMatches = matches.size();
            result.stats.ransacDlsRefined = result.ransac.dlsRefined;
            result.stats.ransacAligned = result.ransac.aligned;
        }
        if (matches.size() < parameters.minPoseCorrespondences) {
            report(2);
            return;
        }
        // RANSAC poses run in the opposite direction to KeyFrame::pose, hence the inversion. The
        // return value is not needed, since a failure leaves the candidate null.
        confirmByReprojection(map, current, camera, util::invertPose(result.ransac.pose), result);
    }

    // Searches again around the guessed pose, adds what it finds to matches, re-estimates the pose
    // from all of them and looks for the key frame to report. Candidate, pose and matches are
    // written together at the end, after the last check.
    bool confirmByReprojection(const Map &map, const KeyFrame &current, const Camera &camera,
        const util::Pose &guess, Result &result) {
        const std::vector<cv::DMatch> &found = searchByReprojection(map, current, camera, guess);
        matches.insert(matches.end(), found.begin(), found.end());
        if (publisher) result.stats.reprojectionMatches = matches.size();
        if (matches.size() < parameters.minRecognitionMatches) {
            report(3);
            return false;
        }
        // The estimate goes into ransacWork so that result.ransac keeps the earlier one until the
        // inlier check has passed.
        ransac->estimatePose(map, current, camera, matches, result.ransacWork);
        if (publisher) result.stats.finalMatches = matches.size();
        if (matches.size() < parameters.minRecognitionInliers || !result.ransacWork.success) {
            report(4);
            return false;
        }
        const util::Pose pose = util::invertPose(result.ransacWork.pose);
        result.ransac = result.ransacWork;
        const KeyFrame *candidate = findCandidateKeyFrame(map, current, result);
        if (!candidate) {
            report(5);
            return false;
        }
        result.candidate = candidate;
        result.pose = pose;
        result.matches = matches;
        return true;
    }

    // Returns pairs of map point ids, the current key frame's point in queryIdx and the candidate
    // in trainIdx. The list is a member that the next call overwrites.
    const std::vector<cv::DMatch> &searchByReprojection(
        const Map &map, const KeyFrame &current, const Camera &camera, const util::Pose &guess) {
        keyPoints.clear();
        ownPoints.clear();
        for (const MapPointObservation &observation : map.observations(current.id)) {
            const ObservationKeyPoint &keyPoint = observation.keyPoints.at(0);
            if (keyPoint.cameraId != camera.id) continue;
            ownPoints.insert(observation.mapPointId);
            const float model[2] = {keyPoint.x, keyPoint.y};
            float pixel[2];
            // A key point that the model cannot map back is placed at (-1, -1), outside the image.
            if (!camera.model->modelToImage(model, pixel)) pixel[0] = pixel[1] = -1.0f;
            for (const DescriptorObservation &descriptor : map.descriptors(observation.mapPointId)) {
                // One entry per descriptor; entries of the same map point share its id as their
                // group.
                keyPoints.push_back({pixel[0], pixel[1], observation.mapPointId, &descriptor});
            }
        }
        // The search reads the pose from a key frame, so a copy carries the guess and the current
        // key frame stays as it is.
        poseCarrier = current;
        poseCarrier.pose = guess;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, poseCarrier, camera,
            candidates, keyPoints, [this](const MapPoint &point) { return !ownPoints.contains(point.id); }, false);
        reprojected.clear();
        keptPairs.clear();
        for (cv::DMatch match : found) {
            // Turns the index into keyPoints into a map point id. If entries 4 and 5 both belong
            // to point 17 and both match point 90, the pair (17, 90) is kept once.
            match.queryIdx = keyPoints[match.queryIdx].group;
            if (keptPairs.insert({match.queryIdx, match.trainIdx}).second) reprojected.push_back(match);
        }
        return reprojected;
    }

    // Each match gives one vote to every loaded or old enough key frame that observes its
    // candidate point. With votes of 12, 15 and 15 for key frames 3, 7 and 9, number 7 wins, and
    // it is returned only if 15 reaches minRelocalizationMatches.
    const KeyFrame *findCandidateKeyFrame(const Map &map, const KeyFrame &current, Result &result) {
        votes.clear();
        const double minAge = static_cast<double>(parameters.minRecognitionKeyFrameAge);
        for (const cv::DMatch &match : matches) {
            for (int id : map.observers(match.trainIdx)) {
                const KeyFrame *observer = map.findKeyFrame(id, true);
                if (observer && (loaded(id) || current.time - observer->time >= minAge)) ++votes[id];
            }
        }
        int bestId = -1;
        std::size_t bestVotes = 0;
        // Ascending ids with a strict comparison: a tie goes to the older key frame.
        for (const auto &entry : votes) {
            if (entry.second > bestVotes) {
                bestId = entry.first;
                bestVotes = entry.second;
            }
        }
        if (bestId < 0) return nullptr;
        const KeyFrame &best = map.keyFrame(bestId, true);
        if (publisher) {
            result.stats.candidateVotes = bestVotes;
            // Measured from the pose before correction, as the new pose is stored only after this
            // function has returned.
            result.stats.candidateDistance = (current.pose.position - best.pose.position).norm();
        }
        return bestVotes >= parameters.minRelocalizationMatches ? &best : nullptr;
    }

    // Refers into the Parameters object given to build(), which therefore has to outlive this one.
    const odometry::SlamParameters &parameters;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> ransac;
    std::unique_ptr<MapSearch> mapSearch;
    // May be null; events and most statistics are then skipped.
    DebugPublisher *publisher;
    // Key-frame ids are positive, and this session's number on above the loaded ones.
    int lastLoadedKeyFrameId = 0;
    // Has to be an ordered map, because the tie rule in findCandidateKeyFrame() relies on
    // ascending ids.
    std::map<int, std::size_t> votes;
    absl::flat_hash_set<int> ownPoints;
    absl::flat_hash_set<int> considered;
    absl::flat_hash_set<int> localKeyFrames;
    absl::flat_hash_set<std::pair<int, int>> keptPairs;
    std::vector<int> candidates;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    KeyFrame poseCarrier;
    std::vector<cv::DMatch> matches;
    std::vector<cv::DMatch> reprojected;
};

} // namespace

ReRecognition::~ReRecognition() = default;

std::unique_ptr<ReRecognition> ReRecognition::build(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, publisher);
}

} // namespace slam
