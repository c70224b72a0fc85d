/*
 * Tests the path from point correspondences to a relative camera pose on synthetic two-view scenes
 * whose true pose is known. The five-point solver turns normalized image points into candidate
 * essential matrices, factorisation splits such a matrix into two rotations and a baseline
 * direction, and counting points in front of both cameras picks one of the four resulting poses.
 * The estimator wraps these steps with a squared Sampson residual, and the robust tests run it
 * inside sample consensus with noise and outliers. Poses follow x2 = R(x1 - position), and
 * positions are compared at unit length because two views do not fix the scale.
 */
#include "theia/five_point_relative_pose.hpp"
#include "theia/random_number_generator.hpp"
#include "theia/relative_pose_estimator.hpp"

#include "test/support/synthetic_geometry.hpp"

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using test_support::SceneOptions;
using test_support::SyntheticGeometry;
using theia::FeatureCorrespondence;

// Skew-symmetric matrix M with M * w = v x w. The tests multiply it by a rotation to build true
// essential matrices E = [t]x R.
Eigen::Matrix3d crossMatrix(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// Distance between two essential matrices up to scale and sign.
double essentialDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    // Dividing by the Frobenius norm removes the scale; taking the smaller of the difference and
    // the sum then removes the sign, since E and -E describe the same epipolar geometry.
    const Eigen::Matrix3d an = a.normalized(), bn = b.normalized();
    return std::min((an - bn).norm(), (an + bn).norm());
}

// Keeps the scene's order, so index i of the result is point i of the scene. The outlier check
// further down uses inlier indices on the scene's own arrays and relies on this.
std::vector<FeatureCorrespondence> correspondencesOf(const test_support::TwoViewScene &scene) {
    std::vector<FeatureCorrespondence> correspondences;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        correspondences.push_back({scene.normalizedPoints1[i], scene.normalizedPoints2[i]});
    }
    return correspondences;
}

TEST(FivePointRelativePose, TrueEssentialMatrixIsAmongTheSolutions) {
    SyntheticGeometry random(17);
    SceneOptions options;
    options.pointCount = 5;
    int found = 0;
    const int trials = 100;
    for (int trial = 0; trial < trials; ++trial) {
        const auto scene = test_support::makeTwoViewScene(options, random);
        const Eigen::Matrix3d truth = crossMatrix(scene.translation.normalized()) * scene.rotation;
        std::vector<Eigen::Matrix3d> solutions;
        ASSERT_TRUE(theia::FivePointRelativePose(scene.normalizedPoints1, scene.normalizedPoints2, &solutions));
        ASSERT_LE(solutions.size(), 10u);
        // The five-point problem has up to ten complex solutions, and the non-real ones come in
        // conjugate pairs, which leaves an even number of real ones.
        EXPECT_EQ(solutions.size() % 2, 0u);
        double best = 1e9;
        for (const Eigen::Matrix3d &e : solutions) {
            best = std::min(best, essentialDistance(e, truth));
            // The solver's scale is arbitrary; normalizing makes the absolute tolerances below
            // mean the same for each solution.
            const Eigen::Matrix3d en = e.normalized();
            for (int i = 0; i < 5; ++i) {
                EXPECT_NEAR(scene.normalizedPoints2[i].homogeneous().dot(en * scene.normalizedPoints1[i].homogeneous()),
                            0.0, 1e-9);
            }
            EXPECT_NEAR(en.determinant(), 0.0, 1e-9);
            // An essential matrix has singular values (s, s, 0). At unit Frobenius norm s is 1 /
            // sqrt(2), about 0.707, so the 0.1 bound rules out a nearly vanishing pair that would
            // pass the equality check trivially.
            const Eigen::Vector3d singular = Eigen::JacobiSVD<Eigen::Matrix3d>(en).singularValues();
            EXPECT_NEAR(singular(0), singular(1), 1e-8);
            EXPECT_GT(singular(1), 0.1);
        }
        if (best < 1e-8) ++found;
    }
    // One trial in a hundred may miss the 1e-8 bound, which leaves room for a badly conditioned
    // random scene.
    EXPECT_GE(found, trials - 1);
}

