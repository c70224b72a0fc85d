/*
 * Checks the pose search, which runs a sample consensus on 2D-3D matches and then refines its pose
 * by the direct least-squares solve (DLS) or by aligning the points with their camera-frame
 * positions. Tests switch refinements off through the parameters to isolate a stage, and read the
 * flags, inliers and stage poses of the result to see which one decided. Synthetic scenes and
 * planar boards supply the true pose. Further tests cover failures, the distance limit of the
 * alignment and the part the prior plays; the final one covers the closest-yaw helper.
 */
#include "theia/find_pose.hpp"

#include "test/support/synthetic_geometry.hpp"
#include "theia/dls_pnp.hpp"
#include "util/closest_yaw_rotation.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using test_support::AbsolutePoseScene;
using test_support::SyntheticGeometry;
using theia::FeatureCorrespondence2D3D;
using util::FindPose;


// Keeps the order of the scene, so match i belongs to cameraPoints[i] and to isOutlier[i]; the
// solver relates matches and camera points by this index.
std::vector<FeatureCorrespondence2D3D> correspondencesOf(const AbsolutePoseScene &scene) {
    std::vector<FeatureCorrespondence2D3D> correspondences;
    for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
        correspondences.push_back({scene.normalizedPoints[i], scene.worldPoints[i]});
    }
    return correspondences;
}

// The indices ascend, because the tests compare them with result.inliers as an ordered list.
std::vector<int> trueInliers(const AbsolutePoseScene &scene) {
    std::vector<int> inliers;
    for (std::size_t i = 0; i < scene.isOutlier.size(); ++i) {
        if (!scene.isOutlier[i]) inliers.push_back(static_cast<int>(i));
    }
    return inliers;
}

// Angle in radians of the rotation that leads from the true orientation to the estimated one; the
// translation does not enter.
double rotationError(const Eigen::Matrix4d &pose, const Eigen::Matrix4d &truth) {
    const Eigen::Matrix3d difference = pose.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
    return Eigen::AngleAxisd(difference).angle();
}

// Compares the translation columns, not the camera centres, so it measures how far apart the two
// poses place the world origin in the camera frame.
double translationError(const Eigen::Matrix4d &pose, const Eigen::Matrix4d &truth) {
    return (pose.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
}

// 100 noisy matches with 30 % outliers; the prior is the truth moved by 0.2 units.
class FindPoseScene : public ::testing::Test {
protected:
    // Fills the scene, the matches and both poses from one seed. A test has to call it before
    // solving: until then the lists are empty and the Eigen matrices hold no defined values.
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
        // Only the translation moves, by sqrt(0.03) = 0.17; the prior keeps the true rotation.
        prior.block<3, 1>(0, 3) += Eigen::Vector3d(0.1, -0.1, 0.1);
    }

    // Tests change these before they call build. The first test leaves them alone and expects DLS,
    // so it also relies on that refinement being on by default.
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
            // A new object for each case is essential here: an object keeps the method of its
            // first solve, so a shared one would run the PROSAC cases as RANSAC.
            const auto findPose = FindPose::build(parameters, 10, false);
            FindPose::Result result;
            ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, prior, result, method));
            EXPECT_TRUE(result.refinedByDls);
            EXPECT_FALSE(result.alignedIn3d);
            // Once DLS has refined the pose the alignment is not used, and its pose keeps the
            // identity from the reset.
            EXPECT_TRUE(result.alignedPoseF.isIdentity());
            EXPECT_LT(rotationError(result.pose, truth), 2e-3);
            EXPECT_LT(translationError(result.pose, truth), 2e-2);
            EXPECT_EQ(result.pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
            // The inliers stay those of the sample consensus, which finds exactly the true ones.
            EXPECT_EQ(result.inliers, trueInliers(scene));
            // The stored sample-consensus pose is the one before refinement, so its bound is five
            // times wider than that of the final rotation.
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
    // The sample-consensus pose is still reported after the alignment has replaced it as the final
    // pose.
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
    // About 70 of the 100 matches are inliers. The 100 matches pass the first check against the
    // minimum of 80, and the search fails only after the sample consensus.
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
    // The matches run up to index 99 but the camera points stop at 49, so inliers point past the
    // end. Both settings of the DLS switch are tried, because the error must appear whichever
    // refinement is chosen.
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
        // The first solve sets the method and advances the random state; only the pose of the
        // second is compared. Every run makes two solves on a new object, so the runs differ in
        // nothing but the methods.
        findPose->solve(correspondences, scene.cameraPoints, prior, result, first);
        findPose->solve(correspondences, scene.cameraPoints, prior, result, second);
        return result.pose;
    };
    const Eigen::Matrix4d ransacThenProsac = run(theia::RANSAC, theia::PROSAC);
    const Eigen::Matrix4d ransacTwice = run(theia::RANSAC, theia::RANSAC);
    const Eigen::Matrix4d prosacTwice = run(theia::PROSAC, theia::PROSAC);
    EXPECT_TRUE(ransacThenProsac == ransacTwice);
    // Shows that the two methods do lead to different poses on this scene; without it the equality
    // above could hold by chance.
    EXPECT_FALSE(ransacThenProsac == prosacTwice);
}

