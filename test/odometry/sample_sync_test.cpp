/*
 * Feeds frames, IMU pairs, GNSS, altitude, VPS, lidar, pose and trigger input into a SampleSync
 * and checks what comes out together, in which order, and what is dropped with a warning. A test
 * changes the parameters if it needs to, then calls build(), whose callback copies each processed
 * sample into `processed`; the assertions read that list and the captured stderr. reportsOutput
 * supplies the callback's return value and lets a test throw, block or change the time shift
 * during processing. SampleSyncTest processes inside the input calls, so results are ready when a
 * call returns. VioThreadTest processes on another thread, so its tests wait through enqueue,
 * finish or destruction before reading results.
 */
#include "odometry/sample_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker/frame.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "test/support/error_of.hpp"

namespace {

using odometry::SampleSync;
using testing::HasSubstr;
using testing::StartsWith;

// IMU pairs come every 1/64 s, so every time in these tests is exact in binary.
constexpr double imuStep = 1.0 / 64;

// The synchroniser reads and writes only the time and number of a frame set.
std::shared_ptr<tracker::FrameSet> frameSetAt(double t) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = t;
    return frameSet;
}

std::shared_ptr<util::LidarSample> lidarScan(double t) {
    auto scan = std::make_shared<util::LidarSample>();
    scan->time = t;
    return scan;
}

// What one processed sample carried.
struct Processed {
    double time = 0;
    bool hasFrame = false;
    double frameTime = 0;
    // Accepted frames are numbered from 0, so -1 marks a sample without a frame.
    int frameNumber = -1;
    bool hasGnss = false;
    double gnssTime = 0;
    bool hasAltitude = false;
    float altitude = 0;
    bool hasVps = false;
    double vpsTime = 0;
    std::size_t vpsMatches = 0;
    std::vector<double> lidarTimes;
    std::vector<double> poseTimes;
    std::vector<int> triggerTags;
};

class SampleSyncTest : public ::testing::Test {
protected:
    // With vioThread off, the callback runs on the test's own thread and `processed` needs no
    // synchronisation.
    void SetUp() override { parameters.odometry.vioThread = false; }

    // Parameters must be set before this call. A second call replaces the synchroniser, and with
    // it the queues and warning counts, but leaves `processed` as it was.
    void build() {
        sync = SampleSync::build(parameters,
            [this](odometry::SyncedSample &sample, const SampleSync::PoseSamples &poses,
                const std::vector<SampleSync::Trigger> &triggers) {
                Processed p;
                p.time = sample.time;
                p.hasFrame = sample.frameSet != nullptr;
                if (sample.frameSet) {
                    p.frameTime = sample.frameSet->time;
                    p.frameNumber = sample.frameSet->frameNumber;
                }
                p.hasGnss = sample.hasGnss;
                p.gnssTime = sample.gnssTime;
                p.hasAltitude = sample.hasAltitude;
                p.altitude = sample.altitude;
                p.hasVps = sample.hasVps;
                p.vpsTime = sample.vpsTime;
                p.vpsMatches = sample.vpsMatches.size();
                // Only the times are kept. Storing the shared pointers would hold the scans alive
                // and spoil the use count that ProcessedScansAreReleased checks.
                for (const auto &scan : sample.lidarSamples) p.lidarTimes.push_back(scan->time);
                for (const auto &pose : poses) p.poseTimes.push_back(pose.time);
                for (const auto &trigger : triggers) p.triggerTags.push_back(trigger.tag);
                // The record is stored before reportsOutput runs, so a sample whose processing
                // throws still counts in `processed`; the exception tests rely on this.
                processed.push_back(p);
                return reportsOutput(sample.time);
            });
    }

    void addImu(double t) {
        odometry::ImuPair pair;
        pair.time = t;
        pair.accelerometerTime = t;
        sync->addImu(pair);
    }
    // Pairs from `from` to `to` inclusive, one IMU step apart.
    void addImuRange(double from, double to) {
        // Adding 1/64 repeatedly is exact at these magnitudes, so `<=` really reaches `to`. A
        // bound off the grid stops short of it: 0.875 to 1.6 ends at 1.59375.
        for (double t = from; t <= to; t += imuStep) addImu(t);
    }
    void addFrame(double t) { sync->addFrames(frameSetAt(t)); }

