/*
 * Drives odometry::Control with made-up IMU samples, frames, triggers and position fixes, and
 * checks what comes out at both ends. A scripted back end labels each output as a test's function
 * says and logs what reaches it; outputs gather in the fixture's list through the callback. A test
 * sets its parameters and script first, builds Control, then feeds input in time order and
 * compares times exactly. Labels 0 and 1 count as initialising, 2 as tracking and 3 as lost. The
 * thread tests run the same paths with a processing thread, and the front end tests collect
 * outputs by polling.
 */
#include "odometry/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "odometry/output.hpp"
#include "test/odometry/scripted_back_end.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace {

using testing::ElementsAre;

// IMU samples every 1/128 s and a frame every eighth sample, so that every
// time in these tests is exact in binary.
constexpr double imuStep = 1.0 / 128;
// 8/128 is 0.0625 s, so frame k has the time k/16 and sixteen frames fill one second; the expected
// times and counts below rest on this.
constexpr double frameStep = 8 * imuStep;

// The reports of a debug sink that the tests read.
struct RecordingSink : odometry::DebugSink {
    void reportTrackingStatus(vexolan::TrackingStatus status) override { statuses.push_back(status); }
    void reportOutputPose(double t, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        outputPoseTimes.push_back(t);
    }
    void reportDeliveredPose(double t, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        deliveredPoseTimes.push_back(t);
    }
    // Only counted, so a test can compare the number of motion reports with the number of
    // delivered outputs.
    void reportOutputMotion(const Eigen::Vector3f &, const Eigen::Vector3f &) override { motionReports++; }

    std::vector<vexolan::TrackingStatus> statuses;
    std::vector<double> outputPoseTimes;
    std::vector<double> deliveredPoseTimes;
    int motionReports = 0;
};

// Parameters and the script in the log have to be set before build(), which hands both to the new
// Control and its back end factory. A test may call build() again; the log and the delivered
// outputs then carry over unless the test clears them.
class ControlTest : public ::testing::Test {
protected:
    ControlTest() {
        // Pair each sample almost at once, so that processing keeps close behind the input.
        parameters.odometry.imuPairingQueueSize = 2;
    }
    // GoogleTest calls this after the constructor and before the test body, so a derived fixture
    // can choose the threaded mode by overriding it, and a test can still change the parameters
    // before build().
    void SetUp() override { parameters.odometry.vioThread = false; }

    void build() {
        // When a test builds again, the new Control is complete before the assignment destroys the
        // previous one, so for a moment both refer to the same log.
        control = odometry::Control::build(
            parameters,
            [this](const odometry::Output &output) {
                // The output is copied into the list, and the copy shares its point cloud. That is
                // why the copy's pointer is reset at once unless a test wants to hold on to the
                // clouds.
                delivered.push_back(output);
                // Outputs held past their delivery keep pool elements from being reused.
                if (!keepPointClouds) delivered.back().pointCloud.reset();
            },
            ScriptedBackEnd::factory(parameters, log));
    }

    // Both sensors get the same timestamp, so each call yields one complete gyroscope and
    // accelerometer pair. The acceleration is plain gravity along z, as for a level rig at rest.
    void addImu(double t, const Eigen::Vector3d &angularRate = Eigen::Vector3d::Zero()) {
        control->addGyro(t, angularRate);
        control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
    }

    // IMU samples from `from` up to `to`, with a frame set on every frame step
    // up to `framesUntil`; frames enter ahead of the IMU samples of their time,
    // as a camera's do. The pairing holds the newest samples back, so a frame
    // is processed only once IMU samples well past it have arrived.
    void run(double from, double to, double framesUntil = std::numeric_limits<double>::infinity()) {
        // Both ends are included, so a following call has to start one imuStep after the last
        // `to`, or the sample there would be fed twice. Adding up 1/128 gives no rounding error,
        // which keeps the end test and the frame test exact.
        for (double t = from; t <= to; t += imuStep) {
            const double frameIndex = t / frameStep;
            // A frame is due when the quotient is whole: t = 0.125 gives 2 and adds one, t =
            // 0.1328125 gives 2.125 and does not. Time 0 never gets a frame, and framesUntil = 0
            // therefore feeds IMU samples alone.
            if (t > 0 && t <= framesUntil && frameIndex == std::floor(frameIndex)) addFrame(t);
            addImu(t);
        }
    }

