#include "odometry/next_gen_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/frame.hpp"
#include "util/parameters.hpp"

namespace {

using odometry::Output;

// What the sessions' estimators were handed, shared by the estimators of one
// test (a reset makes a new one).
struct EstimatorLog {
    std::vector<slam::NextGenEstimator::Imu> imu;
    std::vector<int> inputFrames;
    std::vector<std::size_t> inputTracks;
    int made = 0;
};

// An estimator that accepts every IMU sample but those it is told to refuse,
// and answers every input with a frame set with a tracking output at the
// propagated pose: a two-pose trail and a point feature on every track.
struct FakeEstimator : slam::NextGenEstimator {
    explicit FakeEstimator(EstimatorLog &log) : log(log) { ++log.made; }

    bool addImu(const Imu &imu, Eigen::Vector3d &position, Eigen::Vector4d &orientation) override {
        log.imu.push_back(imu);
        if (refuseAfter >= 0 && imu.time > refuseAfter) return false;
        position = Eigen::Vector3d(imu.time, 0, 0);
        orientation = Eigen::Vector4d(1, 0, 0, 0);
        latestTime = imu.time;
        return true;
    }

    bool process(const odometry::NextGenInput &input, Output &output) override {
        if (!input.frameSet) return false;
        log.inputFrames.push_back(input.frameNumber);
        log.inputTracks.push_back(input.tracks.size());
        output.status = 2;
        output.setPosition(Eigen::Vector3d(latestTime, 0, 0));
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        auto trail = std::make_shared<Output::PoseTrail>(2);
        output.setPoseTrail(trail);
        output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(input.tracks.size());
        for (std::size_t i = 0; i < input.tracks.size(); ++i) (*output.pointCloud)[i].trackId = input.tracks[i].id;
        return true;
    }

    EstimatorLog &log;
    double latestTime = 0;
    double refuseAfter = -1;
};

odometry::NextGenEstimatorFactory fakeFactory(EstimatorLog &log) {
    return [&log](const odometry::NextGenContext &) { return std::make_unique<FakeEstimator>(log); };
}

// The odometry control over a next-generation session with the fake
// estimator, fed inline from the resting stereo room: IMU pairs every 5 ms,
// frame sets at 30 fps.
struct NextGenControl {
    NextGenControl() : scene(parameters, synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), 1e9), {}) {
        parameters.odometry.vioThread = false;
        odometry::Control::BackEndFactory factory;
        factory.build = [this] { return odometry::buildNextGenSession(parameters, nullptr, fakeFactory(log)); };
        factory.rebuild = [](std::unique_ptr<odometry::BackEnd> old) {
            return odometry::rebuildNextGenSession(std::move(old));
        };
        control = odometry::Control::build(
            parameters, [this](const Output &output) { delivered.push_back(output); }, std::move(factory));
    }

    void feed(double until) {
        for (; time < until; time += 0.005) {
            if (time >= nextFrame) {
                control->addFrameSet(scene.nextFrameSet(time, ++tag));
                nextFrame += 1.0 / 30.0;
            }
            const synthetic::ImuSample reading = scene.imu(time);
            control->addGyro(time, reading.gyro);
            control->addAcc(time, reading.acc);
        }
    }

    odometry::Parameters parameters;
    StereoTrackScene scene;
    EstimatorLog log;
    std::vector<Output> delivered;
    std::unique_ptr<odometry::Control> control;
    double time = 0;
    double nextFrame = 0;
    int tag = 0;
};

TEST(NextGenSessionTest, StatusLineTellsTheInputThenTheOutput) {
    NextGenControl c;
    EXPECT_EQ(c.control->getStatusString(), "UNINITIALIZED, frame -1, KPs 0");
    c.feed(2.0);
    ASSERT_FALSE(c.log.inputFrames.empty());
    const std::string status = c.control->getStatusString();
    // Two trail poses and the current one; a point feature per track.
    const std::string head = "KFs 3, MPs " + std::to_string(c.log.inputTracks.back()) + ", t ";
    EXPECT_EQ(status.substr(0, head.size()), head) << status;
    const std::string tail = ", frame " + std::to_string(c.log.inputFrames.back()) + ", KPs " +
                             std::to_string(c.log.inputTracks.back());
    ASSERT_GE(status.size(), tail.size());
    EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
    EXPECT_NE(status.find(", quality "), std::string::npos) << status;
    EXPECT_GT(c.log.inputTracks.back(), 0u);

    // Inputs come in frame order with the tracker's tracks; each IMU record
    // says whether its sample brought a frame set.
    for (std::size_t i = 1; i < c.log.inputFrames.size(); ++i) {
        EXPECT_EQ(c.log.inputFrames[i], c.log.inputFrames[i - 1] + 1);
    }
    int withFrame = 0;
    for (const slam::NextGenEstimator::Imu &imu : c.log.imu) withFrame += imu.hasFrame;
    EXPECT_EQ(withFrame, static_cast<int>(c.log.inputFrames.size()));
    // Delivered outputs carry the time of their sample and the tag of their frame set.
    bool tracked = false;
    for (const Output &output : c.delivered) {
        EXPECT_GT(output.tag, 0);
        EXPECT_EQ(output.getPosition().x(), output.time);
        tracked = tracked || output.status == 2;
    }
    // Once the tracking quality agrees, each output anchors the session where it placed the rig.
    ASSERT_TRUE(tracked);
    EXPECT_GT(c.log.imu.back().initialPosition.x(), 1.0);
}

