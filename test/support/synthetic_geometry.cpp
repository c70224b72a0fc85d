/*
 * Draws random poses, points and observations from one seeded engine and builds scenes whose true
 * pose is known. All draws share that engine, so adding, dropping or moving one shifts the values
 * of those that follow. Each scene maker draws the pose first, then the outlier mask, then the
 * points one at a time, and derives each bearing from the observed point, noise and replacement
 * included.
 */
#include "test/support/synthetic_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace test_support {

double SyntheticGeometry::uniform(double lo, double hi) {
    // The divisor is 2^32, one more than the engine's largest output, so u stays below 1. An
    // output of 2147483648 gives u = 0.5, and uniform(2, 10) then returns 6.
    const double u = static_cast<double>(engine_()) / 4294967296.0;
    return lo + (hi - lo) * u;
}

double SyntheticGeometry::gaussian(double sigma) {
    // 1 - u lies in (0, 1], so the logarithm stays finite.
    const double u1 = 1.0 - uniform(0.0, 1.0);
    // Box-Muller yields a pair of normals; the sine one is dropped, so each call costs two engine
    // draws and keeps no state.
    const double u2 = uniform(0.0, 1.0);
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

int SyntheticGeometry::uniformInt(int lo, int hi) {
    // The + 1 includes hi: for lo = 3 and hi = 7 the range is 5, and an engine output of 12 gives
    // 3 + 12 % 5 = 5. hi must not be below lo, since hi = lo - 1 would make the range 0.
    const std::uint32_t range = static_cast<std::uint32_t>(hi - lo) + 1u;
    return lo + static_cast<int>(static_cast<std::uint32_t>(engine_()) % range);
}

Eigen::Vector3d SyntheticGeometry::unitVector() {
    // Bands of equal height on a sphere have equal area, so a uniform z with a uniform angle
    // around it spreads directions evenly, without crowding at the poles.
    const double z = uniform(-1.0, 1.0);
    const double phi = uniform(0.0, 2.0 * 3.14159265358979323846);
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    return Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi), z);
}

