/*
 * Corrects the filter with an applied SLAM result, in the way slam.vioUpdateMode selects.
 * Depending on the mode, apply treats map points as fixed landmarks seen from the matched key
 * frames, writes map points into the filter's point slots, or measures the pose trail against
 * SLAM's key-frame poses. If the landmark modes get no point accepted, apply moves the filter onto
 * SLAM's pose instead. Map coordinates are used directly as the filter's world coordinates. The
 * measurement vector, the shuffled points and the workspace are reused between points and calls,
 * so they hold nothing worth keeping afterwards.
 */
#include "odometry/slam_map_update.hpp"

#include <Eigen/LU>

#include "odometry/frame_trail.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Values of slam.vioUpdateMode. With any other value, apply changes nothing in the filter.
constexpr int MODE_MAP_POINTS = 1;
constexpr int MODE_UNTRACKED_MAP_POINTS = 2;
constexpr int MODE_TRACK_POINTS = 4;
constexpr int MODE_POSE_TRAIL = 5;
constexpr int MODE_ICP_POSE_TRAIL = 6;

// The key frame's world-to-camera matrix, stored column-major.
Eigen::Matrix4d worldToCamera(const slam::Slam::Result::KeyFrameOutput &keyFrame) {
    // Returns a copy, so the matrix does not depend on the key-frame record staying alive.
    return Eigen::Map<const Eigen::Matrix4d>(keyFrame.worldToCamera.data());
}

// Fisher-Yates with the engine's raw 32-bit outputs, so that a given engine
// state always gives the same order.
void shuffle(std::vector<slam::Slam::Result::PointOutput> &points, std::mt19937 &engine) {
    // Four points give i = 3, 2, 1; with none or one the body never runs. Each step draws once
    // from the engine, so the number of points also decides the state the engine is left in.
    for (std::size_t i = points.size(); i-- > 1;) {
        // The modulo is used instead of a standard distribution because the output of those is not
        // the same across standard libraries.
        const std::size_t j = engine() % (i + 1);
        std::swap(points[i], points[j]);
    }
}

} // namespace

void SlamMapUpdate::apply(const Parameters &parameters, EKF &filter, FrameTrail &frameTrail,
    const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
    const std::vector<SlamKeyFramePair> &pairs, std::mt19937 &engine, const DebugAPI *debug,
    VpsWorkspace &workspace) {
    // Without a good status the filter is left untouched, re-anchoring included.
    if (!result.status) return;
    const SlamParameters &p = parameters.slam;
    const int mode = p.vioUpdateMode;
    bool reanchor = false;
    if (mode == MODE_MAP_POINTS || mode == MODE_UNTRACKED_MAP_POINTS) {
        // Only these two modes can ask for re-anchoring; in the others the flag stays false.
        reanchor = !mapPointUpdates(parameters, mode, filter, frames, result, pairs, engine, workspace);
    } else if (mode == MODE_TRACK_POINTS) {
        for (const slam::Slam::Result::PointOutput &point : result.points) {
            // Slots are looked up by track id, so a point without a track has nothing to be found
            // by.
            if (point.trackId < 0) continue;
            const int slot = frameTrail.findPointSlot(point.trackId);
            if (slot < 0) break;
            filter.initializePoint(slot, Eigen::Vector3d(point.position[0], point.position[1], point.position[2]));
        }
    } else if (mode == MODE_POSE_TRAIL || mode == MODE_ICP_POSE_TRAIL) {
        poseTrailUpdate(parameters, mode, filter, frames, result, pairs, debug);
    }
    // With a limit below 1, mapPointUpdates would accept nothing on every call, and its false
    // would be taken for disagreement with the map.
    if (p.maxVioMapPointUpdates < 1) util::fatal("x:%d", 1174);
    if (!reanchor) return;

    // No map point agreed with the filter: take the position and the heading
    // from SLAM's pose of the first matched key frame, the tilt from the filter.
    const SlamKeyFramePair &first = util::at(pairs, 0);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    util::relativePoseFromMatrices(worldToCamera(util::at(result.keyFrames, first.recordIndex)), position,
        orientation, util::at(frames, 0)->getCameraMatrix());
    // Frame trail elements are one ahead of filter trail poses: element 3 is trail pose 2.
    const int trailIndex = first.element - 1;
    filter.alignToPose(
        position, util::yawAlignedOrientation(orientation, filter.getTrailOrientation(trailIndex)), trailIndex);
}

