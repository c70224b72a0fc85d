/*
 * Drives the public engine through the VioRig fixture to pin down what a build accepts or refuses,
 * how outputs reach the callback, what requests do after the clean-up, and where errors from
 * engine threads surface. The build tests make their own rigs, while VioEngineTest shares one rig
 * and one collector of outputs, joined by its build(). Frames go in on the test's thread and the
 * callback runs on the output thread, so tests that count deliveries wait on the collector or
 * destroy the engine first. Back-end behaviour is watched or made to fail through rig.log, and
 * warnings are read from the captured standard error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "api/command_line_parameters.hpp"
#include "test/api/vio_fixtures.hpp"
#include "tracker/debug_api.hpp"
#include "util/gnss_converter.hpp"
#include "vexolan/frontend.hpp"
#include "test/support/error_of.hpp"

namespace {

using namespace vio_test;
using vexolan::Vio;

// Counts the back-end outputs reported to the debug hook, from any thread.
struct CountingSink : odometry::DebugSink {
    void reportOutputPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override { outputs++; }
    // Counts what the back end produced, not what the callback received, so a test can compare the
    // two.
    std::atomic<int> outputs{0};
};

// Holds the output thread in the first output it delivers until released.
struct HeldDelivery {
    // The hook stored in outputs points back to this object, so no output may be delivered after
    // it is gone.
    explicit HeldDelivery(Outputs &outputs) {
        outputs.beforeKeeping = [this](const vexolan::VioOutput &) {
            // exchange returns the old value, so only the first output blocks; later ones return
            // here, which also keeps entered from being set twice, which would throw.
            if (held.exchange(true)) return;
            entered.set_value();
            // The output thread stays here until the test calls released.set_value(), so every
            // path through a test has to reach that call.
            released.get_future().wait();
        };
    }
    std::atomic<bool> held{false};
    // The output thread sets entered and the test waits for it; released goes the other way. A
    // promise hands out its future once, so each side may ask for it only once.
    std::promise<void> entered;
    std::promise<void> released;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// A front end that only remembers how it was configured.
struct ConfiguredFrontend : vexolan::Frontend {
    explicit ConfiguredFrontend(std::shared_ptr<std::string> configuration) : configuration(std::move(configuration)) {}
    void configure(const std::string &yaml) override { *configuration = yaml; }
    // detect and track leave their result vectors as they came, which is enough because the tests
    // that use this front end feed no frames.
    void detect(int, int, const std::uint8_t *, std::vector<cv::Point2f> &) override {}
    void track(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<cv::Point2f> &,
        std::vector<cv::Point2f> &, std::vector<bool> &, bool) override {}
    // Shared with the test, which goes on reading it after the front end itself has been moved
    // into the builder.
    std::shared_ptr<std::string> configuration;
};

// The caller's settings are outside input: a build refuses them with an
// exception the caller can handle, never by ending the process.
TEST(VioBuildTest, BuildRefusesMissingOrConflictingSettingsAndFeaturesTheEngineLacks) {
    const std::string calibration = stereoCalibration();
    struct Case {
        // A function rather than a finished builder, so that the settings are put together inside
        // the try block below and a refusal by a setter counts as well as one by build.
        std::function<Vio::Builder()> builder;
        const char *message;
    };
    const Case cases[] = {
        {[] { return Vio::builder().setConfigurationYAML(monocularYaml); }, "no calibration JSON data"},
        {[] { return Vio::builder().setCalibrationJSON("{}"); },
            "calibration.json: No cameras defined in calibration file."},
        {[] { return Vio::builder().setCalibrationJSON("{\"cameras\": []}"); },
            "calibration.json: No cameras defined in calibration file."},
        {[&] { return builderWith(monocularYaml, calibration).setConfigurationJSON("{\"vioThread\": \"false\"}"); },
            "must have either calibration YAML or JSON"},
        {[&] {
             return Vio::builder()
                 .setCalibrationJSON(calibration)
                 .setConfigurationJSON("{\"vioThread\": \"false\"}")
                 .setFrontend(std::make_unique<ConfiguredFrontend>(std::make_shared<std::string>()));
         },
            "must use YAML config with frontend"},
        {[&] { return builderWith(stereoYaml + "aeEnabled: true\naeTargetBrightness: 256\n", calibration); },
            "aeTargetBrightness: 256 is out of range; it takes a whole number from 0 to 255"},
        {[&] {
             // aeEnabled is left out here and only a callback is set; the damping factor is
             // checked all the same.
             return builderWith(stereoYaml + "aeDampingFactor: 0.05\n", calibration)
                 .setAutoExposureCallback([](const auto &) {});
         },
            "aeDampingFactor: 0.05 is out of range; it takes a number from 0.1 to 1"},
        {[&] { return builderWith(stereoYaml + "aeEnabled: true\naeStride: 0\n", calibration); },
            "aeStride: 0 is out of range; it takes a whole number from 1 to 2147483647"},
        // Cameras are built at the first frame; their models' refusals come at build all the same.
        {[] {
             return builderWith(monocularYaml,
                 R"({"cameras": [{"model": "brown-conrady", "distortionCoefficients": [0.1, 0.01, 0, 0],
                     "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})");
         },
            "calibration.json: camera 0: distortionCoefficients has 4 coefficients; the brown-conrady model takes 8"},
        {[] {
             return builderWith(monocularYaml,
                 R"({"cameras": [{"model": "pinhole", "focalLengthX": -5, "focalLengthY": 500,
                     "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})");
         },
            "calibration.json: camera 0: focalLengthX is -5; a focal length must be a finite number of at least 1 "
            "pixel"},
        {[] {
             return builderWith(monocularYaml,
                 R"({"cameras": [{"model": "brown-conradi", "focalLengthX": 500, "focalLengthY": 500,
                     "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})");
         },
            "calibration.json: Field `model` of camera 0 is the unknown model `brown-conradi`."},
    };
    for (const Case &c : cases) {
        VioRig rig;
        try {
            // Any exception type other than std::invalid_argument escapes the handler and fails
            // the test.
            rig.build(c.builder());
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (const std::invalid_argument &error) {
            // rfind with position 0 can match only at the start, so the message must begin with
            // the expected text and may go on after it.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// Caught as std::runtime_error, unlike the refusals above; the text must open with the fixed
// prefix and name the offending key somewhere.
TEST(VioBuildTest, KeysThatNothingReadsAreRejected) {
    VioRig rig;
    try {
        rig.build(builderWith(monocularYaml + "noSuchKey: 1\n", stereoCalibration()));
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("invalid parameter(s):", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find("noSuchKey"), std::string::npos) << error.what();
    }
}

TEST(VioBuildTest, ScaledCalibrationsRescaleTheIntrinsicsToTheGivenWidth) {
    // The calibration was made on images 1280 pixels wide.
    const std::string calibration = calibrationJson({cameraJson(600, 320, 240, 0, 1280)});
    struct Case {
        int scaledWidth;
        double focalLength;
        double principalX;
    };
    // Scaling 1280 down to 640 halves the values: 600 becomes 300 and 320 becomes 160. A width of
    // 0 leaves them alone, and -1 is this test's own mark for calling the setter without scaling.
    for (const Case &c : {Case{640, 300, 160}, Case{0, 600, 320}, Case{-1, 600, 320}}) {
        VioRig rig;
        Vio::Builder builder = Vio::builder().setConfigurationYAML(monocularYaml);
        if (c.scaledWidth >= 0) {
            // The height is absurd on purpose: the expected values follow from the width alone,
            // for the vertical focal length too.
            builder.setCalibrationJSONScaled(calibration, c.scaledWidth, 12345);
        } else {
            builder.setCalibrationJSON(calibration);
        }
        rig.build(builder);
        // The camera can be read only from a frame set, so one frame has to go through first.
        rig.monoStep(frameStep);
        ASSERT_EQ(rig.frameSets.size(), 1u);
        const tracker::CameraIntrinsics intrinsics = rig.frameSets[0]->frames[0]->camera->getIntrinsics();
        EXPECT_EQ(intrinsics.focalLengthX, c.focalLength) << "scaled to " << c.scaledWidth;
        EXPECT_EQ(intrinsics.focalLengthY, c.focalLength) << "scaled to " << c.scaledWidth;
        EXPECT_EQ(intrinsics.principalPointX, c.principalX) << "scaled to " << c.scaledWidth;
    }
}

TEST(VioBuildTest, AFrontEndIsConfiguredWithTheYamlAndBuildersShareTheirSettings) {
    auto configuration = std::make_shared<std::string>("not configured");
    Vio::Builder builder = Vio::builder();
    // The copy refers to the same settings: the calibration and front end set on it and the YAML
    // set on the original must all reach the first build.
    Vio::Builder copy = builder;
    copy.setCalibrationJSON(stereoCalibration()).setFrontend(std::make_unique<ConfiguredFrontend>(configuration));
    builder.setConfigurationYAML(stereoYaml);

    VioRig first;
    first.build(builder);
    EXPECT_EQ(*configuration, stereoYaml);

    // The front end went to the first engine; a second build from the same settings makes an engine without one.
    *configuration = "not configured";
    VioRig second;
    second.build(copy);
    EXPECT_EQ(*configuration, "not configured");
}

TEST(VioBuildTest, APresetRecordIsUsedAsItIsAndReceivesTheCalibration) {
    auto preset = std::make_shared<CommandLineParameters>();
    // Stereo is off only in this record. The YAML text below does not say so, which lets the
    // monocular frame at the end show which of the two was used.
    preset->parameters.tracker.useStereo = false;
    preset->parameters.odometry.vioThread = false;
    Vio::Builder builder = builderWith("noSuchKey: 1\n", calibrationJson({cameraJson(500, 320, 240, 0.25)}));
    api::builderData(builder).presetParameters = preset;
    // Replaces the calibration given above with one that also moves the output point 2 along z, a
    // value that can be recognised in the record later.
    builder.setCalibrationJSON("{\"cameras\": [" + cameraJson(500, 320, 240, 0.25) +
        "], \"imuToOutput\": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 2], [0, 0, 0, 1]]}");

    // The configuration text is not parsed, so its unknown key is not refused.
    VioRig rig;
    rig.build(builder);
    // The test still holds the record, so it sees the cameras the build wrote into it.
    EXPECT_EQ(preset->cameras.size(), 1u);
    // The matrix is stored column by column: index 14 is 3 * 4 + 2, thus column 3, row 2, the z
    // translation.
    EXPECT_EQ(preset->parameters.imuToOutput[14], 2);
    // Monocular input is accepted: the preset switched stereo off.
    rig.monoStep(frameStep);
    EXPECT_EQ(rig.frameSets.size(), 1u);
}

TEST(VioBuildTest, OpenCvWorkersAreCappedAtTwo) {
    // The thread count belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow. A count of 8 must drop to 2, while a count of 1 must not be
    // raised.
    const int before = cv::getNumThreads();
    cv::setNumThreads(8);
    {
        VioRig rig;
        rig.build(builderWith(monocularYaml, stereoCalibration()));
        EXPECT_EQ(cv::getNumThreads(), 2);
    }
    cv::setNumThreads(1);
    {
        VioRig rig;
        rig.build(builderWith(monocularYaml, stereoCalibration()));
        EXPECT_EQ(cv::getNumThreads(), 1);
    }
    cv::setNumThreads(before);
}

class VioEngineTest : public ::testing::Test {
protected:
    // This style runs the test binary afresh for each death check instead of only forking, which
    // matters because the engine has threads running by then.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Sets the callback right after the build, so call it before feeding frames whose outputs a
    // test wants to see. Tests that need other builder settings build the rig themselves.
    void build(const std::string &yaml = monocularYaml) {
        rig.build(builderWith(yaml, stereoCalibration()));
        rig.vio->setOutputCallback(outputs.callback());
    }

    // Destroyed after the engine, whose output thread calls into it.
    Outputs outputs;
    VioRig rig;
};

TEST_F(VioEngineTest, OutputsCarryTheTagOfTheirFrameAndTheCamerasOfTheInputs) {
    build();
    rig.processMonoFrames(3);
    const auto delivered = outputs.waitFor(3);
    ASSERT_GE(delivered.size(), 3u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        // Frame tags start at 1, so the output at index 0 carries tag 1.
        EXPECT_EQ(delivered[i]->tag, static_cast<int>(i) + 1);
        EXPECT_EQ(delivered[i]->getCameraPose(0).camera->getIntrinsicMatrix()[0][0], 600);
        // The inputs are monocular, so asking for a second camera must throw even though the
        // calibration comes from stereoCalibration().
        EXPECT_THROW(delivered[i]->getCameraPose(1), std::out_of_range);
    }

    // A trigger is answered with its tag once the back end has a time.
    rig.vio->addTrigger(rig.step * frameStep - imuStep, 42);
    rig.processMonoFrames(1);
    bool triggered = false;
    // Waits for two more outputs, the new frame's and the trigger's, and searches them all because
    // their order is not part of the check.
    for (const auto &output : outputs.waitFor(delivered.size() + 2)) triggered = triggered || output->tag == 42;
    EXPECT_TRUE(triggered);
}

TEST_F(VioEngineTest, OutputsStayValidAfterTheEngineIsGone) {
    build();
    rig.processMonoFrames(1);
    const std::shared_ptr<const vexolan::VioOutput> output = outputs.waitFor(1).front();
    // Taken while the engine still lives, to compare with the text produced after it is gone.
    const std::string json = output->asJson();
    rig.vio.reset();
    EXPECT_EQ(output->asJson(), json);
    EXPECT_EQ(output->getCameraPose(0).camera->getIntrinsicMatrix()[1][2], 240);
}

TEST_F(VioEngineTest, RequestsReachTheBackEndUntilTheCleanUpAndThenWarn) {
    build();
    CountingSink sink;
    odometry::DebugAPI hook(&sink);
    rig.vio->connectDebugAPI(hook);
    // Both requests are made before any frame; the counts below show that each reaches the back
    // end exactly once.
    rig.vio->lockBiases();
    rig.vio->conditionOnLastPose();
    rig.processMonoFrames(2);
    EXPECT_EQ(rig.log.lockBiasesCalls, 1);
    EXPECT_EQ(rig.log.conditionCalls, 1);
    // Read without waiting: the back end has finished both frames when processMonoFrames returns,
    // whereas delivery to the callback needs the wait that follows.
    EXPECT_EQ(sink.outputs, 2);
    outputs.waitFor(2);

    util::GnssConverter *converter = rig.vio->getGnssConverter();
    rig.vio->glCleanup();
    // The clean-up must leave the converter in place, since callers may still hold the pointer.
    EXPECT_EQ(rig.vio->getGnssConverter(), converter);
    testing::internal::CaptureStderr();
    rig.vio->lockBiases();
    rig.vio->conditionOnLastPose();
    rig.vio->connectDebugAPI(hook);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(warnings, "Vexolan WARN: lockBiases ignored"), 1u) << warnings;
    EXPECT_EQ(occurrences(warnings, "Vexolan WARN: conditionOnLastPose ignored"), 1u) << warnings;
    EXPECT_EQ(occurrences(warnings, "Vexolan WARN: connectDebugAPI ignored"), 1u) << warnings;
    EXPECT_EQ(outputs.count(), 2u);

    // Inputs that need the odometry end the process; a switched-off input still returns.
    rig.vio->addAltitude(1.0, 10.0f);
    // Each of these statements dies in a child process, so the engine here survives and the next
    // input can be tried on it.
    EXPECT_DEATH(rig.vio->addAcc(1.0, {}), "Vexolan ERROR: input after GL cleanup");
    EXPECT_DEATH(rig.vio->addGyro(1.0, {}), "Vexolan ERROR: input after GL cleanup");
    EXPECT_DEATH(rig.vio->addTrigger(1.0, 3), "Vexolan ERROR: input after GL cleanup");
    EXPECT_DEATH(rig.monoStep(10.0), "Vexolan ERROR: input after GL cleanup");
}

TEST_F(VioEngineTest, RecordingOnlyRunsNoOdometry) {
    rig.build(builderWith(monocularYaml, stereoCalibration()).setRecordingOnly(true));
    rig.vio->setOutputCallback(outputs.callback());
    for (int i = 1; i <= 3; ++i) rig.monoStep(i * frameStep, i);
    rig.vio->addTrigger(1.0, 7);
    // This fix must not reach the converter. Were latitude 60 its origin, the fix at latitude 61
    // below would come out some 111 km to the north instead of at zero.
    rig.vio->addGnss(1.0, {60, 25, 0}, {});
    EXPECT_EQ(rig.log.generations, 0) << "no back end was built";
    EXPECT_EQ(rig.frameSetCount, 0u);
    // The converter has no origin yet: a fix becomes it.
    EXPECT_EQ(rig.vio->getGnssConverter()->wgsToEnu({61, 25, 0}, 0, -1), Eigen::Vector3d::Zero());

    testing::internal::CaptureStderr();
    odometry::DebugAPI hook;
    rig.vio->connectDebugAPI(hook);
    rig.vio->lockBiases();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Connecting a hook is accepted silently in this mode, while lockBiases, which needs a back
    // end, warns.
    EXPECT_EQ(warnings.find("connectDebugAPI"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("lockBiases ignored"), std::string::npos) << warnings;
    EXPECT_EQ(outputs.count(), 0u);
}

// The output thread runs the callback outside the lock that producers take,
// so a callback that does not return never holds the next output back.
TEST_F(VioEngineTest, AHeldOutputCallbackNeverHoldsTheProducerBack) {
    build();
    HeldDelivery delivery(outputs);
    rig.processMonoFrames(1);
    // Without this wait the second frame could be finished before the callback is held, and the
    // test would prove nothing.
    delivery.entered.get_future().wait();

    std::promise<void> produced;
    // Runs on its own thread so that the test can give up waiting and still release the callback.
    std::thread producer([&] {
        rig.processMonoFrames(1);
        produced.set_value();
    });
    // The bound only keeps a producer that waits from hanging the test.
    const bool producerFinished =
        produced.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before the join: a producer that did wait for the callback could otherwise never
    // finish, and the failure would show up as a hang.
    delivery.released.set_value();
    producer.join();

    EXPECT_TRUE(producerFinished) << "the producer waited for the held callback";
    const auto delivered = outputs.waitFor(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->tag, 1);
    EXPECT_EQ(delivered[1]->tag, 2);
}

// A replay ends by destroying its engine right after its last input: the
// outputs still queued then must reach the callback, not be dropped.
TEST_F(VioEngineTest, DestroyingTheEngineDeliversTheOutputsAlreadyQueued) {
    build();
    CountingSink sink;
    odometry::DebugAPI hook(&sink);
    rig.vio->connectDebugAPI(hook);
    // A slow reader, so that outputs wait in the queue.
    outputs.beforeKeeping = [](const vexolan::VioOutput &) {
        // Ten outputs take at least 50 ms to deliver at this pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    rig.processMonoFrames(10);
    const int produced = sink.outputs;
    // No waitFor follows: the destruction itself has to deliver what is queued, so the count must
    // be complete as soon as it returns.
    rig.vio.reset();
    EXPECT_EQ(produced, 10);
    EXPECT_EQ(outputs.count(), static_cast<std::size_t>(produced));
}

TEST_F(VioEngineTest, OutputQueuesOfNoCapacityAreRefusedAtBuild) {
    // Returns the whole message, or a fixed text if the build succeeds, so a failed comparison
    // shows which of the two happened.
    const auto refusal = [this](const std::string &yaml) {
        try {
            build(yaml);
        } catch (const std::invalid_argument &error) {
            return std::string(error.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(refusal(monocularYaml + "outputQueueSize: 0\n"),
        "outputQueueSize: 0 is out of range; it takes a whole number from 1 to 100000");
    EXPECT_EQ(refusal(monocularYaml + "mapperOutputQueueSize: 0\n"),
        "mapperOutputQueueSize: 0 is out of range; it takes a whole number from 1 to 100000");
}

TEST_F(VioEngineTest, HoldingMoreThanAHundredOutputsIsFatal) {
    // The collector keeps every output, so none goes back to the store: 100 fit and the 101st ends
    // the process. The build stands inside the statement so that the engine lives in the child
    // process.
    EXPECT_DEATH(
        {
            build(monocularYaml + "dropOldestOutputs: false\n");
            rig.keepFrameSets = false;
            rig.processMonoFrames(101);
            outputs.waitFor(101);
        },
        "Vexolan ERROR: Allocator `API output store` reached max capacity: 100\\.");
}

using test_support::errorOf;

// Feeds frames until an input throws, and returns what it threw; the bound only
// keeps a broken build from hanging.
std::string firstInputError(VioRig &rig) {
    for (int round = 0; round < 2000; ++round) {
        ++rig.step;
        // An error raised on another thread shows up at some later input, not necessarily the one
        // that caused it, so each round checks afresh. Step and time advance every round, keeping
        // the timestamps rising.
        const std::string thrown = errorOf([&] { rig.monoStep(rig.step * frameStep, rig.step); });
        if (!thrown.empty()) return thrown;
    }
    // Never equal to an expected message, so running out of rounds fails the caller's comparison.
    return "";
}

// An error that escapes one of the engine's threads ends no process: the next
// input throws it, once; later inputs throw nothing, and neither close nor
// destruction says it again. Failures on the "vio" thread and in the output
// callback on the output thread alike.
TEST_F(VioEngineTest, AnErrorOnAnEngineThreadIsThrownOnceByTheNextInput) {
    for (const bool onOutputThread : {false, true}) {
        SCOPED_TRACE(onOutputThread ? "output thread" : "vio thread");
        VioRig threaded;
        if (onOutputThread) {
            threaded.build(builderWith(monocularYaml, stereoCalibration()));
            threaded.vio->setOutputCallback(
                [](std::shared_ptr<const vexolan::VioOutput>) { throw std::runtime_error("the callback failed"); });
        } else {
            // Set before the build, so it is in place when the engine's thread starts. It throws
            // for every sample from the second frame's time on, not just once.
            threaded.log.beforeSample = [](double t) {
                if (t >= 2 * frameStep) throw std::runtime_error("the estimator failed");
            };
            // vioThread puts the estimator on its own thread; without it the exception would not
            // have to cross from one thread to another.
            threaded.build(builderWith("useStereo: false\nvioThread: true\nimuPairingQueueSize: 2\n",
                stereoCalibration()));
        }
        EXPECT_EQ(firstInputError(threaded), onOutputThread ? "the callback failed" : "the estimator failed");
        std::string later;
        // The texts are joined, so an error from any of the five inputs would show in the
        // comparison.
        for (int i = 0; i < 5; ++i) later += errorOf([&] { threaded.monoStep(++threaded.step * frameStep); });
        EXPECT_EQ(later, "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { threaded.vio->close(); }), "");
        // Destroyed explicitly so that anything the destructor prints falls inside the capture.
        threaded.vio.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A failure that no input threw, as a SLAM back end's at its end, is thrown by
// close, once; an engine destroyed without close says it on the standard error.
TEST_F(VioEngineTest, AFailureNoInputThrewIsThrownByCloseOrSaidAtDestruction) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "destroyed");
        VioRig failing;
        // Fails only when the back end finishes, after the last input, so no input is left to
        // throw it.
        failing.log.onFinish = [] { throw std::runtime_error("the map could not be saved"); };
        failing.build(builderWith(monocularYaml, stereoCalibration()));
        failing.processMonoFrames(2);
        testing::internal::CaptureStderr();
        if (closed) {
            EXPECT_EQ(errorOf([&] { failing.vio->close(); }), "the map could not be saved");
            // The first close has handed the error over; closing again is allowed and throws
            // nothing.
            EXPECT_EQ(errorOf([&] { failing.vio->close(); }), "");
        }
        failing.vio.reset();
        // Compares the entire captured text: silence after a close that threw, and exactly one
        // line, newline included, without one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), closed ? "" : "Vexolan ERROR: the map could not be saved\n");
    }
}

} // namespace