// A matrix filled with sevens is no rigid transform, so a result that still equals it was not
// written by the solve.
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

    // Two early exits are told apart. With fewer matches than the minimum, such as 5 for 6, the
    // result is left alone. With enough for the minimum but fewer than three, such as 2 for 2, the
    // result is reset before the solve fails.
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
        // Both flags start as true so that a reset to false can be seen.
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
        // Applies the inverse of the prior to the camera-frame point, so the prior projects every
        // world point exactly to (0.1, 0.2). The depths differ, which keeps the points distinct.
        matches.push_back({ray.hnormalized(), rotation.transpose() * (depth * ray - translation)});
    }
    odometry::Parameters parameters;
    // With both refinements off the final pose is the one from the sample consensus, so the
    // comparison with the prior is direct.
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
        // Each point serves as world point and as camera-frame point, which makes the identity the
        // exact pose.
        for (const Eigen::Vector3d &p : points) correspondences.push_back({p.hnormalized(), p});
    }

    // Builds a new object per call, so a changed parameter takes effect and the sampling starts
    // from the same seed. The identity prior is also the true pose.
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
    // The limit of 24 / 7 = 3.43 drops the point at distance 4 and leaves two. That is too few for
    // a minimum of 3 but enough for the minimum of 2 used below.
    EXPECT_FALSE(solve(3, points, result)) << "the farthest point lies beyond the distance limit";
    // The distance limit only selects points for the alignment; the reported inliers still include
    // the far one.
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(result.refinedByDls || result.alignedIn3d);

    ASSERT_TRUE(solve(2, points, result));
    EXPECT_TRUE(result.alignedIn3d);
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));

    parameters.odometry.refinePosesWith3d = false;
    // DLS is on but has too few inliers, and the alignment is off, so the solve reports failure
    // although it has filled in a pose. Callers must go by the return value, not by the pose.
    EXPECT_FALSE(solve(2, points, result));
    EXPECT_FALSE(result.alignedIn3d);
    EXPECT_TRUE(result.ransacPoseF == result.pose.cast<float>());
    // The sample-consensus pose is very close to the identity, so a tolerance of zero is needed to
    // tell it from a reset pose.
    EXPECT_FALSE(result.pose.isIdentity(0.0)) << "the sample-consensus pose stays in the result";
}

