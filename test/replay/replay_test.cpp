/*
 * Replays small recordings from disk into a fake engine that logs the calls it gets. A test writes
 * the data lines, the calibration and, where needed, images or settings, builds the replay, sets
 * its callbacks and then runs it whole with runReplay, line by line with replayOneLine or in the
 * background with startReplay. Afterwards it compares the log with the lines written. The tests
 * cover which engine call a record turns into, what filters and settings remove, the delays
 * reported, and how a replay ends after its last line, an error, a failed write or a call to
 * close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test/replay/replay_fixtures.hpp"
#include "test/support/run_folder.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "util/file_output.hpp"

namespace {

using test_support::accLine;
using test_support::buildFakeReplay;
using test_support::FakeReplay;
using test_support::frameLine;
using test_support::gyroLine;
using test_support::VioCall;
using Builder = vexolan::Replay::Builder;

class ReplayTest : public testing::Test {
protected:
    // A recording of `frames` frame lines of `cameras` cameras, 0.05 s apart, each
    // after one gyroscope and one accelerometer line; with images when asked.
    void writeRecording(int cameras, int frames, bool images) {
        // The version line counts as a record too, although the engine gets no call for it: n
        // frames make 1 + 3n records, so three frames make ten.
        std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
        for (int k = 0; k < frames; ++k) {
            const double t = 10.0 + 0.05 * k;
            lines.push_back(gyroLine(t));
            lines.push_back(accLine(t));
            lines.push_back(frameLine(k, t, cameras));
        }
        recording.writeLines("data.jsonl", lines);
        recording.write("calibration.json", test_support::calibrationJson(cameras));
        // Images are left out by tests in which no picture is needed: those that run dry, reject
        // the frames or never replay a line.
        if (images) test_support::writeImageFolders(recording, cameras, frames);
    }

    FakeReplay build() {
        return buildFakeReplay(recording.path(), [](Builder &) {});
    }

    // Works by exclusion: anything but the two IMU calls counts as a frame, so an unexpected
    // engine call shows up as a wrong count or name.
    static std::vector<VioCall> framesOf(const std::vector<VioCall> &calls) {
        std::vector<VioCall> frames;
        for (const VioCall &call : calls) {
            if (call.name != "addGyro" && call.name != "addAcc") frames.push_back(call);
        }
        return frames;
    }

    test_support::RunFolder run{"vexolan_replay"};
    test_support::TemporaryFolder recording{"vexolan_recording"};
};

TEST_F(ReplayTest, ThreeCamerasWithoutDepthFeedStereoFramesOfTheFirstTwo) {
    writeRecording(3, 4, true);
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(-1);
    replay.replay->runReplay();

    const std::vector<VioCall> calls = replay.log->snapshot();
    // Four frames with three calls each: gyroscope, accelerometer, images.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0].name, "addGyro");
    EXPECT_EQ(calls[1].name, "addAcc");
    const std::vector<VioCall> frames = framesOf(calls);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].name, "addStereoFrames");
        // Camera c's pictures have the value 10 × (c + 1), so 10 and 20 are the first two cameras.
        // The third camera's 30 is not passed on.
        EXPECT_EQ(frames[k].first, 10);
        EXPECT_EQ(frames[k].second, 20);
        EXPECT_EQ(frames[k].width, 32);
        EXPECT_EQ(frames[k].tag, static_cast<int>(k));
    }
    EXPECT_TRUE(replay.replay->isFinished());
    // The engine does not outlive the run. From here on getVio gives null, and a further step
    // reports that there is nothing left instead of failing.
    EXPECT_EQ(replay.replay->getVio(), nullptr);
    EXPECT_TRUE(replay.log->destroyed);
    EXPECT_FALSE(replay.replay->replayOneLine());
}

TEST_F(ReplayTest, GeneratedRecordingsReplayFrameForFrame) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        synthetic::RecordingOptions options;
        options.durationSeconds = 0.5;
        options.frameRate = 10;
        options.stereo = stereo;
        options.threads = 1;
        // Each recording gets a subfolder, so files of the stereo one cannot leak into the mono
        // one.
        const std::string folder = recording.at(stereo ? "stereo" : "mono");
        const synthetic::RecordingSummary summary = synthetic::writeRecording(options, folder);
        FakeReplay replay = buildFakeReplay(folder, [](Builder &) {});
        // Nothing sets useStereo here, so the value the factory saw comes from the recording
        // itself. It is readable before the run because build already creates the engine.
        EXPECT_EQ(replay.parameters->parameters.tracker.useStereo, stereo);
        replay.replay->setPlaybackSpeed(-1);
        replay.replay->runReplay();

        const std::vector<std::string> names = replay.log->names();
        // Counts are taken from the writer's own summary, so the test does not depend on the
        // sample rate it uses.
        EXPECT_EQ(std::count(names.begin(), names.end(), "addGyro"), summary.imuSampleCount);
        EXPECT_EQ(std::count(names.begin(), names.end(), "addAcc"), summary.imuSampleCount);
        const std::vector<VioCall> frames = framesOf(replay.log->snapshot());
        ASSERT_EQ(static_cast<int>(frames.size()), summary.frameCount);
        for (const VioCall &call : frames) {
            EXPECT_EQ(call.name, stereo ? "addStereoFrames" : "addMonoFrame");
            EXPECT_EQ(call.format, vexolan::ColorFormat::GRAY);
            EXPECT_GT(call.width, 0);
        }
    }
}

TEST_F(ReplayTest, FeaturesOnlyRecordingFeedsMonoFeatures) {
    std::vector<std::string> lines;
    for (int k = 0; k < 3; ++k) {
        // The extra member is added to every entry, so both cameras carry a feature. The count of
        // 1 checked below shows that the features of one camera are fed.
        lines.push_back(frameLine(k, 1.0 + k, 2, "none", R"(,"features":[{"id":1,"point":[3.0,4.0]}])"));
    }
    recording.writeLines("data.jsonl", lines);
    recording.write("calibration.json", test_support::calibrationJson(2));
    // Pre-tracked features are monocular input.
    recording.write("vio_config.yaml", "useStereo: false\n");
    // The folder must be complete by now, since build creates the engine from its settings.
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(0);
    replay.replay->runReplay();
    const std::vector<VioCall> calls = replay.log->snapshot();
    ASSERT_EQ(calls.size(), 3u);
    for (const VioCall &call : calls) {
        EXPECT_EQ(call.name, "addMonoFeatures");
        EXPECT_EQ(call.featureCount, 1u);
        EXPECT_EQ(call.width, 32);
    }
}

TEST_F(ReplayTest, DryRunReportsEveryRecordAndFeedsNothing) {
    writeRecording(2, 3, false);
    FakeReplay replay = build();
    replay.replay->setDryRun(true);
    replay.replay->setPlaybackSpeed(-1);
    std::vector<double> times;
    replay.replay->setInputCallback([&](const odometry::InputData &record, double delay) {
        times.push_back(record.time);
        EXPECT_EQ(delay, 0.0);
    });
    replay.replay->runReplay();
    // The version line and three records for each of three frames.
    EXPECT_EQ(times.size(), 10u);
    EXPECT_TRUE(replay.log->snapshot().empty());
    EXPECT_TRUE(replay.replay->isFinished());
    // A dry run creates the engine and ends it like any other run; it just feeds it nothing.
    EXPECT_TRUE(replay.log->destroyed);
}

TEST_F(ReplayTest, LongGapIsReportedNotWaitedOut) {
    // The frames lie at 5.0, 5.02, 35.02 and 35.03 s, which puts a gap of 30 s in the middle. The
    // playback speed is left at its default, so delays are computed.
    recording.writeLines("data.jsonl", {frameLine(0, 5.0, 2), frameLine(1, 5.02, 2), gyroLine(20.0),
                                           frameLine(2, 35.02, 2), frameLine(3, 35.03, 2)});
    recording.write("calibration.json", test_support::calibrationJson(2));
    FakeReplay replay = build();
    replay.replay->setDryRun(true);
    std::vector<double> delays;
    replay.replay->setInputCallback([&](const odometry::InputData &, double delay) { delays.push_back(delay); });
    replay.replay->runReplay();
    ASSERT_EQ(delays.size(), 5u);
    EXPECT_EQ(delays[0], 0.0);
    // An upper bound, because the time already spent since the first frame is taken off the 0.02
    // s.
    EXPECT_LE(delays[1], 0.02);
    // A sample between frames is never paced itself.
    EXPECT_EQ(delays[2], 0.0);
    // The delay is handed to the callback although nobody waits for it, or the test would take
    // half a minute.
    EXPECT_GT(delays[3], 29.0);
    EXPECT_LE(delays[3], 30.001);
    // Measured from the frame after the gap: 35.03 - 35.02 = 0.01 s. With the old origin this
    // would again be about 30 s.
    EXPECT_LE(delays[4], 0.0101);
}

TEST_F(ReplayTest, AnErrorInATaskEndsTheReplayInOrder) {
    writeRecording(2, 6, true);
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(-1);
    // Atomic because the callback need not run on the thread of the test.
    std::atomic<int> seen{0};
    replay.replay->setInputCallback([&](const odometry::InputData &, double) {
        // The records are the version line, gyroscope, accelerometer and frame, so the fourth is
        // the first frame.
        if (++seen == 4) throw std::runtime_error("callback failed");
    });
    testing::internal::CaptureStderr();
    std::string message;
    try {
        replay.replay->runReplay();
    } catch (const std::runtime_error &error) {
        message = error.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "callback failed");
    EXPECT_EQ(printed, "Vexolan ERROR: callback failed\n");
    // Records that were already queued are not reported to the callback once it has thrown.
    EXPECT_EQ(seen.load(), 4);
    EXPECT_TRUE(replay.replay->isFinished());
    EXPECT_TRUE(replay.log->destroyed);
    EXPECT_FALSE(replay.replay->replayOneLine());
    // runReplay has already thrown the error, so close must not throw it again; an exception here
    // would fail the test.
    replay.replay->close();
}

TEST_F(ReplayTest, AFileThatCouldNotBeWrittenStopsTheRunWhichEndsWholeAndFailsNamingEveryFile) {
    writeRecording(2, 6, true);
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(-1);
    int read = 0;
    // The recording fails at the first gyroscope record; the map fails as the engine ends.
    replay.replay->setInputFilter([&](const odometry::InputData &) {
        // Record 1 is the version line, record 2 the first gyroscope sample. The filter still
        // accepts that sample, which is why it reaches the engine below.
        if (++read == 2) util::reportWriteFailure("recorded/data.jsonl", "No space left on device");
        return true;
    });
    // Called as the fake engine is destroyed, so this failure comes after reading has stopped. The
    // final message must still name it, which means the message is put together after the engine
    // has ended.
    replay.log->onDestroyed = [] { util::reportWriteFailure("map.bin", "File too large"); };
    testing::internal::CaptureStderr();
    std::string message;
    try {
        replay.replay->runReplay();
    } catch (const std::runtime_error &error) {
        message = error.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "The run could not write recorded/data.jsonl, map.bin.");
    // Each failure is printed with its reason as it happens, and the closing line lists the files
    // in the order in which they failed.
    EXPECT_EQ(printed, "Vexolan ERROR: Could not write recorded/data.jsonl: No space left on device.\n"
                       "Vexolan ERROR: Could not write map.bin: File too large.\n"
                       "Vexolan ERROR: The run could not write recorded/data.jsonl, map.bin.\n");
    // No line was read after the failure, and the one read before it was still fed.
    EXPECT_EQ(read, 2);
    EXPECT_EQ(replay.log->names(), std::vector<std::string>{"addGyro"});
    EXPECT_TRUE(replay.log->destroyed);
}

TEST_F(ReplayTest, AnErrorWhileReadingEndsABackgroundReplay) {
    recording.writeLines(
        "data.jsonl", {gyroLine(1.0), gyroLine(1.1), R"({"sensor":{"type":"gyroscope")", gyroLine(1.2)});
    recording.write("calibration.json", test_support::calibrationJson(2));
    FakeReplay replay = build();
    testing::internal::CaptureStderr();
    // Returns while the replay goes on in the background, so the error cannot be thrown from here.
    replay.replay->startReplay();
    // Closing at once could stop the replay before it reads the bad line.
    for (int i = 0; i < 10000 && !replay.replay->isFinished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The caller learns of it from close, once.
    EXPECT_THAT([&] { replay.replay->close(); },
        testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("Malformed JSON line: ")));
    // The error was handed over by the first close, so this one must return quietly.
    replay.replay->close();
    const std::string printed = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start only, which makes this a test for the
    // prefix. The next check searches from position 1 and so finds a second error line if there is
    // one.
    EXPECT_EQ(printed.rfind("Vexolan ERROR: Malformed JSON line: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find("Vexolan ERROR: ", 1), std::string::npos) << printed;
    EXPECT_TRUE(replay.replay->isFinished());
    // The two samples before the broken line were fed. The valid one after it was never read.
    EXPECT_EQ(replay.log->names(), (std::vector<std::string>{"addGyro", "addGyro"}));
}

TEST_F(ReplayTest, CloseFromACallbackOnlyAsksForTheStop) {
    writeRecording(2, 20, true);
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(-1);
    InternalReplay &target = *replay.replay;
    int seen = 0;
    replay.replay->setInputCallback([&](const odometry::InputData &, double) {
        // Called from within the replay's own work. If close waited for the run to end here, it
        // would wait for the callback it was called from.
        if (++seen == 2) target.close();
    });
    replay.replay->runReplay();
    // The queue held at most four records beyond the one that asked.
    EXPECT_LE(seen, 6);
    EXPECT_TRUE(replay.replay->isFinished());
    // An ordinary close from outside, after the run has ended on request, must be harmless.
    replay.replay->close();
}

TEST_F(ReplayTest, CloseFromTheOutputCallbackOnlyAsksForTheStop) {
    writeRecording(2, 3, true);
    FakeReplay replay = build();
    InternalReplay &target = *replay.replay;
    replay.replay->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>) { target.close(); });
    struct Output : vexolan::VioOutput {
        vexolan::CameraPose getCameraPose(int) const override { return {}; }
    };
    // Plays the engine's part by calling the callback it was given. No line has been read yet, so
    // the stop comes before the first record.
    replay.log->outputCallback(std::make_shared<Output>());
    EXPECT_FALSE(replay.replay->replayOneLine());
    EXPECT_TRUE(replay.replay->isFinished());
    EXPECT_TRUE(replay.log->snapshot().empty());
}

TEST_F(ReplayTest, CloseRightAfterStartEndsWithoutRecords) {
    writeRecording(2, 20, false);
    FakeReplay replay = build();
    // The stop asked for before the start must hold: startReplay then reads no record, and the
    // second close has nothing left to do but return.
    replay.replay->close();
    replay.replay->startReplay();
    replay.replay->close();
    EXPECT_TRUE(replay.replay->isFinished());
    EXPECT_TRUE(replay.log->snapshot().empty());
    EXPECT_TRUE(replay.log->destroyed);
}

TEST_F(ReplayTest, CallbacksCannotBeSetOnceTheReplayHasEnded) {
    writeRecording(2, 2, true);
    FakeReplay replay = build();
    replay.replay->setOutputCallback([](std::shared_ptr<const vexolan::VioOutput>) {});
    // Setting the callback on the replay installs one in the engine at once, without waiting for
    // the run.
    EXPECT_TRUE(replay.log->outputCallback);
    replay.replay->runReplay();
    // The engine that would call it is gone after the run, so setting a callback is refused as a
    // misuse instead of being silently ignored.
    EXPECT_THROW(replay.replay->setOutputCallback([](std::shared_ptr<const vexolan::VioOutput>) {}), std::logic_error);
    EXPECT_THROW(replay.replay->setExtendedOutputCallback([](auto, const auto &) {}), std::logic_error);
}

TEST_F(ReplayTest, RejectedRecordsNeverReachTheEngine) {
    writeRecording(2, 3, false);
    FakeReplay replay = build();
    replay.replay->setInputFilter([](const odometry::InputData &record) { return !record.hasFrames; });
    int lines = 0;
    while (replay.replay->replayOneLine()) lines++;
    // A rejected line still counts as replayed: replayOneLine returns true for it, so all 1 + 3 ×
    // 3 lines are counted although six calls reach the engine.
    EXPECT_EQ(lines, 10);
    EXPECT_EQ(replay.log->names(), (std::vector<std::string>{"addGyro", "addAcc", "addGyro", "addAcc", "addGyro",
                                       "addAcc"}));
}

// Repeats, strides, skips, outages and recorded descriptors.
TEST_F(ReplayTest, ConfigurationShapesTheInputChain) {
    // Times in the settings count from the start of the recording, so 0.19 means 10.19 on its
    // clock.
    struct Case {
        const char *name;
        std::string yaml;
        // Of six frames, stride 2 leaves 3. Skipping until 0.19 leaves those at 0.20 and 0.25, and
        // ending the input at 0.12 leaves 0, 0.05 and 0.10. The strides and the pause for IMU data
        // do not touch frames.
        std::size_t frameCalls;
        // Skipping leaves one sample, not two: the sample at 0.20 comes before the frame at 0.20
        // and is still skipped, so just the one at 0.25 passes. The pause from 0.02 to 0.12
        // removes those at 0.05 and 0.10, which leaves 4.
        std::size_t gyroCalls;
    };
    // Frames at 0, 0.05, ... 0.25 s; each frame's gyroscope line comes just before it.
    const Case cases[] = {
        {"defaults", "", 6, 6},
        {"repeated twice", "replayRepeat: 2", 12, 12},
        {"every second frame", "replayFrameStride: 2", 3, 6},
        {"every third gyroscope sample", "replayImuStride: 3", 6, 2},
        {"start skipped", "replaySkipUntil: 0.19", 2, 1},
        {"gyroscope paused", "replayPauseData: \"gyro,0.02,0.12\"", 6, 4},
        {"input ended", "replayPauseData: \"all,0.12,end\"", 3, 3},
        {"recorded descriptors", "recordedFreakDescriptors: true", 6, 6},
    };
    // One recording serves all cases, as they differ in their settings alone and each builds a
    // replay of its own.
    writeRecording(2, 6, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeReplay replay = buildFakeReplay(recording.path(), [&](Builder &builder) {
            // Set through the configure step because the settings have to be in place before build
            // creates the engine.
            test_support::vioSettings(builder).configurationYaml = c.yaml;
        });
        replay.replay->setPlaybackSpeed(-1);
        replay.replay->runReplay();
        const std::vector<std::string> names = replay.log->names();
        EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), "addStereoFrames")), c.frameCalls);
        EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), "addGyro")), c.gyroCalls);
    }
}

TEST_F(ReplayTest, OutputsReachTheCallerThroughTheReplay) {
    writeRecording(2, 3, false);
    FakeReplay replay = build();
    std::vector<int> tags;
    replay.replay->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput> output) {
        tags.push_back(output->tag);
    });
    struct Output : vexolan::VioOutput {
        vexolan::CameraPose getCameraPose(int) const override { return {}; }
    };
    auto output = std::make_shared<Output>();
    output->tag = 12;
    // No line is replayed; the output is pushed in where the engine would deliver it. The check
    // follows directly, so the callback must have run within this call.
    replay.log->outputCallback(output);
    EXPECT_EQ(tags, std::vector<int>{12});
}

class ReplayToggleTest : public ReplayTest {
protected:
    // Frames of two cameras with images, each after a gyroscope line and a GNSS fix.
    void writeGnssRecording(int frames) {
        // Unlike writeRecording, this adds no version line. Three lines thus make exactly one
        // frame with its sample and fix, which lets a test step frame by frame.
        std::vector<std::string> lines;
        for (int k = 0; k < frames; ++k) {
            const double t = 10.0 + 0.05 * k;
            lines.push_back(gyroLine(t));
            lines.push_back(util::format(
                R"({"time":%.6f,"gps":{"latitude":60.1,"longitude":24.9,"altitude":12,"accuracy":3}})", t));
            lines.push_back(test_support::frameLine(k, t, 2));
        }
        recording.writeLines("data.jsonl", lines);
        recording.write("calibration.json", test_support::calibrationJson(2));
        test_support::writeImageFolders(recording, 2, frames);
    }

    static std::size_t count(const std::vector<std::string> &names, const char *name) {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
};

TEST_F(ReplayToggleTest, OutagesSwitchOnAndOffWhileReplaying) {
    writeGnssRecording(4);
    FakeReplay replay = build();
    // Switch 0 pauses GNSS and switch 1 occludes the images; other indices are refused with false.
    // For a valid index the result is the new state, true for on.
    EXPECT_FALSE(replay.replay->toggleInputFilter(2));
    EXPECT_FALSE(replay.replay->toggleInputFilter(-1));
    // Toggled before the start: the replay reads through the occlusion.
    EXPECT_TRUE(replay.replay->toggleInputFilter(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(replay.replay->replayOneLine());
    // Three lines in, the first frame is done. GNSS is therefore off for the second frame alone,
    // while the occlusion covers the first two.
    EXPECT_TRUE(replay.replay->toggleInputFilter(0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(replay.replay->replayOneLine());
    EXPECT_FALSE(replay.replay->toggleInputFilter(0));
    EXPECT_FALSE(replay.replay->toggleInputFilter(1));
    while (replay.replay->replayOneLine()) {
    }
    std::vector<VioCall> frames, gnss;
    for (const VioCall &call : replay.log->snapshot()) {
        if (call.name == "addStereoFrames") frames.push_back(call);
        if (call.name == "addGnss") gnss.push_back(call);
    }
    // Occlusion darkens pictures but does not drop frames, so all four arrive.
    ASSERT_EQ(frames.size(), 4u);
    // Pixels of 10 and 20 darkened to 5 %: 0.5 rounds to 0, 1.0 stays 1.
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(frames[k].first, 0) << k;
        EXPECT_EQ(frames[k].second, 1) << k;
    }
    for (std::size_t k = 2; k < 4; ++k) {
        EXPECT_EQ(frames[k].first, 10) << k;
        EXPECT_EQ(frames[k].second, 20) << k;
    }
    // The second fix fell while GNSS was paused.
    ASSERT_EQ(gnss.size(), 3u);
    // Fixes lie at 10.00, 10.05, 10.10 and 10.15. With the second one missing, index 1 holds the
    // third.
    EXPECT_DOUBLE_EQ(gnss[1].time, 10.10);
}

TEST_F(ReplayToggleTest, TogglesFromAnotherThreadLoseNoRecord) {
    const int frames = 300;
    writeGnssRecording(frames);
    FakeReplay replay = build();
    replay.replay->setPlaybackSpeed(-1);
    std::atomic<bool> go{false};
    // Waits until the first record has reached the filter, so that the switching overlaps with the
    // run instead of finishing before it.
    std::thread toggler([&] {
        while (!go.load()) std::this_thread::yield();
        // An even number of toggles, 500 for each switch, leaves both off at the end.
        for (int i = 0; i < 1000; ++i) replay.replay->toggleInputFilter(i % 2);
    });
    replay.replay->setInputFilter([&](const odometry::InputData &) {
        go.store(true);
        return true;
    });
    replay.replay->runReplay();
    toggler.join();
    const std::vector<std::string> names = replay.log->names();
    EXPECT_EQ(count(names, "addStereoFrames"), static_cast<std::size_t>(frames));
    EXPECT_EQ(count(names, "addGyro"), static_cast<std::size_t>(frames));
    // Just an upper bound, because a fix that falls into a pause is dropped and the timing of the
    // pauses varies. Frames and gyroscope samples must match exactly, as neither switch removes
    // them.
    EXPECT_LE(count(names, "addGnss"), static_cast<std::size_t>(frames));
}

} // namespace