    void addFrame(double t, int tag = 0) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->time = t;
        frameSet->tag = tag;
        control->addFrameSet(frameSet);
    }

    std::vector<double> deliveredTimes() const {
        std::vector<double> times;
        for (const odometry::Output &output : delivered) times.push_back(output.time);
        return times;
    }

    odometry::Parameters parameters;
    ScriptedBackEnd::Log log;
    std::vector<odometry::Output> delivered;
    bool keepPointClouds = false;
    // Declared last so that it is destroyed first: the callback and the back end factory refer to
    // the members above, which must outlive Control.
    std::unique_ptr<odometry::Control> control;
};

TEST_F(ControlTest, AltitudeIsTakenRelativeToTheFirstReadingWhenSoConfigured) {
    parameters.odometry.syncImuWithFrames = false;
    for (bool relative : {true, false}) {
        parameters.odometry.relativeAltitude = relative;
        // Starts each round with an empty log, as the expectation lists exactly the two altitudes
        // of that round.
        log = ScriptedBackEnd::Log();
        build();
        control->addAltitude(0.0, 100.0f);
        run(0, 0.25);
        control->addAltitude(0.5, 101.5f);
        run(0.25 + imuStep, 0.75);
        if (relative) {
            EXPECT_THAT(log.altitudes, ElementsAre(0.0f, 1.5f));
        } else {
            EXPECT_THAT(log.altitudes, ElementsAre(100.0f, 101.5f));
        }
    }
}

// A back end that never gets past label 0 is replaced again and again. The first output is at
// 0.0625 and the first rebuild at 3.125, which is 3.0625 s later; the same span after that gives
// 6.1875. The next would fall at 9.25, beyond the 7 s fed here.
TEST_F(ControlTest, InitialisationThatTakesTooLongRebuildsWithoutPose) {
    log.label = [](int, double) { return 0; };
    build();
    run(0, 7.0);
    // The first output comes at the first frame; every rebuild restarts the
    // timeout from the old back end's time.
    EXPECT_THAT(log.rebuildTimes, ElementsAre(3.0625 + frameStep, 6.1875));
    // One entry for the first back end and one for each of the two rebuilds. A position of -1 in
    // every component marks a back end that was started without a pose.
    ASSERT_EQ(log.initialPoses.size(), 3u);
    for (const auto &pose : log.initialPoses) EXPECT_EQ(pose.first, Eigen::Vector3d::Constant(-1)) << "no pose kept";
}