TEST(FivePointRelativePose, RankFailureAppendsNothingAndOverdeterminedInputSolves) {
    // The identity already in the vector shows whether the solver appends or overwrites: it must
    // survive both the failing and the succeeding call.
    std::vector<Eigen::Matrix3d> solutions(1, Eigen::Matrix3d::Identity());
    // Five copies of one correspondence give the same linear equation five times, so the system
    // has rank 1 where five independent rows are needed.
    const std::vector<Eigen::Vector2d> same(5, Eigen::Vector2d(0.1, 0.2));
    EXPECT_FALSE(theia::FivePointRelativePose(same, same, &solutions));
    ASSERT_EQ(solutions.size(), 1u);

    SyntheticGeometry random(5);
    SceneOptions options;
    options.pointCount = 8;
    const auto scene = test_support::makeTwoViewScene(options, random);
    const Eigen::Matrix3d truth = crossMatrix(scene.translation.normalized()) * scene.rotation;
    EXPECT_TRUE(theia::FivePointRelativePose(scene.normalizedPoints1, scene.normalizedPoints2, &solutions));
    ASSERT_GT(solutions.size(), 1u);
    EXPECT_EQ(solutions[0], Eigen::Matrix3d::Identity()) << "existing entries are kept";
    double best = 1e9;
    // Starts at 1 to skip the identity placed there before the calls.
    for (std::size_t i = 1; i < solutions.size(); ++i) best = std::min(best, essentialDistance(solutions[i], truth));
    EXPECT_LT(best, 1e-8);
}

TEST(RelativePoseEstimator, PoseSelectionRecoversRotationAndUnitPosition) {
    SyntheticGeometry random(31);
    SceneOptions options;
    options.pointCount = 5;
    const theia::RelativePoseEstimator estimator;
    EXPECT_EQ(estimator.MinimalSampleSize(), 5.0);
    for (int trial = 0; trial < 30; ++trial) {
        const auto scene = test_support::makeTwoViewScene(options, random);
        const auto sample = correspondencesOf(scene);
        std::vector<theia::RelativePose> models;
        ASSERT_TRUE(estimator.EstimateMinimal(sample, &models));
        bool found = false;
        for (const theia::RelativePose &model : models) {
            // Five points can fit several essential matrices, so models with another rotation are
            // passed over. The found flag makes sure that the true one was among them.
            if ((model.rotation - scene.rotation).norm() > 1e-7) continue;
            found = true;
            EXPECT_LT((model.position - scene.position.normalized()).norm(), 1e-7);
            // All five in front for the true candidate, none for the three others of that matrix.
            Eigen::Matrix3d rotation;
            Eigen::Vector3d position;
            // The selected pose is not read here; the test needs just the count of points in
            // front.
            EXPECT_EQ(theia::SelectPoseFromEssentialMatrix(model.essentialMatrix, sample, &rotation, &position), 5);
            Eigen::Matrix3d r1, r2;
            Eigen::Vector3d t;
            theia::FactorEssentialMatrix(model.essentialMatrix, &r1, &r2, &t);
            const Eigen::Matrix3d rotations[4] = {r1, r1, r2, r2};
            // The position belonging to x2 = R x1 + t is -R^T t. Both rotations combined with both
            // signs of t give the four poses that share this essential matrix.
            const Eigen::Vector3d positions[4] = {-r1.transpose() * t, r1.transpose() * t, -r2.transpose() * t,
                                                  r2.transpose() * t};
            int candidatesWithPoints = 0;
            for (int c = 0; c < 4; ++c) {
                int count = 0;
                for (const auto &correspondence : sample) {
                    count += theia::IsInFrontOfBothCameras(correspondence, rotations[c], positions[c]);
                }
                if (count > 0) {
                    ++candidatesWithPoints;
                    // A candidate that sees a point in front must see all five, so together with
                    // the count of one below, the choice between the four is unambiguous.
                    EXPECT_EQ(count, 5);
                }
            }
            EXPECT_EQ(candidatesWithPoints, 1);
            for (const auto &correspondence : sample) {
                EXPECT_LT(estimator.ResidualError(correspondence, model), 1e-20);
            }
        }
        EXPECT_TRUE(found);
    }
}

