/*
 * Runs the direct least-squares pose solver on synthetic scenes with a known pose and checks the
 * candidates it returns. The solver gives a set of poses, so the tests search it for the one
 * nearest to a reference instead of relying on a position in the list. They cover exact and noisy
 * data, removal of poses that put points behind the camera, appending to the outputs, and
 * independence from the random linear form. The last test leaves the solver out and chains the
 * optimality conditions and the Macaulay matrix on a cost with a known root.
 */
#include "theia/dls_pnp.hpp"

#include "theia/dls_macaulay.hpp"
#include "theia/dls_optimality_conditions.hpp"
#include "test/support/synthetic_geometry.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using test_support::AbsolutePoseScene;
using test_support::SyntheticGeometry;

// Rotations up to 143 degrees: the Cayley parameters of a half-turn are unbounded.
AbsolutePoseScene exactScene(SyntheticGeometry &random, int pointCount) {
    test_support::SceneOptions options;
    options.pointCount = pointCount;
    // The Cayley vector has length tan(angle / 2), so a limit of 2.5 radians keeps it below about
    // 3.01.
    options.maxRotationAngle = 2.5;
    return test_support::makeAbsolutePoseScene(options, random);
}

Eigen::Vector4d randomLinearForm(SyntheticGeometry &random) {
    return Eigen::Vector4d(random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1));
}

Eigen::Quaterniond trueRotation(const AbsolutePoseScene &scene) {
    return Eigen::Quaterniond(scene.worldToCameraRotation);
}

struct Candidates {
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
};

Candidates solve(const AbsolutePoseScene &scene, const Eigen::Vector4d &randomVector) {
    Candidates candidates;
    theia::DirectLeastSquaresPnp(
        scene.normalizedPoints, scene.worldPoints, randomVector, &candidates.rotations, &candidates.translations);
    return candidates;
}