TEST_F(ControlTest, LostTrackingRebuildsKeepingThePoseUntilABackEndTracks) {
    parameters.odometry.outputAlways = true;
    // Generation 0 tracks until 1.0 and is then lost. Generation 1 reports 0 throughout, so it
    // runs into the initialisation timeout, and generation 2 tracks from 4.5 on.
    log.label = [](int generation, double t) {
        if (generation == 0) return t < 1.0 ? 2 : 3;
        return generation == 2 && t >= 4.5 ? 2 : 0;
    };
    build();
    run(0, 8.0);
    // Lost at 1.0; the successor re-initialises for longer than the timeout,
    // so it is rebuilt once more, again keeping the pose.
    EXPECT_THAT(log.rebuildTimes, ElementsAre(1.0, 4.0625));
    ASSERT_EQ(log.initialPoses.size(), 3u);
    // The expected start positions differ in x, 0 for the first successor and 1 for the second, so
    // a pose carried over from the wrong back end would show.
    EXPECT_EQ(log.initialPoses[1].first, Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(log.initialPoses[1].second, Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(log.initialPoses[2].first, Eigen::Vector3d(1, 0, 0));

    for (const odometry::Output &output : delivered) {
        // At 2.0, for example, the running back end labels its output 0, yet the delivered status
        // has to be 3, because tracking was lost at 1.0 and has not come back. Only the label 2 at
        // 4.5 ends this.
        const int expected = output.time < 1.0 ? 2 : output.time < 4.5 ? 3 : 2;
        EXPECT_EQ(output.status, expected) << "a re-initialising back end keeps the lost label, at " << output.time;
    }
}

// With the defaults a lost output is delivered only directly after a tracking one. Frames 5 and 8
// have label 3 after a 2 and are delivered; frame 6 has a 3 after a 3 and is held back, as are the
// initialising frames 1 and 2.
TEST_F(ControlTest, DeliveryFollowsTheTrackingStatus) {
    // Labels of the frames 1 to 8, then how each setting delivers them.
    const std::vector<int> labels = {0, 1, 2, 2, 3, 3, 2, 3};
    struct Case {
        const char *name;
        bool outputWhenInitializing;
        bool outputWhenLost;
        bool outputAlways;
        bool deliverOutputs;
        std::vector<int> deliveredFrames;
    };
    const std::vector<Case> cases = {
        {"defaults: tracking, and lost only where tracking turned lost", false, false, false, true, {3, 4, 5, 7, 8}},
        {"while initialising too", true, false, false, true, {1, 2, 3, 4, 5, 7, 8}},
        {"while lost too", false, true, false, true, {3, 4, 5, 6, 7, 8}},
        {"always", false, false, true, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"per-frame outputs off", true, true, true, false, {}},
    };
    // Keeps one back end over all eight frames. Otherwise the first label 3 would bring a rebuild,
    // as the next test shows.
    parameters.odometry.resetWhenLost = false;
    for (const Case &c : cases) {
        parameters.odometry.outputWhenInitializing = c.outputWhenInitializing;
        parameters.odometry.outputWhenLost = c.outputWhenLost;
        parameters.odometry.outputAlways = c.outputAlways;
        parameters.odometry.deliverOutputs = c.deliverOutputs;
        log = ScriptedBackEnd::Log();
        // Turns a time into an index: 0.1875 / 0.0625 is 3, so frame 3 reads labels[2]. at()
        // throws for a time outside frames 1 to 8.
        log.label = [&labels](int, double t) { return labels.at(static_cast<std::size_t>(t / frameStep) - 1); };
        delivered.clear();
        build();
        // Frames end with the eighth, at 0.5, to match the labels. The IMU samples go on to 0.75
        // because the last frames are processed only after later samples have arrived.
        run(0, 0.75, 8 * frameStep);
        std::vector<int> frames;
        for (const odometry::Output &output : delivered) {
            const int frame = static_cast<int>(output.time / frameStep);
            frames.push_back(frame);
            EXPECT_EQ(output.status, labels[frame - 1]) << c.name;
        }
        EXPECT_EQ(frames, c.deliveredFrames) << c.name;
    }
}

TEST_F(ControlTest, LostOutputsWithDefaultSettingsRebuildAndDeliverOnlyTheFirst) {
    // Frames 1 to 7 track and frame 8, at 0.5, is the first lost one, which makes eight
    // deliveries. The successor only reports 0, so its outputs keep the lost status and are held
    // back. The run ends at 2.0, before its initialisation could time out and cause a second
    // rebuild.
    log.label = [](int generation, double t) { return generation > 0 ? 0 : t < 0.5 ? 2 : 3; };
    build();
    run(0, 2.0);
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back().time, 0.5);
    EXPECT_EQ(delivered.back().status, 3);
    EXPECT_EQ(delivered.size(), 8u) << "the tracking outputs from 1/16 s and the first lost one";
    EXPECT_THAT(log.rebuildTimes, ElementsAre(0.5));
}

TEST_F(ControlTest, LabelOutsideTheKnownOnesIsFatal) {
    log.label = [](int, double) { return 4; };
    // The statement runs in a child process, so the Control built in it is gone with that process
    // and the fixture's own pointer stays null.
    EXPECT_DEATH(
        {
            build();
            run(0, 0.5);
        },
        "Vexolan ERROR: invalid label\n");
}

TEST_F(ControlTest, TriggersAreAnsweredOnlyOnceTheBackEndHasATime) {
    parameters.odometry.syncImuWithFrames = false;
    log.initializedFrom = 0.5;
    log.label = [](int, double) { return 0; };
    build();
    // Both triggers wait in the queue before any IMU sample arrives. The one at 0.25 falls before
    // the back end's first time, 0.5, and gets no answer, not even a late one.
    control->addTrigger(0.25, 1);
    control->addTrigger(0.75, 2);
    run(0, 1.0);
    // Frames before 0.5 give no output either; later initialising ones are not delivered.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].tag, 2);
    EXPECT_EQ(delivered[0].time, 0.75);
    EXPECT_EQ(delivered[0].status, 0) << "a trigger is answered whatever the tracking status";
}

// The configured shift and the back end's estimate add up: 0.125 + 0.25 = 0.375, so the frame at
// 1.5 reaches the back end at 1.125. With estimation off it arrives at 1.5 unchanged.
TEST_F(ControlTest, EstimatedTimeOffsetShiftsLaterFrames) {
    log.timeOffset = 0.25;
    parameters.odometry.timeShift = 0.125;
    for (bool estimate : {true, false}) {
        parameters.odometry.estimateTimeShift = estimate;
        build();
        run(0, 1.0, 1.0);
        // Added after a second of processed frames, so that the back end's estimate is already
        // known when this frame enters. The run below adds no more frames, which keeps this one
        // the last in the log.
        addFrame(1.5);
        run(1.0 + imuStep, 1.75, 1.0);
        EXPECT_EQ(log.frameTimes.back(), estimate ? 1.5 - 0.375 : 1.5);
        // The frames up to 1.0 take the numbers 0 to 15, so this one is number 16. The log is not
        // cleared between the rounds, but back() reads the newest entry.
        EXPECT_EQ(log.frameNumbers.back(), 16) << "frames are numbered as the synchroniser accepts them";
    }
}

TEST_F(ControlTest, VisualisationRecordSharesThePreparedTrackerImages) {
    build();
    // The images are only passed along, so aliases of a token stand for them.
    const auto token = std::make_shared<int>(0);
    std::array<std::shared_ptr<tracker::Image>, 2> images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Shares ownership with the token but points to an address of its own for each index, so
        // mixed-up first and second images would be noticed. The pointers are compared and never
        // dereferenced here.
        images[i] = std::shared_ptr<tracker::Image>(token, reinterpret_cast<tracker::Image *>(token.get() + i));
    }
    auto withRecord = std::make_shared<tracker::FrameSet>();
    withRecord->time = 0.5;
    withRecord->images = images;
    withRecord->visualization = std::make_unique<odometry::FrameVisualization>();
    control->addFrameSet(withRecord);
    // Checked before any IMU sample is fed: the images have to be in the record by the time
    // addFrameSet returns.
    EXPECT_EQ(withRecord->visualization->trackerImage, images[0]);
    EXPECT_EQ(withRecord->visualization->secondTrackerImage, images[1]);

    auto withoutRecord = std::make_shared<tracker::FrameSet>();
    withoutRecord->time = 0.75;
    withoutRecord->images = images;
    control->addFrameSet(withoutRecord);
    EXPECT_EQ(withoutRecord->visualization, nullptr);
    // The limit of 0 keeps run() from adding frames, so the log holds just the two frames added by
    // hand.
    run(0, 1.0, 0);
    EXPECT_THAT(log.frameTimes, ElementsAre(0.5, 0.75));
}

