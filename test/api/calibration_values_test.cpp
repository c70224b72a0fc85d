#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api/calibration_loading.hpp"
#include "api/command_line_parameters.hpp"
#include "util/error_scope.hpp"

namespace {

// A stereo pair `baseline` metres apart; `first` and `second` are extra
// members of each camera (a JSON fragment starting with a comma, or empty).
std::string stereoCalibration(const std::string &first, const std::string &second = "",
    const std::string &baseline = "0.1") {
    const auto camera = [](const std::string &x, const std::string &extra) {
        return R"({"model": "pinhole", "focalLengthX": 400, "focalLengthY": 400, "principalPointX": 320,
            "principalPointY": 240, "imuToCamera": [[1,0,0,)" + x + R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]])" + extra + "}";
    };
    return R"({"cameras": [)" + camera("0", first) + "," + camera(baseline, second) + "]}";
}

std::string monoCalibration(const std::string &extra) {
    return R"({"cameras": [{"model": "pinhole", "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]])" + extra +
           "}]}";
}

// The message of the calibration's refusal while the build's errors throw, or "accepted".
std::string refusal(const std::string &calibration) {
    util::FatalErrorsThrow refusalsThrow;
    try {
        CommandLineParameters record;
        api::loadCalibration(record, calibration);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "accepted";
}

struct Case {
    std::string calibration;
    std::string message;
};

// Finite values that no camera has, and that would make the stereo rectifier's
// or the undistorter's projections overflow at the first frame. (A principal
// point is checked against the frames when the calibration gives no image size.)
TEST(CalibrationValuesTest, MagnitudesNoCameraHasAreRefusedOnEveryCamera) {
    const std::string focalRule = "; a focal length must be at most 1e+07 pixels";
    const std::vector<Case> cases = {
        {stereoCalibration(R"(, "focalLengthY": 1e40)"), "calibration.json: camera 0: focalLengthY is 1e+40" + focalRule},
        {stereoCalibration(R"(, "focalLengthX": 1e300)"),
            "calibration.json: camera 0: focalLengthX is 1e+300" + focalRule},
        {stereoCalibration("", R"(, "focalLengthY": 1e40)"),
            "calibration.json: camera 1: focalLengthY is 1e+40" + focalRule},
        {stereoCalibration("", R"(, "focalLengthX": 1e300)"),
            "calibration.json: camera 1: focalLengthX is 1e+300" + focalRule},
        {monoCalibration(R"(, "focalLengthX": 1e40)"), "calibration.json: camera 0: focalLengthX is 1e+40" + focalRule},
        {monoCalibration(R"(, "focalLengthY": 1e300)"),
            "calibration.json: camera 0: focalLengthY is 1e+300" + focalRule},
        {monoCalibration(R"(, "focalLengthX": 2e7)"), "calibration.json: camera 0: focalLengthX is 2e+07" + focalRule},
        // A baseline whose length overflows, or that no rig has.
        {R"({"cameras": [{"model": "pinhole", "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},
            {"model": "pinhole", "imuToCamera": [[1,0,0,1e300],[0,1,0,1e300],[0,0,1,0],[0,0,0,1]]}]})",
            "calibration.json: camera 1: imuToCamera places the camera 1.41421e+300 m from the IMU; a camera must "
            "lie within 1000 m of it"},
        {stereoCalibration("", "", "1000.5"),
            "calibration.json: camera 1: imuToCamera places the camera 1000.5 m from the IMU; a camera must lie "
            "within 1000 m of it"},
    };
    for (const Case &c : cases) EXPECT_EQ(refusal(c.calibration), c.message) << c.calibration;
}

TEST(CalibrationValuesTest, ValuesAtTheBoundsAreAccepted) {
    for (const std::string &calibration : {
             stereoCalibration(R"(, "focalLengthX": 1e7, "focalLengthY": 1e7)"),
             monoCalibration(R"(, "focalLengthX": 1e7, "focalLengthY": 1e7)"),
             stereoCalibration("", "", "1000"),
         }) {
        EXPECT_EQ(refusal(calibration), "accepted") << calibration;
    }
}

} // namespace