// Index of the candidate nearest to the pose, by rotation angle plus translation distance.
int nearestCandidate(const Candidates &candidates, const Eigen::Quaterniond &rotation,
                     const Eigen::Vector3d &translation, double *distance) {
    // Without candidates the index stays -1 and the distance infinite, so a caller that only
    // bounds the distance from above still fails.
    int best = -1;
    *distance = INFINITY;
    for (std::size_t i = 0; i < candidates.rotations.size(); ++i) {
        // Radians and scene units are simply added: the sum is small only if both parts are, so
        // one bound covers rotation and translation.
        const double d = candidates.rotations[i].angularDistance(rotation) +
                         (candidates.translations[i] - translation).norm();
        if (d < *distance) {
            *distance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

class DlsPnpExact : public ::testing::TestWithParam<int> {};

TEST_P(DlsPnpExact, ReturnsTheTruePoseAmongValidCandidates) {
    const int pointCount = GetParam();
    // Each point count has its own seed and thus its own scenes; the generator then runs on
    // through the trials.
    SyntheticGeometry random(100 + pointCount);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const AbsolutePoseScene scene = exactScene(random, pointCount);
        const Candidates candidates = solve(scene, randomLinearForm(random));
        ASSERT_EQ(candidates.rotations.size(), candidates.translations.size());
        // Three cubics in three unknowns have at most 3 * 3 * 3 = 27 isolated common roots, and
        // each candidate comes from one root.
        ASSERT_LE(candidates.rotations.size(), 27u);
        double distance;
        ASSERT_GE(nearestCandidate(candidates, trueRotation(scene), scene.worldToCameraTranslation, &distance), 0);
        // Usually 1e-10; near-singular eliminated blocks of the resultant amplify rounding.
        EXPECT_LT(distance, 1e-4);

        for (std::size_t i = 0; i < candidates.rotations.size(); ++i) {
            const Eigen::Quaterniond &q = candidates.rotations[i];
            // Finite Cayley parameters s belong to the quaternion (1, -s) scaled to unit length,
            // whose w is 1 / sqrt(1 + |s|^2) and so positive.
            EXPECT_GT(q.w(), 0.0);
            EXPECT_NEAR(q.norm(), 1.0, 1e-12);
            for (const Eigen::Vector3d &p : scene.worldPoints) {
                // The small negative bound leaves room for rounding when a point lies almost in
                // the camera plane.
                EXPECT_GE((q * p + candidates.translations[i]).z(), -1e-9);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PointCounts, DlsPnpExact, ::testing::Values(4, 5, 8, 20, 100));

TEST(DlsPnp, NoisyObservationsGiveAPoseNearTheTruth) {
    SyntheticGeometry random(17);
    test_support::SceneOptions options;
    options.pointCount = 50;
    options.maxRotationAngle = 2.5;
    options.noise = 0.001;
    for (int trial = 0; trial < 10; ++trial) {
        const AbsolutePoseScene scene = test_support::makeAbsolutePoseScene(options, random);
        const Candidates candidates = solve(scene, randomLinearForm(random));
        double distance;
        ASSERT_GE(nearestCandidate(candidates, trueRotation(scene), scene.worldToCameraTranslation, &distance), 0);
        EXPECT_LT(distance, 0.05) << "trial " << trial;
    }
}

// Candidates that would put the scene behind the camera are removed: mirroring the
// scene through the camera centre keeps the rays but makes the true pose invalid.
TEST(DlsPnp, DropsPosesThatPutPointsBehindTheCamera) {
    SyntheticGeometry random(23);
    for (int trial = 0; trial < 10; ++trial) {
        AbsolutePoseScene scene = exactScene(random, 10);
        const Eigen::Quaterniond rotation = trueRotation(scene);
        const Eigen::Vector3d &translation = scene.worldToCameraTranslation;
        const Candidates front = solve(scene, randomLinearForm(random));
        double distance;
        nearestCandidate(front, rotation, translation, &distance);
        // The true pose must be found before the mirroring, otherwise its absence afterwards would
        // prove nothing.
        ASSERT_LT(distance, 1e-4);

        for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
            // Solves rotation * p + translation = -x for p. Under the true pose a point at depth 3
            // now lies at depth -3, while x / z and y / z, and with them the observations, stay
            // the same.
            scene.worldPoints[i] = rotation.conjugate() * (-scene.cameraPoints[i] - translation);
        }
        const Candidates behind = solve(scene, randomLinearForm(random));
        nearestCandidate(behind, rotation, translation, &distance);
        // If all candidates were dropped the distance is infinite, which passes as well.
        EXPECT_GT(distance, 1e-2) << "trial " << trial;
        for (std::size_t i = 0; i < behind.rotations.size(); ++i) {
            for (const Eigen::Vector3d &p : scene.worldPoints) {
                EXPECT_GE((behind.rotations[i] * p + behind.translations[i]).z(), -1e-9);
            }
        }
    }
}

TEST(DlsPnp, AppendsToTheOutputVectors) {
    SyntheticGeometry random(5);
    const AbsolutePoseScene first = exactScene(random, 6);
    const AbsolutePoseScene second = exactScene(random, 6);
    const Eigen::Vector4d randomVector = randomLinearForm(random);
    // Solved alone with the same linear form, this gives the reference for the appended half.
    // Equal inputs must give equal bits, so the comparisons below use no tolerance.
    const Candidates alone = solve(second, randomVector);

    Candidates both = solve(first, randomVector);
    const std::size_t firstCount = both.rotations.size();
    const std::vector<Eigen::Quaterniond> firstRotations = both.rotations;
    theia::DirectLeastSquaresPnp(second.normalizedPoints, second.worldPoints, randomVector, &both.rotations,
                                 &both.translations);
    // With no candidates from the first scene there would be nothing to preserve, and the test
    // would say nothing about appending.
    ASSERT_GT(firstCount, 0u);
    ASSERT_EQ(both.rotations.size(), firstCount + alone.rotations.size());
    ASSERT_EQ(both.translations.size(), both.rotations.size());
    for (std::size_t i = 0; i < firstCount; ++i) {
        EXPECT_TRUE(both.rotations[i].coeffs() == firstRotations[i].coeffs());
    }
    for (std::size_t i = 0; i < alone.rotations.size(); ++i) {
        EXPECT_TRUE(both.rotations[firstCount + i].coeffs() == alone.rotations[i].coeffs());
        EXPECT_TRUE(both.translations[firstCount + i] == alone.translations[i]);
    }
}

// The random linear form only separates the roots: two forms give the same poses.
TEST(DlsPnp, CandidatesDoNotDependOnTheRandomVector) {
    SyntheticGeometry random(31);
    for (int trial = 0; trial < 10; ++trial) {
        const AbsolutePoseScene scene = exactScene(random, 7);
        const Candidates a = solve(scene, randomLinearForm(random));
        const Candidates b = solve(scene, randomLinearForm(random));
        ASSERT_EQ(a.rotations.size(), b.rotations.size()) << "trial " << trial;
        for (std::size_t i = 0; i < a.rotations.size(); ++i) {
            double distance;
            // Matching by nearness lets the two lists differ in order; the equal sizes checked
            // above rule out extra candidates on either side.
            nearestCandidate(b, a.rotations[i], a.translations[i], &distance);
            EXPECT_LT(distance, 1e-6) << "trial " << trial;
        }
    }
}

// The optimality conditions vanish at the minimiser of a cost whose null direction
// is a rotation, so the Macaulay matrix maps the monomials there onto u times the
// standard ones.
TEST(DlsPnp, ZeroCostRotationIsACommonRootOfTheOptimalityConditions) {
    SyntheticGeometry random(41);
    for (int trial = 0; trial < 5; ++trial) {
        Eigen::Quaterniond q(random.rotation(2.5));
        if (q.w() < 0) q.coeffs() *= -1;
        // The sign follows the form (1 - s^T s) I - 2 [s]x + 2 s s^T: a quarter turn about z gives
        // s = (0, 0, -1).
        const Eigen::Vector3d s = -q.vec() / q.w();
        const Eigen::Matrix3d transposed = q.toRotationMatrix().transpose();
        const Eigen::Matrix<double, 9, 1> rotation = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(transposed.data());
        theia::DlsCostMatrix cost = theia::DlsCostMatrix::Zero();
        for (int k = 0; k < 12; ++k) {
            Eigen::Matrix<double, 9, 1> b;
            for (int i = 0; i < 9; ++i) b(i) = random.uniform(-1, 1);
            // Takes out the part of b along the rotation, so b b^T maps the rotation to zero. The
            // summed cost is never negative and is zero there, which makes it a minimum with zero
            // gradient. Twelve random vectors in general span the other eight dimensions.
            b -= b.dot(rotation) * rotation / rotation.squaredNorm();
            cost += b * b.transpose();
        }
        theia::CubicCoefficients f1, f2, f3;
        theia::DlsOptimalityConditions(cost, &f1, &f2, &f3);
        const Eigen::Vector4d u = 100.0 * randomLinearForm(random);
        Eigen::MatrixXd macaulay;
        theia::BuildMacaulayMatrix(&macaulay, f1, f2, f3, u);

        Eigen::VectorXd monomials(120);
        for (int column = 0; column < 120; ++column) {
            const theia::MonomialExponents m = theia::MacaulayColumnMonomial(column);
            monomials(column) = std::pow(s(0), m[0]) * std::pow(s(1), m[1]) * std::pow(s(2), m[2]);
        }
        Eigen::VectorXd expected = Eigen::VectorXd::Zero(120);
        expected.head(27) = (u(0) + u.tail<3>().dot(s)) * monomials.head(27);
        // Rounding in the product grows with the matrix entries and with the monomials, so the
        // bound is relative to the largest of both.
        const double scale = macaulay.cwiseAbs().maxCoeff() * monomials.cwiseAbs().maxCoeff();
        EXPECT_LT((macaulay * monomials - expected).cwiseAbs().maxCoeff(), 1e-12 * scale) << "trial " << trial;
    }
}

} // namespace
