/*
 * Exercises a map optimizer on tiny maps whose right answers can be worked out by hand. Helpers in
 * the unnamed namespace build the map, the settings and the slice that says which parts take part
 * and which stay fixed. A test then creates an optimizer from its settings and either linearizes,
 * to check the cost, residuals or the shape and entries of the Jacobian, or solves and reads the
 * result back from the same map. Classification of residuals comes last and follows a solve on the
 * same optimizer.
 */
#include "slam/map_optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test/slam/optimizer_scene.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

using slam::MapOptimizer;
using slam::MapSlice;

// Two key frames on one camera, chained by an odometry link whose 18
// uncertainty floats are given; no VIO or gravity priors unless asked.
std::unique_ptr<slam::Map> twoKeyFrames(const slam::PoseLink::Uncertainty &uncertainty) {
    auto map = slam::Map::build();
    map->addCamera(0).model = slam::Camera::Model::build(0, nullptr, 0);
    for (int id = 1; id <= 2; ++id) {
        slam::KeyFrame &kf = map->addKeyFrame(id);
        kf.pose = slam_test::smallMapPose(id);
        kf.vioPose = kf.pose;
    }
    map->setPreviousKeyFrame(2, 1);
    // The link is computed from the same small-map poses the key frames start at, so link and
    // poses describe one geometry until a test moves something.
    const util::Pose relative =
        util::composePoses(util::invertPose(slam_test::smallMapPose(2)), slam_test::smallMapPose(1));
    map->addOdometryLink(1, 2) = slam::PoseLink(relative, uncertainty);
    return map;
}

// The 18 floats are two 3x3 matrices, orientation first and position from index 9. A step of 4
// walks a diagonal, so indices 0, 4, 8 and 9, 13, 17 are set and the cross terms stay zero.
slam::PoseLink::Uncertainty isotropic(float orientationVariance, float positionVariance) {
    slam::PoseLink::Uncertainty u = {};
    for (int i = 0; i < 3; ++i) {
        u[4 * i] = orientationVariance;
        u[9 + 4 * i] = positionVariance;
    }
    return u;
}

// Settings that weigh absolute pose priors (the height freed or not) without a gravity prior.
odometry::Parameters posePriorSettings(bool freeHeight) {
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    // Height tests depend on this flag: with it set, the prior's height row becomes zero and z
    // keeps its starting value.
    parameters.slam.posePriorDropCrossCovariance = freeHeight;
    // Zero removes the two gravity rows per key frame, so the row counts and costs expected from a
    // pose prior belong to that prior alone.
    parameters.slam.gravityPriorUncertainty = 0;
    return parameters;
}

// Two key frames that no odometry link ties, key frame 2 with a pose prior at (2, 1, 1).
struct PriorScene {
    std::unique_ptr<slam::Map> map = twoKeyFrames(isotropic(1e-4f, 1e-2f));
    // Must stay declared after map: members are initialized in declaration order, and this
    // initializer dereferences map. The reference points at a prior held by the map, so a test can
    // go on adjusting it in place.
    slam::PosePrior &prior = addPrior(*map);

    static slam::PosePrior &addPrior(slam::Map &map) {
        // Without the link nothing pulls key frame 2 except its prior, so the uncertainties passed
        // to twoKeyFrames have no effect here.
        map.removeOdometryLink(1, 2);
        slam::PosePrior &prior = map.addPosePrior(2);
        prior.kind = 1;
        prior.position = Eigen::Vector3d(2, 1, 1);
        return prior;
    }
};

// Camera 0 is always an entry. Fixing a key frame does not add it to the entries, so a held one is
// named in both lists, as in sliceOf({1, 2}, {1}). A gauge of -1 means no gauge key frame.
MapSlice sliceOf(std::initializer_list<int> keyFrames, std::initializer_list<int> fixedKeyFrames, int gauge = -1) {
    MapSlice slice;
    slice.entries.push_back({MapSlice::kCamera, 0});
    for (int id : keyFrames) slice.entries.push_back({MapSlice::kKeyFrame, id});
    for (int id : fixedKeyFrames) slice.fixed.insert({MapSlice::kKeyFrame, id});
    slice.gaugeKeyFrameId = gauge;
    return slice;
}