TEST_F(ControlTest, SpikeFiltersCleanTheImuStreamBeforePairing) {
    parameters.odometry.gyroSpikeFilter = true;
    parameters.odometry.accSpikeFilter = true;
    parameters.odometry.syncImuWithFrames = false;
    build();
    for (int i = 0; i < 40; ++i) {
        // One sample of forty, at 20/128 = 0.15625 s, jumps from 0.1 to 3 rad/s.
        const Eigen::Vector3d rate = i == 20 ? Eigen::Vector3d(3, 0, 0) : Eigen::Vector3d(0.1, 0, 0);
        addImu(i * imuStep, rate);
    }
    // Without this check the loop below would pass on an empty log. The exact comparison in the
    // loop also rules out a filter that spreads the spike over its neighbours.
    ASSERT_GT(log.gyroscopes.size(), 10u);
    for (const Eigen::Vector3d &gyroscope : log.gyroscopes) EXPECT_EQ(gyroscope, Eigen::Vector3d(0.1, 0, 0));
    EXPECT_EQ(std::find(log.sampleTimes.begin(), log.sampleTimes.end(), 20 * imuStep), log.sampleTimes.end())
        << "the spike was dropped, not replaced";
}

TEST_F(ControlTest, FeaturesTheEngineLacksAreRefused) {
    struct Case {
        std::function<void(odometry::Parameters &)> request;
        const char *message;
    };
    const std::vector<Case> cases = {
        {[](odometry::Parameters &p) { p.slam.useNextGenBackEnd = true; }, "set `useNextGenBackEnd: false`"},
    };
    for (const Case &c : cases) {
        // Each case changes a fresh copy, so a refusal can only come from the one setting it
        // requests.
        odometry::Parameters requested = parameters;
        c.request(requested);
        EXPECT_DEATH(odometry::Control::build(requested, nullptr, ScriptedBackEnd::factory(requested, log)),
            std::string("^Vexolan ERROR: .*") + c.message + "\n")
            << c.message;
    }
}

