/*
 * Tests the three-point camera pose solver directly, then the estimator that turns its solutions
 * into models and residuals, and last the robust estimator on data with outliers. Scenes are drawn
 * with fixed seeds, so the true pose is known and the data repeats from run to run. The solver
 * returns rotation and translation, while the estimators' pose holds rotation and camera centre.
 * As a sample gives several candidates, the tests search for the one nearest the true pose and do
 * not expect it at a fixed index.
 */
#include "theia/absolute_pose_estimator.hpp"
#include "theia/random_number_generator.hpp"
#include "theia/three_point_pose.hpp"

#include "test/support/synthetic_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using test_support::SceneOptions;
using test_support::SyntheticGeometry;

// Smallest distance of any candidate to the true pose (rotation Frobenius norm plus translation norm).
double closestCandidate(const std::vector<Eigen::Matrix3d> &rotations, const std::vector<Eigen::Vector3d> &translations,
                        const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    // An empty list leaves infinity, which fails any upper limit. A candidate with NaN entries is
    // passed over, because its error never compares below best.
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        const double error = (rotations[i] - rotation).norm() + (translations[i] - translation).norm();
        if (error < best) best = error;
    }
    return best;
}

TEST(ThreePointAbsolutePose, TruePoseIsAmongFourCandidates) {
    SyntheticGeometry random(101);
    SceneOptions options;
    options.pointCount = 3;
    // Just under half a turn, so nearly the whole range of orientations is covered. Noise and
    // outliers stay at their zero defaults, which is why a candidate can be expected to match the
    // truth to 1e-6.
    options.maxRotationAngle = 3.14;
    int solved = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const auto scene = test_support::makeAbsolutePoseScene(options, random);
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> translations;
        ASSERT_TRUE(theia::ThreePointAbsolutePose(scene.normalizedPoints.data(), scene.worldPoints.data(), &rotations,
                                                  &translations));
        // The sizes are asserted before closestCandidate runs, since it indexes both lists by the
        // length of the first.
        ASSERT_EQ(rotations.size(), 4u);
        ASSERT_EQ(translations.size(), 4u);
        const double error = closestCandidate(rotations, translations, scene.worldToCameraRotation,
                                              scene.worldToCameraTranslation);
        if (error < 1e-6) ++solved;
        // The candidate that is the true pose maps every point onto its bearing.
        for (std::size_t c = 0; c < rotations.size(); ++c) {
            // The negated comparison skips candidates with NaN as well as those that are simply
            // another solution.
            if (!((rotations[c] - scene.worldToCameraRotation).norm() < 1e-6)) continue;
            for (int i = 0; i < 3; ++i) {
                const Eigen::Vector3d p = rotations[c] * scene.worldPoints[i] + translations[c];
                // The cross product of two unit vectors has the sine of their angle as its length,
                // so this bounds the angle to about 1e-8 radians.
                EXPECT_LT(p.normalized().cross(scene.bearings[i]).norm(), 1e-8);
            }
        }
    }
    // Near-degenerate draws (a root the solver's rounding loses) may rarely miss.
    EXPECT_GE(solved, 198);
}

TEST(ThreePointAbsolutePose, SwappingTheFirstTwoCorrespondencesGivesTheSameCandidates) {
    SyntheticGeometry random(7);
    SceneOptions options;
    options.pointCount = 3;
    for (int trial = 0; trial < 20; ++trial) {
        const auto scene = test_support::makeAbsolutePoseScene(options, random);
        Eigen::Vector2d image[3] = {scene.normalizedPoints[0], scene.normalizedPoints[1], scene.normalizedPoints[2]};
        Eigen::Vector3d world[3] = {scene.worldPoints[0], scene.worldPoints[1], scene.worldPoints[2]};
        std::vector<Eigen::Matrix3d> rotationsA, rotationsB;
        std::vector<Eigen::Vector3d> translationsA, translationsB;
        ASSERT_TRUE(theia::ThreePointAbsolutePose(image, world, &rotationsA, &translationsA));
        // Image and world points are swapped together, so every correspondence stays intact and
        // the problem is the same under another numbering. The candidates are then compared index
        // by index, which demands the same order too and not just the same set.
        std::swap(image[0], image[1]);
        std::swap(world[0], world[1]);
        ASSERT_TRUE(theia::ThreePointAbsolutePose(image, world, &rotationsB, &translationsB));
        ASSERT_EQ(rotationsA.size(), rotationsB.size());
        for (std::size_t i = 0; i < rotationsA.size(); ++i) {
            // A candidate may be non-finite, and isApprox would be false for NaN even against an
            // identical one.
            if (!rotationsA[i].allFinite()) continue;
            EXPECT_TRUE(rotationsA[i].isApprox(rotationsB[i], 1e-12));
            EXPECT_TRUE(translationsA[i].isApprox(translationsB[i], 1e-12));
        }
    }
}

