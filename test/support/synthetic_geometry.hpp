#ifndef VEXOLAN_TEST_SUPPORT_SYNTHETIC_GEOMETRY_HPP
#define VEXOLAN_TEST_SUPPORT_SYNTHETIC_GEOMETRY_HPP

#include <Eigen/Dense>

#include <cstdint>
#include <random>
#include <vector>

namespace test_support {

// Seeded source of random rotations, translations and points for solver tests.
// Draws use the engine's raw output only, so scenes are the same on every
// standard library.
class SyntheticGeometry {
public:
    explicit SyntheticGeometry(std::uint32_t seed) : engine_(seed) {}

    // Uniform in [lo, hi).
    double uniform(double lo, double hi);
    // Zero-mean normal with the standard deviation (Box-Muller).
    double gaussian(double sigma);
    // Uniform integer in [lo, hi].
    int uniformInt(int lo, int hi);
    // Uniform direction on the unit sphere.
    Eigen::Vector3d unitVector();
    // Rotation about a uniformly random axis by an angle uniform in [0, maxAngleRadians].
    Eigen::Matrix3d rotation(double maxAngleRadians = 3.14159265358979323846);
    // Vector in a random direction with length uniform in [minLength, maxLength].
    Eigen::Vector3d translation(double minLength, double maxLength);
    // A point seen by a camera at the origin looking along +z: depth uniform in
    // [minDepth, maxDepth], normalized coordinates uniform in [-halfExtent, halfExtent].
    Eigen::Vector3d pointInFrontOfCamera(double minDepth, double maxDepth, double halfExtent);
    // `count` distinct indices of [0, size), ascending.
    std::vector<int> distinctIndices(int count, int size);

private:
    std::mt19937 engine_;
};

// The normalized image point (x / z, y / z) of a camera-frame point.
Eigen::Vector2d project(const Eigen::Vector3d &cameraPoint);
// The unit bearing of a normalized image point.
Eigen::Vector3d bearing(const Eigen::Vector2d &normalizedPoint);

// Settings of a scene; noise is a standard deviation in normalized image units.
struct SceneOptions {
    // Number of points.
    int pointCount = 100;
    // Depth range of the points in every camera that sees them.
    double minDepth = 2.0;
    double maxDepth = 10.0;
    // Half width of the field of view in normalized image units.
    double halfExtent = 0.7;
    // Largest rotation angle in radians, and length range of the translation.
    double maxRotationAngle = 0.5;
    double minTranslation = 0.5;
    double maxTranslation = 2.0;
    // Gaussian noise added to every observed normalized point of an inlier.
    double noise = 0.0;
    // Fraction of points whose observation is replaced by an unrelated one.
    double outlierRatio = 0.0;
    // Smallest distance in normalized units between an outlier and its true projection.
    double minOutlierOffset = 0.05;
};

// A camera observing world points: cameraPoint = worldToCameraRotation * worldPoint + worldToCameraTranslation.
struct AbsolutePoseScene {
    // Rotation from the world frame to the camera frame.
    Eigen::Matrix3d worldToCameraRotation;
    // Translation of the world-to-camera transform.
    Eigen::Vector3d worldToCameraTranslation;
    // Camera centre in the world frame, -R^T t.
    Eigen::Vector3d cameraPosition;
    // The points in the world frame, in front of the camera.
    std::vector<Eigen::Vector3d> worldPoints;
    // Noise-free camera-frame coordinates of the world points.
    std::vector<Eigen::Vector3d> cameraPoints;
    // Observations (noisy, outliers replaced).
    std::vector<Eigen::Vector2d> normalizedPoints;
    // Unit bearings of the observations.
    std::vector<Eigen::Vector3d> bearings;
    // Whether each observation is an outlier.
    std::vector<bool> isOutlier;
};

// Two cameras observing points given in the first camera's frame:
// secondPoint = rotation * (point - position) = rotation * point + translation.
struct TwoViewScene {
    // Rotation from the first camera's frame to the second camera's frame.
    Eigen::Matrix3d rotation;
    // Centre of the second camera in the first camera's frame.
    Eigen::Vector3d position;
    // -rotation * position.
    Eigen::Vector3d translation;
    // Points in the first camera's frame, in front of both cameras.
    std::vector<Eigen::Vector3d> points;
    // Observations in both views (noisy; for outliers the second view is replaced).
    std::vector<Eigen::Vector2d> normalizedPoints1;
    std::vector<Eigen::Vector2d> normalizedPoints2;
    // Unit bearings of the observations in each view.
    std::vector<Eigen::Vector3d> bearings1;
    std::vector<Eigen::Vector3d> bearings2;
    // Whether each correspondence is an outlier.
    std::vector<bool> isOutlier;
};

// Random pose (world-to-camera) and world points in front of the camera.
AbsolutePoseScene makeAbsolutePoseScene(const SceneOptions &options, SyntheticGeometry &random);
// Random relative pose and points in front of both cameras, within both fields of view.
TwoViewScene makeTwoViewScene(const SceneOptions &options, SyntheticGeometry &random);

} // namespace test_support

#endif