TEST_F(ControlTest, GnssFixesAndExternalPosesReachTheBackEndSilently) {
    parameters.odometry.triggerOutputsAfterAlignment = true;
    build();
    run(0, 0.5);
    // Capturing starts after the first run, so only output written while the fix and the pose are
    // taken in and processed counts. Their time, 0.55, lies between the IMU samples at 0.546875
    // and 0.5546875.
    testing::internal::CaptureStderr();
    control->addGnss(0.55, Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity());
    control->addAbsolutePose(odometry::SampleSync::PoseSample{0.55});
    run(0.5 + imuStep, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.gnssTimes, (std::vector<double>{0.55}));
    EXPECT_EQ(log.poseTimes, (std::vector<double>{0.55}));
}

TEST_F(ControlTest, FramesAdvanceTheGlobalTimers) {
    util::createGlobalTimers(false);
    build();
    // Sixteen frames up to 1.0 are to be counted; the extra quarter second of IMU samples gets the
    // last of them processed.
    run(0, 1.25, 1.0);
    for (util::GlobalTimer timer : {util::GlobalTimer::VIO_FUNCTIONS, util::GlobalTimer::VIO_TOTAL}) {
        EXPECT_EQ(util::globalTimer(timer)->getFrameCount(), 16.0) << util::globalTimerName(timer);
    }
    EXPECT_EQ(util::globalTimer(util::GlobalTimer::SLAM)->getFrameCount(), 0.0);
}