    // Lists frame times in processing order, as the callback saw them, that is, after any time
    // shift was subtracted.
    std::vector<double> frameTimes() const {
        std::vector<double> times;
        for (const Processed &p : processed) {
            if (p.hasFrame) times.push_back(p.frameTime);
        }
        return times;
    }
    // Exact comparison works because the times are exact in binary. Throwing avoids returning a
    // reference to nothing; the reference returned is valid only until `processed` is cleared or
    // grows.
    const Processed &sampleWithFrame(double frameTime) const {
        for (const Processed &p : processed) {
            if (p.hasFrame && p.frameTime == frameTime) return p;
        }
        throw std::runtime_error("no sample carried the frame at " + std::to_string(frameTime));
    }

    odometry::Parameters parameters;
    // Read at each sample rather than at build(), so a test may assign it before or after
    // building, as long as no sample is being processed.
    std::function<bool(double)> reportsOutput = [](double) { return false; };
    std::vector<Processed> processed;
    // Declared last so that it is destroyed first: the callback uses the members above, and a
    // processing thread may still call it during destruction.
    std::unique_ptr<SampleSync> sync;
};

TEST_F(SampleSyncTest, FrameJoinsTheNearestPairAndAMidwayFrameTheLaterOne) {
    build();
    addFrame(0.125);
    // Lies a quarter step after pair 3, so pair 3 is nearest. It is added after the later frame at
    // 0.125 and must still come out before it.
    addFrame(3 * imuStep + imuStep / 4);
    addImuRange(0, 0.25);
    EXPECT_EQ(frameTimes(), (std::vector<double>{3 * imuStep + imuStep / 4, 0.125}));
    EXPECT_EQ(sampleWithFrame(0.125).time, 0.125);
    EXPECT_EQ(sampleWithFrame(3 * imuStep + imuStep / 4).time, 3 * imuStep);

    // Clears only the records; the synchroniser keeps its state. Pairs after 0.125 are still
    // queued, and the next frame is the third accepted one, hence number 2 below.
    processed.clear();
    addFrame(0.25 + imuStep / 2);
    addImuRange(0.25 + imuStep, 0.25 + 3 * imuStep);
    ASSERT_EQ(frameTimes().size(), 1u);
    EXPECT_EQ(sampleWithFrame(0.25 + imuStep / 2).time, 0.25 + imuStep);
    EXPECT_EQ(sampleWithFrame(0.25 + imuStep / 2).frameNumber, 2) << "frames are numbered as accepted";
}

TEST_F(SampleSyncTest, DuplicateFrameTimeIsDiscarded) {
    build();
    testing::internal::CaptureStderr();
    addFrame(1.0);
    addFrame(1.0);
    addFrame(1.5);
    addFrame(1.0);
    // Only the second 1.0 is refused, because it equals the frame just before it. The last 1.0 is
    // compared with 1.5 and passes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Received frame with duplicate timestamp (1.000000 s), discarding it\n");
    addImuRange(0.875, 1.6);
    // The time of a frame two frames back is no duplicate.
    EXPECT_EQ(frameTimes(), (std::vector<double>{1.0, 1.0, 1.5}));
    std::vector<int> numbers;
    for (const Processed &p : processed) {
        if (p.hasFrame) numbers.push_back(p.frameNumber);
    }
    // Frames of equal time leave in either order.
    std::sort(numbers.begin(), numbers.end());
    // Four frames were offered and three accepted; the discarded one used up no number.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
}

TEST_F(SampleSyncTest, FullFrameQueueKeepsEverySecondFrame) {
    build();
    testing::internal::CaptureStderr();
    // The eleventh frame, at 1.375, overflows the ten places. Thinning leaves five of the queued
    // frames (0.125, 0.375, 0.625, 0.875, 1.125), and the new one joins them. No IMU pair has
    // arrived yet, and the reported lead of 2.375 s is one second more than the newest frame time.
    for (int k = 1; k <= 11; ++k) addFrame(k * 0.125);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        StartsWith("Vexolan WARN: Dropping frames!\n"
                   "  VIO may be running too slow, data is being input too fast, or IMU samples are missing / "
                   "time-offset from frames. (buffer size 10)\n"
                   "  Frames are ahead of IMU by 2.3750s\n"));
    addImuRange(0, 1.5);
    EXPECT_EQ(frameTimes(), (std::vector<double>{0.125, 0.375, 0.625, 0.875, 1.125, 1.375}));
}

