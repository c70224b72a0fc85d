#include "theia/find_pose.hpp"

#include "test/support/synthetic_geometry.hpp"
#include "theia/dls_pnp.hpp"
#include "util/closest_yaw_rotation.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using test_support::AbsolutePoseScene;
using test_support::SyntheticGeometry;
using theia::FeatureCorrespondence2D3D;
using util::FindPose;


std::vector<FeatureCorrespondence2D3D> correspondencesOf(const AbsolutePoseScene &scene) {
    std::vector<FeatureCorrespondence2D3D> correspondences;
    for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
        correspondences.push_back({scene.normalizedPoints[i], scene.worldPoints[i]});
    }
    return correspondences;
}

std::vector<int> trueInliers(const AbsolutePoseScene &scene) {
    std::vector<int> inliers;
    for (std::size_t i = 0; i < scene.isOutlier.size(); ++i) {
        if (!scene.isOutlier[i]) inliers.push_back(static_cast<int>(i));
    }
    return inliers;
}

double rotationError(const Eigen::Matrix4d &pose, const Eigen::Matrix4d &truth) {
    const Eigen::Matrix3d difference = pose.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
    return Eigen::AngleAxisd(difference).angle();
}

double translationError(const Eigen::Matrix4d &pose, const Eigen::Matrix4d &truth) {
    return (pose.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
}

// 100 noisy matches with 30 % outliers; the prior is the truth moved by 0.2 units.
class FindPoseScene : public ::testing::Test {
protected:
    void makeScene(std::uint32_t seed) {
        SyntheticGeometry random(seed);
        test_support::SceneOptions options;
        options.pointCount = 100;
        options.noise = 0.001;
        options.outlierRatio = 0.3;
        scene = test_support::makeAbsolutePoseScene(options, random);
        correspondences = correspondencesOf(scene);
        truth = util::rigidTransform(scene.worldToCameraRotation, scene.worldToCameraTranslation);
        prior = truth;
        prior.block<3, 1>(0, 3) += Eigen::Vector3d(0.1, -0.1, 0.1);
    }

    odometry::Parameters parameters;
    AbsolutePoseScene scene;
    std::vector<FeatureCorrespondence2D3D> correspondences;
    Eigen::Matrix4d truth, prior;
};

TEST_F(FindPoseScene, RecoversThePoseWithinNoiseByDlsNearThePrior) {
    for (theia::SampleConsensusMethod method : {theia::RANSAC, theia::PROSAC}) {
        for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(testing::Message() << "method " << method << " seed " << seed);
            makeScene(seed);
            const auto findPose = FindPose::build(parameters, 10, false);
            FindPose::Result result;
            ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, prior, result, method));
            EXPECT_TRUE(result.refinedByDls);
            EXPECT_FALSE(result.alignedIn3d);
            EXPECT_TRUE(result.alignedPoseF.isIdentity());
            EXPECT_LT(rotationError(result.pose, truth), 2e-3);
            EXPECT_LT(translationError(result.pose, truth), 2e-2);
            EXPECT_EQ(result.pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
            // The inliers stay those of the sample consensus, which finds exactly the true ones.
            EXPECT_EQ(result.inliers, trueInliers(scene));
            EXPECT_LT(rotationError(result.ransacPoseF.cast<double>(), truth), 1e-2);
            EXPECT_TRUE(result.callerIndices.empty());
        }
    }
}

TEST_F(FindPoseScene, AlignsIn3dWhenDlsIsOff) {
    makeScene(11);
    parameters.odometry.refinePosesWithPnp = false;
    const auto findPose = FindPose::build(parameters, 10, false);
    FindPose::Result result;
    ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, prior, result, theia::RANSAC));
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_TRUE(result.alignedIn3d);
    // The camera-frame points are exact, so the alignment is too.
    EXPECT_LT(rotationError(result.pose, truth), 1e-9);
    EXPECT_LT(translationError(result.pose, truth), 1e-9);
    EXPECT_TRUE(result.alignedPoseF == result.pose.cast<float>());
    EXPECT_EQ(result.inliers, trueInliers(scene));
    EXPECT_FALSE(result.ransacPoseF.isIdentity());
}