TEST_F(ControlTest, DebugHookAndPoolsSurviveARebuild) {
    log.label = [](int generation, double t) { return generation == 0 && t >= 0.5 ? 3 : 2; };
    // Holding the point clouds keeps their vectors in use until the test clears the list, so it
    // decides which ones the pool can hand out again.
    keepPointClouds = true;
    build();
    RecordingSink sink;
    {
        // The hook itself need not outlive the connection, only its sink.
        odometry::DebugAPI hook(&sink);
        control->connectDebugAPI(hook);
    }
    run(0, 0.5 - imuStep);
    ASSERT_EQ(delivered.size(), 7u);
    // Kept as plain addresses, so the set itself does not hold a vector in use and block its
    // reuse.
    std::set<const void *> releasedBeforeRebuild;
    for (const odometry::Output &output : delivered) releasedBeforeRebuild.insert(output.pointCloud.get());
    // An output held across the rebuild keeps its point vector.
    const odometry::Output held = delivered.front();
    releasedBeforeRebuild.erase(held.pointCloud.get());
    delivered.clear();
    run(0.5, 1.0 + 4 * imuStep, 1.0);

    ASSERT_THAT(log.rebuildTimes, ElementsAre(0.5));
    // The two owners are this output and the pool; the list's copy went with delivered.clear().
    EXPECT_EQ(held.pointCloud.use_count(), 2) << "the pool still holds the vector";
    std::size_t reused = 0;
    for (const odometry::Output &output : delivered) {
        EXPECT_NE(output.pointCloud, held.pointCloud);
        reused += releasedBeforeRebuild.count(output.pointCloud.get());
    }
    EXPECT_GT(reused, 0u) << "the successor draws the vectors released before the rebuild";

    // The successor reports to the hook connected before the rebuild.
    ASSERT_FALSE(sink.outputPoseTimes.empty());
    EXPECT_EQ(sink.outputPoseTimes.back(), 1.0);
    // Seven outputs before the rebuild and nine from 0.5 to 1.0 make sixteen. Index 7 is the frame
    // at 0.5, whose label 3 caused the rebuild.
    EXPECT_EQ(sink.statuses.size(), 16u) << "one status per judged output";
    EXPECT_EQ(sink.statuses[7], vexolan::TrackingStatus::LOST_TRACKING);
    EXPECT_EQ(sink.statuses.back(), vexolan::TrackingStatus::TRACKING);

    // A hook without a sink disconnects Control and the back end alike.
    odometry::DebugAPI silent;
    control->connectDebugAPI(silent);
    // Added only after the sink is disconnected. The trigger must still be answered, but
    // deliveredPoseTimes has to stay empty.
    control->addTrigger(1.0 + 6 * imuStep, 7);
    const std::size_t deliveredBefore = delivered.size();
    run(1.0 + 5 * imuStep, 1.5);
    ASSERT_GT(delivered.size(), deliveredBefore + 1);
    EXPECT_TRUE(std::any_of(delivered.begin() + deliveredBefore, delivered.end(),
        [](const odometry::Output &output) { return output.tag == 7; }));
    EXPECT_EQ(sink.statuses.size(), 16u);
    EXPECT_EQ(sink.outputPoseTimes.back(), 1.0);
    EXPECT_TRUE(sink.deliveredPoseTimes.empty());
}

TEST_F(ControlTest, TriggerOutputsAreReportedAsDeliveredPoses) {
    build();
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    control->connectDebugAPI(hook);
    run(0, 0.5);
    control->addTrigger(0.5 + imuStep, 3);
    run(0.5 + imuStep, 0.75);
    // The frames' outputs are delivered too, but without the front end only the trigger's answer
    // is reported as a delivered pose.
    EXPECT_THAT(sink.deliveredPoseTimes, ElementsAre(0.5 + imuStep));
    const auto trigger = std::find_if(
        delivered.begin(), delivered.end(), [](const odometry::Output &output) { return output.tag == 3; });
    ASSERT_NE(trigger, delivered.end());
    EXPECT_EQ(trigger->time, 0.5 + imuStep);
}

class ControlThreadTest : public ControlTest {
protected:
    void SetUp() override { parameters.odometry.vioThread = true; }
};

