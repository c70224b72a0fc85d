#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/session_driver.hpp"
#include "test/tracker/flat_scene.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::Output;

// Writes down which reports arrive, in order.
struct RecordingSink : odometry::DebugSink {
    void reportFrame(double t, const odometry::VioAdapter &, const tracker::FrameSet &) override {
        reports.push_back("frame");
    }
    void reportFrameEnd() override { reports.push_back("frame end"); }
    void reportImuSample(double t, const Eigen::Vector3f &, const Eigen::Vector3f &acceleration) override {
        reports.push_back("imu");
        lastAcceleration = acceleration;
    }
    void reportOutputMotion(const Eigen::Vector3f &, const Eigen::Vector3f &) override {
        reports.push_back("motion");
    }
    void reportOutputPose(double t, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        reports.push_back("pose");
        lastPoseTime = t;
    }
    void reportVpsSample(double, const std::vector<odometry::VpsMatch> &matches) override {
        reports.push_back("vps");
    }

    std::vector<std::string> reports;
    Eigen::Vector3f lastAcceleration = Eigen::Vector3f::Zero();
    double lastPoseTime = -1;
};

odometry::Parameters withoutVisualProcessing(int trailLength) {
    odometry::Parameters parameters;
    parameters.odometry.syncImuWithFrames = false;
    parameters.odometry.cameraTrailLength = trailLength;
    // Short trails need a shallow thinning rule.
    parameters.odometry.trailThinningLevels = 1;
    return parameters;
}

TEST(SessionTest, SampleWithoutFrameSetPropagatesTheFilterAndGivesNoOutput) {
    SessionDriver driver{odometry::Parameters()};
    double t = 0;
    EXPECT_FALSE(driver.backEnd->getTime(t));
    Output output;
    EXPECT_EQ(driver.imu(0.5, output), 0);
    EXPECT_EQ(driver.imu(0.505, output), 0);
    ASSERT_TRUE(driver.backEnd->getTime(t));
    EXPECT_EQ(t, 0.505);
    EXPECT_EQ(output.pointCloud, nullptr);
}