// EXPECT_DEATH runs its statement in a child process, so the aborts leave the optimizer shared by
// the last two cases usable in the parent.
TEST(MapOptimizerDeathTest, RefusesWhatItCannotBuild) {
    odometry::Parameters alternative;
    alternative.slam.useAlternativeOptimizer = true;
    EXPECT_DEATH(MapOptimizer::build(odometry::Parameters(), 2), "Vexolan ERROR: built without support 2");
    // With 0 the settings pick the backend, and the alternative flag ends in the same refusal as
    // asking for 2. An explicit 1 wins over the flag, as the next check shows.
    EXPECT_DEATH(MapOptimizer::build(alternative, 0), "Vexolan ERROR: built without support 2");
    EXPECT_EQ(MapOptimizer::build(alternative, 1)->getBackend(), 1);

    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    auto optimizer = MapOptimizer::build(parameters, 0);
    {
        auto map = twoKeyFrames(isotropic(1e-4f, 1e-3f));
        map->odometryLink(1, 2).kind = 0;
        EXPECT_DEATH(optimizer->optimize(*map, nullptr), "Vexolan ERROR: x:355");
    }
    {
        auto map = twoKeyFrames(isotropic(1e-4f, 1e-3f));
        map->addPosePrior(2).kind = 3;
        EXPECT_DEATH(optimizer->optimize(*map, nullptr), "Vexolan ERROR: unsupported 3");
    }
}