TEST_F(FindPoseThreeMatches, DistanceLimitIsTwiceTheHarmonicMeanOfAllPoints) {
    // Moving the second camera-frame point across 24 / 7 = 3.4286 removes it from the alignment.
    struct Case {
        double cameraPointLength;
        bool aligned;
    };
    // The limit comes from the world points, which stay at distances 1, 2 and 4. Taken from the
    // moved camera-frame points it would be about 3.89, and the second case would align as well.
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
    // DLS would refine these exact matches first, so it is turned off to let the alignment and its
    // distance limit decide.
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
    // The limit is 2 * 11 / s with s just above 1000, about 0.022. Even the new point, 0.1 from
    // the camera, lies beyond that, so nothing is left to align.
    EXPECT_FALSE(FindPose::build(parameters, 5, false)->solve(matches, cameraPoints, pose, result, theia::RANSAC));
    EXPECT_FALSE(result.alignedIn3d);
    // All matches fit the sample-consensus pose, so the failure stems from the alignment and not
    // from a lack of inliers.
    EXPECT_EQ(result.inliers.size(), 11u);
}

// With exact matches only the true pose fits the inliers; DLS may add stationary
// points that do not, and a prior next to one of those must not pull the pose there.
TEST(FindPose, ExactMatchesGiveTheTruePoseWhateverDlsCandidateIsThePrior) {
    odometry::Parameters parameters;
    test_support::SceneOptions options;
    options.pointCount = 4;
    int priors = 0;
    // Goes on until ten priors have been tried or the seeds run out; the check after the loop
    // catches the second case.
    for (std::uint32_t seed = 1; seed < 200 && priors < 10; ++seed) {
        SyntheticGeometry random(seed);
        const AbsolutePoseScene scene = test_support::makeAbsolutePoseScene(options, random);
        const Eigen::Matrix4d truth = util::rigidTransform(scene.worldToCameraRotation, scene.worldToCameraTranslation);
        std::vector<Eigen::Quaterniond> rotations;
        std::vector<Eigen::Vector3d> translations;
        // The constant linear form makes the candidates of a seed repeatable from run to run.
        theia::DirectLeastSquaresPnp(scene.normalizedPoints, scene.worldPoints, Eigen::Vector4d(0.3, -0.5, 0.7, 0.1),
                                     &rotations, &translations);
        // A scene with a single candidate offers no other stationary point to use as a misleading
        // prior.
        if (rotations.size() < 2) continue;
        const std::vector<FeatureCorrespondence2D3D> correspondences = correspondencesOf(scene);
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " candidate " << i);
            const Eigen::Matrix4d candidate = util::rigidTransform(rotations[i].toRotationMatrix(), translations[i]);
            const auto findPose = FindPose::build(parameters, 4, false);
            FindPose::Result result;
            ASSERT_TRUE(findPose->solve(correspondences, scene.cameraPoints, candidate, result, theia::RANSAC));
            EXPECT_TRUE(result.refinedByDls);
            EXPECT_LT(rotationError(result.pose, truth), 1e-6);
            EXPECT_LT(translationError(result.pose, truth), 1e-6);
            ++priors;
        }
    }
    EXPECT_GE(priors, 10) << "too few scenes with several DLS candidates";
}

// Ten noisy points on a 40 cm board tilted by up to 45 degrees, 2 m in front of a
// randomly placed camera. Planar targets give DLS several candidates (the tilt
// ambiguity); some fit the matches as well as the truth, some many times worse.
struct Board {
    std::vector<FeatureCorrespondence2D3D> correspondences;
    // Exact points in the camera frame.
    std::vector<Eigen::Vector3d> cameraPoints;
    // World-to-camera transform.
    Eigen::Matrix4d truth;

