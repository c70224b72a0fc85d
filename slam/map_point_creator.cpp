/*
 * Gives a new key frame map points from the ORB key points of its first image. Key points are
 * detected, then triangulated against the second image or matched with those kept from the call
 * before; tracked map points lying close to a key point receive its descriptors. Finally, points
 * seen by this key frame alone can be joined with older ones found by reprojection. The steps pass
 * their results on through member lists, and the key points carried between calls make the mono
 * path depend on calls arriving in key-frame order.
 */
#include "slam/map_point_creator.hpp"

#include <cmath>
#include <deque>
#include <limits>

#include "slam/debug_publisher.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/orb.hpp"
#include "slam/reprojection_search.hpp"
#include "slam/triangulator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// Works in member buffers, so one object serves one call at a time. Without a detector and
// triangulator, which are created together, createMapPoints does nothing while
// searchLocalMapByReprojection still works.
class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : stereo(parameters.tracker.useStereo),
          slam(&parameters.slam),
          publisher(publisher),
          descriptors(Descriptors::build(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::build(parameters.slam)),
          mapSearch(MapSearch::build()) {
        firstFrameSet.getFramesToTrack(frames);
        const tracker::Frame &first = *frames.at(0);
        if (!firstFrameSet.hasDescriptorFrames() && parameters.slam.orbFeatures > 0) {
            triangulator = Triangulator::build(firstFrameSet, nextMapPointId, parameters);
            detector = descriptors->createDetector(first.getImageWidth(), first.getImageHeight(), parameters.tracker);
        }
    }

    std::size_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Track> *tracks, const Camera &camera, float focalLength, int secondCameraId,
        const TrackTable &trackToMapPoint, const TrackTable &mapPointToTrack, bool localMapSearch,
        const util::Pose &relativeOdometry) final {
        // This exit also skips the local map search, even when localMapSearch is set.
        if (!detector || !triangulator) return 0;
        const cv::Mat image = frameSetImage(frameSet, 0, frames);
        const std::size_t imageCount = frameSetImageCount(frameSet, frames);
        detector->detect(image, currentKeyPoints);
        if (publisher) {
            if (publisher->isEnabled(1)) {
                cv::Mat shown = image;
                publisher->publishImage(1, descriptors->visualize(shown, currentKeyPoints));
            }
            if (publisher->isEnabled(0)) publisher->publishImage(0, detector->visualize());
        }
        std::size_t created = 0;
        if (stereo && imageCount >= 2) {
            // Fills stereoMapPointIds, which the track matching below reads by key-point index, so
            // currentKeyPoints must keep its order until then.
            created = triangulator->triangulateStereo(map, frameSet, camera, map.camera(secondCameraId), focalLength,
                currentKeyPoints, nonOverlapKeyPoints, stereoMapPointIds, keyFrame);
            if (slam->stereoOverlapOnly) created += matchNonStereoOverlapKeyPoints(map, keyFrame, camera);
            if (publisher && publisher->isEnabled(2)) {
                cv::Mat first = image;
                cv::Mat second = frameSetImage(frameSet, 1, frames);
                publisher->publishImage(2, triangulator->visualize(first, second));
            }
            if (tracks) matchTrackedMapPointsToKeyPoints(map, frameSet, *tracks, keyFrame, trackToMapPoint, true);
            // The swap below then leaves previousKeyPoints empty, so a following single-image
            // frame triangulates nothing against this stereo frame.
            currentKeyPoints.clear();
        } else {
            stereoMapPointIds.clear();
            if (tracks) matchTrackedMapPointsToKeyPoints(map, frameSet, *tracks, keyFrame, trackToMapPoint, false);
            if (!previousKeyPoints.empty()) {
                descriptors->match(previousKeyPoints, currentKeyPoints, matches);
                created = triangulator->triangulateMono(map, camera, focalLength, matches, previousKeyPoints,
                    currentKeyPoints, relativeOdometry, keyFrame);
                if (publisher && publisher->isEnabled(2)) {
                    cv::Mat first = image;
                    cv::Mat none;
                    publisher->publishImage(2, triangulator->visualize(first, none));
                }
            }
        }
        std::swap(previousKeyPoints, currentKeyPoints);
        // Runs last so that points made above can be offered for joining as well; its count is not
        // added to the result.
        if (localMapSearch) searchLocalMapByReprojection(map, keyFrame, nullptr, frameSet, mapPointToTrack, camera, true);
        return created;
    }

    bool isTriangulatedMapPoint(int) const final { return reprojectionSearch->hasVisualization(); }

    // Each descriptor of a map point with fewer than two observations becomes a search entry
    // tagged with that point's id. A match names an entry by queryIdx and an existing map point by
    // trainIdx, and the key frame's observation then moves from the tagged point to the existing
    // one.
    std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
        const tracker::FrameSet &frameSet, const TrackTable &mapPointToTrack, const Camera &camera,
        bool skipTracked) final {
        searchKeyPoints.clear();
        for (const MapPointObservation &o : map.observations(keyFrame.id)) {
            if (skipTracked && mapPointToTrack.contains(o.mapPointId)) continue;
            if (o.keyPoints.empty() || o.keyPoints[0].cameraId != camera.id) continue;
            const float model[2] = {o.keyPoints[0].x, o.keyPoints[0].y};
            float pixel[2];
            // Search entries are in pixels while observations are stored in model coordinates; a
            // point that fails the conversion is left out.
            if (!camera.model->modelToImage(model, pixel) || map.observationCount(o.mapPointId) >= 2) continue;
            for (const DescriptorObservation &d : map.descriptors(o.mapPointId)) {
                searchKeyPoints.push_back({pixel[0], pixel[1], o.mapPointId, &d});
            }
        }
        if (searchKeyPoints.empty()) return 0;
        // Without a reference the search starts at the previous key frame, or at the key frame
        // itself at the start of a chain.
        const KeyFrame &from = reference ? *reference : keyFrame.previous ? *keyFrame.previous : keyFrame;
        candidates.clear();
        mapSearch->findSecondNeighborMapPoints(map, from, [this](int id) { candidates.push_back(id); }, true, 1);
        // The filter refuses map points this key frame already observes, since a join would
        // overwrite that observation.
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera,
            candidates, searchKeyPoints,
            [&](const MapPoint &p) { return !map.hasObservation(keyFrame.id, p.id); }, true);
        // Copied: the search's list and the key-point list point into the map, which changes below.
        std::vector<std::pair<int, int>> joins;
        for (const cv::DMatch &m : found) joins.emplace_back(searchKeyPoints[m.queryIdx].group, m.trainIdx);
        std::size_t count = 0;
        for (const auto &join : joins) {
            const int newId = join.first;
            const int oldId = join.second;
            const MapPointObservation *o = map.findObservation(keyFrame.id, newId);
            // A point with several descriptors can be matched more than once. With joins (12, 5)
            // and (12, 8), the first moves the observation from 12 to 5; the second finds none
            // under 12 and is skipped.
            if (!o || o->mapPointId == oldId) continue;
            MapPointObservation copy = *o;
            copy.mapPointId = oldId;
            map.addObservation(keyFrame.id, oldId) = copy;
            map.removeObservation(keyFrame.id, newId);
            ++count;
        }
        if (publisher && publisher->isEnabled(3)) {
            cv::Mat image = frameSetImage(frameSet, 0, frames);
            if (!image.empty()) publisher->publishImage(3, reprojectionSearch->visualize(image));
        }
        return count;
    }