// Wide-angle and fisheye rigs see points more than 90 degrees apart; then the
// cotangent of the angle between the first two bearings is negative.
TEST(ThreePointAbsolutePose, TruePoseIsFoundWhenTheFirstTwoBearingsAreMoreThan90DegreesApart) {
    // Each entry is a direction (x, y, 1) in the camera frame. For the first set, the dot product
    // of the first two is -1.6 * 1.5 - 0.1 * 0.2 + 1 = -1.42, which puts them about 114 degrees
    // apart.
    const Eigen::Vector3d bearingSets[][3] = {
        {{-1.6, 0.1, 1}, {1.5, -0.2, 1}, {0.2, 0.9, 1}},
        {{-3.0, -0.4, 1}, {2.5, 0.3, 1}, {0.1, -1.2, 1}},
        {{0.2, -2.0, 1}, {-0.3, 2.2, 1}, {1.4, 0.1, 1}},
    };
    SyntheticGeometry random(17);
    for (const auto &bearings : bearingSets) {
        // Guards the data itself: an edited set whose first two bearings are closer than 90
        // degrees would no longer exercise this case.
        ASSERT_LT(bearings[0].normalized().dot(bearings[1].normalized()), 0.0);
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::Matrix3d rotation = random.rotation();
            const Eigen::Vector3d translation = random.translation(0.5, 2.0);
            Eigen::Vector2d image[3];
            Eigen::Vector3d world[3];
            for (int i = 0; i < 3; ++i) {
                // The random factor is the distance along the unit bearing, not the depth. The
                // depth is still positive, as the third component of each bearing is.
                const Eigen::Vector3d cameraPoint = random.uniform(2.0, 10.0) * bearings[i].normalized();
                image[i] = test_support::project(cameraPoint);
                // Inverts cameraPoint = rotation * world + translation, so that the drawn pose is
                // the exact answer.
                world[i] = rotation.transpose() * (cameraPoint - translation);
            }
            std::vector<Eigen::Matrix3d> rotations;
            std::vector<Eigen::Vector3d> translations;
            ASSERT_TRUE(theia::ThreePointAbsolutePose(image, world, &rotations, &translations));
            EXPECT_LT(closestCandidate(rotations, translations, rotation, translation), 1e-6)
                << "bearings " << bearings[0].transpose() << ", trial " << trial;
        }
    }
}

// The degeneracy test looks at the triangle's shape, not its size: scenes a
// hundred times smaller or larger than usual are solved alike.
TEST(ThreePointAbsolutePose, SmallAndLargeScenesAreSolvedAlike) {
    for (double scale : {0.01, 100.0}) {
        // The seed is set anew for each scale, so both scales solve the same scenes and differ in
        // size alone.
        SyntheticGeometry random(101);
        SceneOptions options;
        options.pointCount = 3;
        options.maxRotationAngle = 3.14;
        int solved = 0;
        for (int trial = 0; trial < 50; ++trial) {
            auto scene = test_support::makeAbsolutePoseScene(options, random);
            // Scaling the world by s and the translation by s scales the camera points by s too,
            // which leaves their projections as they were. The image points can therefore stay,
            // and the expected answer is the same rotation with s times the translation.
            for (Eigen::Vector3d &point : scene.worldPoints) point *= scale;
            std::vector<Eigen::Matrix3d> rotations;
            std::vector<Eigen::Vector3d> translations;
            ASSERT_TRUE(theia::ThreePointAbsolutePose(scene.normalizedPoints.data(), scene.worldPoints.data(),
                                                      &rotations, &translations)) << "scale " << scale;
            // Brings the solution back to the unscaled scene, so that one error limit serves both
            // scales: at 0.01, a true translation of length 1 comes out as 0.01.
            for (Eigen::Vector3d &translation : translations) translation /= scale;
            if (closestCandidate(rotations, translations, scene.worldToCameraRotation,
                                 scene.worldToCameraTranslation) < 1e-6) {
                ++solved;
            }
        }
        EXPECT_GE(solved, 49) << "scale " << scale;
    }
    // A 2 cm marker seen square-on from 5 cm. The camera lies on the cylinder through
    // the three points, where two roots of the quartic meet, so the pose is found to
    // the square root of the rounding only.
    const Eigen::Vector2d image[3] = {{0, 0}, {0.4, 0}, {0, 0.4}};
    // The true pose is the identity with zero translation, so these are camera coordinates as
    // well, and 0.02 / 0.05 gives the 0.4 seen in the image.
    const Eigen::Vector3d marker[3] = {{0, 0, 0.05}, {0.02, 0, 0.05}, {0, 0.02, 0.05}};
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    ASSERT_TRUE(theia::ThreePointAbsolutePose(image, marker, &rotations, &translations));
    EXPECT_LT(closestCandidate(rotations, translations, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()), 1e-4);
}

