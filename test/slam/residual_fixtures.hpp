#ifndef VEXOLAN_TEST_SLAM_RESIDUAL_FIXTURES_HPP
#define VEXOLAN_TEST_SLAM_RESIDUAL_FIXTURES_HPP

// Random states, cameras and records for the tests and benchmarks of the
// optimiser's residuals.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/camera_projection.hpp"
#include "slam/problem_adapter.hpp"

namespace residual_fixtures {

// Parameter blocks owned by a test, with the pointer array a cost function takes.
struct ParameterBlocks {
    std::vector<std::vector<double>> blocks;

    std::vector<const double *> pointers() const {
        std::vector<const double *> result;
        for (const auto &block : blocks) result.push_back(block.data());
        return result;
    }
};

inline Eigen::Vector4d xyzw(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.x(), q.y(), q.z(), q.w()); }

inline Eigen::Quaterniond fromXyzw(const Eigen::Vector4d &q) { return Eigen::Quaterniond(q(3), q(0), q(1), q(2)); }

inline Eigen::Vector4d axisAngleXyzw(double angle, const Eigen::Vector3d &axis) {
    return xyzw(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

inline std::vector<double> toVector(const Eigen::VectorXd &v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// A random rotation, scaled off the unit sphere by a factor in [0.8, 1.25] when
// nonUnit is set: the residuals must be exactly differentiable there too.
inline Eigen::Vector4d randomQuaternion(std::mt19937 &rng, bool nonUnit) {
    std::normal_distribution<double> normal;
    Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    q.normalize();
    if (nonUnit) q *= std::uniform_real_distribution<double>(0.8, 1.25)(rng);
    return q;
}

inline Eigen::Vector3d randomVector(std::mt19937 &rng, double scale) {
    std::uniform_real_distribution<double> uniform(-scale, scale);
    return Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
}

// R of the homogeneous form, which the residuals use at any stored quaternion.
inline Eigen::Matrix3d homogeneousRotation(const Eigen::Vector4d &q) {
    const double x = q(0), y = q(1), z = q(2), w = q(3);
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return R;
}

// Intrinsics (f, cx, cy): u = f n + c.
inline const slam::optimization::CameraProjection &pinholeProjection() {
    static const slam::optimization::CameraProjection projection =
        [](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &u, Eigen::Matrix2d *byNormalized,
            double *byIntrinsics) {
            u = k[0] * n + Eigen::Vector2d(k[1], k[2]);
            if (byNormalized) *byNormalized = k[0] * Eigen::Matrix2d::Identity();
            if (byIntrinsics) {
                Eigen::Map<Eigen::Matrix<double, 2, 3>> E(byIntrinsics);
                E << n(0), 1, 0,
                    n(1), 0, 1;
            }
            return true;
        };
    return projection;
}

// Intrinsics (f, cx, cy, k): u = f (1 + k |n|^2) n + c, a radial model whose
// derivative by n is not diagonal. Fails beyond |n| = 2, where the model folds.
inline const slam::optimization::CameraProjection &radialProjection() {
    static const slam::optimization::CameraProjection projection =
        [](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &u, Eigen::Matrix2d *byNormalized,
            double *byIntrinsics) {
            const double r2 = n.squaredNorm();
            if (r2 > 4) return false;
            const double radial = 1 + k[3] * r2;
            u = k[0] * radial * n + Eigen::Vector2d(k[1], k[2]);
            if (byNormalized) {
                *byNormalized = k[0] * (radial * Eigen::Matrix2d::Identity() + 2 * k[3] * n * n.transpose());
            }
            if (byIntrinsics) {
                Eigen::Map<Eigen::Matrix<double, 2, 4>> E(byIntrinsics);
                E.col(0) = radial * n;
                E.col(1) = Eigen::Vector2d(1, 0);
                E.col(2) = Eigen::Vector2d(0, 1);
                E.col(3) = k[0] * r2 * n;
            }
            return true;
        };
    return projection;
}

inline Eigen::Matrix2f randomWeight(std::mt19937 &rng) {
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    Eigen::Matrix2f W;
    W << 2 + uniform(rng), uniform(rng), uniform(rng), 1.5f + uniform(rng);
    return W;
}

// Key-frame pose, map point and camera pose of a reprojection, the point placed
// at a random camera point in front of the camera (depth 2 to 6) whatever the
// quaternions' norms.
inline ParameterBlocks randomReprojectionBlocks(std::mt19937 &rng, bool nonUnit) {
    const Eigen::Vector3d keyFramePosition = randomVector(rng, 3);
    const Eigen::Vector4d keyFrameOrientation = randomQuaternion(rng, nonUnit);
    const Eigen::Vector3d cameraPosition = randomVector(rng, 0.2);
    const Eigen::Vector4d cameraOrientation = randomQuaternion(rng, nonUnit);
    Eigen::Vector3d cameraPoint = randomVector(rng, 0.8);
    cameraPoint.z() = std::uniform_real_distribution<double>(2, 6)(rng);
    const Eigen::Vector3d bodyPoint = homogeneousRotation(cameraOrientation).inverse() * (cameraPoint - cameraPosition);
    const Eigen::Vector3d mapPoint =
        keyFramePosition + homogeneousRotation(keyFrameOrientation).transpose().inverse() * bodyPoint;
    return ParameterBlocks{{toVector(keyFramePosition), toVector(keyFrameOrientation), toVector(mapPoint),
        toVector(cameraPosition), toVector(cameraOrientation)}};
}

inline slam::ProblemAdapter::ResidualBlock::ReprojectionError randomReprojectionRecord(std::mt19937 &rng) {
    slam::ProblemAdapter::ResidualBlock::ReprojectionError block;
    block.observation = randomVector(rng, 0.3).head<2>().cast<float>();
    block.weight = randomWeight(rng);
    return block;
}

// A variable-camera record and its blocks, intrinsics appended.
inline slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera randomVariableCameraRecord(
    std::mt19937 &rng, int intrinsicsCount, ParameterBlocks &blocks, bool nonUnit) {
    slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera block;
    block.observation = Eigen::Vector2f(320, 240) + randomVector(rng, 30).head<2>().cast<float>();
    block.weight = randomWeight(rng);
    block.intrinsicsCount = intrinsicsCount;
    block.projection = intrinsicsCount == 3 ? &pinholeProjection() : &radialProjection();
    blocks = randomReprojectionBlocks(rng, nonUnit);
    std::vector<double> intrinsics{400 + 50 * randomVector(rng, 1)(0), 320, 240};
    if (intrinsicsCount == 4) intrinsics.push_back(0.1 * randomVector(rng, 1)(0));
    blocks.blocks.push_back(intrinsics);
    return block;
}

// A velocity-and-biases block: velocity, gyroscope bias, accelerometer bias.
inline std::vector<double> randomVelocityBiases(std::mt19937 &rng) {
    Eigen::Matrix<double, 9, 1> b;
    b << randomVector(rng, 2), randomVector(rng, 0.01), randomVector(rng, 0.1);
    return toVector(b);
}

// Two random states: position, orientation, velocity and biases each.
inline ParameterBlocks randomStatePair(std::mt19937 &rng, bool nonUnit) {
    return ParameterBlocks{{toVector(randomVector(rng, 5)), toVector(randomQuaternion(rng, nonUnit)),
        randomVelocityBiases(rng), toVector(randomVector(rng, 5)), toVector(randomQuaternion(rng, nonUnit)),
        randomVelocityBiases(rng)}};
}

template <class Record> void fillInertialRecord(std::mt19937 &rng, Record &block) {
    block.referenceRotation = randomQuaternion(rng, false);
    block.gravityBasis.col(0) = randomVector(rng, 1).normalized();
    block.gravityBasis.col(1) = block.gravityBasis.col(0).cross(randomVector(rng, 1)).normalized();
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (Eigen::Index i = 0; i < block.weightMatrix.size(); ++i) block.weightMatrix.data()[i] = uniform(rng);
    for (Eigen::Index i = 0; i < block.offset.size(); ++i) block.offset(i) = uniform(rng);
}

inline slam::ProblemAdapter::ResidualBlock::VioFactor randomVioFactor(std::mt19937 &rng) {
    slam::ProblemAdapter::ResidualBlock::VioFactor block;
    fillInertialRecord(rng, block);
    return block;
}

inline slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> randomImuBlock(std::mt19937 &rng) {
    slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> block;
    fillInertialRecord(rng, block);
    block.deltaTime = 0.1f + 0.4f * std::uniform_real_distribution<float>(0, 1)(rng);
    return block;
}

} // namespace residual_fixtures

#endif