// Points behind both cameras still fit the essential matrix but count for the
// candidate with the opposite baseline: 4 of 5 in front make a model, 3 of 5 do not.
TEST(RelativePoseEstimator, ModelNeedsFourOfTheFiveSamplePointsInFront) {
    SyntheticGeometry random(61);
    SceneOptions options;
    options.pointCount = 5;
    options.minTranslation = 0.3;
    options.maxTranslation = 0.5;
    const theia::RelativePoseEstimator estimator;
    for (int behindCount : {1, 2}) {
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(testing::Message() << behindCount << " behind, trial " << trial);
            const auto scene = test_support::makeTwoViewScene(options, random);
            std::vector<FeatureCorrespondence> sample = correspondencesOf(scene);
            for (int i = 0; i < behindCount; ++i) {
                // Scaling by -2 moves the point behind the first camera. The short baseline set
                // above helps keep it behind the second one too, which the assertion confirms
                // before the sample is altered.
                const Eigen::Vector3d behind = -2.0 * scene.points[i];
                const Eigen::Vector3d secondBehind = scene.rotation * behind + scene.translation;
                ASSERT_LT(secondBehind.z(), 0.0);
                // Projection divides by depth and so loses the sign. The altered pair still
                // satisfies the epipolar constraint exactly, and just the front-of-camera count
                // can tell it apart.
                sample[i] = {test_support::project(behind), test_support::project(secondBehind)};
            }
            std::vector<theia::RelativePose> models;
            // The return value is left unchecked, because with two points behind the sample may
            // yield other models or none. What matters is whether the true rotation is among the
            // models.
            estimator.EstimateMinimal(sample, &models);
            bool found = false;
            for (const theia::RelativePose &model : models) {
                if ((model.rotation - scene.rotation).norm() > 1e-7) continue;
                found = true;
                EXPECT_LT((model.position - scene.position.normalized()).norm(), 1e-7);
            }
            EXPECT_EQ(found, behindCount == 1);
        }
    }
}

TEST(RelativePoseEstimator, FactorisationGivesRotationsAndUnitTranslation) {
    SyntheticGeometry random(8);
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Matrix3d rotation = random.rotation();
        const Eigen::Vector3d translation = random.translation(0.5, 2.0);
        // Alternates a negative and a positive scale, since factorisation must cope with both. A
        // flipped sign of E cannot be told from a flipped translation, which is why the direction
        // check below takes the absolute value.
        const double scale = trial % 2 ? -3.0 : 0.25;
        Eigen::Matrix3d r1, r2;
        Eigen::Vector3d t;
        theia::FactorEssentialMatrix(scale * crossMatrix(translation) * rotation, &r1, &r2, &t);
        for (const Eigen::Matrix3d &r : {r1, r2}) {
            EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
            // Orthogonality alone would also admit a reflection with determinant -1.
            EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
        }
        EXPECT_NEAR(t.norm(), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(t.dot(translation.normalized())), 1.0, 1e-12);
        // Which of the two rotations is the true one is not fixed, so either may match.
        EXPECT_TRUE(std::min((r1 - rotation).norm(), (r2 - rotation).norm()) < 1e-9);
    }
}

// Below the threshold the bounded residual is the residual; otherwise it must not
// be below the threshold either, for points in front, behind and off their lines.
TEST(RelativePoseEstimator, ResidualOrAboveDecidesLikeTheResidual) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, 1, 0).normalized()).toRotationMatrix();
    const Eigen::Vector3d position = Eigen::Vector3d(1, 0.2, 0.1).normalized();
    // Expanding x2 = R(x1 - p) gives t = -R p, hence the cross matrix of -R p in front of the
    // rotation.
    const theia::RelativePose model{crossMatrix(-rotation * position) * rotation, rotation, position};
    const theia::RelativePoseEstimator estimator;
    std::vector<FeatureCorrespondence> data;
    for (const double side : {1.0, -1.0}) {
        // For a small shift d the residual is near d^2 / 2, so 1e-4, 3e-3 and 0.05 give about
        // 5e-9, 4.5e-6 and 1.25e-3. The thresholds below fall between these values, so both
        // branches are exercised.
        for (const double offset : {0.0, 1e-4, 3e-3, 0.05}) {
            const Eigen::Vector3d point = side * Eigen::Vector3d(0.3, -0.2, 4.0);
            FeatureCorrespondence c{test_support::project(point), test_support::project(rotation * (point - position))};
            c.point2.y() += offset;
            data.push_back(c);
        }
    }
    const double largest = std::numeric_limits<double>::max();
    // The end values matter. No residual is below 0, and a point behind the cameras scores the
    // largest double, which is not below itself but is below infinity, where the bounded version
    // must return it exactly.
    for (const double threshold : {0.0, 1e-8, 5e-5, 1e-2, largest, std::numeric_limits<double>::infinity()}) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            const double residual = estimator.ResidualError(data[i], model);
            const double bounded = estimator.ResidualErrorOrAbove(data[i], model, threshold);
            if (residual < threshold) {
                EXPECT_EQ(bounded, residual) << threshold << " " << i;
            } else {
                // Written as a negated less-than, so a NaN would pass here too; it counts as not
                // below the threshold, just as it would when inliers are decided.
                EXPECT_FALSE(bounded < threshold) << threshold << " " << i;
            }
        }
    }
}

