/*
 * Feeds synthetic SLAM results to the visual update and checks how the filter's trail poses and
 * point slots respond in each update mode. A test sets the parameters, rebuilds the scene, makes
 * key frames and their pairs, adds map points observed from those key frames, and then runs the
 * update. Key frames come from the true walk and not from the filter, so shifting the filter's
 * poses creates a known error for the update to remove.
 */
#include "odometry/slam_map_update.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "odometry/visual_update.hpp"
#include "test/odometry/slam_results.hpp"
#include "test/odometry/visual_scene.hpp"

namespace {

using visual_scene::Scene;
using slam_results::Result;

// Six frames of the sideways walk (frame k is trail element 5 - k) whose filter
// has every pose at the truth, and SLAM results built from the true poses.
struct SlamMapUpdateFixture : ::testing::Test {
    // The scene and the update are both built from these, so a test that changes a parameter calls
    // build() again before it uses either.
    odometry::Parameters parameters;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<odometry::VisualUpdate> update;

    void SetUp() override { build(); }

    void build() {
        scene = std::make_unique<Scene>(parameters);
        scene->build(6);
        update = odometry::VisualUpdate::build(parameters);
    }

    // Relies on the helper's default of six frames, which has to match the count given to
    // scene->build(). Element 2, for example, is frame 6 - 1 - 2 = 3.
    static int frameOf(int element) { return slam_results::frameOf(element); }

    Eigen::Matrix4d cameraToWorld(int frame) const { return slam_results::cameraToWorld(*scene, frame); }

    void offsetTrail(const Eigen::Vector3d &offset) { slam_results::offsetTrail(*scene, parameters, offset); }

    // The filter's trail index runs one behind the trail element: element 1 is index 0.
    // offsetTrail counts poses the same way, starting at -1.
    Eigen::Vector3d trailPosition(int element) const { return scene->filter->getTrailPosition(element - 1); }

    // Clears and refills pairs, whose entries index the key frames of the returned result, so the
    // two must be passed to run() together. Elements beyond the end of cameraToWorlds get their
    // true pose.
    Result keyFrames(const std::vector<int> &elements, std::vector<odometry::SlamKeyFramePair> &pairs,
        const std::vector<Eigen::Matrix4d> &cameraToWorlds = {}) const {
        return slam_results::keyFrames(*scene, elements, pairs, cameraToWorlds);
    }

    // Call it after keyFrames(): each point is observed only from key frames already in the
    // result.
    void addPoints(Result &result, int count, int trackId) const {
        slam_results::addPoints(*scene, result, count, trackId);
    }

    void run(const Result &result, const std::vector<odometry::SlamKeyFramePair> &pairs) {
        update->slamMapUpdate(*scene->filter, *scene->trail, scene->rig.frames, result, pairs);
    }
};

TEST_F(SlamMapUpdateFixture, TrueMapPointsPullTheTrailPosesOntoThemTenAtMost) {
    // Mode 1 measures where SLAM's key-frame poses put the points, mode 2 where SLAM observed them.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        parameters.slam.vioUpdateMode = mode;
        build();
        // The shift is about 2.4 cm, within the 5 cm position uncertainty that offsetTrail sets,
        // so the update has both an error to correct and the freedom to correct it.
        offsetTrail(Eigen::Vector3d(0.02, -0.01, 0.01));
        std::vector<odometry::SlamKeyFramePair> pairs;
        Result result = keyFrames({1, 2, 3}, pairs);
        addPoints(result, 30, -1);
        // Drops whatever was recorded while the scene was built, so that the count below belongs
        // to this run alone.
        scene->filter->gateSigmas.clear();
        run(result, pairs);
        // Thirty points are offered, but only ten reach the filter.
        EXPECT_EQ(scene->filter->gateSigmas.size(), 10u);
        for (int element : {1, 2, 3}) {
            // From 2.4 cm off, each key frame's pose has to come within 5 mm of the truth.
            EXPECT_LT((trailPosition(element) - visual_scene::positionAt(frameOf(element))).norm(), 0.005) << element;
        }
        EXPECT_TRUE(scene->filter->isPositiveSemiDefinite());
    }
}

