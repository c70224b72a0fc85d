#ifndef VEXOLAN_TEST_TRACKER_TWO_VIEW_SCENE_HPP
#define VEXOLAN_TEST_TRACKER_TWO_VIEW_SCENE_HPP

#include "test/tracker/frame_fixtures.hpp"
#include "tracker/track.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>

#include <cstdint>
#include <random>
#include <vector>

namespace test_fixtures {

// A parallel stereo rig of two 640x480 pinhole cameras (focal length 400), the
// second `baseline` metres right of the first.
inline ConfiguredPair stereoRig(double baseline = 0.1) {
    return ConfiguredPair(pinhole(400, 640, 480), pinhole(400, 640, 480), Eigen::Matrix4d::Identity(),
        util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-baseline, 0, 0)));
}

// The same tracks in two frames: previous[i] and current[i] belong together.
struct TwoViewTracks {
    std::vector<tracker::Track> previous;
    std::vector<tracker::Track> current;
    // Whether the current first observation of track i was moved off its point.
    std::vector<bool> outlier;
};

// How the tracks are made.
struct TrackSceneOptions {
    std::size_t count = 200;
    // Tracks seen by both cameras in both frames, else by the first camera only.
    bool stereo = false;
    // Every track whose index modulo 5 is 4 is an outlier when set (20 %).
    bool outliers = false;
    std::uint32_t seed = 1;
};

// Points of the previous first camera's frame, seen by the rig before and
// after it moved: a point X of the previous first camera lies at
// motion * X in the current first camera. Outliers have their current first
// observation moved up or down by 30 to 60 pixels, across the epipolar lines
// of a sideways motion, so that the relative pose can tell them too.
inline TwoViewTracks makeTwoViewTracks(
    const ConfiguredPair &rig, const Eigen::Matrix4d &motion, const TrackSceneOptions &options) {
    std::mt19937 engine(options.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const tracker::Camera &first = *rig.a().camera;
    const tracker::Camera &second = *rig.b().camera;
    const Eigen::Matrix4d firstToSecond = rig.b().getCameraMatrix() * rig.a().getCameraMatrix().inverse();
    const auto transform = [](const Eigen::Matrix4d &T, const Eigen::Vector3d &X) -> Eigen::Vector3d {
        return T.topLeftCorner<3, 3>() * X + T.block<3, 1>(0, 3);
    };
    const auto toPoint = [](const Eigen::Vector2d &p) { return tracker::Feature::Point{float(p.x()), float(p.y())}; };
    TwoViewTracks tracks;
    while (tracks.previous.size() < options.count) {
        const double depth = 2 + 6 * unit(engine);
        const Eigen::Vector3d X(depth * (unit(engine) - 0.5) * 1.4, depth * (unit(engine) - 0.5) * 1.0, depth);
        Eigen::Vector2d p0, p1, c0, c1;
        if (!first.rayToPixel(X, p0) || !first.rayToPixel(transform(motion, X), c0)) continue;
        if (options.stereo && (!second.rayToPixel(transform(firstToSecond, X), p1) ||
                                  !second.rayToPixel(transform(firstToSecond * motion, X), c1))) {
            continue;
        }
        const bool outlier = options.outliers && tracks.previous.size() % 5 == 4;
        if (outlier) {
            const double length = 30 + 30 * unit(engine);
            c0.y() += unit(engine) < 0.5 ? -length : length;
        }
        if (!first.isValidPixel(p0) || !first.isValidPixel(c0)) continue;
        if (options.stereo && (!second.isValidPixel(p1) || !second.isValidPixel(c1))) continue;
        tracker::Track previous;
        previous.id = static_cast<int>(tracks.previous.size()) + 1;
        previous.camera = {0, options.stereo ? 1 : -1};
        previous.status = {tracker::TrackStatus::OBSERVED,
            options.stereo ? tracker::TrackStatus::OBSERVED : tracker::TrackStatus::NONE};
        previous.point[0] = toPoint(p0);
        tracker::Track current = previous;
        current.point[0] = toPoint(c0);
        if (options.stereo) {
            previous.point[1] = toPoint(p1);
            current.point[1] = toPoint(c1);
        }
        tracks.previous.push_back(previous);
        tracks.current.push_back(current);
        tracks.outlier.push_back(outlier);
    }
    return tracks;
}

// A rotation by `angle` radians about `axis`, with the translation t.
inline Eigen::Matrix4d motion(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
    return util::rigidTransform(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(), t);
}

} // namespace test_fixtures

#endif