TEST(ThreePointAbsolutePose, CollinearPointsFailWithOutputsUntouched) {
    const Eigen::Vector2d image[3] = {{0.1, 0.2}, {-0.3, 0.1}, {0.2, -0.2}};
    const Eigen::Vector3d onALine[3] = {{0, 0, 5}, {1, 1, 6}, {2, 2, 7}};
    // The third point is 0.0004 off a line of length 2, a ratio of 2e-4, which must still count as
    // collinear.
    const Eigen::Vector3d nearlyOnALine[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0.0004, 5}};
    // The same shapes a thousand times smaller, and a triangle of which two corners coincide.
    const Eigen::Vector3d smallOnALine[3] = {{0, 0, 0.005}, {0.001, 0.001, 0.006}, {0.002, 0.002, 0.007}};
    // The same ratio of 2e-4: 0.0000004 over 0.002. The scaled pair shows that the verdict does
    // not change with size.
    const Eigen::Vector3d smallNearlyOnALine[3] = {{0, 0, 0.005}, {0.001, 0, 0.005}, {0.002, 0.0000004, 0.005}};
    const Eigen::Vector3d twoCoincide[3] = {{0.3, 0.2, 5}, {0.3, 0.2, 5}, {1, 0, 6}};
    for (const Eigen::Vector3d *world : {onALine, nearlyOnALine, smallOnALine, smallNearlyOnALine, twoCoincide}) {
        // The unequal lengths and odd fill values make any clearing, resizing or overwriting by
        // the failed call visible below.
        std::vector<Eigen::Matrix3d> rotations(2, Eigen::Matrix3d::Constant(3.0));
        std::vector<Eigen::Vector3d> translations(1, Eigen::Vector3d::Constant(4.0));
        EXPECT_FALSE(theia::ThreePointAbsolutePose(image, world, &rotations, &translations));
        ASSERT_EQ(rotations.size(), 2u);
        ASSERT_EQ(translations.size(), 1u);
        EXPECT_EQ(rotations[1], Eigen::Matrix3d::Constant(3.0));
        EXPECT_EQ(translations[0], Eigen::Vector3d::Constant(4.0));
    }
}

// A degenerate quartic (all coefficients non-finite) makes the root finder fail;
// the roots of the previous call must not come back as this call's candidates.
TEST(ThreePointAbsolutePose, FailedRootFindingGivesNoStaleCandidates) {
    SyntheticGeometry random(3);
    SceneOptions options;
    options.pointCount = 3;
    const auto scene = test_support::makeAbsolutePoseScene(options, random);
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    // This successful call fills the vectors that the failing call below receives.
    ASSERT_TRUE(theia::ThreePointAbsolutePose(scene.normalizedPoints.data(), scene.worldPoints.data(), &rotations,
                                              &translations));
    ASSERT_EQ(rotations.size(), 4u);

    // The first two bearings coincide: cos(beta) = 1 makes every coefficient non-finite.
    const Eigen::Vector2d image[3] = {{0.1, 0.1}, {0.1, 0.1}, {-0.2, 0.3}};
    // These points form a proper triangle, so the call is not turned away as collinear and fails
    // later, at the roots. The two failures leave different results: collinear points keep the
    // outputs as they were, while this one empties them.
    const Eigen::Vector3d world[3] = {{0, 0, 5}, {1, 0, 5}, {0, 1, 6}};
    EXPECT_FALSE(theia::ThreePointAbsolutePose(image, world, &rotations, &translations));
    EXPECT_TRUE(rotations.empty());
    EXPECT_TRUE(translations.empty());
}

