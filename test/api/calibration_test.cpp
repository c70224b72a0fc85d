/*
 * Checks how camera calibrations, per-camera scale factors and the odometry parameters are
 * combined into one calibration object, and how calibration JSON text is loaded, refused and
 * scaled. The build step both reads and rewrites the parameters it is given, so several tests
 * inspect that object after the call. Loading errors show up in two ways: by default they end the
 * process and need death tests, while inside a FatalErrorsThrow scope they arrive as
 * std::invalid_argument. Expected messages are compared as text, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "api/calibration.hpp"
#include "api/calibration_loading.hpp"
#include "api/command_line_parameters.hpp"
#include "util/error_scope.hpp"

namespace {

// Both focal lengths get fx, and -1 for the principal point or the width stands for a value that
// is not set. The tilt of 0.3 rad about x keeps the transform from being trivial, so a swapped or
// transposed matrix shows up in the exact comparisons below. Only the rotation block and the x
// translation are written; the other entries keep their defaults.
api::CameraCalibration camera(double fx, double cx, double cy, int imageWidth, double translationX) {
    api::CameraCalibration result;
    result.intrinsics.focalLengthX = fx;
    result.intrinsics.focalLengthY = fx;
    result.intrinsics.principalPointX = cx;
    result.intrinsics.principalPointY = cy;
    result.imageWidth = imageWidth;
    result.imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    result.imuToCamera(0, 3) = translationX;
    return result;
}

// Eigen maps are column-major by default, so the flat values are read column by column. Returning
// by value copies them, and the result stays valid after the parameters change.
Eigen::Matrix4d imuToOutputOf(const odometry::Parameters &parameters) {
    return Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());
}

TEST(CalibrationTest, SecondCameraTimeShiftIsAveragedIn) {
    struct Case {
        double timeShift, secondCameraTimeShift, expected;
        bool warns;
    };
    // With both shifts set the result is their mean, (0.03 + 0.01) / 2 = 0.02. A zero first shift
    // still takes part, giving 0.005, and draws the warning. A zero second shift counts as not
    // given, so 0.03 stays as it is instead of being halved.
    for (const Case &c : {Case{0, 0.01, 0.005, true}, Case{0.03, 0.01, 0.02, false}, Case{0.03, 0, 0.03, false}}) {
        odometry::Parameters parameters;
        parameters.odometry.timeShift = c.timeShift;
        parameters.odometry.secondCameraTimeShift = c.secondCameraTimeShift;
        // The capture must end before the next round starts one, because googletest allows a
        // single stderr capture at a time.
        testing::internal::CaptureStderr();
        // The returned calibration is dropped: the averaged shift is written back into the
        // parameters.
        api::Calibration::build({camera(600, 320, 240, 640, 0)}, {1.0}, parameters);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_DOUBLE_EQ(parameters.odometry.timeShift, c.expected);
        EXPECT_EQ(printed, c.warns ? "Vexolan WARN: Time shift provided only for second camera.\n" : "");
    }
}

TEST(CalibrationTest, ScaleFactorsScaleOnlyTheIntrinsicsThatAreSet) {
    odometry::Parameters parameters;
    // The second camera's -1 values must survive its factor of 2.0; scaling them blindly would
    // give -2, while its focal length does become 500 * 2 = 1000.
    const auto calibration = api::Calibration::build(
        {camera(600, 320, 240, 640, 0), camera(500, -1, -1, -1, 0.1)}, {0.5, 2.0}, parameters);
    const tracker::CameraIntrinsics first = calibration->getCamera(0).intrinsics;
    EXPECT_EQ(first.focalLengthX, 300);
    EXPECT_EQ(first.focalLengthY, 300);
    EXPECT_EQ(first.principalPointX, 160);
    EXPECT_EQ(first.principalPointY, 120);
    const tracker::CameraIntrinsics second = calibration->getCamera(1).intrinsics;
    EXPECT_EQ(second.focalLengthX, 1000);
    EXPECT_EQ(second.principalPointX, -1);
    EXPECT_EQ(second.principalPointY, -1);
    // The calibrated image width is the unscaled one.
    EXPECT_EQ(calibration->getCamera(0).imageWidth, 640);

    // Each camera needs its own factor. One factor for two cameras throws instead of falling back
    // to 1.
    EXPECT_THROW(api::Calibration::build({camera(600, 320, 240, 640, 0), camera(600, 320, 240, 640, 0)}, {1.0},
                     parameters),
        std::out_of_range);
}

TEST(CalibrationTest, OutputFrameAndUpsideDownSecondCamera) {
    const api::CameraCalibration first = camera(600, 320, 240, 640, 0.05);
    const api::CameraCalibration second = camera(600, 320, 240, 640, -0.05);
    // Differs from the second camera only in its shutter fields, so the expected pose can still be
    // computed from that one.
    api::CameraCalibration rollingShutter = second;
    rollingShutter.shutterRollTimeSeconds = 0.03;
    rollingShutter.rollingShutterLeftToRight = true;

    odometry::Parameters parameters;
    parameters.odometry.outputInFirstCameraFrame = true;
    parameters.tracker.secondCameraUpsideDown = true;
    const auto calibration = api::Calibration::build({first, rollingShutter}, {1.0, 1.0}, parameters);

    EXPECT_EQ(imuToOutputOf(parameters), first.imuToCamera);
    EXPECT_EQ(calibration->getImuToCamera(0), first.imuToCamera);
    // A half turn about the optical axis negates the camera's x and y rows.
    const Eigen::Matrix4d halfTurn = Eigen::Vector4d(-1, -1, 1, 1).asDiagonal();
    // Exact equality is fine here, since multiplying by 1, -1 and 0 does not round. The x
    // translation of -0.05 turns into 0.05.
    EXPECT_EQ(calibration->getImuToCamera(1), halfTurn * second.imuToCamera);
    EXPECT_EQ(calibration->getCamera(1).imuToCamera, halfTurn * second.imuToCamera);
    ASSERT_EQ(calibration->getImuToCameras().size(), 2u);
    EXPECT_EQ(calibration->getImuToCameras()[1], halfTurn * second.imuToCamera);
    ASSERT_EQ(calibration->getRollingShutters().size(), 2u);
    EXPECT_EQ(calibration->getRollingShutters()[0].shutterRollTimeSeconds, 0);
    EXPECT_EQ(calibration->getRollingShutters()[1].shutterRollTimeSeconds, 0.03);
    EXPECT_TRUE(calibration->getRollingShutters()[1].rollingShutterLeftToRight);

    try {
        // With two cameras, 2 is the first index past the end.
        calibration->getCamera(2);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
    EXPECT_THROW(calibration->getImuToCamera(2), std::out_of_range);

    // Without the output flag imuToOutput is left alone; one camera is never turned.
    odometry::Parameters plain;
    const auto single = api::Calibration::build({first}, {1.0}, plain);
    EXPECT_EQ(imuToOutputOf(plain), Eigen::Matrix4d::Identity());
    plain.tracker.secondCameraUpsideDown = true;
    EXPECT_EQ(api::Calibration::build({first}, {1.0}, plain)->getImuToCamera(0), first.imuToCamera);
}

TEST(CalibrationLoadingTest, EmptyTextsAndRigsWithoutCamerasAreFatal) {
    struct Case {
        std::string text;
        // The name the calibration is given by.
        std::string file;
        std::string message;
    };
    // The last two empty-list rows differ only in the file name, which shows that the prefix is
    // the name passed in. The message for empty text carries no name.
    const std::vector<Case> cases = {
        {"", "calibration.json", "no calibration JSON data"},
        {"{}", "calibration.json", "calibration.json: No cameras defined in calibration file."},
        {R"({"cameras": []})", "calibration.json", "calibration.json: No cameras defined in calibration file."},
        {R"({"cameras": []})", "rig/left.json", "rig/left.json: No cameras defined in calibration file."},
        {"{", "calibration.json", "Malformed calibration.json file."},
    };
    for (const Case &c : cases) {
        // The statement runs in a child process, and the anchored pattern has to match everything
        // it prints to stderr, so extra output fails the test too.
        EXPECT_DEATH(
            {
                CommandLineParameters record;
                api::loadCalibration(record, c.text, c.file);
            },
            "^Vexolan ERROR: " + c.message + "\n$")
            << c.text;
    }
    CommandLineParameters record;
    api::loadCalibration(record, R"({"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
        "model": "pinhole", "focalLengthX": 600, "imageWidth": 1280}]})");
    ASSERT_EQ(record.cameras.size(), 1u);
    EXPECT_EQ(record.cameras[0].intrinsics.focalLengthX, 600);
}

TEST(CalibrationLoadingTest, ALensModelThatRefusesItsCoefficientsIsNamedWithItsCamera) {
    // Coefficients whose polynomial overflows at the edge of the field of view:
    // only building the model finds it, with stand-ins for what the frames bring.
    const std::string text = R"({"cameras": [{"model": "kannala-brandt4", "distortionCoefficients": [1e308, 1e308, 0, 0],
        "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
    // Must stay alive across the load: it turns the refusal into an exception whose message can be
    // read here.
    util::FatalErrorsThrow refusalsThrow;
    CommandLineParameters record;
    try {
        api::loadCalibration(record, text, "rig.json");
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument &error) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The text after the prefix is left open.
        EXPECT_EQ(std::string(error.what()).rfind("rig.json: camera 0: kannala-brandt4 camera: the distorted radius", 0),
            0u)
            << error.what();
    }
}

TEST(CalibrationLoadingTest, AStereoPairNeedsItsCamerasApart) {
    const Eigen::Matrix4d rotated = camera(600, 320, 240, 640, 0.05).imuToCamera;
    struct Case {
        Eigen::Matrix4d first, second;
        std::string message;
    };
    // An empty message marks a pair that must be accepted. In the last row the rotations are equal
    // and the x translations are 0.05 and -0.05, which puts the cameras 0.1 m apart.
    const std::vector<Case> cases = {
        {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(),
            "cameras 0 and 1 of the calibration are 0 m apart by their imuToCamera transforms; a stereo pair needs "
            "its two cameras apart"},
        // Equal transforms whose product rounds to a few attometres.
        {rotated, rotated, "cameras 0 and 1 of the calibration are "},
        {rotated, camera(600, 320, 240, 640, -0.05).imuToCamera, ""},
    };
    for (const Case &c : cases) {
        const std::vector<Eigen::Matrix4d> imuToCameras = {c.first, c.second};
        try {
            api::requireStereoBaseline(imuToCameras, 0, 1);
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
            // Needed because every text starts with the empty string, so the prefix test alone
            // would pass when a good pair is refused.
            EXPECT_NE(c.message, "") << error.what();
        }
    }
}

TEST(CalibrationLoadingTest, ScaleFactorPerCamera) {
    const std::vector<api::CameraCalibration> cameras = {camera(600, 640, 360, 1280, 0), camera(600, 320, 240, 640, 0),
        camera(600, 320, 240, -1, 0)};
    struct Case {
        int scaledImageWidth;
        std::vector<double> requested;
        std::vector<int> arriving;
        std::vector<double> expected;
    };
    // In the fourth row 640/1280 gives 0.5 and 640/640 gives 1; the third camera has no calibrated
    // width, so its arriving 800 is ignored and the scaled width decides. In the fifth, 1280/1280
    // beats the requested 0.25, the second camera has nothing usable and gets 1, and the third
    // takes its requested 3. In the last, a request of -1 or a missing one falls back to 640/1280.
    const std::vector<Case> cases = {
        // The scaled calibration: the factor comes from the first camera's width alone.
        {640, {}, {}, {0.5, 0.5, 0.5}},
        {0, {}, {}, {1, 1, 1}},
        {-5, {}, {}, {1, 1, 1}},
        // Known widths on both sides decide, then a requested factor, then the scaled width.
        {640, {}, {640, 640, 800}, {0.5, 1, 0.5}},
        {-1, {0.25, -1, 3}, {1280, 0, 0}, {1, 1, 3}},
        {640, {0.25, -1}, {}, {0.25, 0.5, 0.5}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(api::cameraScaleFactors(cameras, c.scaledImageWidth, c.requested, c.arriving), c.expected)
            << "scaled width " << c.scaledImageWidth;
    }

    // 640 over "imageWidth" 1280 halves the focal length 600.
    odometry::Parameters parameters;
    const std::vector<double> scales = api::cameraScaleFactors(cameras, 640, {}, {});
    EXPECT_EQ(api::Calibration::build(cameras, scales, parameters)->getCamera(0).intrinsics.focalLengthX, 300);

    // Only the first camera's width matters for this error: above, the third camera lacks one and
    // still gets a factor. The parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH(api::cameraScaleFactors({camera(600, 320, 240, -1, 0)}, 640, {}, {}),
        "^Vexolan ERROR: setCalibrationJSONScaled\\(\\) requires image dimensions to be specified in the "
        "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920\n$");
}

} // namespace