    // Points, pose and noise are drawn from one generator in this order. Reordering the draws
    // gives other boards, and the tests below depend on what this set of seeds contains.
    explicit Board(std::uint32_t seed) {
        SyntheticGeometry random(seed);
        const Eigen::Matrix3d tilt = random.rotation(0.8);
        for (int i = 0; i < 10; ++i) {
            const Eigen::Vector3d onBoard(random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2), 0.0);
            cameraPoints.push_back(tilt * onBoard + Eigen::Vector3d(0.0, 0.0, 2.0));
        }
        const Eigen::Matrix3d rotation = random.rotation(3.1);
        const Eigen::Vector3d translation = random.translation(0.5, 2.0);
        truth = util::rigidTransform(rotation, translation);
        for (const Eigen::Vector3d &point : cameraPoints) {
            const Eigen::Vector2d noise(random.gaussian(0.001), random.gaussian(0.001));
            // Noise goes only into the image point. The world point is the exact inverse of truth
            // applied to the camera-frame point, so an alignment in 3D can recover truth to
            // rounding.
            correspondences.push_back({point.hnormalized() + noise, rotation.transpose() * (point - translation)});
        }
    }

    // Root mean square reprojection error of all matches, normalised image units.
    double error(const Eigen::Matrix4d &pose) const {
        // Sums squared distances over both image axes and divides by the number of matches, not of
        // coordinates: one miss of 0.01 among ten exact matches gives sqrt(0.0001 / 10) = 0.0032.
        double sum = 0.0;
        for (const FeatureCorrespondence2D3D &c : correspondences) {
            const Eigen::Vector3d p = pose.topLeftCorner<3, 3>() * c.point3d + pose.block<3, 1>(0, 3);
            sum += (p.hnormalized() - c.normalizedPoint).squaredNorm();
        }
        return std::sqrt(sum / static_cast<double>(correspondences.size()));
    }
};

// Every match is an inlier of these boards, so the sample-consensus pose, the DLS
// candidates and the result are all judged on the same points.
TEST(FindPose, TakesTheDlsCandidateNearestThePriorAmongThoseThatFitNoWorseThanTheSampleConsensus) {
    odometry::Parameters parameters;
    // With both refinements off, solve returns the sample-consensus pose, the yardstick that DLS
    // candidates have to meet.
    odometry::Parameters consensusOnly;
    consensusOnly.odometry.refinePosesWithPnp = false;
    consensusOnly.odometry.refinePosesWith3d = false;
    int worseFittingPriors = 0, scenesWithSeveralFitting = 0, scenesWithNoneFitting = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const Board board(seed);
        // The sample consensus is seeded at build, so this is the pose the full solve starts from.
        FindPose::Result consensus;
        ASSERT_TRUE(FindPose::build(consensusOnly, 4, false)
                        ->solve(board.correspondences, board.cameraPoints, board.truth, consensus, theia::RANSAC));
        ASSERT_EQ(consensus.inliers.size(), 10u);
        const double consensusError = board.error(consensus.pose);

        std::vector<Eigen::Vector2d> observations;
        std::vector<Eigen::Vector3d> points;
        for (const FeatureCorrespondence2D3D &c : board.correspondences) {
            observations.push_back(c.normalizedPoint);
            points.push_back(c.point3d);
        }
        std::vector<Eigen::Quaterniond> rotations;
        std::vector<Eigen::Vector3d> translations;
        theia::DirectLeastSquaresPnp(observations, points, Eigen::Vector4d(0.3, -0.5, 0.7, 0.1), &rotations,
                                     &translations);
        int fitting = 0, worse = 0;
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " candidate " << i);
            const Eigen::Matrix4d candidate = util::rigidTransform(rotations[i].toRotationMatrix(), translations[i]);
            FindPose::Result result;
            ASSERT_TRUE(FindPose::build(parameters, 4, false)
                            ->solve(board.correspondences, board.cameraPoints, candidate, result, theia::RANSAC));
            // Holds for every prior, good or bad. The tiny factor covers rounding when the result
            // is the sample-consensus pose itself.
            EXPECT_LE(board.error(result.pose), consensusError * (1 + 1e-9));
            // The DLS inside the solve separates the roots with other random numbers, so its
            // candidates match these to about 1e-4 radians; close calls are left out.
            const double candidateError = board.error(candidate);
            // With a consensus error of 0.0010, a candidate below 0.00095 must be taken and one
            // above 0.00105 must be refused; between the two nothing is claimed.
            if (candidateError < 0.95 * consensusError) {
                ++fitting;
                EXPECT_TRUE(result.refinedByDls);
                // The prior is this candidate, so no other can be nearer. The bound of 1e-3 leaves
                // room for the spread of about 1e-4 between the two DLS runs.
                EXPECT_LT(rotationError(result.pose, candidate), 1e-3);
            } else if (candidateError > 1.05 * consensusError) {
                ++worse;
                ++worseFittingPriors;
                // The result must be a clearly different pose, even though the prior sits exactly
                // on this candidate.
                EXPECT_GT(rotationError(result.pose, candidate), 0.01);
            }
        }
        if (fitting >= 2) ++scenesWithSeveralFitting;
        // Every candidate has to be clearly worse, since a single close call would leave the
        // outcome open. An empty candidate list meets the condition too, as 0 == 0, and must also
        // leave the sample-consensus pose.
        if (fitting == 0 && worse == static_cast<int>(rotations.size())) {
            ++scenesWithNoneFitting;
            // No candidate fits as well: the sample-consensus pose stays.
            FindPose::Result result;
            ASSERT_TRUE(FindPose::build(parameters, 4, false)
                            ->solve(board.correspondences, board.cameraPoints, board.truth, result, theia::RANSAC));
            EXPECT_FALSE(result.refinedByDls || result.alignedIn3d) << "seed " << seed;
            // Exact equality is right here: both solves use the same matches, prior, minimum and
            // build-time seed, and no refinement touches the pose.
            EXPECT_TRUE(result.pose == consensus.pose) << "seed " << seed;
        }
    }
    // The boards cover all three situations.
    EXPECT_GT(worseFittingPriors, 0);
    EXPECT_GT(scenesWithSeveralFitting, 0);
    EXPECT_GT(scenesWithNoneFitting, 0);
}