// The second member is the camera centre, not the translation of the world-to-camera transform.
theia::CalibratedAbsolutePose poseOf(const test_support::AbsolutePoseScene &scene) {
    return {scene.worldToCameraRotation, scene.cameraPosition};
}

// Keeps the scene's order, so an index into the result is also an index into scene.isOutlier; the
// robust test depends on this when it checks the inliers. The observed points are used, with their
// noise and outliers.
std::vector<theia::FeatureCorrespondence2D3D> correspondencesOf(const test_support::AbsolutePoseScene &scene) {
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
        correspondences.push_back({scene.normalizedPoints[i], scene.worldPoints[i]});
    }
    return correspondences;
}

TEST(CalibratedAbsolutePoseEstimator, MinimalModelsAndResiduals) {
    SyntheticGeometry random(21);
    SceneOptions options;
    options.pointCount = 5;
    const auto scene = test_support::makeAbsolutePoseScene(options, random);
    const auto correspondences = correspondencesOf(scene);
    const theia::CalibratedAbsolutePoseEstimator estimator;
    EXPECT_EQ(estimator.MinimalSampleSize(), 3.0);

    // Five given, three used: the models agree with those of the first three.
    std::vector<theia::CalibratedAbsolutePose> models, firstThree;
    ASSERT_TRUE(estimator.EstimateMinimal(correspondences, &models));
    ASSERT_TRUE(estimator.EstimateMinimal({correspondences.begin(), correspondences.begin() + 3}, &firstThree));
    ASSERT_EQ(models.size(), 4u);
    ASSERT_EQ(firstThree.size(), 4u);
    bool found = false;
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Exact equality is intended: both calls solve from the same three correspondences in the
        // same order, so the two extra ones must not influence the result at all.
        EXPECT_EQ(models[i].rotation, firstThree[i].rotation);
        if ((models[i].rotation - scene.worldToCameraRotation).norm() < 1e-8) {
            found = true;
            EXPECT_LT((models[i].position - scene.cameraPosition).norm(), 1e-8);
            // This includes the fourth and fifth points, which took no part in the solution and so
            // confirm the pose independently. The limit of 1e-20 is on a squared distance, hence
            // 1e-10 in the image.
            for (const auto &correspondence : correspondences) {
                EXPECT_LT(estimator.ResidualError(correspondence, models[i]), 1e-20);
            }
        }
    }
    EXPECT_TRUE(found);

    // An exhaustive pair is not a minimal sample.
    std::vector<theia::CalibratedAbsolutePose> none;
    EXPECT_FALSE(estimator.EstimateMinimal({correspondences[0], correspondences[1]}, &none));
    EXPECT_TRUE(none.empty());

    // Residual = squared distance of the projection from the observation; a point on the camera plane is never an inlier.
    const theia::CalibratedAbsolutePose identity{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    // The point projects to (0.25, 0.25), so it is off by 0.15 in x and 0.05 in y, and the
    // residual is 0.0225 + 0.0025 = 0.025.
    EXPECT_DOUBLE_EQ(estimator.ResidualError({{0.1, 0.2}, {0.5, 0.5, 2.0}}, identity),
                     0.15 * 0.15 + 0.05 * 0.05);
    // Behind the camera, yet -1 / -10 and -2 / -10 give exactly the observed (0.1, 0.2).
    EXPECT_DOUBLE_EQ(estimator.ResidualError({{0.1, 0.2}, {-1.0, -2.0, -10.0}}, identity), 0.0)
        << "the depth sign is not tested";
    const double onPlane = estimator.ResidualError({{0.1, 0.2}, {1.0, 1.0, 0.0}}, identity);
    // Accepts infinity and NaN alike; EXPECT_GT would fail on NaN.
    EXPECT_FALSE(onPlane < 1e300);
}