TEST_F(SampleSyncTest, DropWarningSaysWhenTheImuIsAhead) {
    parameters.odometry.frameQueueSize = 2;
    build();
    addFrame(0.125);
    addFrame(0.25);
    addImu(2.0);
    testing::internal::CaptureStderr();
    addFrame(0.375);
    // The lead is measured against the arriving frame: 2.0 - 0.375 = 1.625. Measured against the
    // newest queued frame, 0.25, it would be 1.75.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("(buffer size 2)\n  IMU is ahead of frames by 1.6250s\n"));
}

TEST_F(SampleSyncTest, FrameQueueCapacityZeroIsUnbounded) {
    parameters.odometry.frameQueueSize = 0;
    build();
    testing::internal::CaptureStderr();
    for (int k = 1; k <= 40; ++k) addFrame(k * 0.125);
    // The last frame is at 40 * 0.125 = 5.0, so the pairs must run past 5.0 for all forty to be
    // attached.
    addImuRange(0, 5.25);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frameTimes().size(), 40u);
}

TEST_F(SampleSyncTest, BeforeTheFirstFrameOnlyTheNewestPairsWait) {
    build();
    // Of 30 pairs the newest 15 stay, so the first sample is pair 30 - 15 = 15. The frame at pair
    // 20 lies inside the kept range and can still find its own pair.
    for (int i = 0; i < 30; ++i) addImu(i * imuStep);
    EXPECT_TRUE(processed.empty());
    addFrame(20 * imuStep);
    addImu(30 * imuStep);
    ASSERT_FALSE(processed.empty());
    EXPECT_EQ(processed.front().time, 15 * imuStep) << "pairs 15 to 29 were kept";
    EXPECT_EQ(sampleWithFrame(20 * imuStep).time, 20 * imuStep);
}

TEST_F(SampleSyncTest, WithoutFramesALimitedImuQueueIsProcessedOnePairAtATime) {
    // The value -1 switches off the trimming of pairs before the first frame, so that the queue
    // size limit below is what acts.
    parameters.odometry.imuSamplesBeforeFirstFrame = -1;
    parameters.odometry.imuQueueMaxSize = 5;
    build();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) addImu(i * imuStep);
    EXPECT_TRUE(processed.empty());
    // From the fifth pair on, each arrival releases the oldest one: six arrivals give six samples
    // and leave four pairs queued.
    for (int i = 4; i < 10; ++i) addImu(i * imuStep);
    EXPECT_EQ(processed.size(), 6u);
    const std::string line = "Vexolan WARN: IMU buffer max size exceeded, not waiting for more frames\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line) << "warned at the first and the fifth time";
}

TEST_F(SampleSyncTest, NotWaitingForFramesProcessesOnceTwoPairsAreQueued) {
    parameters.odometry.syncImuWithFrames = false;
    build();
    addImu(0);
    EXPECT_TRUE(processed.empty());
    // The newest pair is held back, so the second arrival releases only the first pair.
    addImu(imuStep);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].time, 0);
}

TEST_F(SampleSyncTest, ImuLagHoldsPairsUntilNewerOnesArrive) {
    parameters.odometry.syncImuWithFrames = false;
    parameters.odometry.imuLag = 0.0625f;
    build();
    // The lag is four IMU steps.
    for (int step : {2, 0, 3, 1}) addImu(step * imuStep);
    EXPECT_TRUE(processed.empty());
    // A pair leaves once the newest one is at least the lag ahead of it. Step 4 frees step 0 alone
    // (4 - 4 = 0); step 8 then frees everything up to step 4, including step 1, which arrived
    // after 2 and 3.
    addImu(4 * imuStep);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].time, 0);
    addImu(8 * imuStep);
    std::vector<double> times;
    for (const Processed &p : processed) times.push_back(p.time / imuStep);
    EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 3, 4})) << "a late pair still comes out in time order";
}

