/*
 * Checks the calibration document that buildCalibrationJson makes from a depthai device, using a
 * fake device in an embedded Python interpreter. The tests build a device, read its calibration,
 * and compare the parsed JSON and the returned struct with matrices that a numpy script computes
 * from the same calibration handler. device() stores the handler that expected() later queries, so
 * the two have to run in that order. Some tests also call checkDistortionModel or
 * imuToCameraForBoard directly and look at the warnings printed to stderr.
 */
#include "wrappers/oak/src/calibration.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pybind11/stl.h>

#include "api/calibration_json.hpp"
#include "api/command_line_parameters.hpp"
#include "test/wrappers/oak/embedded_python.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;
using nlohmann::json;
using Rows = std::vector<std::vector<double>>;

// Expected transforms, computed with numpy from the fake device's own calibration:
// numbers as the device's single precision, centimetres to metres.
constexpr const char *expectedTransforms = R"(
import numpy as np
import depthai as dai

def read(rows, scale):
    m = np.eye(4)
    a = np.asarray(rows, dtype=np.float32).astype(np.float64)
    n = a.shape[0]
    m[:n, :n] = a
    m[:n - 1, n - 1] *= scale
    return m

S = dai.CameraBoardSocket
def extrinsics(source, destination):
    return read(handler.getCameraExtrinsics(source, destination), 0.01)

I_A = np.asarray(imuToA)
T_AB = extrinsics(S.CAM_B, S.CAM_C)
R_L = read(handler.getStereoLeftRectificationRotation(), 1)
R_R = read(handler.getStereoRightRectificationRotation(), 1)
rectifiedA = (R_L @ I_A).tolist()
rectifiedB = (R_R @ T_AB @ I_A).tolist()
unrectifiedB = (T_AB @ I_A).tolist()
C = extrinsics(S.CAM_A, S.CAM_B)
rectifiedColorToPrimary = (R_L @ C).tolist()
colorImuToCamera = (np.linalg.inv(R_L @ C) @ R_L @ I_A).tolist()
colorIntrinsics = handler.getCameraIntrinsics(S.CAM_A, 1920, 1080)
intrinsicsC = handler.getCameraIntrinsics(S.CAM_C, 640, 400)
intrinsicsB = handler.getCameraIntrinsics(S.CAM_B, 640, 400)
)";

// Row-major, with the translation in metres in the last column. The two board transforms share
// that translation and differ only in the signs of [0][1] and [2][2], so it is the rotation that
// tells them apart.
const Matrix4 oakDS2ImuToCamera = {{{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}}};
const Matrix4 bwImuToCamera = {{{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}}};

// Nested vectors are the shape that pybind11/stl.h hands to Python as a list of lists and that
// cast<Rows>() gives back, so both sides of a comparison end up with one type.
Rows rowsOf(const Matrix4 &m) {
    Rows rows;
    for (const auto &row : m) rows.emplace_back(row.begin(), row.end());
    return rows;
}

// The JSON holds six significant digits.
void expectRowsNear(const json &actual, const Rows &expected, const std::string &what) {
    // A failed ASSERT leaves only this helper, not the calling test. Here it keeps the loop from
    // indexing past the end of a short array.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << what;
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            // Six digits put a number between 1 and 10 off by at most 0.000005, which this
            // tolerance covers; rotation entries and translations in metres are smaller still.
            EXPECT_NEAR(actual[i][j].get<double>(), expected[i][j], 1e-5) << what << " (" << i << "," << j << ")";
        }
    }
}

// k is a row-major camera matrix: focal lengths on the diagonal, principal point in the last
// column. The tolerance is wider than for transforms because the numbers are larger: one between
// 100 and 1000, written with six digits, is off by up to 0.0005.
void expectIntrinsics(const json &camera, const Rows &k, int width, int height, const std::string &what) {
    EXPECT_NEAR(camera["focalLengthX"].get<double>(), k[0][0], 1e-3) << what;
    EXPECT_NEAR(camera["focalLengthY"].get<double>(), k[1][1], 1e-3) << what;
    EXPECT_NEAR(camera["principalPointX"].get<double>(), k[0][2], 1e-3) << what;
    EXPECT_NEAR(camera["principalPointY"].get<double>(), k[1][2], 1e-3) << what;
    EXPECT_EQ(camera["imageWidth"], width) << what;
    EXPECT_EQ(camera["imageHeight"], height) << what;
}