TEST_F(ControlThreadTest, RequestsRunOnTheProcessingThreadAndAtOnceFromIt) {
    std::string statusInCallback;
    std::thread::id callbackThread;
    control = odometry::Control::build(
        parameters,
        [&](const odometry::Output &) {
            // Acts on the first output only; without this return each later output would reset the
            // back end again and the generation would climb past 1.
            if (!statusInCallback.empty()) return;
            // On the processing thread a waiting request would never be served
            // if it queued behind the sample being processed.
            callbackThread = std::this_thread::get_id();
            statusInCallback = control->getStatusString();
            control->resetBackEnd(true);
        },
        ScriptedBackEnd::factory(parameters, log));
    control->lockBiases();
    control->conditionOnLastPose();
    EXPECT_EQ(control->getStatusString(), "generation 0");
    run(0, 0.5);
    // Waits for the first output; the bound only keeps a broken build from hanging.
    std::thread::id helperThread;
    std::string helperStatus;
    for (int round = 0; round < 100000 && helperStatus != "generation 1"; ++round) {
        // The call waits until the helper has run, so the lambda may write to these locals by
        // reference and the loop can read them right after it.
        control->enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
            helperThread = std::this_thread::get_id();
            helperStatus = backEnd.getStatusString();
        });
    }
    EXPECT_EQ(helperStatus, "generation 1");
    EXPECT_EQ(statusInCallback, "generation 0");
    EXPECT_EQ(log.generations, 2) << "the reset asked for from the callback ran at once";
    EXPECT_EQ(log.lockBiasesCalls, 1);
    EXPECT_EQ(log.conditionCalls, 1);
    EXPECT_NE(helperThread, std::this_thread::get_id());
    EXPECT_EQ(helperThread, callbackThread);
    for (std::thread::id thread : log.requestThreads) EXPECT_EQ(thread, callbackThread);
    // The callback refers to locals of this test, whereas the fixture's member would outlive them,
    // so Control has to go first.
    control.reset();
}

// A reset before any sample leaves the first back end in place. Later, a reset that keeps the pose
// rebuilds at the newest sample time. The log counts back ends from 1 and the status string from
// 0, so two generations go with "generation 1".
TEST_F(ControlTest, OutsideResetWaitsForTheProcessingThread) {
    build();
    control->resetBackEnd(false);
    EXPECT_EQ(log.generations, 1) << "a back end without a time is not reset";
    run(0, 0.25);
    ASSERT_FALSE(log.sampleTimes.empty());
    const double time = log.sampleTimes.back();
    control->resetBackEnd(true);
    EXPECT_EQ(log.generations, 2);
    EXPECT_THAT(log.rebuildTimes, ElementsAre(time));
    EXPECT_EQ(log.initialPoses[1].first, Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(control->getStatusString(), "generation 1");
}

} // namespace

namespace {

TEST_F(ControlTest, FrontEndOutputsReachTheCallbackOnlyWhenPolled) {
    parameters.odometry.useFrontEnd = true;
    build();
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    control->connectDebugAPI(hook);
    // 0.50390625 lies halfway between two IMU samples and on no frame time, so the answer cannot
    // be confused with a frame's output.
    const double triggerTime = 0.5 + imuStep / 2;
    control->addTrigger(triggerTime, 99);
    run(0, 1.0);
    EXPECT_TRUE(delivered.empty()) << "nothing is delivered on the intake or processing threads";

    control->pollOutputs();
    std::vector<double> expected;
    // Fourteen frames, from 0.0625 to 0.875, and the trigger make fifteen times that must be
    // there. The frames at 0.9375 and 1.0 may still be waiting, so only the beginning of the
    // delivered list is compared.
    for (int k = 1; k * frameStep <= 0.875; ++k) expected.push_back(k * frameStep);
    expected.push_back(triggerTime);
    std::sort(expected.begin(), expected.end());
    const std::vector<double> times = deliveredTimes();
    ASSERT_GE(times.size(), expected.size());
    // The newest frames wait for an IMU pair at or after their time.
    EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + expected.size()), expected);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "each request is answered once";
    EXPECT_EQ(sink.deliveredPoseTimes, times);
    EXPECT_EQ(sink.motionReports, static_cast<int>(times.size()));
    const auto trigger = std::find_if(
        delivered.begin(), delivered.end(), [](const odometry::Output &output) { return output.tag == 99; });
    ASSERT_NE(trigger, delivered.end());
    EXPECT_EQ(trigger->time, triggerTime);
}