TEST_F(SampleSyncTest, LargeImuGapWarns) {
    build();
    // Given before the capture starts, since a gap needs an earlier pair to be measured from.
    addImu(1.0);
    testing::internal::CaptureStderr();
    addImu(1.25);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Large time gap between IMU samples: 0.2500s\n"
        "  Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

TEST_F(SampleSyncTest, GnssAltitudeAndVpsJoinByTimeWindow) {
    build();
    addFrame(10.0625);
    addFrame(10.25);
    sync->addGnss(10.0, Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity());
    sync->addGnss(10.1875, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    // The first sample is at 9.75, and both altitudes, 0.75 s and 0.25 s older, fall within its
    // window. The one added last is used and the queue is then emptied.
    sync->addAltitude(9.0, 1.5f);
    sync->addAltitude(9.5, 2.5f);
    // Joins the frame at 10.0625 although it is more than four seconds older, so the VPS window is
    // far wider than the spacing of the frames. Only the number of matches is checked.
    sync->addVps(6.0, {vexolan::CameraRayTo3DMatch{}, vexolan::CameraRayTo3DMatch{}});
    addImuRange(9.75, 10.5);

    const Processed &first = processed.front();
    EXPECT_TRUE(first.hasAltitude);
    EXPECT_EQ(first.altitude, 2.5f) << "the last matching altitude wins";
    for (const Processed &p : processed) {
        if (&p != &first) {
            EXPECT_FALSE(p.hasAltitude) << "a match empties the altitude queue";
        }
    }

    const Processed &frame = sampleWithFrame(10.0625);
    EXPECT_TRUE(frame.hasGnss);
    EXPECT_EQ(frame.gnssTime, 10.0);
    EXPECT_TRUE(frame.hasVps);
    EXPECT_EQ(frame.vpsMatches, 2u);
    // 10.1875 was emptied with the rest; it would have matched the next frame.
    EXPECT_FALSE(sampleWithFrame(10.25).hasGnss);
    EXPECT_FALSE(sampleWithFrame(10.25).hasVps);
    for (const Processed &p : processed) {
        if (!p.hasFrame) {
            EXPECT_FALSE(p.hasGnss || p.hasVps) << "GNSS and VPS wait for a frame";
        }
    }
}

TEST_F(SampleSyncTest, TimeShiftAppliesToFramesAndVpsOnly) {
    build();
    sync->setTimeShift(0.25);
    addFrame(1.25);
    sync->addVps(1.0, {});
    // IMU-time samples: each would miss its frame or sample, or join another, if it were shifted.
    sync->addAltitude(0.0, 1.5f);
    sync->addGnss(0.9375, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    sync->addLidar(lidarScan(1.0));
    SampleSync::PoseSample pose;
    pose.time = 1.125;
    sync->addPoses(pose);
    testing::internal::CaptureStderr();
    // The queued frame will leave at 1.25 - 0.25 = 1.0, but this one is refused for its raw time
    // of 1.25, which is also the time the warning prints.
    addFrame(1.25);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("duplicate timestamp (1.250000 s)"));
    addImuRange(0.875, 1.125);
    // Must come after the pairs up to 1.125, which attach the first frame. The shift is applied on
    // attachment, so resetting it earlier would let that frame out at 1.25 instead of 1.0.
    sync->setTimeShift(0.0);
    addFrame(1.5);
    addImuRange(1.140625, 1.75);
    EXPECT_EQ(frameTimes(), (std::vector<double>{1.0, 1.5})) << "the duplicate test reads the unshifted time";

    const Processed &first = sampleWithFrame(1.0);
    EXPECT_TRUE(first.hasVps);
    EXPECT_EQ(first.vpsTime, 0.75);
    EXPECT_TRUE(processed.front().hasAltitude);
    EXPECT_TRUE(first.hasGnss);
    EXPECT_EQ(first.gnssTime, 0.9375);
    EXPECT_EQ(first.lidarTimes, std::vector<double>{1.0});
    EXPECT_TRUE(first.poseTimes.empty());
    // The pose at 1.125 is later than the frame at 1.0 and so waits for the next one. Shifted to
    // 0.875, it would have gone with the first frame.
    EXPECT_EQ(sampleWithFrame(1.5).poseTimes, std::vector<double>{1.125});
}

// The shift that the processing thread sets after each sample reaches the
// frames still queued: a frame takes the shift in force when it is attached,
// not the one in force when it arrived, so that a "vio" thread lagging behind
// the input gives each frame the shift that inline processing would.
TEST_F(SampleSyncTest, AQueuedFrameTakesTheShiftInForceWhenItIsAttached) {
    std::vector<double> shifts = {0.0, 0.0625, 0.125};
    // Calls back into the synchroniser from inside its own processing, so setTimeShift must stay
    // callable there. The new shift takes effect from the next sample on.
    reportsOutput = [&](double t) {
        // The shift that processing up to time t has estimated.
        sync->setTimeShift(t < 1.0 ? shifts[0] : t < 1.25 ? shifts[1] : shifts[2]);
        return false;
    };
    build();
    addFrame(1.0625);
    addFrame(1.5);
    addFrame(2.0);
    addImuRange(0.875, 2.25);
    // 1.0625 - 0.0625 = 1.0, 1.5 - 0.125 = 1.375 and 2.0 - 0.125 = 1.875. All three frames arrived
    // before any shift was set, so a shift taken on arrival would have left their times unchanged.
    EXPECT_EQ(frameTimes(), (std::vector<double>{1.0, 1.375, 1.875}));
}

TEST_F(SampleSyncTest, LidarScansJoinFramesUnlessTooOld) {
    build();
    addFrame(10.0);
    addFrame(11.0);
    sync->addLidar(lidarScan(6.5));
    sync->addLidar(lidarScan(7.125));
    sync->addLidar(lidarScan(10.5));
    testing::internal::CaptureStderr();
    addImuRange(9.875, 11.0625);
    // Against the frame at 10.0, the scan at 6.5 is 3.5 s old and is discarded, while the one at
    // 7.125 is 2.875 s old and is kept. The scan at 10.5 is later than that frame and is not
    // touched.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan WARN: discarding lidar sample at 6.500000\n");
    EXPECT_EQ(sampleWithFrame(10.0).lidarTimes, (std::vector<double>{7.125}));
    // Samples between the frames left the newer scan queued.
    EXPECT_EQ(sampleWithFrame(11.0).lidarTimes, (std::vector<double>{10.5}));
}

TEST_F(SampleSyncTest, ProcessedScansAreReleased) {
    build();
    auto scan = lidarScan(1.0);
    sync->addLidar(scan);
    addFrame(1.0);
    addImuRange(0.9375, 1.0625);
    ASSERT_EQ(sampleWithFrame(1.0).lidarTimes.size(), 1u);
    // The remaining owner is the local `scan`; neither the queue nor the sample passed to the
    // callback may keep a reference once processing is over.
    EXPECT_EQ(scan.use_count(), 1) << "a pooled scan must become free again";
}

TEST_F(SampleSyncTest, PosesGoWithTheFrameAndTriggersWaitForTheFirstOutput) {
    reportsOutput = [](double t) { return t >= 0.5; };
    build();
    // Added out of time order on purpose: a frame takes the queued poses up to its own time,
    // sorted, so 0.25 gets two and leaves 0.5625 for the frame at 0.75.
    for (double t : {0.5625, 0.0625, 0.25}) {
        SampleSync::PoseSample pose;
        pose.time = t;
        sync->addPoses(pose);
    }
    sync->addTrigger(0.625, 2);
    sync->addTrigger(0.125, 1);
    // Processing stops at the last frame, 0.75, so this trigger stays queued and its tag must not
    // appear in the result.
    sync->addTrigger(1.0, 3);
    addFrame(0.25);
    addFrame(0.75);
    addImuRange(0, 0.875);

    EXPECT_EQ(sampleWithFrame(0.25).poseTimes, (std::vector<double>{0.0625, 0.25}));
    EXPECT_EQ(sampleWithFrame(0.75).poseTimes, (std::vector<double>{0.5625}));
    std::vector<std::pair<double, std::vector<int>>> triggered;
    for (const Processed &p : processed) {
        if (!p.triggerTags.empty()) triggered.emplace_back(p.time, p.triggerTags);
    }
    // The output starts at 0.5, so the triggers go with the next sample, earliest first.
    EXPECT_EQ(triggered, (std::vector<std::pair<double, std::vector<int>>>{{0.5 + imuStep, {1}}, {0.625, {2}}}));
}

TEST_F(SampleSyncTest, OverflowingQueuesDropAndWarnPeriodically) {
    struct Case {
        // Serves both as the queue name expected in the warning and as the label of a failed
        // check.
        const char *name;
        std::function<void(SampleSync &, double)> add;
    };
    const std::vector<Case> cases = {
        {"gnssSamples", [](SampleSync &s, double t) { s.addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()); }},
        {"altitudeSamples", [](SampleSync &s, double t) { s.addAltitude(t, 0); }},
        {"vpsSamples", [](SampleSync &s, double t) { s.addVps(t, {}); }},
        {"poseSamples", [](SampleSync &s, double t) { s.addPoses(SampleSync::PoseSample{t}); }},
        {"lidarSamples", [](SampleSync &s, double t) { s.addLidar(lidarScan(t)); }},
        {"triggers", [](SampleSync &s, double t) { s.addTrigger(t, 0); }},
    };
    parameters.odometry.auxiliaryQueueSize = 2;
    parameters.odometry.lidarQueueSize = 2;
    parameters.odometry.triggerQueueSize = 2;
    for (const Case &c : cases) {
        // A new synchroniser for each case starts with empty queues and a fresh drop count, so the
        // warnings again fall at drops 1 and 3.
        build();
        testing::internal::CaptureStderr();
        // Five samples into two places: drops 1, 2 and 3; warnings at 1 and 3.
        for (int i = 0; i < 5; ++i) c.add(*sync, 1.0 + i);
        const std::string line = std::string("Vexolan WARN: dropping ") + c.name + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line) << c.name;
    }
    parameters.odometry.auxiliaryQueueSize = 0;
    parameters.odometry.lidarQueueSize = 0;
    parameters.odometry.triggerQueueSize = 0;
    for (const Case &c : cases) {
        build();
        testing::internal::CaptureStderr();
        // No IMU pairs are given, so nothing leaves the queue and all 300 entries have to fit.
        for (int i = 0; i < 300; ++i) c.add(*sync, 1.0 + i);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name << " is unbounded at capacity 0";
    }
}

