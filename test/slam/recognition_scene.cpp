/*
 * Builds a small map in which a camera returns to a place seen earlier, with the true pose and the
 * matching point pairs known. Old key frames and their points come first; then a new current key
 * frame sees the shared points again, under new ids and moved by the drift. Equal descriptors tie
 * the two halves together, so a test can check the result pair by pair.
 */
#include "test/slam/recognition_scene.hpp"

#include <random>

#include "test/slam/small_map.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "util/parameters.hpp"

namespace slam_test {

RecognitionScene buildRecognitionScene(const RecognitionSceneOptions &options) {
    RecognitionScene scene;
    scene.map = slam::Map::build();
    slam::Map &map = *scene.map;
    slam::Camera &camera = map.addCamera(0);
    // Normalized model coordinates over a 640x480 pinhole image, as the key-frame creator builds them.
    camera.model =
        slam::Camera::Model::buildWrapped(odometry::Parameters().slam, test_fixtures::pinhole(400, 640, 480));

    // Old key frames stand close together at the place, all looking along +z.
    for (int id = 1; id <= options.oldKeyFrames; ++id) {
        slam::KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = 1.0 + 0.01 * id;
        keyFrame.pose = util::Pose(Eigen::Vector3d(0.02 * (id - 1), 0, 0), Eigen::Quaterniond::Identity());
        keyFrame.vioPose = keyFrame.pose;
        if (id > 1) map.setPreviousKeyFrame(id, id - 1);
    }
    // Age is counted from the newest old key frame; with three of them at 4.9 seconds, the first
    // is 4.92 old.
    const double currentTime = map.keyFrame(options.oldKeyFrames, false).time + options.ageSeconds;

    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5);
    std::uniform_real_distribution<double> depth(3.0, 6.0);
    // Keeps old ids clear of the current ones, which start at 1.
    const int oldBase = 10000;
    const int total = options.sharedPoints + options.otherPoints;
    for (int i = 0; i < total; ++i) {
        const int id = oldBase + i;
        slam::MapPoint &point = map.addMapPoint(id);
        point.position = Eigen::Vector3d(lateral(random), lateral(random), depth(random));
        map.addDescriptor(id, testDescriptor(static_cast<std::uint32_t>(id)), 32);
        std::vector<int> observers;
        // The other points ignore this function; an empty answer means that all old key frames see
        // the point.
        if (options.observersOf && i < options.sharedPoints) observers = options.observersOf(i);
        if (observers.empty()) {
            for (int k = 1; k <= options.oldKeyFrames; ++k) observers.push_back(k);
        }
        for (int k : observers) observeFromPose(map, k, id);
    }

    scene.currentId = options.oldKeyFrames + 1;
    scene.truePose = util::Pose(Eigen::Vector3d(0.05, 0.02, 0.1), Eigen::Quaterniond::Identity());
    slam::KeyFrame &current = map.beginKeyFrame(scene.currentId);
    current.time = currentTime;
    // Pose and points get the same drift, so the current camera sees its points just as the true
    // camera sees the old ones.
    current.pose = util::composePoses(options.drift, scene.truePose);
    current.vioPose = current.pose;
    for (int i = 0; i < options.sharedPoints; ++i) {
        const int id = 1 + i;
        slam::MapPoint &point = map.addPendingMapPoint(id);
        point.position = options.drift.transformPoint(map.mapPoint(oldBase + i, false).position);
        // Same seed as the old point's descriptor, which is what makes the two match.
        map.addDescriptor(id, testDescriptor(static_cast<std::uint32_t>(oldBase + i)), 32);
        observeFromPose(map, scene.currentId, id);
        scene.duplicates.emplace_back(id, oldBase + i);
    }
    return scene;
}

} // namespace slam_test