bool SlamMapUpdate::mapPointUpdates(const Parameters &parameters, int mode, EKF &filter,
    const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
    const std::vector<SlamKeyFramePair> &pairs, std::mt19937 &engine, VpsWorkspace &workspace) {
    const SlamParameters &p = parameters.slam;
    // Gates and noise in normalized image coordinates, as in the visual update.
    const double f = util::at(frames, 0)->camera->getFocalLength();
    const double chiSquareSigma = p.vioMapPointGatingThreshold / f;
    const double sigma = p.vioMapPointNoise / f;

    std::vector<FrameChoice> &choice = workspace.choice;
    choice.clear();
    pairOfRecord.clear();
    if (mode == MODE_MAP_POINTS) {
        // In this mode every point is measured in all matched key frames, so the choice and the
        // size of z are set once, before the loop. The other mode rebuilds both for each point.
        for (const SlamKeyFramePair &pair : pairs) choice.push_back(FrameChoice{pair.element, 0});
        z.resize(2 * static_cast<Eigen::Index>(pairs.size()));
    } else {
        // Lets a link's key-frame index be turned into a position in pairs; key frames that were
        // not matched are absent.
        for (std::size_t i = 0; i < pairs.size(); ++i) pairOfRecord[pairs[i].recordIndex] = i;
    }
    // Map points are fixed: nothing about them depends on the state.
    TrackPoint &point = workspace.point;
    point.positionDerivatives.clear();
    point.orientationDerivatives.clear();
    point.timeOffsetDerivative.setZero();
    // The request holds pointers, so the loop can refill the choice, velocities and records in
    // place without setting it up again.
    LinearizationRequest &request = workspace.linearization;
    request.point = &point;
    request.normalizedVelocities = &workspace.velocities;
    request.cameraPoses = &workspace.records;
    request.frameChoice = &choice;
    request.stateSize = filter.getStateSize();
    request.compact = true;
    request.pointStateIndex = -1;
    request.estimateTimeOffset = false;

    // A copy, because the result is const and the order is about to change.
    mapPoints.assign(result.points.begin(), result.points.end());
    // The loop stops at maxVioMapPointUpdates, so the order decides which points are used.
    // Shuffling keeps it from being the same leading points each time.
    shuffle(mapPoints, engine);
    int accepted = 0;
    for (const slam::Slam::Result::PointOutput &mapPoint : mapPoints) {
        if (accepted >= p.maxVioMapPointUpdates) break;
        const Eigen::Vector3d position(mapPoint.position[0], mapPoint.position[1], mapPoint.position[2]);
        if (mode == MODE_MAP_POINTS) {
            // Where SLAM's key-frame poses put the point in each key frame's image.
            bool behind = false;
            for (std::size_t j = 0; j < pairs.size(); ++j) {
                Eigen::Vector4d X =
                    worldToCamera(util::at(result.keyFrames, pairs[j].recordIndex)) * position.homogeneous();
                X /= X(3);
                // Written as a negation so that a depth that is not a number also counts as behind
                // the camera.
                if (j == 0 && !(X(2) > 0)) {
                    util::warn("should not happen");
                    behind = true;
                    break;
                }
                // A point at (1, 2, 4) in the camera gives 0.25 and 0.5. Pair j fills entries 2j
                // and 2j + 1, the same order as choice.
                z(2 * j) = X(0) / X(2);
                z(2 * j + 1) = X(1) / X(2);
            }
            if (behind) continue;
        } else {
            if (mapPoint.trackId >= 0) continue;
            choice.clear();
            std::vector<double> observed;
            for (const slam::Slam::Result::PointLink &link : mapPoint.links) {
                const auto it = pairOfRecord.find(link.keyFrameIndex);
                if (it == pairOfRecord.end()) continue;
                const auto &observation =
                    util::at(util::at(result.keyFrames, link.keyFrameIndex).observations, link.observationIndex);
                // choice and observed grow together, so that entries 2k and 2k + 1 of z belong to
                // choice[k].
                choice.push_back(FrameChoice{pairs[it->second].element, 0});
                observed.push_back(observation.x);
                observed.push_back(observation.y);
            }
            // A point seen in no matched key frame measures nothing.
            if (choice.empty()) continue;
            // Assigning copies the values into z, which is needed because observed is gone at the
            // end of this iteration.
            z = Eigen::Map<const Eigen::VectorXd>(observed.data(), static_cast<Eigen::Index>(observed.size()));
        }
        workspace.velocities.assign(choice.size(), Eigen::Vector2d::Zero());
        // Built anew for each point, since every accepted update moves the poses the next point is
        // linearized at.
        buildCameraPoseRecords(filter, frames, choice, workspace.records);
        point.position = position;
        if (linearizeTrack(request, workspace.H, workspace.h, filter.getLayout()) != 0) continue;
        // Tested before the update, so a rejected point leaves the state as it was and does not
        // count towards the limit.
        if (filter.outlierTest(workspace.H, workspace.h, z, chiSquareSigma, -1.0) != 0) continue;
        filter.update(workspace.H, workspace.h, z, sigma);
        ++accepted;
    }
    // Also false when there was nothing to try, for example with an empty map, so apply re-anchors
    // in that case too.
    return accepted > 0;
}