// One configuration of the robust test. The noise is a standard deviation in normalized image
// units, and the outlier ratio is a share of the 200 points.
struct RobustCase {
    theia::SampleConsensusMethod method;
    double noise;
    double outlierRatio;
    bool useMle;
};

TEST(ReusableCalibratedAbsolutePoseEstimator, RecoversThePoseAndMarksOutliers) {
    // The first case has perfect data and so gets a far tighter pose limit. In the third, half the
    // observations are wrong, so a random sample of three is free of outliers only about one time
    // in eight.
    const RobustCase cases[] = {
        {theia::RANSAC, 0.0, 0.0, false},
        {theia::RANSAC, 0.001, 0.3, true},
        {theia::RANSAC, 0.002, 0.5, false},
        {theia::PROSAC, 0.001, 0.3, true},
    };
    SyntheticGeometry random(2024);
    for (const RobustCase &c : cases) {
        SceneOptions options;
        options.pointCount = 200;
        options.noise = c.noise;
        options.outlierRatio = c.outlierRatio;
        options.minOutlierOffset = 0.05;
        options.maxRotationAngle = 3.0;
        theia::SampleConsensusParameters parameters;
        parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
        // Residuals are squared distances, so this means 0.01 in the image. That is five standard
        // deviations of the largest noise, 0.002, and a fifth of the smallest outlier offset,
        // 0.05, which keeps the two groups apart.
        parameters.errorThreshold = 1e-4;
        parameters.failureProbability = 1e-4;
        parameters.minIterations = 50;
        parameters.maxIterations = 2000;
        parameters.useMle = c.useMle;
        // Created once per case and used for three scenes, so anything carried over from an
        // earlier run would show up as a wrong pose or inlier list.
        const auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::Create(parameters, c.method);
        for (int run = 0; run < 3; ++run) {
            const auto scene = test_support::makeAbsolutePoseScene(options, random);
            theia::CalibratedAbsolutePose pose = poseOf(scene);
            // The true pose is wiped before the call, so a match afterwards can only come from the
            // estimate.
            pose.rotation.setIdentity();
            pose.position.setZero();
            theia::SampleConsensusSummary summary;
            ASSERT_TRUE(estimator->Estimate(correspondencesOf(scene), &pose, &summary));
            // For small angles the rotation norm is about 1.41 times the angle, so 0.02 allows
            // roughly 0.8 degrees. The position gets five times as much, 0.1 in world units, with
            // points up to 10 away.
            const double tolerance = c.noise == 0.0 ? 1e-8 : 0.02;
            EXPECT_LT((pose.rotation - scene.worldToCameraRotation).norm(), tolerance);
            EXPECT_LT((pose.position - scene.cameraPosition).norm(), 5 * tolerance);
            // Every outlier is rejected; nearly every inlier is kept (noise may push a few past the threshold).
            int keptInliers = 0;
            for (int index : summary.inliers) {
                EXPECT_FALSE(scene.isOutlier[index]) << index;
                // EXPECT_FALSE does not stop the loop, so outliers are left out here to keep them
                // from padding the count.
                if (!scene.isOutlier[index]) ++keptInliers;
            }
            // Mirrors the rounding used when the scene chose its outliers: a ratio of 0.3 leaves
            // 140 inliers, of which at least 138 must be kept.
            const int inlierCount = static_cast<int>(std::lround(200 * (1.0 - c.outlierRatio)));
            EXPECT_GE(keptInliers, inlierCount - 2);
            EXPECT_EQ(summary.numInputData, 200);
            EXPECT_GT(summary.confidence, 0.999);
        }
    }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, TooFewCorrespondencesAreRefused) {
    theia::SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(1);
    parameters.errorThreshold = 1e-4;
    const auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::Create(parameters, theia::RANSAC);
    theia::CalibratedAbsolutePose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    theia::SampleConsensusSummary summary;
    // Filled beforehand, so that the empty list at the end proves the refused call cleared it.
    summary.inliers = {0};
    // Both correspondences fit the identity pose exactly, as (1, 0, 10) projects to (0.1, 0). The
    // refusal therefore comes from having two where three are needed, not from a poor fit.
    EXPECT_FALSE(estimator->Estimate({{{0, 0}, {0, 0, 1}}, {{0.1, 0}, {1, 0, 10}}}, &pose, &summary));
    EXPECT_TRUE(summary.inliers.empty());
}

} // namespace
