#ifndef VEXOLAN_TEST_ODOMETRY_SLAM_RESULTS_HPP
#define VEXOLAN_TEST_ODOMETRY_SLAM_RESULTS_HPP

// SLAM results over the sideways walk of visual_scene: key frames at trail
// elements with camera poses, and map points observed where those poses put them.

#include <vector>

#include <Eigen/Dense>

#include "odometry/slam_map_update.hpp"
#include "test/odometry/visual_scene.hpp"
#include "tools/synthetic/rig.hpp"

namespace slam_results {

using Result = slam::Slam::Result;

// Frame of trail element e in a scene of `frames` frames.
inline int frameOf(int element, int frames = 6) { return frames - 1 - element; }

inline Eigen::Matrix4d cameraToWorld(const visual_scene::Scene &scene, int frame) {
    return synthetic::cameraToWorld(scene.rig.cameras[0], visual_scene::imuToWorldAt(frame), visual_scene::positionAt(frame));
}

// A valid result with key frames at the given elements, at the true camera
// poses unless cameraToWorlds gives them (first entries only), and their pairs.
inline Result keyFrames(const visual_scene::Scene &scene, const std::vector<int> &elements,
    std::vector<odometry::SlamKeyFramePair> &pairs, const std::vector<Eigen::Matrix4d> &cameraToWorlds = {}) {
    Result result;
    result.status = true;
    pairs.clear();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Result::KeyFrameOutput keyFrame;
        keyFrame.frameNumber = frameOf(elements[i]);
        const Eigen::Matrix4d pose =
            i < cameraToWorlds.size() ? cameraToWorlds[i] : cameraToWorld(scene, frameOf(elements[i]));
        Eigen::Map<Eigen::Matrix4d>(keyFrame.worldToCamera.data()) = pose.inverse();
        result.keyFrames.push_back(keyFrame);
        pairs.push_back({elements[i], i, keyFrame.frameNumber});
    }
    return result;
}

// count true points 3 to 6 m in front of the camera of frame 3, observed from
// every key frame of the result where its pose puts them.
inline void addPoints(const visual_scene::Scene &scene, Result &result, int count, int trackId) {
    const Eigen::Matrix4d anchor = cameraToWorld(scene, 3);
    for (int i = 0; i < count; ++i) {
        const double a = -0.4 + 0.8 * ((i * 7) % count) / count, b = -0.3 + 0.6 * ((i * 3) % count) / count;
        const Eigen::Vector3d world =
            (anchor * (Eigen::Vector3d(a, b, 1.0) * (3.0 + 3.0 * i / count)).homogeneous()).head<3>();
        Result::PointOutput point;
        point.id = i + 1;
        point.trackId = trackId;
        point.position = {world.x(), world.y(), world.z()};
        for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
            const Eigen::Vector3d c =
                (Eigen::Map<const Eigen::Matrix4d>(result.keyFrames[k].worldToCamera.data()) * world.homogeneous())
                    .head<3>();
            result.keyFrames[k].observations.push_back({static_cast<std::int64_t>(result.points.size()),
                static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z())});
            point.links.push_back({k, result.keyFrames[k].observations.size() - 1});
        }
        result.points.push_back(point);
    }
}

// Moves every pose of the filter by offset and gives their positions a 5 cm
// uncertainty, everything else nearly none.
inline void offsetTrail(visual_scene::Scene &scene, const odometry::Parameters &parameters,
    const Eigen::Vector3d &offset) {
    const odometry::EkfStateLayout &layout = scene.filter->layout;
    const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    Eigen::MatrixXd &P = scene.filter->writableCovariance();
    P.setZero();
    P.diagonal().setConstant(1e-8 * scale);
    for (int pose = -1; pose + 1 < static_cast<int>(scene.trail->size()) && pose < layout.trailLength; ++pose) {
        scene.filter->x.segment<3>(layout.positionIndex(pose)) += offset;
        P.diagonal().segment<3>(layout.positionIndex(pose)).setConstant(0.05 * 0.05 * scale);
    }
}

} // namespace slam_results

#endif