TEST_F(FindPoseScene, KeepsTheSampleConsensusPoseWithBothRefinementsOff) {
    makeScene(12);
    parameters.odometry.refinePosesWithPnp = false;
    parameters.odometry.refinePosesWith3d = false;
    const auto findPose = FindPose::build(parameters, 10, false);
    FindPose::Result result;
    ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, prior, result, theia::RANSAC));
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_FALSE(result.alignedIn3d);
    EXPECT_TRUE(result.ransacPoseF == result.pose.cast<float>());
    EXPECT_LT(rotationError(result.pose, truth), 1e-2);
    EXPECT_LT(translationError(result.pose, truth), 5e-2);
}

TEST_F(FindPoseScene, FailsWhenTooFewInliersRemain) {
    makeScene(13);
    const auto findPose = FindPose::build(parameters, 80, false);
    FindPose::Result result;
    EXPECT_FALSE(findPose->solve(correspondences, scene.cameraPoints, prior, result, theia::RANSAC));
    // Reset, then the sample-consensus inliers; the pose stays the identity.
    EXPECT_EQ(result.inliers, trueInliers(scene));
    EXPECT_TRUE(result.pose.isIdentity());
    EXPECT_TRUE(result.ransacPoseF.isIdentity());
}

TEST_F(FindPoseScene, ShortCameraPointListThrows) {
    makeScene(14);
    std::vector<Eigen::Vector3d> cameraPoints(scene.cameraPoints.begin(), scene.cameraPoints.begin() + 50);
    for (bool dls : {true, false}) {
        parameters.odometry.refinePosesWithPnp = dls;
        const auto findPose = FindPose::build(parameters, 10, false);
        FindPose::Result result;
        try {
            findPose->solve(correspondences, cameraPoints, prior, result, theia::RANSAC);
            ADD_FAILURE() << "no exception, dls " << dls;
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "invalid vector subscript");
        }
    }
}

// The method of the first solve is kept: a later PROSAC solve samples like RANSAC.
TEST_F(FindPoseScene, KeepsTheMethodOfTheFirstSolve) {
    makeScene(15);
    const auto run = [&](theia::SampleConsensusMethod first, theia::SampleConsensusMethod second) {
        parameters.odometry.refinePosesWithPnp = false;
        parameters.odometry.refinePosesWith3d = false;
        const auto findPose = FindPose::build(parameters, 10, false);
        FindPose::Result result;
        findPose->solve(correspondences, scene.cameraPoints, prior, result, first);
        findPose->solve(correspondences, scene.cameraPoints, prior, result, second);
        return result.pose;
    };
    const Eigen::Matrix4d ransacThenProsac = run(theia::RANSAC, theia::PROSAC);
    const Eigen::Matrix4d ransacTwice = run(theia::RANSAC, theia::RANSAC);
    const Eigen::Matrix4d prosacTwice = run(theia::PROSAC, theia::PROSAC);
    EXPECT_TRUE(ransacThenProsac == ransacTwice);
    EXPECT_FALSE(ransacThenProsac == prosacTwice);
}

Eigen::Matrix4d sentinelPose() {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Constant(7.0);
    return pose;
}