private:
    // Pairs tracks, in list order, with the nearest free level-0 key point inside the search
    // radius. In the stereo case the map point triangulated from that key point is merged into the
    // track's; otherwise the key point's descriptors are added directly and the observation's
    // depth is set.
    std::size_t matchTrackedMapPointsToKeyPoints(Map &map, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Track> &tracks, KeyFrame &keyFrame, const TrackTable &trackToMapPoint,
        bool stereoPoints) {
        const float radius = slam->keyPointSearchRadius;
        // A negative radius turns the matching off; 0 matches nothing either, as the distance test
        // below is strict.
        if (radius < 0) return 0;
        used.assign(currentKeyPoints.size(), 0);
        const double focal = frameSetCamera(frameSet, 0, frames)->getFocalLength();
        std::size_t count = 0;
        for (const tracker::Track &t : tracks) {
            // The negated test rejects a NaN range too. Only camera 0 counts, because the key
            // points were detected in image 0.
            if (!(t.range > 0) || t.camera[0] != 0) continue;
            const auto entry = trackToMapPoint.find(t.id);
            if (entry == trackToMapPoint.end()) continue;
            const int mapPointId = entry->second;
            if (!map.hasObservation(keyFrame.id, mapPointId)) continue;
            MapPointObservation *o = &map.observation(keyFrame.id, mapPointId);
            float best = std::numeric_limits<float>::infinity();
            std::size_t bestIndex = currentKeyPoints.size();
            for (std::size_t i = 0; i < currentKeyPoints.size(); ++i) {
                const MultiLevelKeyPoint &k = currentKeyPoints[i];
                if (used[i] || k.levels.empty() || k.levels[0].level >= 1) continue;
                const float dx = k.x - t.point[0].x;
                const float dy = k.y - t.point[0].y;
                const float d = dx * dx + dy * dy;
                if (d < best) {
                    best = d;
                    bestIndex = i;
                }
            }
            // Distances are compared squared: with a radius of 3, an offset of (2, 2) gives 8 and
            // passes, while (3, 0) gives 9 and fails.
            if (bestIndex == currentKeyPoints.size() || !(best < radius * radius)) continue;
            // Later tracks can't take this key point again, so its stereo point is merged and
            // removed at most once.
            used[bestIndex] = 1;
            ++count;
            const int target = o->mapPointId;
            if (stereoPoints) {
                const int stereoId = stereoMapPointIds.at(bestIndex);
                // Descriptors must be handed over before the duplicate is removed. If the key
                // point made map point 90 and the track belongs to 17, the descriptors of 90 are
                // added to 17 and 90 is dropped.
                for (const DescriptorObservation &d : map.descriptors(stereoId)) {
                    map.addDescriptor(target, d, map.descriptorSize());
                }
                map.removeMapPoint(stereoId, true);
            } else {
                // Vector from the key frame's position to the point, in map axes: (0, 0, 2) gives
                // a depth of 2 and a viewing direction of (0, 0, 1).
                const Eigen::Vector3f d =
                    (map.mapPoint(target, true).position - keyFrame.pose.position).cast<float>();
                const float u = d.norm();
                o->depth = u;
                // Keeps the division finite when the point coincides with the key frame's
                // position; the direction is then zero.
                const float v = std::max(u, 1e-6f);
                for (const MultiLevelKeyPoint::Level &level : currentKeyPoints[bestIndex].levels) {
                    DescriptorObservationImpl<32> observation;
                    observation.viewingDirection = {d.x() / v, d.y() / v, d.z() / v};
                    observation.scale = 0;
                    observation.logDistance = logDistanceOf(u, focal, level.level, slam->orbScaleFactor);
                    observation.descriptor = level.descriptor;
                    map.addDescriptor(target, observation, 32);
                }
            }
        }
        return count;
    }

    // Creates no map points: key points that the stereo triangulation returned as non-overlapping
    // become observations of existing nearby map points which the key frame doesn't observe yet.
    std::size_t matchNonStereoOverlapKeyPoints(Map &map, KeyFrame &keyFrame, const Camera &camera) {
        // Cleared together, because the search entries hold pointers into storedObservations.
        storedObservations.clear();
        searchKeyPoints.clear();
        for (std::size_t i = 0; i < nonOverlapKeyPoints.size(); ++i) {
            const MultiLevelKeyPoint &k = nonOverlapKeyPoints[i];
            for (const MultiLevelKeyPoint::Level &level : k.levels) {
                storedObservations.emplace_back();
                DescriptorObservationImpl<32> &observation = storedObservations.back();
                observation.logDistance = -1;
                observation.descriptor = level.descriptor;
                searchKeyPoints.push_back({k.x, k.y, static_cast<std::int32_t>(i), &observation});
            }
        }
        candidates.clear();
        mapSearch->findSecondNeighborMapPoints(map, keyFrame.previous ? *keyFrame.previous : keyFrame,
            [this](int id) { candidates.push_back(id); }, false, 1);
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera,
            candidates, searchKeyPoints,
            [&](const MapPoint &p) { return !map.hasObservation(keyFrame.id, p.id); }, true);
        for (const cv::DMatch &m : found) {
            MapPointObservation &o = map.addObservation(keyFrame.id, m.trainIdx);
            const KeyPointWithDescriptorObservation &entry = searchKeyPoints[m.queryIdx];
            const float pixel[2] = {entry.x, entry.y};
            float model[2];
            o.depth = -1;
            o.fixedDepth = false;
            if (camera.model->imageToModel(pixel, model)) {
                o.keyPoints.push_back({camera.id, model[0], model[1]});
            } else {
                // Without model coordinates the observation just added would stay without a key
                // point, so it is taken back.
                map.removeObservation(keyFrame.id, m.trainIdx);
            }
        }
        return found.size();
    }

    const bool stereo;
    const odometry::SlamParameters *slam;
    DebugPublisher *publisher;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    // Key points of the last mono call; empty after a stereo call.
    std::vector<MultiLevelKeyPoint> previousKeyPoints;
    FrameList frames;
    std::vector<int> candidates;
    // A deque, so that the search list's pointers stay valid while it grows.
    std::deque<DescriptorObservationImpl<32>> storedObservations;
    std::vector<std::int32_t> stereoMapPointIds;
    std::vector<MultiLevelKeyPoint> currentKeyPoints;
    std::vector<MultiLevelKeyPoint> nonOverlapKeyPoints;
    std::vector<KeyPointWithDescriptorObservation> searchKeyPoints;
    std::vector<cv::DMatch> matches;
    std::vector<std::int32_t> used;
};

} // namespace

MapPointCreator::~MapPointCreator() = default;

std::unique_ptr<MapPointCreator> MapPointCreator::build(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
    const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, firstFrameSet, parameters, publisher);
}

} // namespace slam