TEST_F(SampleSyncTest, OverflowDropsTheOldestArrivalOrTheEarliestTime) {
    parameters.odometry.auxiliaryQueueSize = 2;
    build();
    testing::internal::CaptureStderr();
    // Arrival order decides for GNSS, time for poses. The frame takes the last
    // GNSS sample in its window, which tells which one was dropped: 2.0 lies
    // outside the window and 0.9375, the earliest in time, arrives last.
    for (double t : {1.0, 2.0, 0.9375}) sync->addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
    // The third pose pushes out 0.875, the earliest in time. Dropping by arrival would lose 0.9375
    // instead and leave 0.875 and 0.96875.
    for (double t : {0.9375, 0.875, 0.96875}) sync->addPoses(SampleSync::PoseSample{t});
    addFrame(1.0);
    addImuRange(0.9375, 1.0625);
    // Ends the capture and discards the drop warnings, whose text another test checks.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sampleWithFrame(1.0).gnssTime, 0.9375) << "1.0, the oldest arrival, was dropped";
    EXPECT_EQ(sampleWithFrame(1.0).poseTimes, (std::vector<double>{0.9375, 0.96875}));
}

TEST_F(SampleSyncTest, FrameRateLimiterSkipsFramesWhenProcessingLags) {
    parameters.odometry.limitFrameRate = true;
    build();
    // Three frames processed 0.125 s apart: 8 frames per second.
    addFrame(0.0);
    addFrame(0.125);
    addFrame(0.25);
    // Goes one step past the last frame so that it too is attached, which leaves the frame queue
    // empty before the faster input begins.
    addImuRange(0, 0.25 + imuStep);
    ASSERT_EQ(frameTimes().size(), 3u);
    // Input at 12.8 frames per second: every third frame number is skipped
    // once more than two frames wait, so frame 6 (at 0.46875) drops the
    // earliest queued frame and frame 7 drops none.
    testing::internal::CaptureStderr();
    // These are frames 3 to 7. Frame 3 also has a number divisible by three, but too few frames
    // wait at that point; at frame 6 the drop hits 0.375, which is missing from the final list.
    for (double t : {0.375, 0.40625, 0.4375, 0.46875, 0.5}) addFrame(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Dropping frames! VIO is running too slow or data is being input too fast. (warning from "
        "frame rate limiter)\n");
    addImuRange(0.25 + 2 * imuStep, 0.53125);
    EXPECT_EQ(frameTimes(), (std::vector<double>{0.0, 0.125, 0.25, 0.40625, 0.4375, 0.46875, 0.5}));
}

TEST_F(SampleSyncTest, FramesArrivingFarFasterThanRealTimeWarnOnce) {
    // The small queue makes frames drop soon, and the speed warning is about input that causes
    // drops.
    parameters.odometry.frameQueueSize = 2;
    build();
    testing::internal::CaptureStderr();
    // Frames 100 s apart arrive within moments of each other.
    for (int k = 0; k < 11; ++k) addFrame(100.0 * k);
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string tooFast = "Vexolan WARN: Data is likely being input too fast to VIO (ratio ";
    ASSERT_THAT(warnings, HasSubstr(tooFast));
    // Equal first and last positions mean one occurrence. The assertion before it is needed
    // because both searches would also agree if the text were absent. The ratio itself depends on
    // the wall clock and is not compared.
    EXPECT_EQ(warnings.find(tooFast), warnings.rfind(tooFast));
    EXPECT_THAT(warnings, HasSubstr("), causing frames to be dropped.\n  If you are playing back data from the disk"));
}

TEST_F(SampleSyncTest, InlineTaskRunsOnTheCallersThreadAtOnce) {
    build();
    bool ran = false;
    // The second argument asks not to wait, yet without a thread the task has already run when
    // enqueue returns.
    sync->enqueue([&] { ran = true; }, false);
    EXPECT_TRUE(ran);
}

TEST_F(SampleSyncTest, InlineExceptionsReachTheCaller) {
    reportsOutput = [](double t) -> bool {
        if (t == 0.0) throw std::runtime_error("processing failed");
        return false;
    };
    parameters.odometry.syncImuWithFrames = false;
    build();
    addImu(0);
    // Pair 0 waits until a second pair arrives, so its failure surfaces from the call that adds
    // the next one.
    EXPECT_THROW(addImu(imuStep), std::runtime_error);
    EXPECT_THROW(sync->enqueue([] { throw std::logic_error("task failed"); }, true), std::logic_error);
    addImu(2 * imuStep);
    // The failed pair 0 was recorded once and is not tried again; the next input moves on to pair
    // 1.
    ASSERT_EQ(processed.size(), 2u) << "the synchroniser goes on after an exception";
    EXPECT_EQ(processed[1].time, imuStep);
}

// Runs the callback on the synchroniser's thread, so `processed` and whatever reportsOutput
// captures are shared between two threads.
class VioThreadTest : public SampleSyncTest {
protected:
    void SetUp() override { parameters.odometry.vioThread = true; }

    // Waits for the "vio" thread; the bound only keeps a broken build from hanging.
    void waitForProcessed(std::size_t count) {
        for (int round = 0; round < 100000; ++round) {
            std::size_t done = 0;
            // Reads the size on the processing thread, where no sample can be appending at the
            // same time. It must wait, since the task writes to a local of this loop. Callers pass
            // the full number of samples their input can yield, so that nothing is still being
            // written when they read `processed`.
            sync->enqueue([&] { done = processed.size(); }, true);
            if (done >= count) return;
        }
        ADD_FAILURE() << "the vio thread did not process " << count << " samples";
    }
};

TEST_F(VioThreadTest, ProcessesOnItsOwnThreadAndRunsTasksThere) {
    std::string threadName;
    reportsOutput = [&](double) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
        return false;
    };
    build();
    addFrame(0.125);
    addImuRange(0, 0.25);
    // The frame at 0.125 is eight steps in, so pairs 0 to 8 are processed and the rest wait for
    // another frame.
    waitForProcessed(9);
    EXPECT_EQ(threadName, "vio");
    EXPECT_EQ(frameTimes(), (std::vector<double>{0.125}));

    std::thread::id taskThread;
    sync->enqueue([&] { taskThread = std::this_thread::get_id(); }, true);
    // A default id belongs to no thread, so this check shows that the task ran at all.
    EXPECT_NE(taskThread, std::thread::id());
    EXPECT_NE(taskThread, std::this_thread::get_id());
    // Stops the thread while `threadName`, which the callback captures by reference, still exists.
    sync.reset();
}