TEST(NextGenSessionTest, InitialPoseReachesTheEstimatorUnlessItsOrientationIsAllZero) {
    odometry::Parameters parameters;
    EstimatorLog log;
    std::unique_ptr<odometry::BackEnd> session = odometry::buildNextGenSession(parameters, nullptr, fakeFactory(log));
    odometry::SyncedSample sample;
    sample.time = 1.0;
    sample.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    Output output;
    EXPECT_EQ(session->processSample(sample, output), 0);
    ASSERT_EQ(log.imu.size(), 1u);
    // No pose given: the identity, in both orders.
    EXPECT_EQ(log.imu[0].initialOrientation, Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(log.imu[0].initialOrientationXyzw, Eigen::Vector4f(0, 0, 0, 1));

    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized();
    session->setInitialPose(Eigen::Vector3d(1, 2, 3), q);
    session->setInitialPose(Eigen::Vector3d(4, 5, 6), Eigen::Vector4d::Zero());
    EXPECT_EQ(session->getInitialPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(session->getOrientation(), q);
    sample.time = 1.005;
    session->processSample(sample, output);
    const slam::NextGenEstimator::Imu &imu = log.imu.back();
    EXPECT_EQ(imu.initialPosition, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(imu.initialOrientation, q);
    EXPECT_EQ(imu.initialOrientationXyzw, Eigen::Vector4d(q[1], q[2], q[3], q[0]).cast<float>());
    EXPECT_EQ(imu.initialOrientationConjugateXyzw, Eigen::Vector4d(-q[1], -q[2], -q[3], q[0]).cast<float>());
    EXPECT_EQ(imu.gyroscope, Eigen::Vector3f::Zero());
    EXPECT_EQ(imu.accelerometer, Eigen::Vector3f(0, 0, 9.81f));

    // Without an output yet the session has no time, but knows the sample's.
    double t = 0;
    EXPECT_FALSE(session->getTime(t));
    EXPECT_EQ(t, 1.005);
    EXPECT_EQ(session->getTimeOffset(), 0.0);

    // A reset keeps the pose, and makes a new estimator.
    session = odometry::rebuildNextGenSession(std::move(session));
    EXPECT_EQ(session->getInitialPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(session->getOrientation(), q);
    EXPECT_EQ(log.made, 1);
    session->processSample(sample, output);
    EXPECT_EQ(log.made, 2);
}

TEST(NextGenSessionTest, TriggersAreIgnoredWithAWarning) {
    odometry::Parameters parameters;
    EstimatorLog log;
    const std::unique_ptr<odometry::BackEnd> session =
        odometry::buildNextGenSession(parameters, nullptr, fakeFactory(log));
    Output output;
    output.time = 7.0;
    testing::internal::CaptureStderr();
    session->getTriggerOutput(1.5, output, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan WARN: ignoring trigger 1.5\n");
    EXPECT_EQ(output.time, 7.0);
}

TEST(NextGenSessionDeathTest, NeedsAnEstimatorAndHasNoFilter) {
    odometry::Parameters parameters;
    odometry::SyncedSample sample;
    sample.time = 1.0;
    Output output;
    // Nothing is called through a missing estimator.
    EXPECT_DEATH(odometry::buildNextGenSession(parameters, nullptr)->processSample(sample, output),
        "^Vexolan ERROR: Not built with support\n");
    EXPECT_DEATH(odometry::buildNextGenSession(parameters, nullptr,
                     [](const odometry::NextGenContext &) { return nullptr; })
                     ->processSample(sample, output),
        "^Vexolan ERROR: Not built with support\n");
    EstimatorLog log;
    parameters.slam.useSlam = true;
    EXPECT_DEATH(odometry::buildNextGenSession(parameters, nullptr, fakeFactory(log))->processSample(sample, output),
        "^Vexolan ERROR: Not built with support\n");
    parameters.slam.useSlam = false;
    const std::unique_ptr<odometry::BackEnd> session =
        odometry::buildNextGenSession(parameters, nullptr, fakeFactory(log));
    EXPECT_DEATH(session->lockBiases(), "^Vexolan ERROR: x:363\n");
    EXPECT_DEATH(session->conditionOnLastPose(), "^Vexolan ERROR: x:364\n");
    EXPECT_DEATH(session->getStateCovariance(), "^Vexolan ERROR: x:81\n");
}

// The engine's own back-end factory still refuses the next-generation back end.
TEST(NextGenSessionDeathTest, TheEnginesFactoryRefusesIt) {
    odometry::Parameters parameters;
    parameters.slam.useNextGenBackEnd = true;
    const char *refusal =
        "^Vexolan ERROR: The next-generation back end is not available: set `useNextGenBackEnd: false`\n";
    EXPECT_DEATH(odometry::BackEnd::build(parameters, nullptr), refusal);
    EXPECT_DEATH(odometry::Control::build(parameters, [](const Output &) {}, nullptr), refusal);
}

} // namespace
