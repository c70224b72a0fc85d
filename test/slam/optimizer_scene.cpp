/*
 * Builds a synthetic map with known truth, so that optimisers can be measured by how well they
 * restore it. Poses come from optimizerScenePose, a pure function of the key frame id, which lets
 * callers recompute the truth after perturbScene has moved the map. The usual order is to build
 * the scene, then perturb it or open a further key frame.
 */
#include "test/slam/optimizer_scene.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "test/slam/small_map.hpp"

namespace slam_test {
namespace {

// Three independent normal values have no preferred direction, so normalizing them spreads the
// directions evenly over the sphere.
Eigen::Vector3d randomUnit(std::mt19937 &random) {
    std::normal_distribution<double> normal;
    Eigen::Vector3d v(normal(random), normal(random), normal(random));
    return v.normalized();
}

} // namespace

util::Pose optimizerScenePose(int keyFrameId) {
    const double angle = 0.01 * keyFrameId;
    return util::Pose(Eigen::Vector3d(0.1 * (keyFrameId - 1), 0.02 * std::sin(keyFrameId), 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY())));
}

std::unique_ptr<slam::Map> buildOptimizerScene(const OptimizerSceneOptions &options) {
    std::mt19937 random(options.seed);
    // The x range leaves about 1 m beyond both ends of the path: with 30 key frames it is -1 to 4
    // m, while the cameras run from 0 to 2.9 m.
    std::uniform_real_distribution<double> x(-1.0, 0.1 * options.keyFrames + 1.0), y(-1.5, 1.5), z(4.0, 8.0);
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(0);
    camera.model = slam::Camera::Model::build(0, nullptr, 0);

    for (int id = 1; id <= options.keyFrames; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.frameNumber = id;
        keyFrame.time = 0.1 * id;
        keyFrame.pose = optimizerScenePose(id);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.vioPrior = true;
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        slam::PoseLink::Uncertainty uncertainty = {};
        // The array holds two 3x3 blocks one after the other; i = 0, 1, 2 sets the diagonals 0, 4,
        // 8 and 9, 13, 17.
        for (int i = 0; i < 3; ++i) {
            uncertainty[4 * i] = 1e-4f;
            uncertainty[9 + 4 * i] = 1e-4f;
        }
        map->addOdometryLink(id - 1, id) = slam::PoseLink(
            util::composePoses(util::invertPose(optimizerScenePose(id)), optimizerScenePose(id - 1)), uncertainty);
    }

    std::vector<int> keyFrameIds(options.keyFrames);
    std::iota(keyFrameIds.begin(), keyFrameIds.end(), 1);
    for (int pointId = 1; pointId <= options.points; ++pointId) {
        slam::MapPoint &point = map->addMapPoint(pointId);
        point.position = Eigen::Vector3d(x(random), y(random), z(random));
        if (options.descriptors) map->addDescriptor(pointId, testDescriptor(std::uint32_t(pointId)), 32);
        int observers = options.keyFrames;
        if (options.observersPerPoint > 0) {
            // The start of a shuffled id list gives distinct observers without a duplicate check.
            // The list stays shuffled for the next point, which does no harm as it still holds
            // each id once.
            std::shuffle(keyFrameIds.begin(), keyFrameIds.end(), random);
            observers = std::min(options.observersPerPoint, options.keyFrames);
        }
        std::vector<int> chosen(keyFrameIds.begin(), keyFrameIds.begin() + observers);
        std::sort(chosen.begin(), chosen.end());
        for (int keyFrameId : chosen) observeFromPose(*map, keyFrameId, pointId);
    }
    return map;
}

// Only map poses and point positions move; VIO poses, odometry links and observations keep the
// truth. Passing 2 as firstMoved leaves key frame 1 in place as an anchor. Each offset has exactly
// the given length, only its direction is random.
void perturbScene(slam::Map &map, int firstMoved, double translation, double rotationDegrees, double pointOffset,
    std::uint32_t seed) {
    std::mt19937 random(seed);
    for (auto &entry : map.keyFrames()) {
        if (entry.first < firstMoved) continue;
        util::Pose &pose = entry.second.pose;
        pose.position += translation * randomUnit(random);
        pose.orientation =
            Eigen::Quaterniond(Eigen::AngleAxisd(rotationDegrees * M_PI / 180, randomUnit(random))) * pose.orientation;
    }
    for (auto &entry : map.mapPoints()) entry.second.position += pointOffset * randomUnit(random);
}

// Needs current to be at least 3, because the uncertainty is copied from the link between current
// - 2 and current - 1.
slam::KeyFrame &openCurrentKeyFrame(slam::Map &map, int current) {
    slam::KeyFrame &kf = map.beginKeyFrame(current);
    kf.pose = optimizerScenePose(current);
    kf.vioPose = kf.pose;
    map.setPreviousKeyFrame(current, current - 1);
    const slam::PoseLink &link = map.odometryLink(current - 2, current - 1);
    map.addOdometryLink(current - 1, current) = slam::PoseLink(
        util::composePoses(util::invertPose(kf.pose), optimizerScenePose(current - 1)), link.uncertainty);
    for (const auto &entry : map.mapPoints()) observeFromPose(map, current, entry.first);
    return kf;
}

} // namespace slam_test