TEST(SessionTest, WarnsOfAccelerometerSamplesFarFromTheirGyroscopeSample) {
    SessionDriver driver{odometry::Parameters()};
    Output output;
    struct Case {
        double accelerometerTime;
        std::string warning;
    };
    const Case cases[] = {
        {0.97, "Vexolan WARN: Large acc-gyro timestamp difference: 0.030\n"},
        {1.03, "Vexolan WARN: Large acc-gyro timestamp difference: 0.030\n"},
        {0.98, ""},
    };
    double t = 1.0;
    for (const Case &c : cases) {
        odometry::SyncedSample sample = driver.imuSample(t);
        sample.accelerometerTime = c.accelerometerTime + (t - 1.0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(driver.backEnd->processSample(sample, output), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.accelerometerTime;
        // The sample is processed all the same.
        double now = 0;
        ASSERT_TRUE(driver.backEnd->getTime(now));
        EXPECT_EQ(now, t);
        t += 0.005;
    }
}

TEST(SessionTest, OutputTrailHoldsOnePoseFewerThanTheFrameTrail) {
    // Without visual processing every frame enters both trails.
    SessionDriver driver{withoutVisualProcessing(4)};
    const std::vector<double> frameTimes = {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6};
    for (std::size_t k = 0; k < frameTimes.size(); ++k) {
        Output output;
        ASSERT_EQ(driver.frame(frameTimes[k], output), 1);
        // The frame trail holds the current frame twice (as the current pose and
        // as the newest trail pose) and then the frames before it, up to the trail length.
        const int elements = std::min<int>(static_cast<int>(k) + 2, 4 + 1);
        ASSERT_EQ(output.poseTrailSize(), elements - 1) << k;
        for (int i = 0; i < output.poseTrailSize(); ++i) {
            EXPECT_DOUBLE_EQ(output.getPoseTrailTime(i), frameTimes[k - i]) << k << " " << i;
        }
        EXPECT_EQ(output.time, frameTimes[k]);
        // The newest trail pose was taken from the current pose at this frame,
        // and comes out expressed the same way.
        EXPECT_LT((output.getPoseTrailPosition(0) - output.getPosition()).norm(), 1e-9) << k;
        EXPECT_LT((output.getPoseTrailOrientation(0) - output.getOrientation()).norm(), 1e-9) << k;
    }
}

TEST(SessionTest, StatusTextEndsWithTheTrailSpanAndTheTrackingState) {
    SessionDriver driver{withoutVisualProcessing(3)};
    Output output;
    for (double t : {1.0, 1.2, 1.4}) driver.frame(t, output);
    const std::string status = driver.backEnd->getStatusString();
    // The filter's own text first; its quality estimator has seen no frame yet.
    EXPECT_EQ(status.rfind("POS ", 0), 0u) << status;
    const std::string tail = ", trail len (s) 0.4, INIT";
    ASSERT_GE(status.size(), tail.size());
    EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
}

TEST(SessionTest, HoldingAHundredAndOneOutputPointVectorsIsFatal) {
    EXPECT_DEATH(
        {
            SessionDriver driver{withoutVisualProcessing(4)};
            std::vector<std::shared_ptr<std::vector<odometry::PointFeature>>> held;
            for (int k = 0; k < 101; ++k) {
                Output output;
                driver.frame(1.0 + 0.1 * k, output);
                held.push_back(output.pointCloud);
            }
        },
        "^Vexolan ERROR: Allocator `session point cloud` reached max capacity: 100.\n");
}

TEST(SessionTest, RebuildKeepsThePoolsAndTheDebugHook) {
    SessionDriver driver{odometry::Parameters()};
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    driver.backEnd->connectDebugAPI(hook);

    Output output;
    ASSERT_EQ(driver.frame(1.0, output), 1);
    std::shared_ptr<std::vector<odometry::PointFeature>> kept = output.pointCloud;
    ASSERT_NE(kept, nullptr);
    const std::vector<odometry::PointFeature> *keptAddress = kept.get();
    output = Output();

    driver.backEnd = odometry::BackEnd::rebuild(driver.parameters, std::move(driver.backEnd));
    sink.reports.clear();
    ASSERT_EQ(driver.frame(1.1, output), 1);
    // The successor reports to the hook without being connected again.
    EXPECT_EQ(sink.reports.back(), "frame end");
    EXPECT_EQ(sink.lastPoseTime, 1.1);

    // Once released, the vector drawn before the reset comes back from the
    // successor's pool: the pool is the same.
    kept.reset();
    bool reused = false;
    for (int k = 0; k < 10 && !reused; ++k) {
        driver.frame(1.2 + 0.1 * k, output);
        reused = output.pointCloud.get() == keptAddress;
    }
    EXPECT_TRUE(reused);
}

TEST(SessionTest, ReportsEachStepToTheDebugSinkInOrder) {
    SessionDriver driver{odometry::Parameters()};
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    driver.backEnd->connectDebugAPI(hook);

    Output output;
    driver.imu(0.995, output);
    odometry::SyncedSample sample = driver.imuSample(1.0);
    sample.frameSet = driver.scene.nextFrameSet(1.0);
    sample.hasVps = true;
    sample.vpsTime = 1.0;
    driver.backEnd->processSample(sample, output);
    const std::vector<std::string> expected = {
        "imu", "imu", "frame", "vps", "motion", "pose", "frame end"};
    EXPECT_EQ(sink.reports, expected);
    // At rest the bias-corrected acceleration in the world frame is the
    // reaction to gravity, straight up.
    EXPECT_NEAR(sink.lastAcceleration.z(), driver.parameters.odometry.gravity, 0.01);
    EXPECT_NEAR(sink.lastAcceleration.head<2>().norm(), 0.0, 0.01);
}

TEST(SessionTest, RepeatedPicturesAreReportedButNeitherTrackedNorAddedToTheTrail) {
    // Without visual processing every processed frame enters the trail, so the
    // trail shows which frames were processed.
    SessionDriver driver{withoutVisualProcessing(4)};
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    driver.backEnd->connectDebugAPI(hook);
    // A stereo rig before a textured wall: the same view position gives the
    // same pictures in new buffers.
    test_fixtures::FlatScene wall(2);

    struct Step {
        double time;
        cv::Point view;
        int result;
        std::vector<std::string> reports;
    };
    const std::vector<std::string> processed = {"imu", "frame", "motion", "pose", "frame end"};
    const double t0 = 1.0, t1 = 1.0 + 1.0 / 30, t2 = 1.0 + 2.0 / 30;
    const Step steps[] = {
        {t0, {0, 0}, 1, processed},
        {t1, {0, 0}, 0, {"imu", "frame"}},
        {t2, {4, 0}, 1, processed},
    };
    int frameNumber = 0;
    Output output;
    for (const Step &step : steps) {
        odometry::SyncedSample sample = driver.sampleAt(step.time);
        sample.frameSet = wall.images(step.view, frameNumber++, step.time);
        sink.reports.clear();
        output = Output();
        EXPECT_EQ(driver.backEnd->processSample(sample, output), step.result) << step.time;
        EXPECT_EQ(sink.reports, step.reports) << step.time;
        // The filter moves on to the sample's time either way.
        double now = 0;
        ASSERT_TRUE(driver.backEnd->getTime(now));
        EXPECT_EQ(now, step.time);
    }
    // The repeated frame left no trace in the trail.
    ASSERT_EQ(output.poseTrailSize(), 2);
    EXPECT_EQ(output.getPoseTrailTime(0), t2);
    EXPECT_EQ(output.getPoseTrailTime(1), t0);
}

TEST(SessionTest, InitialPoseAnchorsTheFirstSampleWithItsHeadingAndGravitysTilt) {
    SessionDriver driver{odometry::Parameters()};
    const Eigen::Vector3d position(1, 2, 3);
    // A heading of 90 degrees and some tilt that gravity will overrule.
    const Eigen::Vector4d orientation = Eigen::Vector4d(0.70, 0.10, -0.05, 0.70).normalized();
    driver.backEnd->setInitialPose(position, orientation);
    EXPECT_EQ(driver.backEnd->getInitialPosition(), position);

    Output output;
    odometry::SyncedSample sample = driver.imuSample(1.0);
    driver.backEnd->processSample(sample, output);
    driver.backEnd->getTriggerOutput(1.0, output, false);
    EXPECT_LT((output.getPosition() - position).norm(), 1e-6);
    const Eigen::Vector4d q = output.getOrientation();
    // The tilt is gravity's: the world's up, seen from the IMU, is along the
    // specific force at rest.
    const Eigen::Vector3d up = util::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - sample.accelerometer.normalized()).norm(), 1e-3);
    // The heading is the given quarter turn; the scene's small tilt barely
    // changes the components.
    EXPECT_NEAR(std::abs(q[0]), std::sqrt(0.5), 0.03);
    EXPECT_NEAR(std::abs(q[3]), std::sqrt(0.5), 0.03);
}

