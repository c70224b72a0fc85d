/*
 * Feeds an engine, through its input calls, with frames, features, depth, GNSS, altitude and frame
 * brightness, and checks what it refuses and what it hands on. The results are read from the frame
 * sets kept by the rig's callback, from the scripted back end's log, and from exceptions or the
 * death of a child process. The shared configurations set `vioThread: false`, so inputs are
 * processed on the calling thread and the checks follow a call directly, without waiting. Tests
 * with one configuration use the fixture's rig; those that loop over cases or configurations build
 * a fresh rig for each, so that no state carries over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test/api/vio_fixtures.hpp"
#include "tracker/camera.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"
#include "vexolan/auto_exposure.hpp"

namespace {

using namespace vio_test;
using vexolan::ColorFormat;

// Packed pixels of one value.
std::vector<std::uint8_t> pixels(int width, int height, int channels, std::uint8_t value = 100) {
    // The size is in bytes, so a 16-bit image is asked for with 2 channels: 640x480 gives 614400
    // bytes, and with the default value each pixel reads 100 * 256 + 100 = 25700.
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * channels), value);
}

// Borrows the pixels: the frame holds only a pointer into `data`, so the vector must outlive every
// use of the frame. What is not set here, such as `stride` and `hasDepth`, keeps its value from
// the empty initialiser until a test changes it.
vexolan::InputFrame inputFrame(const std::vector<std::uint8_t> &data, int width, int height, ColorFormat format) {
    vexolan::InputFrame frame = {};
    frame.data = data.data();
    frame.width = width;
    frame.height = height;
    frame.colorFormat = format;
    return frame;
}

// GoogleTest makes a new fixture for each test, so each starts with an unbuilt rig whose step
// counter is 0 and whose frame-set list is empty.
class VioInputTest : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary anew for the child of a death test instead of
    // carrying on from a fork, which could inherit locks held by threads that do not exist in the
    // child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Must run before the rig is fed, as `rig.vio` is null until then. The default calibration has
    // two cameras even when the YAML is monocular; the monocular tests then see camera 0 alone.
    void build(const std::string &yaml, const std::string &calibration = stereoCalibration()) {
        rig.build(builderWith(yaml, calibration));
    }

    // Principal point and focal length x of the camera of frame i of frame set k.
    Eigen::Vector3d cameraOf(std::size_t k, std::size_t i) const {
        // `at` turns a frame set or frame that never arrived into an exception that fails the
        // test, where plain indexing would read past the end. Works only while the rig keeps its
        // frame sets, as it does by default.
        const tracker::CameraIntrinsics intrinsics = rig.frameSets.at(k)->frames.at(i)->camera->getIntrinsics();
        return {intrinsics.principalPointX, intrinsics.principalPointY, intrinsics.focalLengthX};
    }

    // `vio` is the last member of `VioRig` and so is destroyed first, while the log and the
    // frame-set list that its callbacks write to still exist.
    VioRig rig;
};

// Each case makes one bad call on its own engine. The exception must be `std::invalid_argument`
// with exactly the given text, which starts with the name of the method called, so rewording a
// message means changing its case here.
TEST_F(VioInputTest, InvalidInputIsRefusedOnTheCallersThreadNamingTheInput) {
    const auto gray = pixels(640, 480, 1);
    const auto rgb = pixels(640, 480, 3);
    // Two bytes per pixel, the size a GRAY16 image of 640x480 needs.
    const auto wide = pixels(640, 480, 2);
    const std::vector<vexolan::MonocularFeature> mono = {{1, 10, 10}};
    const std::vector<vexolan::StereoFeature> stereo = {{1, 10, 10, 5, 10}};
    struct Case {
        const char *name;
        std::string yaml;
        std::function<void(api::InternalAPI &)> input;
        std::string message;
        // Frame sets finished before the refusal: a set's frame roles are known only then.
        std::size_t finished = 0;
    };
    // Wraps one frame as a frame set at 0.1 s with tag 0. The returned function outlives the
    // parameter, so it captures the frame by value and passes the address of its own copy; the
    // pixels still belong to the vectors above.
    auto frameSetOf = [](vexolan::InputFrame frame) {
        return [frame](api::InternalAPI &vio) { vio.addFrameSet({&frame, 1, 0.1, 0}); };
    };
    // A row of 640 RGB pixels takes 640 * 3 = 1920 bytes, so a stride of 1000 would make rows
    // overlap.
    vexolan::InputFrame shortRows = inputFrame(rgb, 640, 480, ColorFormat::RGB);
    shortRows.stride = 1000;
    // The pixel buffer has the right size for GRAY16; the refusal comes from the format together
    // with the unset depth flag.
    vexolan::InputFrame wideImage = inputFrame(wide, 640, 480, ColorFormat::GRAY16);
    vexolan::InputFrame colourDepth = inputFrame(rgb, 640, 480, ColorFormat::RGB);
    // With the flag set the frame is judged as depth, for which RGB is no valid format; the same
    // frame without it would be an ordinary colour image.
    colourDepth.hasDepth = true;
    vexolan::InputFrame noFormat = inputFrame(gray, 640, 480, ColorFormat::NONE);
    // The inputs capture the pixel and feature vectors by reference and run in the loop below,
    // while those are still alive. Cases that leave out the last value expect no frame set to be
    // finished.
    const Case cases[] = {
        {"negative tag", monocularYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFeatures(0.1, 640, 480, mono.data(), mono.size(), -1); },
            "addMonoFeatures: negative tag -1"},
        {"negative tag of stereo features", stereoYaml,
            [&](api::InternalAPI &vio) { vio.addStereoFeatures(0.1, 640, 480, stereo.data(), stereo.size(), -2); },
            "addStereoFeatures: negative tag -2"},
        {"negative tag of RGB-D", stereoYaml,
            [&](api::InternalAPI &vio) {
                // The 8-bit depth would be refused here too, since stereo is on, so the expected
                // text also fixes the order: the tag is checked before the depth format.
                vio.addRGBDFrame(0.1, 640, 480, rgb.data(), gray.data(), ColorFormat::RGB, ColorFormat::GRAY, 1, -1);
            },
            "addRGBDFrame: negative tag -1"},
        {"features without pointer", monocularYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFeatures(0.1, 640, 480, nullptr, 3, 0); },
            "addMonoFeatures: 3 features given without a feature pointer"},
        {"stereo features without pointer", stereoYaml,
            [&](api::InternalAPI &vio) { vio.addStereoFeaturesWithFrames(0.1, 640, 480, nullptr, 2, nullptr,
                                             nullptr, ColorFormat::GRAY, 0); },
            "addStereoFeaturesWithFrames: 2 features given without a feature pointer"},
        {"no pixels", monocularYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFrame(0.1, 640, 480, nullptr, ColorFormat::GRAY, 0); },
            "addMonoFrame: no pixel data given"},
        {"no right pixels", stereoYaml,
            [&](api::InternalAPI &vio) {
                // The left pixels are valid, so the message has to say which side is absent.
                vio.addStereoFrames(0.1, 640, 480, gray.data(), nullptr, ColorFormat::GRAY, 0);
            },
            "addStereoFrames: no right pixel data given"},
        {"empty image", monocularYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFrame(0.1, 0, 480, gray.data(), ColorFormat::GRAY, 0); },
            "addMonoFrame: image size 0x480 is not positive"},
        {"image beyond the resampling tables", monocularYaml,
            [&](api::InternalAPI &vio) {
                // One pixel more than the limit of 65534 per side. The buffer really holds the
                // whole 65535x1 image, so the size alone is the reason for the refusal.
                const std::vector<std::uint8_t> row(65535, 100);
                vio.addMonoFrame(0.1, 65535, 1, row.data(), ColorFormat::GRAY, 0);
            },
            "addMonoFrame: image size 65535x1 is beyond 65534 pixels per side"},
        {"frame set without frames", stereoYaml,
            [&](api::InternalAPI &vio) { vio.addFrameSet({nullptr, 0, 0.1, 0}); },
            "addFrameSet: the frame set has no frames"},
        {"row stride shorter than a row", stereoYaml, frameSetOf(shortRows),
            "addFrameSet: frame 0 has a row stride of 1000 bytes, shorter than its rows of 1920 bytes"},
        {"16-bit image in a frame set", stereoYaml, frameSetOf(wideImage),
            "addFrameSet: frame 0 is a 16-bit (GRAY16) picture without the depth flag; camera images are 8-bit"},
        {"colour depth in a frame set", stereoYaml, frameSetOf(colourDepth),
            "addFrameSet: depth frame 0 has the colour format 2; depth is GRAY or GRAY16"},
        {"pixels without a format in a frame set", stereoYaml, frameSetOf(noFormat),
            "addFrameSet: frame 0 has pixels in the colour format 0, which is no picture format"},
        {"8-bit depth of RGB-D that is read", stereoYaml,
            [&](api::InternalAPI &vio) {
                // The tag is valid this time, so the check gets as far as the depth format.
                // `DepthThatIsNotReadMayBe8Bit` makes the same call with stereo off, where it is
                // accepted.
                vio.addRGBDFrame(0.1, 640, 480, rgb.data(), gray.data(), ColorFormat::RGB, ColorFormat::GRAY, 1, 0);
            },
            "addRGBDFrame: 8-bit (GRAY) depth cannot be read as depth, which is 16-bit (GRAY16); with "
            "`useStereo: false` the image is tracked without its depth"},
        {"8-bit depth of features that is read", stereoYaml,
            [&](api::InternalAPI &vio) {
                // The colour images are optional here: null pointers with the format NONE do not
                // trigger a refusal of their own, and the depth format is what gets reported.
                vio.addStereoDepthFeatures(0.1, 640, 480, mono.data(), mono.size(), gray.data(), ColorFormat::GRAY,
                    nullptr, nullptr, ColorFormat::NONE, 1, 0);
            },
            "addStereoDepthFeatures: 8-bit (GRAY) depth cannot be read as depth, which is 16-bit (GRAY16); with "
            "`useStereo: false` the image is tracked without its depth"},
        {"record-only input", stereoYaml,
            [&](api::InternalAPI &vio) {
                // The null bitmaps are not what is refused: without an active recording this input
                // has nowhere to go, whatever it holds.
                api::CameraParameters intrinsics;
                vio.addStereoBitmaps(0.1, 0.1, &intrinsics, &intrinsics, ColorFormat::GRAY, 0, nullptr, nullptr);
            },
            "addStereoBitmaps: the input is only recorded, and no recording is active"},
        {"tracker frame set of a colour and a depth frame", stereoYaml,
            [&](api::InternalAPI &vio) {
                // Frame 0 has only a picture and frame 1 only depth. The depth frame makes frame 0
                // serve the depth, which leaves nothing to track. The set has already reached the
                // frame-set callback by then, hence the 1 at the end of the case.
                tracker::FrameSet frameSet;
                frameSet.resize(2);
                frameSet.frames[0]->bitmap = util::Bitmap::createZeroed(640, 480, ColorFormat::GRAY);
                frameSet.frames[1]->depthBitmap = util::Bitmap::createZeroed(640, 480, ColorFormat::GRAY16);
                for (const auto &frame : frameSet.frames) {
                    frame->setWidth(640);
                    frame->setHeight(480);
                }
                vio.addTrackerFrameSet(frameSet);
            },
            "addTrackerFrameSet: the frame set has no frame to track (with a depth frame in the set, its other "
            "frames serve the depth)",
            1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for every case, so that the count below belongs to this case's input alone.
        VioRig refusingRig;
        refusingRig.build(builderWith(c.yaml, stereoCalibration()));
        EXPECT_THAT([&] { c.input(*refusingRig.vio); }, testing::ThrowsMessage<std::invalid_argument>(c.message));
        // Nothing reached the odometry, and the engine takes the next input.
        EXPECT_EQ(refusingRig.frameSetCount, c.finished);
        // Later than the 0.1 s of the refused inputs, so time moves forward. An exception here
        // would escape and fail the test, which is how it shows that a refusal leaves the engine
        // usable.
        refusingRig.vio->addGyro(0.2, {0, 0, 0});
    }
}

// The counterpart of the exceptions above: these inputs contradict the configuration or ask for
// something unsupported, and end the process with a logged error instead of throwing. A caller
// cannot catch them, so moving a case between the two tests changes what callers see.
TEST_F(VioInputTest, InputsTheEngineCannotTakeStopTheProcessAndNameTheInput) {
    const auto gray = pixels(640, 480, 1);
    const auto rgb = pixels(640, 480, 3);
    const std::vector<vexolan::MonocularFeature> mono = {{1, 10, 10}};
    const std::vector<vexolan::StereoFeature> stereo = {{1, 10, 10, 5, 10}};
    const std::string noFocalLengths = calibrationJson({cameraJson(-1, 320, 240)});
    struct Case {
        const char *name;
        std::string yaml;
        std::function<void(api::InternalAPI &)> input;
        // A regular expression searched for in the child's error output, not a literal text:
        // parentheses and full stops that are meant literally need escaping.
        std::string message;
        std::string calibration = stereoCalibration();
    };
    const Case cases[] = {
        {"mono frame with stereo on", stereoYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFrame(0.1, 640, 480, gray.data(), ColorFormat::GRAY, 0); },
            "Must set parameter `useStereo: False` if using monocular input\\."},
        {"mono features with stereo on", stereoYaml,
            [&](api::InternalAPI &vio) { vio.addMonoFeatures(0.1, 640, 480, mono.data(), mono.size(), 0); },
            "Must set parameter `useStereo: False` if using monocular input\\."},
        {"stereo frames with stereo off", monocularYaml,
            [&](api::InternalAPI &vio) {
                vio.addStereoFrames(0.1, 640, 480, gray.data(), gray.data(), ColorFormat::GRAY, 0);
            },
            "Must set parameter `useStereo: True` if using stereo input\\."},
        {"stereo features with stereo off", monocularYaml,
            [&](api::InternalAPI &vio) { vio.addStereoFeatures(0.1, 640, 480, stereo.data(), stereo.size(), 0); },
            "Must set parameter `useStereo: True` if using stereo input\\."},
        {"depth in a frame set", stereoYaml,
            [&](api::InternalAPI &vio) {
                // GRAY is a permitted depth format, so this frame passes the check that refuses
                // colour depth with an exception in the test above, and reaches the point where
                // depth in a frame set stops the process.
                vexolan::InputFrame frame = inputFrame(gray, 640, 480, ColorFormat::GRAY);
                frame.hasDepth = true;
                vio.addFrameSet({&frame, 1, 0.1, 0});
            },
            "Depth inputs to VIO are currently not supported with `addFrameSet\\(\\)`"},
        {"partner outside the cameras", monocularYaml + "undistortImages: true\n",
            [&](api::InternalAPI &vio) {
                // The set has a single frame, so 0 is the only camera index that exists and a
                // partner index of 3 points outside it. The case runs with `undistortImages:
                // true`.
                tracker::FrameSet frameSet;
                frameSet.resize(1);
                frameSet.frames[0]->bitmap = util::Bitmap::createZeroed(640, 480, ColorFormat::GRAY);
                frameSet.frames[0]->setWidth(640);
                frameSet.frames[0]->setHeight(480);
                frameSet.frames[0]->setPartnerIndex(3);
                vio.addTrackerFrameSet(frameSet);
            },
            "addTrackerFrameSet: partner index 3 lies outside the 1 cameras of the input"},
        {"colour depth", stereoYaml,
            [&](api::InternalAPI &vio) {
                // Colour depth given this way ends the process, whereas the same mistake in a
                // frame passed to `addFrameSet` throws.
                vio.addRGBDFrame(0.1, 640, 480, rgb.data(), rgb.data(), ColorFormat::RGB, ColorFormat::RGB, 1, 0);
            },
            "Unsupported depth format 2"},
        {"colour depth without stereo", monocularYaml,
            [&](api::InternalAPI &vio) {
                // Turning stereo off excuses 8-bit depth, because it is not read, but not a colour
                // format: the depth format is checked even when only the colour image would be
                // tracked.
                vio.addRGBDFrame(0.1, 640, 480, rgb.data(), rgb.data(), ColorFormat::RGB, ColorFormat::RGB, 1, 0);
            },
            "Unsupported depth format 2"},
    };
    for (const Case &c : cases) {
        // The engine is built inside the statement, so it lives and dies in the child process and
        // this process goes on to the next case. The error prefix is part of the pattern, so a
        // crash without the logged message does not pass.
        EXPECT_DEATH(
            {
                VioRig deadRig;
                deadRig.build(builderWith(c.yaml, c.calibration));
                c.input(*deadRig.vio);
            },
            "Vexolan ERROR: " + c.message)
            << c.name;
    }
}

// What the calibration leaves to the frames, and the frames then lack, is
// known only when a frame arrives: an exception for the caller, as the replay
// and Python report it, not the end of the process.
TEST_F(VioInputTest, FramesTheCalibrationCannotServeThrow) {
    const auto gray = pixels(640, 480, 1);
    const auto rgb = pixels(640, 480, 3);
    // One feature is enough, since the refusal concerns the camera and not the features.
    const std::vector<vexolan::MonocularFeature> mono = {{1, 10, 10}};
    // Two cameras at one place; no image size, so the frames place the principal point.
    const std::string oneViewpoint = calibrationJson({cameraJson(500, 320, 240), cameraJson(500, 320, 240)});
    struct Case {
        const char *name;
        std::string yaml;
        std::string calibration;
        std::function<void(api::InternalAPI &)> input;
        std::string message;
    };
    // The frames themselves are well formed; each case fails only once a frame meets the
    // calibration. A width of -1 leaves the image size out of the calibration, so that only the
    // frame's own 640x480 can show the principal point to be outside.
    const Case cases[] = {
        {"no focal lengths", monocularYaml, calibrationJson({cameraJson(-1, 320, 240)}),
            [&](api::InternalAPI &vio) { vio.addMonoFeatures(0.1, 640, 480, mono.data(), mono.size(), 0); },
            "No focal lengths found. Please provide values in calibration.json."},
        {"a frame's focal length of 0", monocularYaml, calibrationJson({cameraJson(500, 320, 240)}),
            [&](api::InternalAPI &vio) {
                // A focal length of 0 counts as given and is judged as such, so the calibrated 500
                // does not step in for it. The -1 values mean not given and fall back.
                vio.addFrameWithIntrinsics(0.1, {0, 0, -1, -1}, 640, 480, gray.data(), ColorFormat::GRAY, 0);
            },
            "camera 0: the focal lengths 0 and 0 for its 640x480 frame are unusable; a focal length must be a "
            "finite number of at least 1 pixel"},
        {"a principal point beyond the frame", monocularYaml, calibrationJson({cameraJson(500, 1e50, 240, 0, -1)}),
            [&](api::InternalAPI &vio) { vio.addMonoFrame(0.1, 640, 480, gray.data(), ColorFormat::GRAY, 0); },
            "camera 0: the principal point (1e+50, 240) lies outside its 640x480 frame; check the principal point "
            "and the image size in the calibration"},
        // Only the width is calibrated: the height follows the frame's proportions.
        {"a principal point below the image", monocularYaml,
            calibrationJson({cameraJson(500, 320, 1e50, 0, 640)}),
            [&](api::InternalAPI &vio) { vio.addMonoFrame(0.1, 640, 480, gray.data(), ColorFormat::GRAY, 0); },
            "camera 0: the principal point (320, 1e+50) lies outside its 640x480 frame; check the principal point "
            "and the image size in the calibration"},
        {"stereo frames from one viewpoint", stereoYaml, oneViewpoint,
            [&](api::InternalAPI &vio) {
                // Both cameras have the same `imuToCamera` transform, so the baseline is 0 m and
                // the pair cannot be rectified.
                vio.addStereoFrames(0.1, 640, 480, gray.data(), gray.data(), ColorFormat::GRAY, 0);
            },
            "cameras 0 and 1 of the calibration are 0 m apart by their imuToCamera transforms; a stereo pair needs "
            "its two cameras apart"},
        {"undistorted stereo frame sets from one viewpoint", stereoYaml + "undistortImages: true\n", oneViewpoint,
            [&](api::InternalAPI &vio) {
                // The same refusal by the other route: the images come as a frame set, and
                // `undistortImages: true` is what brings the stereo geometry into play.
                const vexolan::InputFrame frames[] = {inputFrame(gray, 640, 480, ColorFormat::GRAY),
                    inputFrame(gray, 640, 480, ColorFormat::GRAY)};
                vio.addFrameSet({frames, 2, 0.1, 0});
            },
            "cameras 0 and 1 of the calibration are 0 m apart by their imuToCamera transforms; a stereo pair needs "
            "its two cameras apart"},
    };
    for (const Case &c : cases) {
        VioRig refusingRig;
        // Outside the `try` on purpose: the calibration has to be accepted at this point, and an
        // exception while building would fail the test instead of passing for the expected one.
        refusingRig.build(builderWith(c.yaml, c.calibration));
        try {
            c.input(*refusingRig.vio);
            // Reached only if the input was accepted. `ADD_FAILURE` does not throw or return, so
            // the remaining cases still run.
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }

    // An RGB-D rig may put its colour and depth cameras at one place: nothing rectifies them.
    build(stereoYaml, oneViewpoint);
    // Two bytes per pixel for GRAY16; with stereo on the depth is read, so it has to be 16-bit.
    const auto depth = pixels(640, 480, 2);
    rig.vio->addRGBDFrame(0.1, 640, 480, rgb.data(), depth.data(), ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 0);
    EXPECT_EQ(rig.frameSetCount, 1u);
}

// Shows that the refusal of 8-bit depth depends on whether the depth is used, not on the format
// alone.
TEST_F(VioInputTest, DepthThatIsNotReadMayBe8Bit) {
    build(monocularYaml);
    const auto gray = pixels(640, 480, 1);
    const auto rgb = pixels(640, 480, 3);
    // Without stereo the colour image is tracked alone.
    rig.vio->addRGBDFrame(0.1, 640, 480, rgb.data(), gray.data(), ColorFormat::RGB, ColorFormat::GRAY, 1, 0);
    EXPECT_EQ(rig.frameSetCount, 1u);
}

// An engine that only records must not apply the limits of processing: a depth frame in a frame
// set, which stops a processing engine, goes through here. The count of 0 shows that neither input
// was turned into a frame set.
TEST_F(VioInputTest, RecordingOnlyAcceptsFramesThatItCouldNotProcess) {
    rig.build(builderWith(stereoYaml, stereoCalibration()).setRecordingOnly(true));
    const auto gray = pixels(640, 480, 1);
    vexolan::InputFrame frame = inputFrame(gray, 640, 480, ColorFormat::GRAY);
    frame.hasDepth = true;
    rig.vio->addFrameSet({&frame, 1, 0.1, 0});
    rig.vio->addStereoFeatures(0.2, 640, 480, nullptr, 0, 1);
    EXPECT_EQ(rig.frameSetCount, 0u);
}

TEST_F(VioInputTest, IntrinsicsComeFromTheCallerThenTheCalibrationThenTheImageCentre) {
    // The calibration gives a focal length of 500 and a width of 640 but no principal point, so
    // each of the three sources supplies a value in some case.
    build(monocularYaml, calibrationJson({cameraJson(500, -1, -1)}));
    struct Case {
        api::CameraParameters given;
        Eigen::Vector3d expected;
    };
    // The given values are the two focal lengths, then the principal point, with -1 for not given.
    // In the first case the focal length is the calibrated 500 and the principal point the centre,
    // 640 / 2 = 320 and 480 / 2 = 240. The second replaces only the focal length, the third only
    // the principal point.
    const Case cases[] = {
        {{-1, -1, -1, -1}, {320, 240, 500}},
        {{700, 700, -1, -1}, {320, 240, 700}},
        {{-1, -1, 300, 200}, {300, 200, 500}},
    };
    const auto gray = pixels(640, 480, 1);
    for (const Case &c : cases) {
        // Monocular frames rebuild their camera, so each frame's own intrinsics apply.
        rig.vio->addFrameWithIntrinsics(++rig.step * frameStep, c.given, 640, 480, gray.data(), ColorFormat::GRAY, 0);
        // The newest frame set belongs to the call just made, since processing has finished when
        // it returns. If none had arrived, the index would wrap round and `at` would throw.
        EXPECT_EQ(cameraOf(rig.frameSets.size() - 1, 0), c.expected);
    }
}

// The calibration describes the camera as mounted, while the image is turned by half a turn, so
// the principal point has to turn with it. The focal length is unaffected.
TEST_F(VioInputTest, AnUpsideDownSecondCameraHasItsPrincipalPointMirrored) {
    build(stereoYaml + "secondCameraUpsideDown: true\n",
        calibrationJson({cameraJson(600, 100, 50), cameraJson(600, 100, 50, 0.1)}));
    // A call without any features still yields a frame set with both cameras, which is all this
    // test needs.
    rig.vio->addStereoFeatures(0.1, 640, 480, nullptr, 0, 0);
    ASSERT_EQ(rig.frameSets.size(), 1u);
    EXPECT_EQ(cameraOf(0, 0), Eigen::Vector3d(100, 50, 600));
    // Mirrored within 640x480: 640 - 100 = 540 and 480 - 50 = 430. The first camera keeps its
    // (100, 50).
    EXPECT_EQ(cameraOf(0, 1), Eigen::Vector3d(540, 430, 600));
}

TEST_F(VioInputTest, TheFirstFramesAreSkippedAsConfigured) {
    // With a setting of 3 the third frame is the first one handed on: of the tags 1 to 4, 1 and 2
    // are dropped and 3 and 4 arrive.
    build(monocularYaml + "skipFirstFrames: 3\n");
    for (int i = 1; i <= 4; ++i) rig.monoStep(i * frameStep, i);
    ASSERT_EQ(rig.frameSets.size(), 2u);
    EXPECT_EQ(rig.frameSets[0]->tag, 3);
}

TEST_F(VioInputTest, StereoFramesBecomeTwoTrackerImagesOfTheirCameras) {
    build(stereoYaml);
    // Different values on the two sides, so that swapped images would show in the pixel check at
    // the end.
    const auto left = pixels(640, 480, 1, 10);
    const auto right = pixels(640, 480, 1, 20);
    rig.vio->addStereoFrames(0.1, 640, 480, left.data(), right.data(), ColorFormat::GRAY, 4);
    ASSERT_EQ(rig.frameSets.size(), 1u);
    const tracker::FrameSet &frameSet = *rig.frameSets[0];
    EXPECT_EQ(frameSet.tag, 4);
    ASSERT_EQ(frameSet.frames.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Fatal, because the lines below dereference the image.
        ASSERT_TRUE(frameSet.images[i]);
        EXPECT_EQ(frameSet.images[i]->cameraIndex, static_cast<int>(i));
        // A frame and its image must refer to the same camera object; two equal copies would not
        // pass.
        EXPECT_EQ(frameSet.frames[i]->camera, frameSet.images[i]->getCamera());
        EXPECT_EQ(frameSet.frames[i]->getFrameWidth(), 640);
        EXPECT_EQ(frameSet.frames[i]->getImageHeight(), 480);
    }
    EXPECT_EQ(frameSet.images[1]->getMat().at<std::uint8_t>(0, 0), 20);
}

// Runs the copying input for one and for two cameras. The kept frame set is inspected only after
// the caller's buffers have been overwritten.
TEST_F(VioInputTest, TheCopyPathHandsOnPooledCopiesOfTheCallersPixels) {
    for (const bool stereo : {false, true}) {
        VioRig copyRig;
        copyRig.build(builderWith((stereo ? stereoYaml : monocularYaml) + "directFrameInput: false\n",
            stereoCalibration()));
        auto left = pixels(640, 480, 1, 10);
        auto right = pixels(640, 480, 1, 20);
        if (stereo) {
            copyRig.vio->addStereoFrames(0.1, 640, 480, left.data(), right.data(), ColorFormat::GRAY, 1);
        } else {
            copyRig.vio->addMonoFrame(0.1, 640, 480, left.data(), ColorFormat::GRAY, 1);
        }
        // Overwrites the caller's pixels after the call. A frame set that still pointed at them
        // would read 0 below instead of 10 and 20.
        left.assign(left.size(), 0);
        right.assign(right.size(), 0);
        ASSERT_EQ(copyRig.frameSets.size(), 1u);
        const tracker::FrameSet &frameSet = *copyRig.frameSets[0];
        ASSERT_EQ(frameSet.frames.size(), stereo ? 2u : 1u);
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            const tracker::Frame &frame = *frameSet.frames[i];
            // The last pixel, at row 479 and column 639, so a copy that stopped early or used a
            // wrong row length would be noticed.
            EXPECT_EQ(frame.bitmap->getOpenCvMat().at<std::uint8_t>(479, 639), i == 0 ? 10 : 20);
            EXPECT_EQ(frame.getFrameWidth(), 640);
            int width = 0, height = 0;
            // The camera has to know the image size too, not just the frame.
            frame.camera->getImageSize(width, height);
            EXPECT_EQ(width, 640);
            EXPECT_EQ(height, 480);
        }
    }
}

TEST_F(VioInputTest, FrameSetsAreCopiedToGreyAndUseOnlyTheFirstFrameWithoutStereo) {
    build(monocularYaml);
    auto first = pixels(640, 480, 3);
    // Sets only the red byte of each pixel to 255; green and blue stay at 100. Unequal channels
    // make the grey value depend on the channel order: 76.2 + 58.7 + 11.4 = 146.3, stored as 146.
    for (std::size_t i = 0; i < first.size(); i += 3) first[i] = 255;
    const auto other = pixels(320, 240, 3);
    // The extra frames differ in size from the first, so using one of them by mistake would change
    // the camera and the image.
    const vexolan::InputFrame frames[] = {inputFrame(first, 640, 480, ColorFormat::RGB),
        inputFrame(other, 320, 240, ColorFormat::RGB), inputFrame(other, 320, 240, ColorFormat::RGB)};
    rig.vio->addFrameSet({frames, 3, 0.1, 5});
    // Cleared before the check, so the grey image must have been made during the call.
    first.assign(first.size(), 0);

    ASSERT_EQ(rig.frameSets.size(), 1u);
    const tracker::FrameSet &frameSet = *rig.frameSets[0];
    EXPECT_EQ(frameSet.tag, 5);
    ASSERT_EQ(frameSet.frames.size(), 1u);
    const cv::Mat &grey = frameSet.frames[0]->bitmap->getOpenCvMat();
    EXPECT_EQ(grey.channels(), 1);
    // 0.299 of a full red plus 0.587 and 0.114 of 100.
    EXPECT_EQ(grey.at<std::uint8_t>(0, 0), 146);
    EXPECT_EQ(cameraOf(0, 0), Eigen::Vector3d(320, 240, 600));
}

TEST_F(VioInputTest, DepthTravelsWithTheColourImageAndADepthCameraOfItsOwnSize) {
    // Neither camera has a principal point in the calibration, so each takes the centre of its own
    // image.
    build(stereoYaml, calibrationJson({cameraJson(600, -1, -1), cameraJson(300, -1, -1, 0.05)}));
    const auto rgb = pixels(640, 480, 3);
    // Stored values, not yet scaled: 1500 times the scale of 0.001 is a depth of 1.5.
    const std::vector<std::uint16_t> depth(320 * 240, 1500);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    rig.vio->addUnalignedRGBDFrame(0.1, 640, 480, 320, 240, rgb.data(), depthBytes, ColorFormat::RGB,
        ColorFormat::GRAY16, 0.001, 0);
    ASSERT_EQ(rig.frameSets.size(), 1u);
    const tracker::FrameSet &frameSet = *rig.frameSets[0];
    ASSERT_EQ(frameSet.frames.size(), 2u);
    EXPECT_EQ(cameraOf(0, 0), Eigen::Vector3d(320, 240, 600));
    // The centre of the 320x240 depth image, not of the 640x480 colour image: 320 / 2 = 160 and
    // 240 / 2 = 120. The calibrated focal length of 300 is taken as it is.
    EXPECT_EQ(cameraOf(0, 1), Eigen::Vector3d(160, 120, 300));
    // Depth is attached to the colour image at index 0, and its scale must come through unchanged,
    // as the comparison is exact.
    EXPECT_EQ(frameSet.images[0]->getDepthScale(), 0.001);
    EXPECT_EQ(frameSet.images[0]->getSharedDepthBitmap()->getOpenCvMat().at<std::uint16_t>(239, 319), 1500);

    // Without stereo the colour image is tracked alone.
    VioRig mono;
    mono.build(builderWith(monocularYaml, stereoCalibration()));
    mono.vio->addRGBDFrame(0.1, 640, 480, rgb.data(), depthBytes, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 0);
    ASSERT_EQ(mono.frameSets.size(), 1u);
    EXPECT_EQ(mono.frameSets[0]->frames.size(), 1u);
    // The image slot of a second camera exists but stays empty, so code that walks the images has
    // to test each one.
    EXPECT_FALSE(mono.frameSets[0]->images[1]);
}

TEST_F(VioInputTest, PreTrackedStereoFeaturesArriveInBothImages) {
    build(stereoYaml);
    const std::vector<vexolan::StereoFeature> features = {{7, 100, 200, 90, 200}, {8, 300, 100, 280, 100}};
    rig.vio->addStereoFeatures(0.1, 640, 480, features.data(), features.size(), 2);
    // No features at all is accepted too.
    rig.vio->addStereoFeatures(0.2, 640, 480, nullptr, 0, 3);
    ASSERT_EQ(rig.frameSets.size(), 2u);
    const tracker::FrameSet &frameSet = *rig.frameSets[0];
    ASSERT_TRUE(frameSet.images[0] && frameSet.images[1]);
    EXPECT_TRUE(frameSet.images[0]->isPreTracked());
    std::vector<cv::Point2f> detected;
    // No pixels were given, so the two points can only come from the features passed in: a
    // pre-tracked image answers detection with what it was handed.
    frameSet.images[0]->detectFeatures({}, 0, detected, nullptr);
    EXPECT_EQ(detected.size(), 2u);
}

// Building a configuration for every frame would be wasteful and would look like a camera change.
// The comparison is by pointer, so equal but separate configurations fail. It begins with the
// second frame set and makes no demand on the first.
TEST_F(VioInputTest, FrameSetsShareTheirConfigurationWhileTheCamerasStayTheSame) {
    build(monocularYaml);
    for (int i = 1; i <= 3; ++i) rig.monoStep(i * frameStep, i);
    ASSERT_EQ(rig.frameSets.size(), 3u);
    EXPECT_EQ(rig.frameSets[1]->config, rig.frameSets[2]->config);
    // One camera, although the calibration lists two: the configuration covers the cameras in use.
    EXPECT_EQ(rig.frameSets[2]->config->getCameras().size(), 1u);
}

TEST_F(VioInputTest, TheFirstFixIsTheOriginOfTheSharedConverterWhateverTheFusionSwitch) {
    // The converter has to be set up by the fixes themselves, so the result must be the same with
    // fusion off and on.
    for (const bool useGnss : {false, true}) {
        VioRig gnssRig;
        gnssRig.build(builderWith(monocularYaml + (useGnss ? "useGnss: true\n" : "useGnss: false\n"),
            stereoCalibration()));
        // Keeps whatever is logged during the two fixes out of the test output; the text is
        // discarded unchecked.
        testing::internal::CaptureStderr();
        gnssRig.vio->addGnss(1.0, {60.0, 25.0, 10.0}, {});
        // A second fix further north. Had it become the origin, the northward distance checked
        // below would be about 0 instead of 111.13.
        gnssRig.vio->addGnss(2.0, {60.001, 25.0, 10.0}, {});
        testing::internal::GetCapturedStderr();
        // The point is 0.001 degrees north of the first fix, at the same longitude and 12 - 10 = 2
        // m higher, which gives the three expected values.
        const Eigen::Vector3d enu = gnssRig.vio->getGnssConverter()->wgsToEnu({60.001, 25.0, 12.0}, 0, -1);
        EXPECT_NEAR(enu.y(), 111.13, 0.01) << "GNSS fusion " << useGnss;
        EXPECT_NEAR(enu.x(), 0, 1e-9);
        EXPECT_NEAR(enu.z(), 2, 1e-9);
    }
}

// Without visual processing tracking never starts: an engine that would only
// deliver tracking outputs is refused, one that delivers every output is built.
TEST_F(VioInputTest, WithoutVisualProcessingOutputsMustBeAskedForRegardlessOfTracking) {
    const std::string withoutFrames = monocularYaml + "syncImuWithFrames: false\n";
    try {
        // The exception has to come from building, before any input is given, so that the mistake
        // in the configuration shows at once.
        build(withoutFrames);
        ADD_FAILURE() << "an engine without visual processing that delivers only tracking outputs was built";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(),
            "`syncImuWithFrames: false` turns visual processing off and tracking never starts, so no "
            "output would be delivered: set `outputAlways: true` or `outputWhenInitializing: true` too");
    }
    // Either setting is enough by itself, so each is tried without the other.
    for (const char *setting : {"outputAlways: true\n", "outputWhenInitializing: true\n"}) {
        VioRig built;
        built.build(builderWith(withoutFrames + setting, stereoCalibration()));
        EXPECT_NE(built.vio, nullptr) << setting;
    }
}

TEST_F(VioInputTest, AltitudeReachesTheOdometryOnlyWhenSwitchedOn) {
    for (const bool useAltitude : {false, true}) {
        VioRig altitudeRig;
        // `outputAlways: true` is there because the engine is refused without it when visual
        // processing is off. Without frames, the IMU samples alone drive the odometry.
        altitudeRig.build(builderWith(
            monocularYaml + "syncImuWithFrames: false\noutputAlways: true\n" +
                (useAltitude ? "useAltitude: true\n" : ""),
            stereoCalibration()));
        altitudeRig.vio->addAltitude(0.01, 123.5f);
        // Ten samples reach 9 / 128, about 0.07 s, well past the altitude at 0.01 s, so the
        // measurement has had its turn by the time the log is read.
        for (int i = 0; i < 10; ++i) altitudeRig.addImu(i * imuStep);
        // 123.5 has an exact binary form, so comparing floats for equality is sound. With the
        // switch off, the call is accepted but leaves no trace in the log.
        EXPECT_EQ(altitudeRig.log.altitudes, useAltitude ? std::vector<float>{123.5f} : std::vector<float>{});
    }
}

} // namespace

namespace {

// Frames of one brightness every 0.2 s: the controller measures each but the first.
class VioAutoExposureTest : public VioInputTest {
protected:
    // The image exists only for the duration of the call, so the tests look at tags and counts of
    // the frame sets, not at their pixels.
    void frame(double t, std::uint8_t value, int tag = 0) {
        const auto image = pixels(640, 480, 1, value);
        rig.vio->addMonoFrame(t, 640, 480, image.data(), ColorFormat::GRAY, tag);
    }
};

TEST_F(VioAutoExposureTest, FramesWaitUntilTheBrightnessHasFirstReachedTheBand) {
    ::testing::internal::CaptureStderr();
    // Switching the controller on without a callback means that nobody in the program is told the
    // corrections, yet frames are still held back; the warning checked below tells the user so.
    build(monocularYaml + "aeEnabled: true\n");
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Vexolan WARN: auto exposure without a callback: frames wait"), std::string::npos)
        << warning;
    // Three dark frames. They are dropped rather than queued, as the first tag handed on later is
    // 4.
    frame(0.0, 0, 1);
    frame(0.2, 0, 2);
    frame(0.4, 0, 3);
    EXPECT_TRUE(rig.frameSets.empty());
    frame(0.6, 120, 4);
    // Dark again, but handed on: once the brightness has been in the band, the gate stays open and
    // later frames do not wait.
    frame(0.8, 0, 5);
    ASSERT_EQ(rig.frameSets.size(), 2u);
    EXPECT_EQ(rig.frameSets[0]->tag, 4);
    EXPECT_EQ(rig.frameSets[1]->tag, 5);
}

TEST_F(VioAutoExposureTest, TheCallbackGetsCorrectionsAndFramesPassWhenNotHeld) {
    std::vector<vexolan::AutoExposureOutput> requests;
    ::testing::internal::CaptureStderr();
    // There is no `aeEnabled` here: setting the callback is enough to make the controller run.
    rig.build(builderWith(monocularYaml + "aeWaitUntilConverged: false\n", stereoCalibration())
                  .setAutoExposureCallback([&](const vexolan::AutoExposureOutput &o) { requests.push_back(o); }));
    // With a callback present and waiting turned off, the warning of the previous test must not
    // appear.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    frame(0.0, 0, 1);
    frame(0.2, 0, 2);
    EXPECT_EQ(rig.frameSets.size(), 2u);
    // Two frames but one request, because the first frame is not measured. The tag ties the
    // correction to the second frame.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].correction, 132);
    EXPECT_EQ(requests[0].tag, 2);
}

// The stereo counterpart of the waiting test, with frame sets as the exception: they are measured
// but never held back.
TEST_F(VioAutoExposureTest, StereoPairsWaitButFrameSetsOnlyFeedTheController) {
    ::testing::internal::CaptureStderr();
    build(stereoYaml + "aeEnabled: true\n");
    ::testing::internal::GetCapturedStderr();
    const auto dark = pixels(640, 480, 1, 0);
    const vexolan::InputFrame frames[] = {inputFrame(dark, 640, 480, ColorFormat::GRAY),
        inputFrame(dark, 640, 480, ColorFormat::GRAY)};
    for (int i = 0; i < 3; ++i)
        rig.vio->addStereoFrames(0.2 * i, 640, 480, dark.data(), dark.data(), ColorFormat::GRAY, i);
    // All three pairs were held, since the brightness never reached the band.
    EXPECT_TRUE(rig.frameSets.empty());
    // As dark as the pairs before and with the band still not reached, yet both sets arrive, so
    // waiting does not apply to this input.
    rig.vio->addFrameSet({frames, 2, 0.6, 3});
    rig.vio->addFrameSet({frames, 2, 0.8, 4});
    ASSERT_EQ(rig.frameSets.size(), 2u);
    EXPECT_EQ(rig.frameSets[1]->tag, 4);
}

} // namespace