TEST_F(ControlTest, WithTheFrontEndAFrameKeepsItsRecordForTheBackEndToDrawInto) {
    parameters.odometry.useFrontEnd = true;
    build();
    run(0, 0.25);
    auto frameSet = std::make_shared<tracker::FrameSet>();
    // 36/128 is exact but no multiple of 1/16, so this time appears in the back end's log only if
    // this very frame got there.
    frameSet->time = 0.28125;
    frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
    const odometry::FrameVisualization *record = frameSet->visualization.get();
    control->addFrameSet(frameSet);
    EXPECT_EQ(frameSet->visualization.get(), record) << "the front end serves the frame's pose without its picture";
    run(0.25 + imuStep, 1.0);
    control->pollOutputs();
    EXPECT_NE(std::find(log.frameTimes.begin(), log.frameTimes.end(), 0.28125), log.frameTimes.end());
}

TEST_F(ControlThreadTest, FrontEndServesEveryRequestOnceUnderConcurrentInput) {
    parameters.odometry.useFrontEnd = true;
    build();
    // Requests keep a little ahead of the IMU, as a camera's frames do, so that
    // each can be served and the synchroniser never has to drop frames.
    std::atomic<double> requestedUpTo{0.0};
    std::atomic<bool> requestsDone{false};
    std::array<std::atomic<double>, 2> imuProgress{{{0.0}, {0.0}}};
    const double lastRequest = 1.5;
    const double lastImu = 2.0;
    // Filled by the requester thread alone and read only after that thread is joined, so it needs
    // no lock.
    std::vector<double> requestTimes;
    auto imuThread = [&](int index) {
        for (double t = 0; t <= lastImu; t += imuStep) {
            while (!requestsDone.load() && requestedUpTo.load() < t + 0.1) std::this_thread::yield();
            if (index == 0) {
                control->addGyro(t, Eigen::Vector3d::Zero());
            } else {
                control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
            }
            // Stored after the sample has been handed over, so the requester never counts on one
            // that is still on its way.
            imuProgress[index].store(t);
        }
    };
    // The requester and the IMU threads wait for each other but cannot both be stuck. With the
    // slower IMU thread at p and the last request at r, that thread waits only if r < p + 0.108
    // and the requester only if r > p + 0.1375.
    std::thread requester([&] {
        for (double t = frameStep; t <= lastRequest; t += frameStep) {
            while (std::min(imuProgress[0].load(), imuProgress[1].load()) < t - 0.2) std::this_thread::yield();
            addFrame(t);
            requestTimes.push_back(t);
            control->addTrigger(t + imuStep / 2, 1);
            requestTimes.push_back(t + imuStep / 2);
            requestedUpTo.store(t);
        }
        // Lets the IMU threads finish: past about 1.4 they would otherwise wait for requests
        // beyond the last one at 1.5.
        requestsDone.store(true);
    });
    std::thread gyroscopes(imuThread, 0);
    std::thread accelerometers(imuThread, 1);
    // Polls while the inputs arrive, as an application's loop would.
    while (!requestsDone.load()) control->pollOutputs();
    // All three threads must have ended before this one feeds samples itself, so that times go on
    // rising from lastImu.
    requester.join();
    gyroscopes.join();
    accelerometers.join();
    // More IMU samples serve what waits for the processing thread's back-end
    // outputs; the bound only keeps a broken build from hanging.
    double t = lastImu;
    for (int round = 0; round < 5000 && delivered.size() < requestTimes.size(); ++round) {
        t += imuStep;
        addImu(t);
        control->pollOutputs();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // 24 frames, each followed by a trigger half an IMU step later, give 48 times in rising order.
    // Comparing whole lists catches lost, repeated and reordered answers at once.
    EXPECT_EQ(deliveredTimes(), requestTimes);
    control.reset();
}

} // namespace