// GoogleTest builds a new fixture for each test, so no handler carries over from one test to the
// next; the interpreter itself does stay.
class DaiPluginCalibration : public ::testing::Test {
protected:
    // The interpreter has to run before anything else touches Python, and the import works only
    // once the fake package is on the module path. Later calls of the start function return at
    // once.
    void SetUp() override {
        test_support::startPythonWithFakeDepthai();
        dai = test_support::depthai();
    }

    // A device whose calibration handler takes these keyword arguments.
    py::object device(const py::dict &calibration = py::dict()) {
        // The handler is kept so that expected() and the tests can ask it the same questions as
        // the code under test. Another call of device() replaces it.
        handler = dai.attr("CalibrationHandler")(**calibration);
        return dai.attr("Device")(py::none(), handler);
    }

    // What numpy expects of the default device, with I_A the board's transform.
    py::dict expected(const Matrix4 &imuToA) {
        // The dictionary serves as the script's globals: handler and imuToA must be in it before
        // the script runs, and each name the script assigns can be read from it afterwards.
        py::dict scope;
        scope["handler"] = handler;
        scope["imuToA"] = rowsOf(imuToA);
        py::exec(expectedTransforms, scope);
        return scope;
    }

    // The default for left is a value-initialised matrix, which means that the caller gives no
    // transform and the board name decides.
    DeviceCalibration read(const Configuration &configuration, const py::object &dev, const Matrix4 &left = {}) {
        return buildCalibrationJson(configuration, left, dev);
    }

