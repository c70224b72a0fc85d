/*
 * Builds a key frame in the map from one odometry input. The newest trail pose, moved by the
 * stored correction, serves as the starting pose; linkToPrevious replaces it with one chained from
 * the previous key frame when it can. Tracks then become observations through two tables that tie
 * track ids to map point ids across key frames, and the map point creator works with the same
 * tables. updatePoseCorrection relies on the VIO pose stored by the latest createKeyFrame, and its
 * result takes effect in the next one.
 */
#include "slam/key_frame_creator.hpp"

#include <cmath>

#include <absl/container/flat_hash_set.h>

#include "slam/map.hpp"
#include "slam/map_point_creator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/closest_yaw_rotation.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

Eigen::Matrix4d matrixOf(const std::array<double, 16> &columnMajor) {
    return Eigen::Map<const Eigen::Matrix4d>(columnMajor.data());
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : slam(&parameters.slam),
          nextMapPointId(nextMapPointId),
          mapPointCreator(MapPointCreator::build(nextMapPointId, firstFrameSet, parameters, publisher)) {}

    void createKeyFrame(Map &map, const Slam::Input &input, bool notTracking) final {
        const Slam::TrailPose &newest = input.poseTrail.at(0);
        const util::Pose vio = util::invertPose(util::poseFromMatrix(matrixOf(newest.worldToCamera)));
        KeyFrame &kf = map.beginKeyFrame(nextKeyFrameId++);
        kf.frameNumber = input.frameNumber;
        kf.time = newest.time;
        kf.previous = nullptr;
        if (slam->useAbsolutePosePrior && input.hasPosePrior) {
            PosePrior &prior = map.addPosePrior(kf.id);
            // The assignment replaces the whole record, so the kind must be set after it;
            // keyFrameDecision looks priors up by kind 1.
            prior = input.posePrior;
            prior.kind = 1;
        }
        // Kept without the correction, because updatePoseCorrection derives the next correction
        // from it.
        lastVioPose = vio;
        kf.vioPose = util::composePoses(correction, vio);
        util::Pose pose = kf.vioPose;
        kf.vioPrior = !slam->fixedMap;
        util::Pose relative;
        if (map.keyFrameCount() > 0) linkToPrevious(map, input, notTracking, kf, pose, relative);
        // Must follow linkToPrevious, which searches the trail for the old number.
        lastKeyFrameNumber = newest.frameNumber;
        kf.pose = pose;
        // Flattens the height alone; the tilt, vioPose and the odometry link keep their values.
        if (slam->planarMap) kf.pose.position.z() = 0;

        input.frameSet->getFramesToTrack(frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int id = static_cast<int>(i);
            if (map.hasCamera(id)) continue;
            Camera &camera = map.addCamera(id);
            camera.model = Camera::Model::buildWrapped(*slam, frames[i]->camera);
            // Takes camera 0 coordinates to those of camera i, so it is the identity for camera 0.
            camera.pose = util::poseFromMatrix(frames[i]->getCameraMatrix() * frames[0]->getCameraMatrix().inverse());
        }
        if (!slam->mapPointsFromVioTracks) return;
        cameraMapPoses.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            cameraMapPoses.push_back(util::composePoses(kf.pose, util::invertPose(map.camera(static_cast<int>(i)).pose)));
        }
        usedIds.clear();
        const bool withDescriptors = hasTrackDescriptors(input);
        for (std::size_t ti = 0; ti < input.tracks.size(); ++ti) {
            addTrackObservation(map, input, ti, withDescriptors, kf);
        }
        mapPointCreator->createMapPoints(map, kf, *input.frameSet, &input.tracks, map.camera(0),
            static_cast<float>(frames.at(0)->camera->getFocalLength()), 1, trackToMapPoint, mapPointToTrack,
            !notTracking, relative);
        // Forgets, in both tables, tracks whose map point is not in usedIds this time; such a
        // track id starts a new map point if it comes back. The post-increment moves the iterator
        // on before its element is erased.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (usedIds.contains(it->second)) {
                ++it;
                continue;
            }
            mapPointToTrack.erase(it->second);
            trackToMapPoint.erase(it++);
        }
    }

    void resetPoseCorrection() final {
        // linkToPrevious keeps adding to this motion and never clears it, so without this reset
        // the next link would also contain the motion up to the current key frame.
        accumulatedOdometry = util::Pose();
        lastUncertainty = {};
    }

    void setNextKeyFrameId(int id) final {
        VEXOLAN_CHECK(id > 0, 109);
        VEXOLAN_CHECK(id >= nextKeyFrameId, 110);
        nextKeyFrameId = id;
    }

    void updatePoseCorrection(const util::Pose &keyFramePose, bool replace) final {
        const util::Pose full = util::composePoses(keyFramePose, util::invertPose(lastVioPose));
        const Eigen::Matrix3d yaw = util::closestYawRotation(full.rotationMatrix());
        // Recomputed for the yaw-only rotation, so the last position still lands on the target:
        // with a yaw of +90 degrees, lastVioPose at (1, 0, 0) and keyFramePose at (5, 5, 0), the
        // result is (5, 4, 0).
        const Eigen::Vector3d targetPosition = keyFramePose.position - yaw * lastVioPose.position;
        Eigen::Quaterniond targetRotation(yaw);
        if (replace) {
            correction = util::Pose(targetPosition, targetRotation.normalized());
            return;
        }
        const double t = slam->poseCorrectionBlend;
        const Eigen::Quaterniond q0 = correction.orientation.normalized();
        Eigen::Quaterniond q1 = targetRotation.normalized();
        double dot = q0.dot(q1);
        // q and -q are the same rotation; flipping the sign makes the blend take the shorter way.
        if (dot < 0) {
            q1.coeffs() = -q1.coeffs();
            dot = -dot;
        }
        // Linear weights serve when the rotations almost coincide, where sin(theta) nears zero,
        // and when rounding lifts dot above 1, where acos gives NaN. Otherwise the weights are
        // spherical: theta of 60 degrees and t = 0.5 give about 0.577 each.
        double w0 = 1 - t;
        double w1 = t;
        if (dot < 1 - std::ldexp(1.0, -52)) {
            const double theta = std::acos(dot);
            const double sinTheta = std::sin(theta);
            w0 = std::sin((1 - t) * theta) / sinTheta;
            w1 = std::sin(t * theta) / sinTheta;
        }
        Eigen::Quaterniond blended;
        blended.coeffs() = w0 * q0.coeffs() + w1 * q1.coeffs();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = blended.toRotationMatrix();
        m.topRightCorner<3, 1>() = (1 - t) * correction.position + t * targetPosition;
        correction = util::poseFromMatrix(m);
    }

    bool isTriangulatedMapPoint(int mapPointId) const final {
        return mapPointCreator->isTriangulatedMapPoint(mapPointId);
    }

    int trackIdOfMapPoint(int mapPointId) const final {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:
    // Chains the new key frame onto the odometry trail. relative receives the motion since the
    // last created key frame, and pose becomes the previous key frame's map pose extended by the
    // accumulated motion. When not tracking, the motion is still accumulated but pose stays as
    // passed in.
    void linkToPrevious(Map &map, const Slam::Input &input, bool notTracking, KeyFrame &kf, util::Pose &pose,
        util::Pose &relative) {
        const KeyFrame *previous = nullptr;
        if (!notTracking) {
            previous = &map.keyFramesNewestFirst().begin()->second;
            kf.previous = previous;
        }
        const auto &trail = input.poseTrail;
        std::size_t g = 0;
        while (g < trail.size() && trail[g].frameNumber != lastKeyFrameNumber) ++g;
        // Leaves pose at the corrected VIO pose, and kf.previous possibly set without a link, a
        // case removeKeyFrame checks for.
        if (g == trail.size()) {
            util::warn("missing key frame in pose trail, skipping VIO constraint");
            return;
        }
        relative = util::poseFromMatrix(matrixOf(trail[0].worldToCamera) * matrixOf(trail[g].worldToCamera).inverse());
        // Sums the trail entries newer than the last key frame: g = 3 takes entries 0, 1 and 2. At
        // least one entry is counted, even for g = 0.
        const std::size_t n = g >= 2 ? g : 1;
        PoseLink::Uncertainty uncertainty = {};
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < uncertainty.size(); ++k) uncertainty[k] += static_cast<float>(trail[j].uncertainty[k]);
        }
        // The newest motion goes on the left, as both transforms take older camera coordinates to
        // newer ones.
        accumulatedOdometry = util::composePoses(relative, accumulatedOdometry);
        if (previous) pose = util::composePoses(previous->pose, util::invertPose(accumulatedOdometry));
        lastUncertainty = uncertainty;
        if (previous) map.addOdometryLink(previous->id, kf.id) = PoseLink(accumulatedOdometry, uncertainty);
    }

    // Turns one track into at most one observation of kf. The track needs a valid first half; a
    // positive range on that half gives the position without which no new map point is made.
    void addTrackObservation(Map &map, const Slam::Input &input, std::size_t index, bool withDescriptors,
        KeyFrame &kf) {
        const tracker::Track &t = input.tracks[index];
        if (!tracker::isValid(t.status[0])) return;
        MapPointObservation o;
        o.depth = t.range;
        o.fixedDepth = false;
        bool hasPoint = false;
        Eigen::Vector3d x = Eigen::Vector3d::Zero();
        for (int s = 0; s < (slam->stereoMapPoints ? 2 : 1); ++s) {
            if (!tracker::isValid(t.status[s])) continue;
            const int cam = t.camera[s];
            const Camera::Model &model = *map.camera(cam).model;
            const float pixel[2] = {t.point[s].x, t.point[s].y};
            float modelCoordinates[2];
            if (!model.imageToModel(pixel, modelCoordinates)) continue;
            o.keyPoints.push_back({cam, modelCoordinates[0], modelCoordinates[1]});
            if (s == 0 && t.range > 0) {
                Eigen::Vector2d p(pixel[0], pixel[1]);
                Eigen::Vector3d ray;
                if (frames.at(cam)->camera->pixelToRay(p, ray)) {
                    x = cameraMapPoses.at(cam).transformPoint(ray * t.range);
                    hasPoint = true;
                }
            }
        }
        if (tracker::isValid(t.status[0]) && tracker::isValid(t.status[1]) && t.range > 0) {
            o.fixedDepth = !slam->stereoMapPoints;
        }
        int id;
        const auto entry = trackToMapPoint.find(t.id);
        if (entry != trackToMapPoint.end()) {
            id = entry->second;
            // The map has no such point outside the pending ones, so the track starts a new one.
            // If it then lacks a position, its old forward entry stays until the pruning in
            // createKeyFrame.
            if (!map.hasMapPoint(id, false)) {
                mapPointToTrack.erase(id);
                id = (*nextMapPointId)++;
            }
        } else {
            id = (*nextMapPointId)++;
        }
        // A second track that leads to the same map point is dropped, so a key frame gets one
        // observation per point from here.
        if (!usedIds.insert(id).second) return;
        if (!map.hasMapPoint(id, false)) {
            // The id drawn from the counter is then left unused, so map point ids may have gaps.
            if (!hasPoint) return;
            map.addPendingMapPoint(id).position = x;
            trackToMapPoint[t.id] = id;
            mapPointToTrack[id] = t.id;
        }
        o.mapPointId = id;
        map.addObservation(kf.id, id) = o;
        if (withDescriptors) addTrackDescriptors(map, input, index, id);
    }

    void addTrackDescriptors(Map &map, const Slam::Input &input, std::size_t index, int id) {
        const tracker::Track &t = input.tracks[index];
        const StereoTrackDescriptorStore &store = input.descriptors;
        const StereoTrackDescriptorStore::Entry &entry = store.entries[index];
        for (int s = 0; s < 2; ++s) {
            if (!tracker::isValid(t.status[s]) || !entry.halves[s].present) continue;
            const std::uint64_t k = entry.halves[s].keyPointIndex;
            StereoTrackDescriptorStore::DescriptorObservationView view;
            view.scale = store.keyPoints.at(k).size;
            // Descriptors lie back to back, so with a size of 32 key point 3 starts at byte 96.
            // The view points into the store's memory.
            view.bytes = store.descriptorBytes.data() + k * store.descriptorSize;
            const int cam = t.camera[s];
            const Eigen::Vector3f d =
                (map.mapPoint(id, true).position.cast<float>() - cameraMapPoses.at(cam).position.cast<float>());
            const double f = frames.at(cam)->camera->getFocalLength();
            // A point 2 units away, a focal length of 500 and a key point size of 4 give
            // log(0.001), about -6.9.
            const float norm = d.norm();
            // A key point without a size has no scale: -1, never an infinite logarithm.
            view.logDistance = norm > 0 && view.scale > 0 && f > 0
                                   ? static_cast<float>(std::log(norm / (f * view.scale)))
                                   : -1.0f;
            const Eigen::Vector3f direction = norm > 0 ? Eigen::Vector3f(d / norm) : d;
            view.viewingDirection = {direction.x(), direction.y(), direction.z()};
            map.addDescriptor(id, view, store.descriptorSize);
        }
    }

    const odometry::SlamParameters *slam;
    int *nextMapPointId;
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    std::int32_t lastKeyFrameNumber = -1;
    util::Pose accumulatedOdometry;
    PoseLink::Uncertainty lastUncertainty = {};
    util::Pose correction;
    util::Pose lastVioPose;
    TrackTable trackToMapPoint;
    TrackTable mapPointToTrack;
    // Map points observed by the key frame being built; cleared for each one.
    absl::flat_hash_set<std::int32_t> usedIds;
    std::vector<const tracker::Frame *> frames;
    std::vector<util::Pose> cameraMapPoses;
};

} // namespace

KeyFrameCreator::~KeyFrameCreator() = default;

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
    const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, firstFrameSet, parameters, publisher);
}

} // namespace slam
