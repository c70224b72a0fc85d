/*
 * Tests the fusion of VPS matches, pairs of a camera ray and a world point, into the filter
 * through vpsUpdate. The fixture builds a scene, disturbs its current position and generates
 * matches from a true pose, so an accepted sample has to pull the filter back towards it. Outcomes
 * are read from the return code, the filter state, the recorded gate sigmas, the visualization and
 * the warnings on stderr. Parameters are handed over when the update is built, so a test that
 * changes them has to build it again.
 */
#include "odometry/visual_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "odometry/sample_sync.hpp"
#include "test/odometry/visual_scene.hpp"
#include "tools/synthetic/rig.hpp"
#include "tracker/camera.hpp"

namespace {

using visual_scene::Scene;

// Occurrences may overlap, because the search resumes one character after the start of each hit:
// aa is found twice in aaa.
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Six frames 0.1 s apart (the newest at 0.5 s) whose filter has the current
// position 3 cm wrong, with that uncertainty, and VPS matches of points seen
// from the true pose of the newest frame.
struct VpsFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<odometry::VisualUpdate> update;
    const Eigen::Vector3d error{0.02, -0.02, 0.01};

    void SetUp() override { build(); }

    void build() {
        scene = std::make_unique<Scene>(parameters);
        scene->build(6);
        update = odometry::VisualUpdate::build(parameters);
        scene->perturbCurrentPosition(error);
    }

    // Points 3 to 6 m in front of camera 0 at the true pose of frame k, the
    // world points moved by shift.
    std::vector<odometry::VpsMatch> matches(int count, int k, const Eigen::Vector3d &shift = Eigen::Vector3d::Zero()) {
        const Eigen::Matrix4d cameraToWorld = synthetic::cameraToWorld(
            scene->rig.cameras[0], visual_scene::imuToWorldAt(k), visual_scene::positionAt(k));
        std::vector<odometry::VpsMatch> out;
        for (int i = 0; i < count; ++i) {
            // Multiplying the index by 7 and 3 modulo count scatters the directions over the view.
            // With count 50, i = 1 gives a = -0.288, b = -0.264 and a depth of 3.06.
            const double a = -0.4 + 0.8 * ((i * 7) % count) / count, b = -0.3 + 0.6 * ((i * 3) % count) / count;
            const Eigen::Vector3d camera = Eigen::Vector3d(a, b, 1.0) * (3.0 + 3.0 * i / count);
            odometry::VpsMatch match;
            match.cameraRay = camera.normalized();
            // The shift moves the world point but not the ray, so a nonzero shift makes the match
            // disagree with the true pose.
            match.worldPoint = (cameraToWorld * camera.homogeneous()).head<3>() + shift;
            out.push_back(match);
        }
        return out;
    }

    // Returns 0 for a processed sample, an empty one included, 1 when every match was rejected, 2
    // when no trail frame is near enough in time and 3 when the camera index is unusable.
    int run(double time, const std::vector<odometry::VpsMatch> &m, odometry::FrameVisualization *v = nullptr) {
        return update->vpsUpdate(*scene->filter, *scene->trail, scene->rig.frames, time, m, v);
    }

    double positionError() const { return (scene->currentPosition() - visual_scene::positionAt(5)).norm(); }
    double focalLength() const { return scene->rig.frames[0]->camera->getFocalLength(); }
};

TEST_F(VpsFixture, MatchesOfTheTrueViewPullTheFilterOntoThem) {
    odometry::FrameVisualization visualization;
    const double before = positionError();
    EXPECT_EQ(run(0.47, matches(50, 5), &visualization), 0);
    EXPECT_LT(positionError(), 0.2 * before);
    EXPECT_TRUE(scene->filter->isPositiveSemiDefinite());

    EXPECT_EQ(visualization.ringRegion, 0);
    ASSERT_EQ(visualization.ringFlags.size(), 50u);
    for (int flag : visualization.ringFlags) EXPECT_EQ(flag, 0);
    ASSERT_EQ(visualization.ringPoints.size(), 50u);
    ASSERT_EQ(visualization.ringTargetsFirst.size(), 50u);
    ASSERT_EQ(visualization.ringTargetsSecond.size(), 50u);
    // The first targets are the predictions before the update and the second those after it, so
    // the summed pixel distance to the same points has to shrink.
    double errorBefore = 0, errorAfter = 0;
    for (std::size_t i = 0; i < 50; ++i) {
        errorBefore += cv::norm(visualization.ringTargetsFirst[i] - visualization.ringPoints[i]);
        errorAfter += cv::norm(visualization.ringTargetsSecond[i] - visualization.ringPoints[i]);
    }
    EXPECT_GT(errorBefore / 50, 1.0);
    EXPECT_LT(errorAfter, 0.2 * errorBefore);
}