TEST_F(VioThreadTest, BlockingFrameInputDropsWhenNothingCanBeProcessed) {
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frameQueueSize = 2;
    build();
    testing::internal::CaptureStderr();
    addFrame(0.125);
    addFrame(0.25);
    // Both places are taken and no IMU pair has come, so waiting for room could never end. The
    // earliest frame, 0.125, gives way and the new one is kept.
    addFrame(0.375);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: dropping frame instead of blocking to avoid deadlock\n");
    addImuRange(0, 0.5);
    // The last frame, 0.375, is 24 steps in, which makes 25 samples counting pair 0.
    waitForProcessed(25);
    EXPECT_EQ(frameTimes(), (std::vector<double>{0.25, 0.375}));
}

TEST_F(VioThreadTest, DestructionFinishesWhatCanBeProcessedAndLetsBlockedProducersGo) {
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frameQueueSize = 1;
    // The thread is held in its first sample until the producer that the
    // destruction lets go says so: every other sample is still queued then.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    reportsOutput = [&](double) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!held) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return false;
    };
    build();
    addFrame(0.125);
    addImuRange(0, 0.25);
    {
        // Destruction may begin only once the thread is held in its first sample; otherwise some
        // of the queued pairs could already be processed.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    testing::internal::CaptureStderr();
    // The frame queue is full and the thread cannot empty it, so this producer
    // waits until the destruction begins.
    SampleSync *const input = sync.get();
    std::thread producer([&] {
        input->addFrames(frameSetAt(0.1875));
        // The release comes after addFrames has returned. Until then the thread stays held and the
        // destruction cannot complete, so the synchroniser outlives the producer's call.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    });
    sync.reset();
    producer.join();
    testing::internal::GetCapturedStderr();

    // As inline processing would: every pair up to the last frame, that frame
    // included, whose later pairs wait for a frame that will not come.
    ASSERT_EQ(processed.size(), static_cast<std::size_t>(0.1875 / imuStep) + 1);
    EXPECT_EQ(processed.back().time, 0.1875);
    EXPECT_EQ(frameTimes(), (std::vector<double>{0.125, 0.1875}));
}

using test_support::errorOf;

// An error that escapes the processing on the "vio" thread stops the thread
// instead of the process: the next input or task throws it, or finish when
// none came, once; later inputs are dropped and nothing waits for the thread.
TEST_F(VioThreadTest, AnErrorOnTheThreadIsThrownOnceOnTheInputSide) {
    // Lets two pairs start the processing without a frame.
    parameters.odometry.syncImuWithFrames = false;
    reportsOutput = [](double) -> bool { throw std::runtime_error("boom"); };
    for (const bool byFinish : {false, true}) {
        SCOPED_TRACE(byFinish ? "thrown by finish" : "thrown by a task");
        // The records are shared by both rounds, and the check for a single sample at the end
        // needs an empty list.
        processed.clear();
        build();
        addImu(0);
        addImu(imuStep);
        std::string thrown;
        if (!byFinish) {
            // A task waits for the thread, which runs it or has failed by then;
            // the bound only keeps a broken build from hanging.
            for (int round = 0; round < 100000 && thrown.empty(); ++round) {
                thrown = errorOf([&] { sync->enqueue([] {}, true); });
            }
            EXPECT_EQ(thrown, "boom");
            thrown.clear();
            // The error has been delivered once, so these calls must stay silent. The messages are
            // joined so that a single comparison covers them all.
            for (double t = 2 * imuStep; t < 1.0; t += imuStep) thrown += errorOf([&] { addImu(t); });
            // Asks to wait although the thread has stopped; it must return instead of blocking for
            // ever.
            thrown += errorOf([&] { sync->enqueue([] {}, true); });
            thrown += errorOf([&] { addFrame(0.5); });
            EXPECT_EQ(thrown, "");
        }
        // Throws only in the round where no task collected the error first; a second finish is
        // silent in both rounds.
        thrown += errorOf([&] { sync->finish(); });
        EXPECT_EQ(thrown, byFinish ? "boom" : "");
        EXPECT_EQ(errorOf([&] { sync->finish(); }), "");
        // The thread died in the first sample.
        EXPECT_EQ(processed.size(), 1u);
        sync.reset();
    }
}

} // namespace
