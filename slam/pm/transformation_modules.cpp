/*
 * Decides when an iterative alignment of point clouds goes on, stops or fails, and applies the
 * rigid motion it finds. Each checker takes the starting matrix in init, which has to come before
 * the first check of a run, and is then given the current matrix once per iteration; true means go
 * on, false means stop. The bound checker reports failure by throwing instead. The transformation
 * class tests, repairs and applies 4x4 matrices: compute refuses what checkParameters rejects, and
 * correctParameters rebuilds a proper rotation from a drifted one.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "slam/pm/errors.hpp"
#include "slam/pm/module_makers.hpp"
#include "slam/pm/module_parameters.hpp"

namespace slam::pm {
namespace {

// Uses trace = 1 + 2 cos(angle): a quarter turn has trace 1, giving acos(0) = pi/2. Rounding can
// push the cosine slightly past 1 or -1, where acos returns NaN, hence the clamp. The result lies
// in [0, pi] and has no sign.
double rotationAngle(const Eigen::Matrix3d &rotation) {
    return std::acos(std::clamp((rotation.trace() - 1) / 2, -1.0, 1.0));
}

// Stops after "maxIterationCount" steps.
class CounterChecker : public TransformationChecker {
public:
    explicit CounterChecker(const Parameters &parameters) {
        const ModuleParameters read("CounterTransformationChecker", parameters, {"maxIterationCount"});
        maxIterations = read.integer("maxIterationCount", 40);
    }
    // Restarts the count, so one checker can serve several runs.
    void init(const Eigen::Matrix4f &) override { iterations = 0; }
    // Counts before comparing: with the default of 40, calls 1 to 39 return true and call 40
    // returns false. A limit of 0 or 1 stops at the first call.
    bool check(const Eigen::Matrix4f &) override { return ++iterations < maxIterations; }

private:
    int maxIterations = 40;
    int iterations = 0;
};

// Stops once a step changes the rotation by less than "minDiffRotErr" radians
// and the translation by less than "minDiffTransErr".
class DifferentialChecker : public TransformationChecker {
public:
    explicit DifferentialChecker(const Parameters &parameters) {
        const ModuleParameters read("DifferentialTransformationChecker", parameters,
            {"minDiffRotErr", "minDiffTransErr"});
        minRotation = read.number("minDiffRotErr", 0.001);
        minTranslation = read.number("minDiffTransErr", 0.001);
    }
    void init(const Eigen::Matrix4f &start) override { previous = start.cast<double>(); }
    bool check(const Eigen::Matrix4f &current) override {
        const Eigen::Matrix4d now = current.cast<double>();
        // The transpose is the inverse of a rotation, so the product is the turn from the previous
        // pose to this one. It is formed in double because acos is steep near 1: 0.001 radians
        // lowers the cosine by just 5e-7, about eight float steps.
        const double rotation = rotationAngle(previous.topLeftCorner<3, 3>().transpose() * now.topLeftCorner<3, 3>());
        const double translation = (now.topRightCorner<3, 1>() - previous.topRightCorner<3, 1>()).norm();
        // Moves the reference on, so the next call measures a single step and not the motion since
        // init.
        previous = now;
        // Both changes must be small to stop. A NaN makes the comparison false, so the checker
        // then asks to go on.
        return !(rotation < minRotation && translation < minTranslation);
    }

private:
    double minRotation = 0.001, minTranslation = 0.001;
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
};

// Refuses a motion from the start beyond "maxRotationNorm" radians or
// "maxTranslationNorm" metres.
class BoundChecker : public TransformationChecker {
public:
    explicit BoundChecker(const Parameters &parameters) {
        const ModuleParameters read("BoundTransformationChecker", parameters,
            {"maxRotationNorm", "maxTranslationNorm"});
        maxRotation = read.number("maxRotationNorm", 1);
        maxTranslation = read.number("maxTranslationNorm", 1);
    }
    void init(const Eigen::Matrix4f &begin) override { start = begin.cast<double>(); }
    bool check(const Eigen::Matrix4f &current) override {
        const Eigen::Matrix4d now = current.cast<double>();
        // Unlike in the differential checker, the reference stays at the pose given to init, so
        // many small steps add up against the bound.
        const double rotation = rotationAngle(start.topLeftCorner<3, 3>().transpose() * now.topLeftCorner<3, 3>());
        const double translation = (now.topRightCorner<3, 1>() - start.topRightCorner<3, 1>()).norm();
        // A motion exactly at a bound passes. The isfinite test is needed because a NaN
        // translation compares false with any limit.
        if (rotation > maxRotation || translation > maxTranslation || !std::isfinite(translation))
            throw ConvergenceError("the motion exceeds the bounds of rotation or translation");
        return true;
    }

private:
    double maxRotation = 1, maxTranslation = 1;
    Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
};

// Moves points by a rigid motion and rotates their directional descriptors.
class RigidTransformation : public Transformation {
public:
    explicit RigidTransformation(const Parameters &parameters) {
        const ModuleParameters read("RigidTransformation", parameters, {});
    }

    DataPoints compute(const DataPoints &input, const Eigen::Matrix4f &parameters) const override {
        if (!checkParameters(parameters))
            throw TransformationError("RigidTransformation: the matrix is not a rigid transformation");
        // Works on a copy, so the input stays as it was and feature rows after the third, as well
        // as the other descriptors, carry over.
        DataPoints output = input;
        const Eigen::Matrix3f rotation = parameters.topLeftCorner<3, 3>();
        output.features.topRows<3>() =
            (rotation * input.features.topRows<3>()).colwise() + parameters.topRightCorner<3, 1>();
        for (const char *name : {"normals", "observationDirections"}) {
            if (output.descriptorExists(name)) {
                auto view = output.getDescriptorViewByName(name);
                // Directions turn but do not shift, so the translation is left out. Eigen
                // evaluates a matrix product into a temporary before assigning, which lets view
                // stand on both sides; noalias() would break this.
                view = rotation * view;
            }
        }
        return output;
    }

    bool checkParameters(const Eigen::Matrix4f &parameters) const override {
        // Must come first: a NaN would make the comparisons below meaningless.
        if (!parameters.allFinite()) return false;
        const Eigen::Matrix4d m = parameters.cast<double>();
        const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
        const double tolerance = 1e-3;
        // Checks for unit, mutually perpendicular columns. The tolerance is tight on scale: a
        // factor of 1.001 gives 1.002 on the diagonal and is rejected.
        if ((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() > tolerance)
            return false;
        // A mirror such as diag(1, 1, -1) passes the test above but has determinant -1.
        if (std::abs(rotation.determinant() - 1) > tolerance) return false;
        return (m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= tolerance;
    }

    Eigen::Matrix4f correctParameters(const Eigen::Matrix4f &parameters) const override {
        const Eigen::Matrix3d rotation = parameters.topLeftCorner<3, 3>().cast<double>();
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
        // U Vᵀ is the nearest orthogonal matrix but may be a mirror. Eigen sorts singular values
        // in decreasing order, so flipping the last direction changes the matrix least: diag(1, 1,
        // -0.9) becomes the identity.
        fix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        Eigen::Matrix4f corrected = Eigen::Matrix4f::Identity();
        corrected.topLeftCorner<3, 3>() = (svd.matrixU() * fix * svd.matrixV().transpose()).cast<float>();
        corrected.topRightCorner<3, 1>() = parameters.topRightCorner<3, 1>();
        return corrected;
    }
};

} // namespace

// The classes above are local to this source, so other code gets them through these four
// functions. Each call makes a new object, while copies of one returned pointer share its
// iteration state.
std::shared_ptr<TransformationChecker> makeCounterChecker(const Parameters &parameters) {
    return std::make_shared<CounterChecker>(parameters);
}
std::shared_ptr<TransformationChecker> makeDifferentialChecker(const Parameters &parameters) {
    return std::make_shared<DifferentialChecker>(parameters);
}
std::shared_ptr<TransformationChecker> makeBoundChecker(const Parameters &parameters) {
    return std::make_shared<BoundChecker>(parameters);
}
std::shared_ptr<Transformation> makeRigidTransformation(const Parameters &parameters) {
    return std::make_shared<RigidTransformation>(parameters);
}

} // namespace slam::pm