TEST_F(SlamMapUpdateFixture, MapPointsOfTracksTakeFreePointSlots) {
    parameters.slam.vioUpdateMode = 4;
    parameters.odometry.statePointCount = 3;
    build();
    std::vector<odometry::SlamKeyFramePair> pairs;
    Result result = keyFrames({1, 2}, pairs);
    addPoints(result, 5, 7);
    // The five points now carry tracks 7, -1, 9, 7, 7. The one with -1 belongs to no track and
    // gets no slot.
    result.points[1].trackId = -1;
    result.points[2].trackId = 9;
    run(result, pairs);
    // Track 7 holds a slot already when its second point comes, and takes another;
    // the last point finds none left.
    EXPECT_EQ(scene->trail->getPointSlots(), (std::vector<int>{7, 9, 7}));
    for (int slot : {0, 1, 2}) {
        // Slots 0, 1 and 2 hold points 0, 2 and 3, since point 1 was passed over. The comparison
        // is exact because the slot takes the map position unchanged.
        const auto &expected = result.points[slot == 0 ? 0 : slot == 1 ? 2 : 3].position;
        EXPECT_EQ(scene->filter->getPoint(slot), Eigen::Vector3d(expected[0], expected[1], expected[2])) << slot;
    }
}

TEST_F(SlamMapUpdateFixture, OnlyTrackedPointsReanchorOnTheFirstKeyFrameKeepingTilt) {
    parameters.slam.vioUpdateMode = 2;
    build();
    // SLAM's world is the true one turned by 0.1 rad about the vertical, moved,
    // and its first key frame's camera tilted a little as well.
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Matrix4d slamWorld = Eigen::Matrix4d::Identity();
    slamWorld.topLeftCorner<3, 3>() = yaw;
    slamWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.3, -0.2, 0.1);
    Eigen::Matrix4d tilt = Eigen::Matrix4d::Identity();
    tilt.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const int element = 2;
    // The factor on the left moves the whole world, while tilt on the right turns the camera about
    // its own x axis.
    const Eigen::Matrix4d slamCamera = slamWorld * cameraToWorld(frameOf(element)) * tilt;
    std::vector<odometry::SlamKeyFramePair> pairs;
    // Only the first key frame gets the SLAM pose; element 3 keeps its true one.
    Result result = keyFrames({element, 3}, pairs, {slamCamera});
    addPoints(result, 12, 7);

    // Taken before the run, which overwrites this orientation.
    const Eigen::Vector4d before = scene->filter->getTrailOrientation(element - 1);
    scene->filter->gateSigmas.clear();
    run(result, pairs);
    // With every point on a track, no gated point update takes place, unlike the points with track
    // -1 in the first test. The pose changes checked below come from re-anchoring.
    EXPECT_TRUE(scene->filter->gateSigmas.empty());

    const Eigen::Matrix4d imuToCamera = scene->rig.frames[0]->getCameraMatrix();
    // IMU to camera followed by camera to SLAM world gives the IMU pose that SLAM implies.
    const Eigen::Matrix4d slamImu = slamCamera * imuToCamera;
    EXPECT_LT((trailPosition(element) - slamImu.topRightCorner<3, 1>()).norm(), 1e-9);
    const Eigen::Matrix3d oldImuToWorld = filter_orientation::imuToWorld(before);
    const Eigen::Matrix3d newImuToWorld = filter_orientation::imuToWorld(scene->filter->getTrailOrientation(element - 1));
    // Roll and pitch stay: gravity is where it was in the IMU frame.
    EXPECT_LT((newImuToWorld.transpose() * Eigen::Vector3d::UnitZ() -
                  oldImuToWorld.transpose() * Eigen::Vector3d::UnitZ()).norm(), 1e-9);
    // The heading is SLAM's.
    const Eigen::Vector3d forward = newImuToWorld * Eigen::Vector3d::UnitX();
    const Eigen::Vector3d slamForward = slamImu.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX();
    // The tolerance of 0.01 rad is a tenth of the yaw put into SLAM's world, so a heading left at
    // its old value would fail.
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), std::atan2(slamForward.y(), slamForward.x()), 0.01);
}