TEST_F(VpsFixture, SamplesFarFromEveryTrailFrameAreDiscarded) {
    testing::internal::CaptureStderr();
    // 0.15 s after the newest frame is near enough, 0.25 s is not, however recent.
    EXPECT_EQ(run(0.65, matches(10, 5)), 0);
    EXPECT_EQ(run(0.75, matches(10, 5)), 2);
    // 0.25 s before the oldest frame.
    EXPECT_EQ(run(-0.25, matches(10, 5)), 2);
    const std::string log = testing::internal::GetCapturedStderr();
    // Age counts back from the newest frame at 0.5 s: the sample at 0.75 s has age 0.5 - 0.75 =
    // -0.25 s, and the one at -0.25 s has age 0.75 s. The distance to the nearest frame is 0.25 s
    // for both.
    EXPECT_NE(log.find("Vexolan WARN: Discarding too old VPS sample (age -0.25s, diff to frame 0.25000s).\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Vexolan WARN: Discarding too old VPS sample (age 0.75s, diff to frame 0.25000s).\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, "too old"), 2u);
}

TEST_F(VpsFixture, AnEmptySampleIsDiscardedAsProcessed) {
    const Eigen::VectorXd state = scene->filter->x;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(0.48, {}), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Vexolan WARN: Discarding VPS sample that has no points (age 0.02s, diff to frame 0.02000s).\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(scene->filter->x, state);
}

TEST_F(VpsFixture, WrongMatchesAreAllRejectedUnderAGrowingGate) {
    // Unscaled variances: the gate's statistic carries no noiseScale^2 factor.
    parameters.odometry.noiseScale = 1;
    // SetUp has already built everything with the default noise scale, so the changed value needs
    // a second build.
    build();
    const Eigen::VectorXd state = scene->filter->x;
    scene->filter->gateSigmas.clear();
    EXPECT_EQ(run(0.5, matches(6, 5, Eigen::Vector3d(0.0, 5.0, 0.0))), 1);
    EXPECT_EQ(scene->filter->x, state);
    ASSERT_EQ(scene->filter->gateSigmas.size(), 6u);
    const double f = focalLength();
    EXPECT_NEAR(scene->filter->gateSigmas[0], 20.0 / f, 1e-12);
    // Each rejection widens the gate by 3 percent: the fourth match is tested at 20 * 1.03^3,
    // about 21.85 pixels, divided by the focal length.
    EXPECT_NEAR(scene->filter->gateSigmas[3], 20.0 * std::pow(1.03, 3) / f, 1e-12);

    // The growth lasts for one sample only.
    scene->filter->gateSigmas.clear();
    run(0.5, matches(2, 5, Eigen::Vector3d(0.0, 5.0, 0.0)));
    ASSERT_FALSE(scene->filter->gateSigmas.empty());
    EXPECT_NEAR(scene->filter->gateSigmas[0], 20.0 / f, 1e-12);
}

TEST_F(VpsFixture, RaysPointingBackwardsGetNoStatus) {
    std::vector<odometry::VpsMatch> m = matches(4, 5);
    // Rays with z of zero or less never reach the gate: four matches leave two sigmas and two
    // flags, while points and targets keep four entries. Flags therefore cannot be paired with
    // points by index.
    m[1].cameraRay.z() = 0.0;
    m[2].cameraRay.z() = -0.5;
    odometry::FrameVisualization visualization;
    scene->filter->gateSigmas.clear();
    EXPECT_EQ(run(0.5, m, &visualization), 0);
    EXPECT_EQ(scene->filter->gateSigmas.size(), 2u);
    EXPECT_EQ(visualization.ringFlags, (std::vector<int>{0, 0}));
    EXPECT_EQ(visualization.ringPoints.size(), 4u);
    EXPECT_EQ(visualization.ringTargetsSecond.size(), 4u);
}

TEST_F(VpsFixture, AnUnusableCameraIndexDisablesVpsWithOneWarning) {
    for (int index : {2, -1}) {
        parameters.odometry.vpsCameraIndex = index;
        // A new update for each index, because the warning is given once per object: two runs log
        // it once, and the next index gets its own.
        update = odometry::VisualUpdate::build(parameters);
        const Eigen::VectorXd state = scene->filter->x;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(0.5, matches(5, 5)), 3);
        EXPECT_EQ(run(0.5, matches(5, 5)), 3);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countOf(log, "Vexolan WARN: -vpsCameraIndex is not valid, VPS fusion is disabled.\n"), 1u)
            << "index " << index << ": " << log;
        EXPECT_EQ(scene->filter->x, state);
    }
}

TEST_F(VpsFixture, TheSecondCameraCanCarryTheMatches) {
    parameters.odometry.vpsCameraIndex = 1;
    update = odometry::VisualUpdate::build(parameters);
    // Rays of camera 1 at the true pose of the newest frame.
    const Eigen::Matrix4d cameraToWorld = synthetic::cameraToWorld(
        scene->rig.cameras[1], visual_scene::imuToWorldAt(5), visual_scene::positionAt(5));
    std::vector<odometry::VpsMatch> m;
    for (int i = 0; i < 30; ++i) {
        // The points run along a slanted line in front of camera 1, from (-0.3, 0.2, 4.0) at i = 0
        // to (0.28, -0.235, 5.45) at i = 29.
        const Eigen::Vector3d camera(-0.3 + 0.02 * i, 0.2 - 0.015 * i, 4.0 + 0.05 * i);
        m.push_back({camera.normalized(), (cameraToWorld * camera.homogeneous()).head<3>()});
    }
    const double before = positionError();
    odometry::FrameVisualization visualization;
    EXPECT_EQ(run(0.5, m, &visualization), 0);
    EXPECT_EQ(visualization.ringRegion, 1);
    EXPECT_LT(positionError(), 0.2 * before);
}

} // namespace