    // Returns the message of the refusal, or a marker text when the read succeeds, so that a
    // missing error shows up as a plain mismatch. Exceptions not derived from std::runtime_error
    // pass through and fail the test.
    std::string error(const Configuration &configuration, const py::object &dev) {
        try {
            read(configuration, dev);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "(no error)";
    }

    // Both members start as null handles, which need no interpreter; that matters because the
    // fixture is constructed before SetUp starts Python.
    py::module_ dai;
    py::object handler;
};

TEST_F(DaiPluginCalibration, OakDS2DefaultsGiveTwoRectifiedPinholeCamerasAndTheColourCamera) {
    // A complete default calibration must not cause a warning, so the whole read runs under
    // capture. GoogleTest allows one stderr capture at a time, so each has to be ended before the
    // next begins.
    testing::internal::CaptureStderr();
    const DeviceCalibration calibration = read(Configuration(), device());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const py::dict numpy = expected(oakDS2ImuToCamera);
    const json document = json::parse(calibration.calibrationJson);
    // The text is compact JSON; the checks on its last characters further down depend on that.
    EXPECT_EQ(calibration.calibrationJson.find_first_of(" \n"), std::string::npos);

    ASSERT_EQ(document["cameras"].size(), 2u);
    const Rows intrinsicsC = numpy["intrinsicsC"].cast<Rows>();
    // Rectification brings both images onto one common image plane, so both cameras report the
    // intrinsics of CAM_C and neither has distortion left to describe.
    for (int i = 0; i < 2; ++i) {
        const json &camera = document["cameras"][i];
        EXPECT_EQ(camera["model"], "pinhole");
        EXPECT_FALSE(camera.contains("distortionCoefficients"));
        expectIntrinsics(camera, intrinsicsC, 640, 400, "camera " + std::to_string(i));
    }
    expectRowsNear(document["cameras"][0]["imuToCamera"], numpy["rectifiedA"].cast<Rows>(), "primary");
    // In the numpy script, A and B mean the first and second mono camera, not the sockets. Read
    // from right to left, the product goes from the IMU to CAM_B, on to CAM_C, and then into the
    // rectified frame of CAM_C.
    expectRowsNear(document["cameras"][1]["imuToCamera"], numpy["rectifiedB"].cast<Rows>(), "secondary");

    ASSERT_EQ(document["auxiliary"].size(), 1u);
    const json &color = document["auxiliary"][0];
    expectIntrinsics(color, numpy["colorIntrinsics"].cast<Rows>(), 1920, 1080, "colour");
    // The colour camera is related to the rectified primary image: the extrinsics from CAM_A to
    // CAM_B come first, then the left rectification rotation.
    expectRowsNear(color["rgbToPrimary"], numpy["rectifiedColorToPrimary"].cast<Rows>(), "rgbToPrimary");
    EXPECT_EQ(color["model"], "brown-conrady");
    ASSERT_EQ(color["distortionCoefficients"].size(), 8u);
    EXPECT_NEAR(color["distortionCoefficients"][0].get<double>(), 0.1, 1e-7);
    EXPECT_FALSE(document.contains("imuToGnss"));
    // Member order: cameras, then auxiliary, which ends the text.
    EXPECT_LT(calibration.calibrationJson.find("\"cameras\""), calibration.calibrationJson.find("\"auxiliary\""));
    // These four characters close the last array of the colour camera, the camera itself, the
    // auxiliary list and the document.
    EXPECT_EQ(calibration.calibrationJson.substr(calibration.calibrationJson.size() - 4), "]}]}");

    EXPECT_EQ(calibration.monoResolution.width, 640);
    EXPECT_EQ(calibration.monoResolution.height, 400);
    EXPECT_EQ(calibration.colorResolution.imageWidth, 1920);
    EXPECT_EQ(calibration.colorResolution.imageHeight, 1080);
    EXPECT_EQ(calibration.depthScale, 0.001);
    // The struct keeps the device's full list of fourteen, while the JSON above carries only
    // eight.
    EXPECT_EQ(calibration.colorDistortionCoefficients.size(), 14u);
    EXPECT_NEAR(calibration.colorIntrinsics[0][0], numpy["colorIntrinsics"].cast<Rows>()[0][0], 1e-3);
    // This value has not been through the JSON's rounding, so the tolerance can be far tighter. It
    // holds because the numpy side also starts from single-precision numbers and scales them in
    // double precision.
    EXPECT_NEAR(calibration.rgbToPrimary[0][3], numpy["rectifiedColorToPrimary"].cast<Rows>()[0][3], 1e-9);

    // The engine's own calibration reader takes the document.
    CommandLineParameters record;
    std::istringstream text(calibration.calibrationJson);
    api::parseCalibrationJson(record, text);
    EXPECT_EQ(record.cameras.size(), 2u);
}

TEST_F(DaiPluginCalibration, UnrectifiedCamerasCarryTheirOwnIntrinsicsAndDistortion) {
    // Two separate settings lead to unrectified cameras. They differ in camera order: monocular
    // tracking puts CAM_C first, forced unrectified stereo keeps CAM_B first.
    Configuration mono;
    mono.useStereo = false;
    Configuration unrectified;
    unrectified.forceUnrectified = true;
    for (const Configuration *configuration : {&mono, &unrectified}) {
        const bool stereo = configuration->useStereo;
        const DeviceCalibration calibration = read(*configuration, device());
        const py::dict numpy = expected(oakDS2ImuToCamera);
        // The copy is needed, since the parsed document is a temporary and a reference into it
        // would dangle after this statement.
        const json cameras = json::parse(calibration.calibrationJson)["cameras"];
        // Monocular tracks with the right camera (CAM_C), which carries I_B.
        const Rows primary = stereo ? rowsOf(oakDS2ImuToCamera) : numpy["unrectifiedB"].cast<Rows>();
        // Monocular mode still lists both cameras. CAM_B, whose transform is the board's own with
        // nothing multiplied onto it, then moves to second place.
        const Rows secondary = stereo ? numpy["unrectifiedB"].cast<Rows>() : rowsOf(oakDS2ImuToCamera);
        expectRowsNear(cameras[0]["imuToCamera"], primary, stereo ? "stereo primary" : "mono primary");
        expectRowsNear(cameras[1]["imuToCamera"], secondary, stereo ? "stereo secondary" : "mono secondary");
        // The intrinsics follow the same swap as the transforms; unlike in the rectified case,
        // each camera keeps its own matrix.
        expectIntrinsics(cameras[0], numpy[stereo ? "intrinsicsB" : "intrinsicsC"].cast<Rows>(), 640, 400, "primary");
        expectIntrinsics(cameras[1], numpy[stereo ? "intrinsicsC" : "intrinsicsB"].cast<Rows>(), 640, 400, "second");
        for (const json &camera : cameras) {
            EXPECT_EQ(camera["model"], "brown-conrady");
            EXPECT_EQ(camera["distortionCoefficients"].size(), 8u);
        }
        // CAM_B's first coefficient is 0.2, CAM_C's 0.3.
        EXPECT_NEAR(cameras[0]["distortionCoefficients"][0].get<double>(), stereo ? 0.2 : 0.3, 1e-7);
    }
}

TEST_F(DaiPluginCalibration, ColourTrackingPutsTheColourCameraFirstWithoutAuxiliary) {
    Configuration configuration;
    configuration.useColor = true;
    const DeviceCalibration calibration = read(configuration, device());
    const py::dict numpy = expected(oakDS2ImuToCamera);
    const json document = json::parse(calibration.calibrationJson);
    EXPECT_FALSE(document.contains("auxiliary"));
    const json &color = document["cameras"][0];
    EXPECT_EQ(color["imageWidth"], 640);
    // This is the 1920 x 1080 colour image at a third of its size: 1920 / 3 = 640 and 1080 / 3 =
    // 360.
    EXPECT_EQ(color["imageHeight"], 360);
    EXPECT_EQ(color["model"], "brown-conrady");
    // The script inverts R_L * C and multiplies by R_L * I_A, so the rectification rotation
    // cancels out and what remains is inverse(C) * I_A, the way from the IMU to the unrectified
    // colour camera.
    expectRowsNear(color["imuToCamera"], numpy["colorImuToCamera"].cast<Rows>(), "colour imuToCamera");
    expectRowsNear(document["cameras"][1]["imuToCamera"], numpy["rectifiedA"].cast<Rows>(), "mono primary");
    // The colour camera is itself the primary here, so the transform between them is exactly the
    // identity and can be compared without a tolerance.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(calibration.rgbToPrimary[i][j], i == j ? 1.0 : 0.0);
    EXPECT_EQ(calibration.colorResolution.imageWidth, 640);
}

TEST_F(DaiPluginCalibration, DistortionCoefficientCounts) {
    // Fewer than eight coefficients are padded with zeros under a warning. More than eight are cut
    // to eight, silently if the rest are zero and with a warning otherwise; a NaN among the rest
    // counts as not zero.
    const struct {
        const char *name;
        std::vector<float> coefficients;
        const char *warning;
        std::vector<float> written;
    } cases[] = {
        {"five", {1, 2, 3, 4, 5}, "Vexolan SDK: WARN: Expected 8 distortion coefficients, but got 5. Appending 0s...\n",
         {1, 2, 3, 4, 5, 0, 0, 0}},
        {"eight", {1, 2, 3, 4, 5, 6, 7, 8}, "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"fourteen, the last six zero", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}, "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"fourteen, one beyond the eighth set", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0.5, 0, 0, 0},
         "Vexolan SDK: WARN: Unsupported number of distortion coefficients (14), tracking quality is impaired!\n",
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"nine, the ninth NaN", {1, 2, 3, 4, 5, 6, 7, 8, NAN},
         "Vexolan SDK: WARN: Unsupported number of distortion coefficients (9), tracking quality is impaired!\n",
         {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        testing::internal::CaptureStderr();
        checkDistortionModel(out, c.coefficients);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
        // The function writes bare object members without braces, so the braces are added here to
        // get a parsable document.
        const json member = json::parse("{" + out.str() + "}");
        EXPECT_EQ(member["model"], "brown-conrady") << c.name;
        EXPECT_EQ(member["distortionCoefficients"].get<std::vector<float>>(), c.written) << c.name;
    }

    // Through the device: five coefficients of the colour camera.
    py::dict distortion;
    // Powers of two survive both single precision and six printed digits unchanged, which is why
    // the result below can be compared exactly.
    distortion["CAM_A"] = std::vector<double>{0.5, 0.25, 0.125, 0.0625, 0.03125};
    py::dict calibration;
    calibration["distortion"] = distortion;
    testing::internal::CaptureStderr();
    // The new variable hides the member function of the same name, even in its own initialiser, so
    // the call needs this->.
    const DeviceCalibration read = this->read(Configuration(), device(calibration));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan SDK: WARN: Expected 8 distortion coefficients, but got 5. Appending 0s...\n");
    EXPECT_EQ(json::parse(read.calibrationJson)["auxiliary"][0]["distortionCoefficients"].get<std::vector<double>>(),
              (std::vector<double>{0.5, 0.25, 0.125, 0.0625, 0.03125, 0, 0, 0}));
}

TEST_F(DaiPluginCalibration, BoardNamesChooseTheDefaultImuToCamera) {
    // A value-initialised matrix means that no transform was given, so the board name picks one.
    const Matrix4 unset{};
    const Matrix4 dm = imuToCameraForBoard("DM9098", unset);
    EXPECT_EQ(dm, oakDS2ImuToCamera);
    EXPECT_EQ(imuToCameraForBoard("BW1098", unset), bwImuToCamera);
    // One element is enough to recognise this transform, because the other two have 0 there.
    EXPECT_DOUBLE_EQ(imuToCameraForBoard("RAE-board", unset)[0][0], -0.026782301252137763);
    // An unknown name falls back to the BW transform and warns on each call, so the two calls
    // leave two messages in call order.
    testing::internal::CaptureStderr();
    EXPECT_EQ(imuToCameraForBoard("OAK-D", unset), bwImuToCamera);  // shorter than "OAK-D-S2"
    EXPECT_EQ(imuToCameraForBoard("XYZ", unset), bwImuToCamera);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan SDK: WARN: unrecoginzed OAK board name 'OAK-D'\nyou may need to manually set IMU-to-camera "
              "extrinsics (configuration.imuToCameraLeft)\n"
              "Vexolan SDK: WARN: unrecoginzed OAK board name 'XYZ'\nyou may need to manually set IMU-to-camera "
              "extrinsics (configuration.imuToCameraLeft)\n");

    // A transform of the caller's is kept whatever the board.
    Matrix4 given = bwImuToCamera;
    // One entry is changed so that the result cannot be mistaken for the BW fallback that this
    // unknown name would otherwise get.
    given[0][3] = 0.5;
    EXPECT_EQ(imuToCameraForBoard("XYZ", given), given);

    // Through the device, with an eeprom read-out that is a list of pairs, not a dict.
    py::list eeprom;
    eeprom.append(py::make_tuple("boardName", "XYZ"));
    py::dict calibration;
    calibration["eeprom"] = eeprom;
    Configuration unrectified;
    // Without rectification the first camera carries the board's transform as it is, so the JSON
    // can be compared with the BW matrix directly.
    unrectified.forceUnrectified = true;
    testing::internal::CaptureStderr();
    const DeviceCalibration read = this->read(unrectified, device(calibration));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unrecoginzed OAK board name 'XYZ'"), std::string::npos);
    expectRowsNear(json::parse(read.calibrationJson)["cameras"][0]["imuToCamera"], rowsOf(bwImuToCamera), "BW rows");
}

TEST_F(DaiPluginCalibration, ImuToGnssEndsTheDocument) {
    Configuration configuration;
    // The pointer is null by default, and then the member is left out of the document. These three
    // values print exactly in decimal, so the text can be compared as it stands.
    configuration.imuToGnss = std::make_shared<Vector3d>(Vector3d{0.5, -0.25, 1.5});
    const std::string text = read(configuration, device()).calibrationJson;
    const std::string end = "}],\"imuToGnss\":[0.5,-0.25,1.5]}";
    // Without this check, a text shorter than the ending would make the unsigned subtraction below
    // wrap around.
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(DaiPluginCalibration, ANonFiniteDeviceNumberIsRefused) {
    const char *message = "Vexolan SDK:  error: non-finite device calibration value";
    const float nan = std::nanf("");
    // Each row replaces one keyword argument of the fake handler and leaves the others at their
    // defaults, so a refusal can only come from that value. The last row is finite as a double but
    // beyond the largest float, about 3.4e38, and so becomes infinite on conversion.
    const struct {
        const char *name;
        const char *key;
        py::object value;
    } cases[] = {
        {"camera matrix", "intrinsics",
         py::dict(py::arg("CAM_C") = py::make_tuple(Rows{{nan, 0, 320}, {0, 800, 200}, {0, 0, 1}}, 1280, 800))},
        {"extrinsics", "poses", py::dict(py::arg("CAM_C") = Rows{{1, 0, 0, INFINITY}, {0, 1, 0, 0}, {0, 0, 1, 0},
                                                                   {0, 0, 0, 1}})},
        {"rectification", "leftRectification", py::cast(Rows{{1, 0, 0}, {0, nan, 0}, {0, 0, 1}})},
        {"colour distortion", "distortion", py::dict(py::arg("CAM_A") = std::vector<double>{0.1, nan, 0, 0, 0})},
        {"too large for single precision", "distortion",
         py::dict(py::arg("CAM_A") = std::vector<double>{1e300, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto &c : cases) {
        py::dict calibration;
        calibration[c.key] = c.value;
        // Warnings printed on the way to the refusal are not under test, so the captured text is
        // dropped.
        testing::internal::CaptureStderr();
        EXPECT_EQ(error(Configuration(), device(calibration)), message) << c.name;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(DaiPluginCalibration, RaeUsesIdentityColourCalibrationAndA720pColourCamera) {
    Configuration configuration;
    configuration.internalParameters["isRae"] = "true";
    configuration.useStereo = false;  // RAE is stereo whatever the configuration says
    py::dict rae;
    rae["boardName"] = "RAE";
    testing::internal::CaptureStderr();
    const DeviceCalibration calibration = read(configuration, device(rae));
    // The two warnings come in a fixed order, the transform first and the intrinsics second.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan SDK: WARN: Setting color->primary calibration to identity matrix!\n"
              "Vexolan SDK: WARN: Setting color camera intrinsics to identity matrix!\n");
    EXPECT_EQ(calibration.colorResolution.sensorWidth, 1280);
    EXPECT_EQ(calibration.colorResolution.sensorHeight, 720);
    EXPECT_EQ(calibration.colorResolution.imageWidth, 1280);
    EXPECT_EQ(py::str(calibration.colorResolution.sensorResolution).cast<std::string>(),
              "ColorCameraProperties.SensorResolution.THE_720_P");
    // A focal length of 1 and a zero translation show that identity matrices were used instead of
    // the device's numbers.
    EXPECT_EQ(calibration.colorIntrinsics[0][0], 1.0);
    EXPECT_EQ(calibration.rgbToPrimary[0][3], 0.0);
    // Not rectified (no stereo in the configuration), the primary camera is socket A.
    const json cameras = json::parse(calibration.calibrationJson)["cameras"];
    // The first camera has the board's transform itself. In monocular order it would be multiplied
    // by the extrinsics between the mono cameras, so this also shows that useStereo = false had no
    // effect.
    expectRowsNear(cameras[0]["imuToCamera"], rowsOf(imuToCameraForBoard("RAE", {})), "primary is CAM_B");

    configuration.internalParameters["useRaeBackCameras"] = "True";
    testing::internal::CaptureStderr();
    // The result is not needed; the read is made for the calls it leaves in the handler.
    read(configuration, device(rae));
    testing::internal::GetCapturedStderr();
    // device(rae) has just replaced the handler, so this is the call list of the second read. With
    // the back cameras chosen, the first extrinsics asked for are those from CAM_D to CAM_E.
    const py::list calls = handler.attr("calls");
    EXPECT_TRUE(py::object(calls[0]).equal(py::make_tuple("getCameraExtrinsics", "CAM_D", "CAM_E")));
}

} // namespace
} // namespace vexolan::daiPlugin
