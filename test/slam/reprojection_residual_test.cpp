/*
 * Checks the analytic reprojection residuals, with fixed and with variable camera intrinsics,
 * against several independent references. These are numbers worked out by hand, projections
 * computed through Eigen quaternions, an invariance under shifts, and automatic differentiation.
 * Parameters travel as an array of block pointers in a fixed order: key frame position and
 * orientation, map point, camera position and orientation, then the intrinsics for the variable
 * kind. A null entry in the matching Jacobian array means that the block's derivative is not
 * wanted.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "slam/problem_adapter.hpp"
#include "test/slam/reprojection_autodiff.hpp"
#include "test/slam/residual_fixtures.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using VariableCamera = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera;
using residual_fixtures::ParameterBlocks;
using RowMajor23 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;

// Fills output buffers before a call, so that a value nobody wrote can be told from a computed
// one.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Quaternions are stored as x, y, z, w, so {0, 0, 0, 1} is the identity and the point's map
// coordinates are also its camera coordinates.
ParameterBlocks identityPosesWithPoint(const Eigen::Vector3d &point) {
    return ParameterBlocks{{{0, 0, 0}, {0, 0, 0, 1}, {point.x(), point.y(), point.z()}, {0, 0, 0}, {0, 0, 0, 1}}};
}

TEST(ReprojectionResidualTest, PointInFrontOfIdentityCamera) {
    Reprojection block;
    // The observation, the point and the results are exact in binary, which is why the Jacobian
    // below can be compared with plain equality.
    block.observation = Eigen::Vector2f(0.125f, -0.25f);
    block.weight.setIdentity();
    const ParameterBlocks blocks = identityPosesWithPoint(Eigen::Vector3d(1, 2, 4));
    double residuals[2];
    std::array<double, 6> mapPointJacobian;
    double *jacobians[5] = {nullptr, nullptr, mapPointJacobian.data(), nullptr, nullptr};
    ASSERT_TRUE(Reprojection::evaluate(block, blocks.pointers().data(), residuals, jacobians));
    // The point (1, 2, 4) projects to (1/4, 2/4) = (0.25, 0.5), and the residual is projection
    // minus observation: 0.125 and 0.75.
    EXPECT_DOUBLE_EQ(residuals[0], 0.25 - 0.125);
    EXPECT_DOUBLE_EQ(residuals[1], 0.5 + 0.25);
    // Row by row, the derivative of (x/z, y/z): 1/z = 0.25 on the diagonal, and in the last column
    // -x/z² = -1/16 = -0.0625 and -y/z² = -2/16 = -0.125.
    EXPECT_EQ(mapPointJacobian, (std::array<double, 6>{0.25, 0, -0.0625, 0, 0.25, -0.125}));
}

// The residual against rotations and projections computed by Eigen from the same
// unit poses, for both kinds; a point behind the camera goes through its negative
// depth, since the residual has no depth test.
TEST(ReprojectionResidualTest, MatchesIndependentProjection) {
    std::mt19937 rng(5);
    for (int i = 0; i < 10; ++i) {
        ParameterBlocks blocks;
        const VariableCamera variable = residual_fixtures::randomVariableCameraRecord(rng, 3, blocks, false);
        // The first round swaps the random geometry for identity poses and a point at depth -3,
        // which projects to about (-0.167, 0.1). The variable record keeps its random observation
        // and weight.
        if (i == 0) {
            blocks.blocks[2] = {0.5, -0.3, -3};
            blocks.blocks[0] = {0, 0, 0};
            blocks.blocks[1] = {0, 0, 0, 1};
            blocks.blocks[3] = {0, 0, 0};
            blocks.blocks[4] = {0, 0, 0, 1};
        }
        Reprojection fixed;
        fixed.observation = Eigen::Vector2f(0.05f, -0.1f);
        fixed.weight = variable.weight;
        const auto q = [&blocks](int k) {
            return residual_fixtures::fromXyzw(Eigen::Map<const Eigen::Vector4d>(blocks.blocks[k].data()));
        };
        const auto v = [&blocks](int k) { return Eigen::Map<const Eigen::Vector3d>(blocks.blocks[k].data()); };
        // Subtracting the key frame position and applying the conjugate leads from map to body,
        // and the camera pose leads on to camera coordinates. The conjugate equals the inverse for
        // unit quaternions alone, so the blocks are drawn as unit poses.
        const Eigen::Vector3d cameraPoint = q(4) * (q(1).conjugate() * (v(2) - v(0))) + v(3);
        const Eigen::Vector2d normalized = cameraPoint.head<2>() / cameraPoint.z();
        const Eigen::Matrix2d W = variable.weight.cast<double>();
        const double *k = blocks.blocks[5].data();

        Eigen::Vector2d residuals;
        ASSERT_TRUE(Reprojection::evaluate(fixed, blocks.pointers().data(), residuals.data(), nullptr));
        EXPECT_TRUE(residuals.isApprox(W * (normalized - fixed.observation.cast<double>()), 1e-12));
        ASSERT_TRUE(VariableCamera::evaluate<3>(variable, blocks.pointers().data(), residuals.data(), nullptr));
        // With three intrinsics the model is one focal length k[0] and a principal point (k[1],
        // k[2]), so this residual is in image units, while the fixed one stays on the normalised
        // plane.
        const Eigen::Vector2d image = k[0] * normalized + Eigen::Vector2d(k[1], k[2]);
        EXPECT_TRUE(residuals.isApprox(W * (image - variable.observation.cast<double>()), 1e-12));
    }
}

// The residual uses the map point and the key frame position solely through their difference, so
// moving both by the same amount must leave it unchanged.
TEST(ReprojectionResidualTest, ShiftingPointAndKeyFrameTogetherChangesNothing) {
    std::mt19937 rng(9);
    const Reprojection block = residual_fixtures::randomReprojectionRecord(rng);
    ParameterBlocks blocks = residual_fixtures::randomReprojectionBlocks(rng, true);
    Eigen::Vector2d before, after;
    RowMajor23 byPosition, byPoint;
    double *jacobians[5] = {byPosition.data(), nullptr, byPoint.data(), nullptr, nullptr};
    ASSERT_TRUE(Reprojection::evaluate(block, blocks.pointers().data(), before.data(), jacobians));
    // Opposite derivatives follow from that difference. The comparison is exact, so the two blocks
    // must come from the same computed values and not from separate roundings.
    EXPECT_EQ(byPosition, -byPoint);
    // Blocks 0 and 2 are the key frame position and the map point. The shifted coordinates are
    // rounded anew, hence the tolerance below.
    for (const int k : {0, 2}) {
        for (double &value : blocks.blocks[k]) value += 0.75;
    }
    ASSERT_TRUE(Reprojection::evaluate(block, blocks.pointers().data(), after.data(), nullptr));
    EXPECT_TRUE(after.isApprox(before, 1e-12));
}

// What the projection is asked for, and that its failure writes nothing.
TEST(ReprojectionResidualTest, ProjectionRequestsAndFailure) {
    std::mt19937 rng(13);
    ParameterBlocks blocks;
    VariableCamera block = residual_fixtures::randomVariableCameraRecord(rng, 4, blocks, true);
    bool succeed = true, askedNormalized = false, askedIntrinsics = false;
    // Wraps the radial projection and notes which derivatives were requested. The block stores a
    // pointer to this object, so it must live as long as the block is evaluated.
    const slam::optimization::CameraProjection recording = [&](const Eigen::Vector2d &n, const double *k,
                                                               Eigen::Vector2d &u, Eigen::Matrix2d *byNormalized,
                                                               double *byIntrinsics) {
        askedNormalized = byNormalized != nullptr;
        askedIntrinsics = byIntrinsics != nullptr;
        // The real projection runs before succeed is looked at, so a forced failure still fills
        // the projection's own outputs. The evaluation must therefore hold results back until it
        // knows that the call succeeded.
        return residual_fixtures::radialProjection()(n, k, u, byNormalized, byIntrinsics) && succeed;
    };
    block.projection = &recording;
    std::array<double, 2> residuals{nan, nan};
    std::array<double, 8> byIntrinsics;
    byIntrinsics.fill(nan);
    RowMajor23 byPoint = RowMajor23::Constant(nan);
    double *none[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    double *pointOnly[6] = {nullptr, nullptr, byPoint.data(), nullptr, nullptr, nullptr};
    double *intrinsicsOnly[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, byIntrinsics.data()};

    struct Request {
        double **jacobians;
        bool normalized, intrinsics;
    };
    // Without a Jacobian array no derivative is requested. With one, the derivative by the
    // normalised point is requested even if all entries are null, while the one by the intrinsics
    // depends on the last entry.
    for (const Request &request : {Request{nullptr, false, false}, Request{none, true, false},
             Request{pointOnly, true, false}, Request{intrinsicsOnly, true, true}}) {
        ASSERT_TRUE(VariableCamera::evaluate<4>(block, blocks.pointers().data(), residuals.data(), request.jacobians));
        EXPECT_EQ(askedNormalized, request.normalized);
        EXPECT_EQ(askedIntrinsics, request.intrinsics);
    }
    // Shows that success does overwrite the NaN fill, which gives meaning to finding it intact
    // after a failure.
    EXPECT_FALSE(std::isnan(residuals[0]));

    succeed = false;
    residuals.fill(nan);
    byIntrinsics.fill(nan);
    byPoint.fill(nan);
    double *all[6] = {nullptr, nullptr, byPoint.data(), nullptr, nullptr, byIntrinsics.data()};
    EXPECT_FALSE(VariableCamera::evaluate<4>(block, blocks.pointers().data(), residuals.data(), all));
    EXPECT_TRUE(std::isnan(residuals[0]) && std::isnan(residuals[1]));
    EXPECT_TRUE(byPoint.array().isNaN().all());
    for (const double value : byIntrinsics) EXPECT_TRUE(std::isnan(value));
}

// The analytic Jacobians against automatic differentiation of the same residual,
// at non-unit quaternions.
TEST(ReprojectionResidualTest, JacobiansAgreeWithAutomaticDifferentiation) {
    std::mt19937 rng(17);
    for (int i = 0; i < 10; ++i) {
        const Reprojection block = residual_fixtures::randomReprojectionRecord(rng);
        const ParameterBlocks blocks = residual_fixtures::randomReprojectionBlocks(rng, true);
        // The Ceres cost function takes ownership of the functor by default, so the new here needs
        // no delete.
        residual_fixtures::AutoDiffReprojection::CostFunction automatic(new residual_fixtures::AutoDiffReprojection{
            block.observation.cast<double>(), block.weight.cast<double>()});
        // The sizes of the parameter blocks in order. Each Jacobian is a row-major 2 x size
        // matrix, so a quaternion block needs 8 values; the derivative is by all four components,
        // not by a rotation tangent.
        const int sizes[5] = {3, 4, 3, 3, 4};
        std::array<std::vector<double>, 5> analytic, reference;
        double *analyticPointers[5], *referencePointers[5];
        for (int k = 0; k < 5; ++k) {
            analytic[k].resize(2 * sizes[k]);
            reference[k].resize(2 * sizes[k]);
            analyticPointers[k] = analytic[k].data();
            referencePointers[k] = reference[k].data();
        }
        Eigen::Vector2d residuals, referenceResiduals;
        ASSERT_TRUE(Reprojection::evaluate(block, blocks.pointers().data(), residuals.data(), analyticPointers));
        ASSERT_TRUE(automatic.Evaluate(blocks.pointers().data(), referenceResiduals.data(), referencePointers));
        // Agreement at non-unit quaternions also requires both sides to use the same unnormalised
        // rotation form.
        EXPECT_TRUE(residuals.isApprox(referenceResiduals, 1e-13));
        for (int k = 0; k < 5; ++k) {
            const Eigen::Map<const Eigen::VectorXd> a(analytic[k].data(), 2 * sizes[k]);
            const Eigen::Map<const Eigen::VectorXd> r(reference[k].data(), 2 * sizes[k]);
            // The bound is absolute for small Jacobians and relative for large ones: 1e-12 at norm
            // 0, 1e-11 at norm 9.
            EXPECT_LT((a - r).norm(), 1e-12 * (1 + r.norm())) << "block " << k;
        }
    }
}

} // namespace