TEST(SessionTest, AltitudeAppliesOnlyAboveTheThreshold) {
    struct Case {
        float threshold;
        bool applies;
    };
    for (const Case &c : {Case{20.0f, false}, Case{-100.0f, true}}) {
        odometry::Parameters parameters;
        parameters.odometry.maxStereoDepth = c.threshold;
        // Twin sessions see the same samples; one of them also an altitude.
        SessionDriver plain(parameters), withAltitude(parameters);
        Output output;
        for (double t : {1.0, 1.1}) {
            plain.frame(t, output);
            withAltitude.frame(t, output);
        }
        odometry::SyncedSample sample = plain.imuSample(1.105);
        plain.backEnd->processSample(sample, output);
        sample.hasAltitude = true;
        sample.altitudeTime = 1.1;
        sample.altitude = 5.0f;
        withAltitude.backEnd->processSample(sample, output);

        Output a, b;
        plain.backEnd->getTriggerOutput(1.105, a, false);
        withAltitude.backEnd->getTriggerOutput(1.105, b, false);
        if (c.applies) {
            EXPECT_GT(b.getPosition().z(), a.getPosition().z() + 0.1) << c.threshold;
        } else {
            EXPECT_EQ(b.getPosition(), a.getPosition()) << c.threshold;
        }
    }
}

TEST(SessionTest, RefusesRequestsThatComeTooEarlyOrWithoutFrames) {
    SessionDriver driver{odometry::Parameters()};
    // No filter time yet: conditioning only warns.
    testing::internal::CaptureStderr();
    driver.backEnd->conditionOnLastPose();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Vexolan WARN: "), std::string::npos);
    EXPECT_DEATH(driver.backEnd->addPoseSamples(odometry::SampleSync::PoseSample()), "^Vexolan ERROR: x:505\n");

    Output output;
    odometry::SyncedSample sample = driver.imuSample(1.0);
    sample.frameSet = std::make_shared<tracker::FrameSet>();
    sample.frameSet->reset(1.0, 0, tracker::FrameSetConfig::build());
    try {
        driver.backEnd->processSample(sample, output);
        ADD_FAILURE() << "a frame set without frames was processed";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

} // namespace