TEST(FindPose, TooFewCorrespondencesLeaveTheResultUntouchedOrReset) {
    odometry::Parameters parameters;
    SyntheticGeometry random(21);
    test_support::SceneOptions options;
    options.pointCount = 5;
    const AbsolutePoseScene scene = test_support::makeAbsolutePoseScene(options, random);
    const std::vector<FeatureCorrespondence2D3D> all = correspondencesOf(scene);
    const Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();

    struct Case {
        int correspondenceCount, minInliers;
        bool reset;
    };
    for (const Case &c : {Case{5, 6, false}, Case{2, 3, false}, Case{0, 1, false}, Case{2, 2, true},
                          Case{1, 1, true}, Case{0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.correspondenceCount << " matches, minimum " << c.minInliers);
        const std::vector<FeatureCorrespondence2D3D> some(all.begin(), all.begin() + c.correspondenceCount);
        const auto findPose = FindPose::build(parameters, c.minInliers, false);
        FindPose::Result result;
        result.pose = sentinelPose();
        result.ransacPoseF = sentinelPose().cast<float>();
        result.alignedPoseF = sentinelPose().cast<float>();
        result.inliers = {4, 2};
        result.refinedByDls = result.alignedIn3d = true;
        EXPECT_FALSE(findPose->solve(some, scene.cameraPoints, prior, result, theia::RANSAC));
        if (c.reset) {
            EXPECT_TRUE(result.pose.isIdentity());
            EXPECT_TRUE(result.ransacPoseF.isIdentity());
            EXPECT_TRUE(result.alignedPoseF.isIdentity());
            EXPECT_TRUE(result.inliers.empty());
            EXPECT_FALSE(result.refinedByDls || result.alignedIn3d);
        } else {
            EXPECT_TRUE(result.pose == sentinelPose());
            EXPECT_TRUE(result.alignedPoseF == sentinelPose().cast<float>());
            EXPECT_EQ(result.inliers, (std::vector<int>{4, 2}));
            EXPECT_TRUE(result.refinedByDls && result.alignedIn3d);
        }
    }
}

// Points on one ray of the camera: no three-point sample yields a model, so the sample
// consensus scores the pose it started from, the prior, which fits every match.
TEST(FindPose, SampleConsensusStartsFromThePrior) {
    const Eigen::Matrix3d rotation(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    const Eigen::Vector3d translation(0.3, -0.2, 0.5);
    const Eigen::Matrix4d prior = util::rigidTransform(rotation, translation);
    const Eigen::Vector3d ray(0.1, 0.2, 1.0);
    std::vector<FeatureCorrespondence2D3D> matches;
    std::vector<Eigen::Vector3d> cameraPoints;
    for (double depth : {2.0, 2.5, 3.0, 3.5, 4.0, 4.5}) {
        cameraPoints.push_back(depth * ray);
        matches.push_back({ray.hnormalized(), rotation.transpose() * (depth * ray - translation)});
    }
    odometry::Parameters parameters;
    parameters.odometry.refinePosesWithPnp = false;
    parameters.odometry.refinePosesWith3d = false;
    FindPose::Result result;
    ASSERT_TRUE(FindPose::build(parameters, 5, false)->solve(matches, cameraPoints, prior, result, theia::RANSAC));
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(result.pose.isApprox(prior, 1e-12));
    EXPECT_TRUE(result.ransacPoseF.isApprox(prior.cast<float>(), 1e-6f));
}

// Three exact matches seen from the identity pose: the sample consensus keeps all
// three, too few for the DLS re-solve, so the alignment decides.
class FindPoseThreeMatches : public ::testing::Test {
protected:
    void SetUp() override {
        // Distances 1, 2 and 4 from the origin: twice their harmonic mean is 24 / 7.
        points = {Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Vector3d(0.6, 0.0, 2.0).normalized() * 2.0,
                  Eigen::Vector3d(0.0, -0.8, 3.0).normalized() * 4.0};
        for (const Eigen::Vector3d &p : points) correspondences.push_back({p.hnormalized(), p});
    }

    bool solve(int minInliers, const std::vector<Eigen::Vector3d> &cameraPoints, FindPose::Result &result) {
        const auto findPose = FindPose::build(parameters, minInliers, false);
        return findPose->solve(correspondences, cameraPoints, Eigen::Matrix4d::Identity(), result, theia::RANSAC);
    }

    odometry::Parameters parameters;
    std::vector<Eigen::Vector3d> points;
    std::vector<FeatureCorrespondence2D3D> correspondences;
};

TEST_F(FindPoseThreeMatches, DlsIsSkippedAndTheAlignmentDecides) {
    FindPose::Result result;
    EXPECT_FALSE(solve(3, points, result)) << "the farthest point lies beyond the distance limit";
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(result.refinedByDls || result.alignedIn3d);

    ASSERT_TRUE(solve(2, points, result));
    EXPECT_TRUE(result.alignedIn3d);
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));

    parameters.odometry.refinePosesWith3d = false;
    EXPECT_FALSE(solve(2, points, result));
    EXPECT_FALSE(result.alignedIn3d);
    EXPECT_TRUE(result.ransacPoseF == result.pose.cast<float>());
    EXPECT_FALSE(result.pose.isIdentity(0.0)) << "the sample-consensus pose stays in the result";
}

TEST_F(FindPoseThreeMatches, DistanceLimitIsTwiceTheHarmonicMeanOfAllPoints) {
    // Moving the second camera-frame point across 24 / 7 = 3.4286 removes it from the alignment.
    struct Case {
        double cameraPointLength;
        bool aligned;
    };
    for (const Case &c : {Case{3.4285, true}, Case{3.4287, false}}) {
        std::vector<Eigen::Vector3d> cameraPoints = points;
        cameraPoints[1] = points[1].normalized() * c.cameraPointLength;
        FindPose::Result result;
        EXPECT_EQ(solve(2, cameraPoints, result), c.aligned) << c.cameraPointLength;
        EXPECT_EQ(result.alignedIn3d, c.aligned);
    }
}