TEST(RelativePoseEstimator, SampsonErrorAndCheirality) {
    // Second camera one unit to the right of the first, same orientation.
    const Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d position(1, 0, 0);
    const Eigen::Matrix3d essential = crossMatrix(-rotation * position) * rotation;
    const theia::RelativePose model{essential, rotation, position};
    const theia::RelativePoseEstimator estimator;

    const Eigen::Vector3d point(0.3, 0.2, 4.0);
    const FeatureCorrespondence exact{test_support::project(point), test_support::project(point - position)};
    EXPECT_NEAR(estimator.ResidualError(exact, model), 0.0, 1e-30);

    // Moving the second point off its (horizontal) epipolar line by d: n = d, lines (0, 1) and (0, 1) give d^2 / 2.
    for (double offset : {0.01, 0.02, 0.04}) {
        FeatureCorrespondence moved = exact;
        moved.point2.y() += offset;
        // Recomputes the Sampson error by hand: the squared epipolar constraint over the summed
        // squared gradients of both lines. An offset of 0.02 gives 0.0004 / 2 = 0.0002.
        const double n = moved.point2.homogeneous().dot(essential * moved.point1.homogeneous());
        const Eigen::Vector3d l2 = essential * moved.point1.homogeneous();
        const Eigen::Vector3d l1 = essential.transpose() * moved.point2.homogeneous();
        const double expected = n * n / (l2.head<2>().squaredNorm() + l1.head<2>().squaredNorm());
        EXPECT_DOUBLE_EQ(estimator.ResidualError(moved, model), expected);
        EXPECT_NEAR(expected, offset * offset / 2.0, 1e-15);
        // A factor of -7 multiplies numerator and denominator by 49 each, so the quotient stays
        // the same.
        EXPECT_DOUBLE_EQ(theia::SampsonErrorSquared(-7.0 * essential, moved), expected) << "scale and sign free";
    }

    // The same rays seen as a point behind both cameras: on the epipolar geometry, never an inlier.
    const Eigen::Vector3d behind(-0.3, -0.2, -4.0);
    const FeatureCorrespondence mirrored{test_support::project(behind), test_support::project(behind - position)};
    EXPECT_NEAR(theia::SampsonErrorSquared(essential, mirrored), 0.0, 1e-30);
    EXPECT_FALSE(theia::IsInFrontOfBothCameras(mirrored, rotation, position));
    // The plain Sampson error of this pair is about zero, so the estimator has to override it. The
    // largest finite double is not below any finite threshold.
    EXPECT_EQ(estimator.ResidualError(mirrored, model), 1.7976931348623157e308);
    // A point in front of the first camera only.
    const Eigen::Vector3d between(0.5, 0.0, 0.01);
    EXPECT_FALSE(theia::IsInFrontOfBothCameras(
        {test_support::project(between), test_support::project(Eigen::Vector3d(-0.5, 0.0, -0.01))}, rotation,
        position));
}