Eigen::Matrix3d SyntheticGeometry::rotation(double maxAngleRadians) {
    const Eigen::Vector3d axis = unitVector();
    const double angle = uniform(0.0, maxAngleRadians);
    return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

Eigen::Vector3d SyntheticGeometry::translation(double minLength, double maxLength) {
    return uniform(minLength, maxLength) * unitVector();
}

Eigen::Vector3d SyntheticGeometry::pointInFrontOfCamera(double minDepth, double maxDepth, double halfExtent) {
    const double depth = uniform(minDepth, maxDepth);
    // x and y are normalized coordinates, so they are scaled by the depth: x = 0.5 at depth 4
    // gives X = 2, which projects back to 0.5.
    const double x = uniform(-halfExtent, halfExtent);
    const double y = uniform(-halfExtent, halfExtent);
    return Eigen::Vector3d(x * depth, y * depth, depth);
}

std::vector<int> SyntheticGeometry::distinctIndices(int count, int size) {
    // Each step swaps a random one of the entries not yet placed into position i, so the leading
    // entries never repeat. A count above size yields all the indices.
    std::vector<int> order(size);
    for (int i = 0; i < size; ++i) order[i] = i;
    // Partial Fisher-Yates with plain modulo draws.
    for (int i = 0; i < count && i < size; ++i) std::swap(order[i], order[uniformInt(i, size - 1)]);
    order.resize(std::min(count, size));
    std::sort(order.begin(), order.end());
    return order;
}

Eigen::Vector2d project(const Eigen::Vector3d &cameraPoint) {
    // The depth must not be zero. Its sign is lost: a point and its mirror image through the
    // camera centre project alike.
    return cameraPoint.head<2>() / cameraPoint.z();
}

Eigen::Vector3d bearing(const Eigen::Vector2d &normalizedPoint) {
    return normalizedPoint.homogeneous().normalized();
}

namespace {

Eigen::Vector2d noisy(const Eigen::Vector2d &point, double noise, SyntheticGeometry &random) {
    // Without noise nothing is drawn and the observation stays exact.
    if (noise <= 0.0) return point;
    return point + Eigen::Vector2d(random.gaussian(noise), random.gaussian(noise));
}

// An observation in the field of view at least minOffset away from the true one.
Eigen::Vector2d outlierObservation(const Eigen::Vector2d &truth, const SceneOptions &options,
                                   SyntheticGeometry &random) {
    // Ends only if part of the field of view lies far enough from the truth. With the default half
    // extent 0.7 and offset 0.05, the excluded disc covers at most 0.4 % of the square.
    for (;;) {
        const Eigen::Vector2d candidate(random.uniform(-options.halfExtent, options.halfExtent),
                                        random.uniform(-options.halfExtent, options.halfExtent));
        if ((candidate - truth).norm() >= options.minOutlierOffset) return candidate;
    }
}

std::vector<bool> outlierMask(const SceneOptions &options, SyntheticGeometry &random) {
    // The number of outliers is fixed, not left to chance per point. Rounding keeps 0.3 * 200 at
    // 60 even if the product lands slightly below it.
    const int count = static_cast<int>(std::lround(options.outlierRatio * options.pointCount));
    std::vector<bool> mask(options.pointCount, false);
    for (int index : random.distinctIndices(count, options.pointCount)) mask[index] = true;
    return mask;
}

bool inView(const Eigen::Vector3d &cameraPoint, const SceneOptions &options) {
    return cameraPoint.z() >= options.minDepth && cameraPoint.z() <= options.maxDepth &&
           std::abs(cameraPoint.x()) <= options.halfExtent * cameraPoint.z() &&
           std::abs(cameraPoint.y()) <= options.halfExtent * cameraPoint.z();
}

} // namespace

AbsolutePoseScene makeAbsolutePoseScene(const SceneOptions &options, SyntheticGeometry &random) {
    AbsolutePoseScene scene;
    scene.worldToCameraRotation = random.rotation(options.maxRotationAngle);
    scene.worldToCameraTranslation = random.translation(options.minTranslation, options.maxTranslation);
    // The centre C maps to the camera's origin: 0 = R C + t gives C = -R^T t.
    scene.cameraPosition = -scene.worldToCameraRotation.transpose() * scene.worldToCameraTranslation;
    scene.isOutlier = outlierMask(options, random);
    for (int i = 0; i < options.pointCount; ++i) {
        // Points are drawn in the camera frame and carried back to the world, so each is in view
        // at once and none has to be redrawn.
        const Eigen::Vector3d cameraPoint =
            random.pointInFrontOfCamera(options.minDepth, options.maxDepth, options.halfExtent);
        const Eigen::Vector3d worldPoint =
            scene.worldToCameraRotation.transpose() * (cameraPoint - scene.worldToCameraTranslation);
        const Eigen::Vector2d truth = project(cameraPoint);
        const Eigen::Vector2d observed =
            scene.isOutlier[i] ? outlierObservation(truth, options, random) : noisy(truth, options.noise, random);
        scene.worldPoints.push_back(worldPoint);
        scene.cameraPoints.push_back(cameraPoint);
        scene.normalizedPoints.push_back(observed);
        scene.bearings.push_back(bearing(observed));
    }
    return scene;
}

TwoViewScene makeTwoViewScene(const SceneOptions &options, SyntheticGeometry &random) {
    TwoViewScene scene;
    scene.rotation = random.rotation(options.maxRotationAngle);
    scene.position = random.translation(options.minTranslation, options.maxTranslation);
    scene.translation = -scene.rotation * scene.position;
    scene.isOutlier = outlierMask(options, random);
    for (int i = 0; i < options.pointCount; ++i) {
        Eigen::Vector3d point, secondPoint;
        // The draw guarantees the first view only, so it repeats until the second camera sees the
        // point as well. The options must let the two views overlap within the depth range, or the
        // loop does not end.
        do {
            point = random.pointInFrontOfCamera(options.minDepth, options.maxDepth, options.halfExtent);
            secondPoint = scene.rotation * point + scene.translation;
        } while (!inView(secondPoint, options));
        const Eigen::Vector2d observed1 = noisy(project(point), options.noise, random);
        const Eigen::Vector2d truth2 = project(secondPoint);
        // Only the second observation of an outlier is replaced; the first still belongs to the
        // true point, which makes the pair a false match.
        const Eigen::Vector2d observed2 =
            scene.isOutlier[i] ? outlierObservation(truth2, options, random) : noisy(truth2, options.noise, random);
        scene.points.push_back(point);
        scene.normalizedPoints1.push_back(observed1);
        scene.normalizedPoints2.push_back(observed2);
        scene.bearings1.push_back(bearing(observed1));
        scene.bearings2.push_back(bearing(observed2));
    }
    return scene;
}

} // namespace test_support