// A board is a wall or a floor: its points are coplanar, and the reflection through
// their plane fits them as well as the rotation does. The alignment must give the rotation.
TEST(FindPose, AlignmentOfCoplanarPointsIsARotation) {
    odometry::Parameters parameters;
    parameters.odometry.refinePosesWithPnp = false;
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        const Board board(seed);
        FindPose::Result result;
        ASSERT_TRUE(FindPose::build(parameters, 4, false)
                        ->solve(board.correspondences, board.cameraPoints, board.truth, result, theia::RANSAC));
        ASSERT_TRUE(result.alignedIn3d);
        // The determinant tells the two fits apart: +1 for a rotation, -1 for a reflection.
        EXPECT_NEAR((result.pose.topLeftCorner<3, 3>().determinant()), 1.0, 1e-9) << "seed " << seed;
        EXPECT_LT(rotationError(result.pose, board.truth), 1e-9) << "seed " << seed;
        EXPECT_LT(translationError(result.pose, board.truth), 1e-9) << "seed " << seed;
    }
}

TEST(ClosestYawRotation, KeepsOnlyTheYawAndGivesTheIdentityForRotationsAboutXOrY) {
    struct Case {
        Eigen::Vector3d axis;
        double angle;
        bool identity;
    };
    // A half turn about X is diag(1, -1, -1). There R00 + R11 and R10 - R01 are both 0, so every
    // yaw is equally close, and the test settles on the identity. The same holds for Y.
    for (const Case &c : {Case{Eigen::Vector3d::UnitX(), 0.7, true}, Case{Eigen::Vector3d::UnitX(), M_PI, true},
                          Case{Eigen::Vector3d::UnitY(), -1.2, true}, Case{Eigen::Vector3d::UnitY(), M_PI, true},
                          Case{Eigen::Vector3d::UnitZ(), 2.9, false}, Case{Eigen::Vector3d::UnitZ(), -0.4, false}}) {
        const Eigen::Matrix3d rotation = Eigen::AngleAxisd(c.angle, c.axis).toRotationMatrix();
        // A rotation about Z is all yaw and must come back unchanged.
        const Eigen::Matrix3d expected = c.identity ? Eigen::Matrix3d::Identity() : rotation;
        EXPECT_TRUE(util::closestYawRotation(rotation).isApprox(expected, 1e-15))
            << "axis " << c.axis.transpose() << " angle " << c.angle;
    }
}

} // namespace