TEST(RelativePoseEstimator, TiedCandidatesKeepTheEarliest) {
    // With no correspondences every candidate counts 0: the first, (R1, -R1^T t), wins.
    const Eigen::Matrix3d essential = crossMatrix(Eigen::Vector3d(0.3, -0.2, 1.0)) *
                                      Eigen::Matrix3d(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
    Eigen::Matrix3d r1, r2, rotation;
    Eigen::Vector3d t, position;
    theia::FactorEssentialMatrix(essential, &r1, &r2, &t);
    EXPECT_EQ(theia::SelectPoseFromEssentialMatrix(essential, {}, &rotation, &position), 0);
    // Exact equality is intended: the selected pose must be the first factor itself, not a close
    // match.
    EXPECT_EQ(rotation, r1);
    EXPECT_EQ(position, -r1.transpose() * t);
}

TEST(RobustRelativePose, RecoversThePoseAndMarksOutliers) {
    struct Case {
        double noise, outlierRatio;
        bool useMle;
        theia::SampleConsensusMethod method;
    };
    const Case cases[] = {{0.0, 0.0, false, theia::RANSAC},
                          {0.0005, 0.3, true, theia::RANSAC},
                          {0.001, 0.4, false, theia::RANSAC},
                          {0.0005, 0.3, true, theia::PROSAC}};
    SyntheticGeometry random(99);
    for (const Case &c : cases) {
        SceneOptions options;
        options.pointCount = 200;
        options.noise = c.noise;
        options.outlierRatio = c.outlierRatio;
        options.minOutlierOffset = 0.05;
        theia::SampleConsensusParameters parameters;
        parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
        // The threshold applies to a squared error. With d^2 / 2 = 5e-5 the limit is d = 0.01,
        // well above the noise used here and below the outlier offset of 0.05.
        parameters.errorThreshold = 5e-5;
        parameters.failureProbability = 1e-4;
        parameters.minIterations = 50;
        parameters.maxIterations = 1000;
        parameters.useMle = c.useMle;
        for (int run = 0; run < 3; ++run) {
            const auto scene = test_support::makeTwoViewScene(options, random);
            // The zero essential matrix and identity rotation make sure a matching pose comes from
            // the estimation and not from the starting value.
            theia::RelativePose pose{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::UnitX()};
            theia::SampleConsensusSummary summary;
            ASSERT_TRUE(theia::RobustRelativePose(parameters, c.method, correspondencesOf(scene), &pose, &summary));
            // Noise-free data must reproduce the pose almost exactly. Noisy runs get 0.03 for the
            // rotation and three times that for the baseline direction.
            const double tolerance = c.noise == 0.0 ? 1e-7 : 0.03;
            EXPECT_LT((pose.rotation - scene.rotation).norm(), tolerance);
            EXPECT_LT((pose.position - scene.position.normalized()).norm(), 3 * tolerance);
            const int inlierCount = static_cast<int>(std::lround(200 * (1.0 - c.outlierRatio)));
            int keptInliers = 0, keptOutliers = 0;
            // The conditional picks which counter is incremented for this index.
            for (int index : summary.inliers) (scene.isOutlier[index] ? keptOutliers : keptInliers)++;
            // An outlier moved along its epipolar line stays consistent; such cases are rare.
            EXPECT_LE(keptOutliers, 2);
            // With 30 percent outliers 140 of the 200 points are good, so at least 136 must be
            // kept; noise may push a few past the threshold.
            EXPECT_GE(keptInliers, inlierCount - 4);
        }
    }
}

// Each thread draws from its own engine, which starts at the same default seed, so
// concurrent runs on the same data neither disturb each other nor differ.
TEST(RobustRelativePose, ThreadsDrawFromTheirOwnEngines) {
    SyntheticGeometry random(12);
    SceneOptions options;
    options.pointCount = 100;
    options.noise = 0.0005;
    options.outlierRatio = 0.4;
    const auto correspondences = correspondencesOf(test_support::makeTwoViewScene(options, random));
    theia::SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(1);
    parameters.errorThreshold = 5e-5;
    parameters.minIterations = 20;
    parameters.maxIterations = 60;
    theia::SampleConsensusSummary summaries[2];
    theia::RelativePose poses[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. Each thread writes to its own pose and summary and shares just the inputs.
        threads[t] = std::thread([&, t] {
            poses[t] = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::UnitX()};
            theia::RobustRelativePose(parameters, theia::RANSAC, correspondences, &poses[t], &summaries[t]);
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(summaries[0].inliers, summaries[1].inliers);
    EXPECT_EQ(summaries[0].numIterations, summaries[1].numIterations);
    EXPECT_EQ(poses[0].rotation, poses[1].rotation);
    // About 60 of the 100 points are good. This bound stops two equally empty results from passing
    // as agreement.
    EXPECT_GT(summaries[0].inliers.size(), 50u);
}

TEST(RobustRelativePose, ExhaustivePairsFindNoModel) {
    SyntheticGeometry random(4);
    SceneOptions options;
    options.pointCount = 12;
    const auto scene = test_support::makeTwoViewScene(options, random);
    theia::SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = 5e-5;
    // Equal minimum and maximum fix the run at 10 iterations, the count checked below.
    parameters.minIterations = 10;
    parameters.maxIterations = 10;
    // The entry pose is scored when no sample yields a model: here the identity rotation
    // with a zero essential matrix, whose Sampson error is NaN, so nothing is an inlier.
    theia::RelativePose pose{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::UnitX()};
    theia::SampleConsensusSummary summary;
    EXPECT_TRUE(theia::RobustRelativePose(parameters, theia::EXHAUSTIVE, correspondencesOf(scene), &pose, &summary));
    // The entry pose comes back untouched although the call returned true, so success alone does
    // not tell a caller that a model was found.
    EXPECT_EQ(pose.essentialMatrix, Eigen::Matrix3d::Zero());
    EXPECT_EQ(summary.numIterations, 10);
    EXPECT_TRUE(summary.inliers.empty());
}

} // namespace