void SlamMapUpdate::poseTrailUpdate(const Parameters &parameters, int mode, EKF &filter,
    const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
    const std::vector<SlamKeyFramePair> &pairs, const DebugAPI *debug) {
    const SlamParameters &p = parameters.slam;
    // The ICP mode needs both the setting and a result that ICP has in fact refined.
    if (mode == MODE_ICP_POSE_TRAIL && !(p.icpEnabled && result.icpRefined)) return;
    struct Collected {
        Eigen::Matrix4d worldToCamera;
        int trailIndex;
    };
    std::vector<Collected> collected;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // ICP mode uses just the first two key frames of the result. If either is not matched, the
        // whole update is skipped before the filter is touched.
        if (mode == MODE_ICP_POSE_TRAIL && pairs[i].recordIndex != i) return;
        collected.push_back({worldToCamera(util::at(result.keyFrames, pairs[i].recordIndex)), pairs[i].element - 1});
        if (mode == MODE_ICP_POSE_TRAIL && collected.size() == 2) break;
    }
    if (collected.size() < 2) return;

    const Eigen::Matrix4d C = util::at(frames, 0)->getCameraMatrix();
    if (debug) debug->clearSlamPoses();
    poses.clear();
    // The last matched key frame is the fixed point from which the corrected poses of the others
    // are built.
    const Collected &reference = collected.back();
    // The filter's world-to-camera matrix of the reference key frame.
    Eigen::Matrix4d filterReference;
    // Runs backwards so that the reference comes first and filterReference is set before the other
    // poses need it.
    for (std::size_t k = collected.size(); k-- > 0;) {
        TrailPoseMeasurement measurement;
        measurement.trailIndex = collected[k].trailIndex;
        Eigen::Matrix4d measuredWorldToCamera;
        if (k + 1 == collected.size() && p.vioPoseUpdateCorrected) {
            measurement.position = filter.getTrailPosition(reference.trailIndex);
            measurement.orientation = filter.getTrailOrientation(reference.trailIndex);
            filterReference = util::inversePoseMatrixTimes(measurement.position, measurement.orientation, C);
            measuredWorldToCamera = filterReference;
        } else {
            // With the correction, SLAM's motion from the reference key frame
            // applied to the filter's own reference pose.
            measuredWorldToCamera = p.vioPoseUpdateCorrected
                                        ? Eigen::Matrix4d(collected[k].worldToCamera *
                                                          reference.worldToCamera.inverse() * filterReference)
                                        : collected[k].worldToCamera;
            util::relativePoseFromMatrices(measuredWorldToCamera, measurement.position, measurement.orientation, C);
        }
        // Inverted to camera-to-world for display, and done for the reference pose as well.
        if (debug) debug->addSlamPose(measuredWorldToCamera.inverse().cast<float>());
        // Inserting at the front undoes the backward loop, so poses ends up in the order of pairs.
        poses.insert(poses.begin(), measurement);
    }
    if (p.vioPoseUpdateAbsolute) {
        filter.poseTrailUpdate(poses, p.vioPoseUpdateVariance, p.vioPoseUpdateOption);
    } else {
        filter.relativePoseTrailUpdate(poses, p.vioPoseUpdateVariance, p.vioPoseUpdateOption);
    }
}

} // namespace odometry