TEST(FindPose, PointAtTheOriginCountsAsOneThousandth) {
    // Exact matches seen from a camera 0.1 units behind the reference origin; a point at
    // the origin adds 1000 to s and shrinks the limit below every other distance.
    odometry::Parameters parameters;
    parameters.odometry.refinePosesWithPnp = false;
    const Eigen::Vector3d offset(0.0, 0.0, 0.1);
    const Eigen::Matrix4d pose = util::rigidTransform(Eigen::Matrix3d::Identity(), offset);
    SyntheticGeometry random(31);
    std::vector<FeatureCorrespondence2D3D> matches;
    std::vector<Eigen::Vector3d> cameraPoints;
    for (int i = 0; i < 10; ++i) {
        const Eigen::Vector3d x = random.pointInFrontOfCamera(2.0, 3.0, 0.3);
        matches.push_back({(x + offset).hnormalized(), x});
        cameraPoints.push_back(x + offset);
    }
    FindPose::Result result;
    EXPECT_TRUE(FindPose::build(parameters, 5, false)->solve(matches, cameraPoints, pose, result, theia::RANSAC));
    EXPECT_TRUE(result.alignedIn3d);

    matches.push_back({offset.hnormalized(), Eigen::Vector3d::Zero()});
    cameraPoints.push_back(offset);
    EXPECT_FALSE(FindPose::build(parameters, 5, false)->solve(matches, cameraPoints, pose, result, theia::RANSAC));
    EXPECT_FALSE(result.alignedIn3d);
    EXPECT_EQ(result.inliers.size(), 11u);
}

// With exact matches every DLS candidate fits the inliers' rays; the prior picks one.
TEST(FindPose, ChoosesTheDlsCandidateNearestThePrior) {
    odometry::Parameters parameters;
    test_support::SceneOptions options;
    options.pointCount = 4;
    for (std::uint32_t seed = 1; seed < 200; ++seed) {
        SyntheticGeometry random(seed);
        const AbsolutePoseScene scene = test_support::makeAbsolutePoseScene(options, random);
        std::vector<Eigen::Quaterniond> rotations;
        std::vector<Eigen::Vector3d> translations;
        theia::DirectLeastSquaresPnp(scene.normalizedPoints, scene.worldPoints, Eigen::Vector4d(0.3, -0.5, 0.7, 0.1),
                                     &rotations, &translations);
        if (rotations.size() < 2) continue;
        const std::vector<FeatureCorrespondence2D3D> correspondences = correspondencesOf(scene);
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " candidate " << i);
            const Eigen::Matrix4d candidate = util::rigidTransform(rotations[i].toRotationMatrix(), translations[i]);
            const auto findPose = FindPose::build(parameters, 4, false);
            FindPose::Result result;
            ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, candidate, result, theia::RANSAC));
            EXPECT_TRUE(result.refinedByDls);
            EXPECT_LT(rotationError(result.pose, candidate), 1e-6);
            EXPECT_LT(translationError(result.pose, candidate), 1e-6);
        }
        return;
    }
    FAIL() << "no scene with two DLS candidates";
}

TEST(ClosestYawRotation, KeepsOnlyTheYawAndGivesTheIdentityForRotationsAboutXOrY) {
    struct Case {
        Eigen::Vector3d axis;
        double angle;
        bool identity;
    };
    for (const Case &c : {Case{Eigen::Vector3d::UnitX(), 0.7, true}, Case{Eigen::Vector3d::UnitX(), M_PI, true},
                          Case{Eigen::Vector3d::UnitY(), -1.2, true}, Case{Eigen::Vector3d::UnitY(), M_PI, true},
                          Case{Eigen::Vector3d::UnitZ(), 2.9, false}, Case{Eigen::Vector3d::UnitZ(), -0.4, false}}) {
        const Eigen::Matrix3d rotation = Eigen::AngleAxisd(c.angle, c.axis).toRotationMatrix();
        const Eigen::Matrix3d expected = c.identity ? Eigen::Matrix3d::Identity() : rotation;
        EXPECT_TRUE(util::closestYawRotation(rotation).isApprox(expected, 1e-15))
            << "axis " << c.axis.transpose() << " angle " << c.angle;
    }
}

} // namespace