// One row of the pose trail test. Elements run from newer to older, and changes tells whether the
// filter state may differ after the run.
struct PoseTrailCase {
    const char *name;
    int mode;
    bool icpEnabled;
    bool icpRefined;
    std::vector<int> elements;
    bool changes;
};

TEST_F(SlamMapUpdateFixture, PoseTrailModesNeedTwoKeyFramesAndIcpWhereAsked) {
    const std::vector<PoseTrailCase> cases = {
        {"one key frame", 5, false, false, {2}, false},
        {"two key frames", 5, false, false, {2, 3}, true},
        {"ICP mode without ICP", 6, false, true, {2, 3}, false},
        {"ICP mode, result not refined", 6, true, false, {2, 3}, false},
        {"ICP mode after ICP", 6, true, true, {2, 3}, true},
        {"tracks use map points themselves", 3, false, false, {2, 3}, false},
    };
    for (const PoseTrailCase &c : cases) {
        SCOPED_TRACE(c.name);
        parameters.slam.vioUpdateMode = c.mode;
        parameters.slam.icpEnabled = c.icpEnabled;
        build();
        // A zero offset moves nothing; the call is made for the covariance it sets, which leaves
        // the positions free by 5 cm and nearly fixes the rest.
        offsetTrail(Eigen::Vector3d::Zero());
        // SLAM says the older key frame sits 3 cm away from where the filter has it.
        Eigen::Matrix4d moved = cameraToWorld(frameOf(c.elements.back()));
        moved(0, 3) += 0.03;
        std::vector<Eigen::Matrix4d> poses;
        // For elements {2, 3} this gives the true pose for 2 and the moved one for 3, which
        // changes the distance between the key frames. A single element gets no entry, so
        // keyFrames() falls back on its true pose.
        for (std::size_t i = 0; i + 1 < c.elements.size(); ++i) poses.push_back(cameraToWorld(frameOf(c.elements[i])));
        if (c.elements.size() > 1) poses.push_back(moved);
        std::vector<odometry::SlamKeyFramePair> pairs;
        Result result = keyFrames(c.elements, pairs, poses);
        result.icpRefined = c.icpRefined;
        const Eigen::VectorXd state = scene->filter->x;
        run(result, pairs);
        EXPECT_EQ(scene->filter->x != state, c.changes);
    }
}

TEST_F(SlamMapUpdateFixture, InvalidResultsChangeNothing) {
    std::vector<odometry::SlamKeyFramePair> pairs;
    Result result = keyFrames({1, 2}, pairs);
    addPoints(result, 5, -1);
    result.status = false;
    // Puts the filter 2 cm away from the key frames, so that an unchanged state is not merely a
    // matter of agreement.
    offsetTrail(Eigen::Vector3d(0.02, 0, 0));
    const Eigen::VectorXd state = scene->filter->x;
    run(result, pairs);
    EXPECT_EQ(scene->filter->x, state);
}

TEST_F(SlamMapUpdateFixture, PointLimitBelowOneIsFatal) {
    parameters.slam.maxVioMapPointUpdates = 0;
    build();
    std::vector<odometry::SlamKeyFramePair> pairs;
    Result result = keyFrames({1, 2}, pairs);
    // The statement runs in a child process and must end it with this text on stderr. build()
    // stays outside, so the limit is shown to be caught by the update and not by construction.
    EXPECT_DEATH(run(result, pairs), "Vexolan ERROR: x:1174");
}

} // namespace