TEST(MapOptimizerTest, WarnsWhenTheVioPriorIsDropped) {
    struct Case {
        bool absolutePosePrior, landmarks, vioPrior, warns;
    };
    const std::string warning =
        "Vexolan WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n";
    // Either of the two other options is enough to drop the VIO prior, and the text names both
    // whichever one was set. The last two cases stay silent because one has no VIO prior to drop
    // and the other has nothing that conflicts with it.
    for (const Case c : {Case{true, false, true, true}, Case{false, true, true, true}, Case{true, false, false, false},
             Case{false, false, true, false}}) {
        odometry::Parameters parameters;
        parameters.slam.useAbsolutePosePrior = c.absolutePosePrior;
        parameters.slam.useLandmarks = c.landmarks;
        parameters.slam.useVioAbsolutePrior = c.vioPrior;
        testing::internal::CaptureStderr();
        // The result is discarded because the warning comes from build itself, before any map is
        // involved.
        MapOptimizer::build(parameters, 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        // The whole captured text is compared, so an extra message on stderr fails the case as
        // well.
        EXPECT_EQ(printed, c.warns ? warning : std::string()) << c.absolutePosePrior << c.landmarks << c.vioPrior;
    }
}

// The linearisation shows which blocks vary (columns) and which terms exist (rows).
TEST(MapOptimizerTest, GaugeOnlyWithAGaugeKeyFrame) {
    odometry::Parameters parameters;
    auto optimizer = MapOptimizer::build(parameters, 0);
    auto map = twoKeyFrames(isotropic(1e-4f, 1e-3f));
    // The link would add six rows of its own and hide the counts under test.
    map->removeOdometryLink(1, 2);
    Eigen::MatrixXd jacobian;
    struct Case {
        const MapSlice *slice;
        int columns, rows;
    };
    const MapSlice gauge = sliceOf({1}, {}, 1);
    const MapSlice empty;
    // Gravity priors: 2 rows per key frame; the gauge term 1 row; a gauge key frame keeps only its orientation free.
    for (const Case c : {Case{nullptr, 12, 4}, Case{&empty, 12, 4}, Case{&gauge, 3, 3}}) {
        optimizer->linearize(*map, c.slice, &jacobian, nullptr, nullptr, nullptr);
        EXPECT_EQ(jacobian.cols(), c.columns);
        EXPECT_EQ(jacobian.rows(), c.rows);
    }
}

TEST(MapOptimizerTest, LinkPositionWeightIsTheInverseDeviation) {
    struct Case {
        bool fixedMap;
        double weight;
    };
    // A variance of 0.01 is a deviation of 0.1, whose inverse is 10. The weight expected is a
    // quarter of that, 2.5, and a twentieth, 0.5, when fixedMap is set.
    for (const Case c : {Case{false, 2.5}, Case{true, 0.5}}) {
        odometry::Parameters parameters;
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.gravityPriorUncertainty = 0;
        auto optimizer = MapOptimizer::build(parameters, 0);
        auto map = twoKeyFrames(isotropic(1e-4f, 0.01f));
        // Key frame 1 is held, so the six columns belong to key frame 2 and the six rows to the
        // link.
        const MapSlice slice = sliceOf({1, 2}, {1});
        Eigen::MatrixXd jacobian;
        optimizer->linearize(*map, &slice, &jacobian, nullptr, nullptr, nullptr);
        ASSERT_EQ(jacobian.rows(), 6);
        ASSERT_EQ(jacobian.cols(), 6);
        // Both orientations are the identity: the position rows are the weight itself.
        const Eigen::Matrix3d expected = c.weight * Eigen::Matrix3d::Identity();
        // Positions come first in both rows and columns, hence the top left block. Absolute values
        // make the check independent of the sign convention of the error.
        EXPECT_TRUE(jacobian.block(0, 0, 3, 3).cwiseAbs().isApprox(expected, 1e-6)) << jacobian;
    }
}

TEST(MapOptimizerTest, ZeroUncertaintySolvesWithoutNaN) {
    odometry::Parameters parameters;
    auto optimizer = MapOptimizer::build(parameters, 0);
    auto map = twoKeyFrames(isotropic(0, 0));
    map->keyFrame(2, false).vioPrior = true;
    // Only pose is shifted. The link and vioPose still describe the unshifted place, and the solve
    // has to bring x back to 0.5 although a zero variance has no finite inverse.
    map->keyFrame(2, false).pose.position.x() += 0.1;
    const MapSlice slice = sliceOf({1, 2}, {1});
    EXPECT_NE(optimizer->optimize(*map, &slice), MapOptimizer::FAILED);
    EXPECT_FALSE(map->hasNaN());
    EXPECT_NEAR(map->keyFrame(2, false).pose.position.x(), 0.5, 1e-3);
}

// A GNSS prior has no orientation: infinite variance, so no orientation rows.
TEST(MapOptimizerTest, PositionOnlyPriorMovesThePositionAlone) {
    struct Case {
        bool freeHeight;
        double expectedZ;
    };
    // The prior sits at z = 1. With the height weighed the key frame moves there; with it freed, z
    // stays at 0 while x and y still reach 2 and 1.
    for (const Case c : {Case{false, 1.0}, Case{true, 0.0}}) {
        const odometry::Parameters parameters = posePriorSettings(c.freeHeight);
        PriorScene scene;
        const std::unique_ptr<slam::Map> &map = scene.map;
        slam::PosePrior &prior = scene.prior;
        prior.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        prior.hasOrientation = false;
        prior.orientationCovariance =
            Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
        const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
        // A visible turn that the solve must leave alone, so any pull on the orientation would
        // show in the last check.
        map->keyFrame(2, false).pose.orientation = turned;

        auto optimizer = MapOptimizer::build(parameters, 0);
        const MapSlice slice = sliceOf({1, 2}, {1});
        Eigen::MatrixXd jacobian;
        optimizer->linearize(*map, &slice, &jacobian, nullptr, nullptr, nullptr);
        ASSERT_EQ(jacobian.rows(), 6);
        // The orientation rows are still counted among the six, but infinite variance gives them
        // zero weight, so they must be exactly zero and not merely small.
        EXPECT_EQ(jacobian.bottomRows<3>().norm(), 0.0);
        // Compares two truth values: the height row vanishes exactly when the height is freed.
        EXPECT_EQ(jacobian.row(2).norm() == 0.0, c.freeHeight);

        ASSERT_NE(optimizer->optimize(*map, &slice), MapOptimizer::FAILED);
        const slam::KeyFrame &kf = map->keyFrame(2, false);
        EXPECT_NEAR(kf.pose.position.x(), 2, 1e-6);
        EXPECT_NEAR(kf.pose.position.y(), 1, 1e-6);
        EXPECT_NEAR(kf.pose.position.z(), c.expectedZ, 1e-6);
        EXPECT_NEAR(kf.pose.orientation.angularDistance(turned), 0, 1e-9);
    }
}

// An oriented prior measures its position error in its own camera frame; its
// covariance is the world's. With σ 0.1 m across and 10 m up, a horizontal camera
// pays ½ (1 / 0.1)² = 50 for a metre forward and ½ (1 / 10)² = 0.005 for a metre
// up, whichever way the camera looks; with the height freed, height costs nothing.
TEST(MapOptimizerTest, OrientedPriorIsWeightedByItsWorldCovariance) {
    // Camera x, y, z in the world: right = -y, down = -z, forward = +x.
    Eigen::Matrix3d level;
    // The columns are the camera axes in world coordinates. Right x down = (-y) x (-z) = +x =
    // forward, so the matrix is a proper rotation, which the conversion to a quaternion requires.
    level.col(0) = -Eigen::Vector3d::UnitY();
    level.col(1) = -Eigen::Vector3d::UnitZ();
    level.col(2) = Eigen::Vector3d::UnitX();
    const Eigen::Quaterniond horizontal(level);
    // Multiplying on the left turns about the world's vertical, so the camera stays level and only
    // its heading changes, by 0.7 rad.
    const Eigen::Quaterniond turned = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * horizontal;
    const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
    struct Case {
        const char *name;
        Eigen::Quaterniond orientation;
        Eigen::Vector3d offset;
        bool freeHeight;
        double cost;
    };
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d forward = Eigen::Vector3d::UnitX();
    // A horizontal offset of length 1, so it costs the same as a metre forward: ½ (0.36 / 0.01 +
    // 0.64 / 0.01) = 50.
    const Eigen::Vector3d across(0.6, 0.8, 0);
    const Case cases[] = {
        {"horizontal camera, up", horizontal, up, false, 0.005},
        {"horizontal camera, forward", horizontal, forward, false, 50},
        {"turned camera, up", turned, up, false, 0.005},
        {"turned camera, across", turned, across, false, 50},
        {"no orientation (GNSS), up", identity, up, false, 0.005},
        {"no orientation (GNSS), forward", identity, forward, false, 50},
        {"free height, horizontal camera, up", horizontal, 3 * up, true, 0},
        {"free height, turned camera, up and across", turned, 3 * up + across, true, 50},
        {"free height, GNSS, up and forward", identity, -2 * up + forward, true, 50},
    };
    for (const Case &c : cases) {
        const odometry::Parameters parameters = posePriorSettings(c.freeHeight);
        PriorScene scene;
        const std::unique_ptr<slam::Map> &map = scene.map;
        slam::KeyFrame &kf = map->keyFrame(2, false);
        slam::PosePrior &prior = scene.prior;
        prior.positionCovariance = Eigen::Vector3d(0.01, 0.01, 100).asDiagonal();
        // Set for every case, including those named GNSS, which differ from the others only in
        // their identity orientation.
        prior.hasOrientation = true;
        // Eigen's coeffs() yields x, y, z, w, unlike the quaternion constructor, which takes w
        // first.
        prior.orientation = c.orientation.coeffs();
        prior.orientationCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        // Matching the prior's orientation makes the orientation error zero, so the cost comes
        // from the position offset alone.
        kf.pose.orientation = c.orientation;
        kf.pose.position = prior.position + c.offset;

        auto optimizer = MapOptimizer::build(parameters, 0);
        const MapSlice slice = sliceOf({2}, {});
        // With every output null, only the returned cost is used. The constant part of the
        // tolerance keeps the cases that expect 0 from demanding an exact zero.
        EXPECT_NEAR(optimizer->linearize(*map, &slice, nullptr, nullptr, nullptr, nullptr), c.cost, 1e-6 * c.cost + 1e-9)
            << c.name;
    }
}

// A measured depth adds a third row weighted by the camera baseline: none with
// one camera, but the ray rows stay; variable intrinsics drop the depth.
TEST(MapOptimizerTest, DepthObservationRows) {
    struct Case {
        bool secondCamera, variableIntrinsics;
        int rows;
        bool depthWeighs;
    };
    // With one camera the depth row exists but is zero, since there is no baseline to weigh it.
    // With variable intrinsics the row is absent, leaving the two ray rows.
    for (const Case c : {Case{false, false, 3, false}, Case{true, false, 3, true}, Case{false, true, 2, false}}) {
        odometry::Parameters parameters;
        parameters.slam.gravityPriorUncertainty = 0;
        parameters.slam.visualOnlyMapOptimization = true;
        parameters.slam.optimizeCameraIntrinsics = c.variableIntrinsics;
        auto map = slam::Map::build();
        const double pinhole[4] = {1, 1, 0, 0};
        map->addCamera(0).model = slam::Camera::Model::build(1, pinhole, 4);
        if (c.secondCamera) {
            slam::Camera &second = map->addCamera(1);
            second.model = slam::Camera::Model::build(0, nullptr, 0);
            // The offset from camera 0 is the 0.12 baseline used in the expected residual below.
            second.pose.position = Eigen::Vector3d(-0.12, 0, 0);
        }
        map->addKeyFrame(1).pose = slam_test::smallMapPose(1);
        map->addMapPoint(1).position = Eigen::Vector3d(0.2, -0.1, 4);
        slam::MapPointObservation &observation = map->addObservation(1, 1);
        observation.keyPoints.push_back({0, 0.06f, -0.02f});
        observation.depth = 4.2f;
        observation.fixedDepth = true;

        auto optimizer = MapOptimizer::build(parameters, 0);
        MapSlice slice = sliceOf({1}, {1});
        slice.entries.push_back({MapSlice::kMapPoint, 1});
        if (c.secondCamera) slice.entries.push_back({MapSlice::kCamera, 1});
        Eigen::VectorXd residuals;
        optimizer->linearize(*map, &slice, nullptr, &residuals, nullptr, nullptr);
        ASSERT_EQ(residuals.size(), c.rows);
        EXPECT_GT(residuals.head<2>().norm(), 0.5);
        if (c.rows == 3) {
            // The inverse-depth error over the noise, times the baseline; small enough to stay inside the robust loss.
            const double expected = 0.12 * (1 / map->mapPoint(1, false).position.norm() - 1 / 4.2) / 0.012;
            // The point is sqrt(16.05) = 4.006 from the origin, so the expected value is 0.12 x
            // (0.2496 - 0.2381) / 0.012, about 0.115. That is far above the tolerance, so a
            // missing weight cannot pass. The depth is compared with the distance along the ray,
            // not with z.
            EXPECT_NEAR(residuals[2], c.depthWeighs ? expected : 0.0, 1e-3);
        }
    }
}

// With poses and points held, only the intrinsics can explain the observations.
TEST(MapOptimizerTest, RefinesVariableIntrinsics) {
    odometry::Parameters parameters;
    parameters.slam.optimizeCameraIntrinsics = true;
    auto map = slam_test::buildSmallMap();
    const double start[4] = {1.05, 0.97, 0.01, -0.02};
    map->camera(0).model = slam::Camera::Model::build(1, start, 4);
    MapSlice slice;
    slice.wholeMap(*map);
    // Held entries stay in the slice, so their observations still count. Fixing everything but the
    // cameras leaves the four intrinsics as the only unknowns.
    for (const MapSlice::Entry &entry : slice.entries) {
        if (entry.kind != MapSlice::kCamera) slice.fixed.insert(entry);
    }
    auto optimizer = MapOptimizer::build(parameters, 0);
    ASSERT_EQ(optimizer->optimize(*map, &slice), MapOptimizer::OPTIMIZED);
    // Read after the solve, because the refined values are written back to the map's own camera
    // model.
    const double *refined = map->camera(0).model->parameters();
    const double truth[4] = {1, 1, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(refined[i], truth[i], 1e-5) << i;
}

TEST(MapOptimizerTest, ClassifiesTheResidualsOfTheSolvedProblem) {
    odometry::Parameters parameters;
    auto optimizer = MapOptimizer::build(parameters, 0);
    auto map = slam_test::buildSmallMap();
    // One observation far off: the rest agree with the geometry.
    map->observation(3, 14).keyPoints[0].x += 0.3f;
    ASSERT_NE(optimizer->optimize(*map, nullptr), MapOptimizer::FAILED);

    int outliers = 0, records = 0;
    optimizer->classifyReprojectionResiduals(*map, [&](int keyFrameId, int mapPointId, int cameraId, bool outlier) {
        ++records;
        EXPECT_EQ(cameraId, 0);
        if (outlier) {
            ++outliers;
            EXPECT_EQ(keyFrameId, 3);
            EXPECT_EQ(mapPointId, 14);
        }
    });
    EXPECT_EQ(outliers, 1);
    // Summing the observed points over all key frames gives the number of records expected, one
    // per observation.
    std::size_t observations = 0;
    for (const auto &entry : map->keyFrames()) observations += map->observedMapPoints(entry.first).size();
    EXPECT_EQ(std::size_t(records), observations);

    // A removed observation is no longer reported.
    map->removeObservation(3, 14);
    // The callbacks add to captured counters, so this one is reset before the second pass. No new
    // solve runs in between: the removal alone must lower the count by one.
    records = 0;
    optimizer->classifyReprojectionResiduals(*map, [&](int, int, int, bool) { ++records; });
    EXPECT_EQ(std::size_t(records), observations - 1);

    int links = 0;
    optimizer->classifyOdometryResiduals(*map, [&](int from, int to, bool valid) {
        EXPECT_EQ(to, from + 1);
        EXPECT_TRUE(valid);
        ++links;
    });
    // Five links, each from a key frame to the one with the next id, and all valid because only a
    // key point was disturbed.
    EXPECT_EQ(links, 5);
}

} // namespace
