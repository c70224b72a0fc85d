/*
 * Tests api::parseCalibrationJson, which reads a JSON document from a stream into a
 * CommandLineParameters record: cameras go to record.cameras, while the rig transforms, the lidars
 * and the fisheye flag go to record.parameters. Documents are written out as text or put together
 * by cameraJson and documentWithCameras. Refused documents are checked in two ways: by the death
 * of a child process and its printed message, or through refusal, which has fatal errors thrown as
 * exceptions and returns their text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/calibration_json.hpp"
#include "api/command_line_parameters.hpp"
#include "util/error_scope.hpp"

namespace {

// A valid rigid transform in JSON text, so that a case built on it fails for the member under test
// and not for its matrix.
const char *const identityMatrix = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// A camera object with the given model and extra members (a JSON fragment starting with a comma, or empty).
std::string cameraJson(const std::string &model, const std::string &extra = "") {
    // The extra members land after the model and inside the closing brace: cameraJson("pinhole",
    // R"(, "imageWidth": true)") ends in "model": "pinhole", "imageWidth": true}. Nothing is
    // escaped, so both arguments must already be valid inside JSON.
    return std::string(R"({"imuToCamera": )") + identityMatrix + R"(, "model": ")" + model + "\"" + extra + "}";
}

std::string documentWithCameras(const std::vector<std::string> &cameras) {
    std::string text = R"({"cameras": [)";
    // The comma goes before each entry but the first, since JSON allows no trailing one. Entries
    // are pasted as they are and need not be objects; an error case passes "[1, 2]".
    for (std::size_t i = 0; i < cameras.size(); ++i) text += (i ? "," : "") + cameras[i];
    return text + "]}";
}

// The content comes from text alone; file is just the name that messages give to the calibration.
// The caller owns the record and may fill it beforehand to see what parsing replaces.
void parse(CommandLineParameters &record, const std::string &text, const std::string &file = "calibration.json") {
    std::istringstream stream(text);
    api::parseCalibrationJson(record, stream, file);
}

Eigen::Matrix4d columnMajor(const odometry::ColumnMajorTransform &transform) {
    // Eigen matrices are column-major by default, so the 16 numbers can be mapped as stored:
    // element (2, 3) is number 3 * 4 + 2 = 14. Returning a matrix by value copies them, so the
    // result does not depend on the transform's lifetime.
    return Eigen::Map<const Eigen::Matrix4d>(transform.data());
}

TEST(CalibrationJsonTest, ReadsCamerasLidarsAndRigTransforms) {
    // The transforms with a turn are not symmetric, so swapping rows and columns would show, and
    // the two cameras differ in which members they give. The last two members check that unknown
    // keys are passed over.
    const std::string text = R"({
        "cameras": [
            {"imuToCamera": [[0, -1, 0, 0.1], [1, 0, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]],
             "model": "pinhole", "focalLengthX": 600, "focalLengthY": 601.5,
             "principalPointX": 320.25, "principalPointY": 240,
             "distortionCoefficients": [0.1, -0.01, 0.001], "imageWidth": 640, "imageHeight": 480,
             "shutterRollTimeSeconds": 0.02, "rollingShutterLeftToRight": true},
            {"imuToCamera": [[1, 0, 0, -0.1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
             "model": "kannala-brandt18", "distortionCoefficients": [0.1, 0.2, 0.3, 0.4]}
        ],
        "imuToOutput": [[1, 0, 0, 5], [0, 0, -1, 6], [0, 1, 0, 7], [0, 0, 0, 1]],
        "imuToGnss": [0.5, -0.25, 1],
        "lidars": [
            {"model": "Ouster OS0-64", "imuToLidar": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0.4], [0, 0, 0, 1]]},
            {"model": "Livox MID-70", "imuToLidar": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0.8], [0, 0, 0, 1]]}
        ],
        "auxiliary": [{"rgbToPrimary": "not read here"}],
        "unknownKey": {"ignored": true}
    })";
    CommandLineParameters record;
    parse(record, text);
    ASSERT_EQ(record.cameras.size(), 2u);

    const api::CameraCalibration &first = record.cameras[0];
    Eigen::Matrix4d expectedImuToCamera;
    // Eigen's comma initializer fills row by row whatever the storage order, so the numbers stand
    // in the same order as in the JSON rows.
    expectedImuToCamera << 0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1;
    EXPECT_EQ(first.imuToCamera, expectedImuToCamera);
    EXPECT_EQ(first.intrinsics.model, 0);
    EXPECT_EQ(first.intrinsics.focalLengthX, 600);
    EXPECT_EQ(first.intrinsics.focalLengthY, 601.5);
    EXPECT_EQ(first.intrinsics.principalPointX, 320.25);
    EXPECT_EQ(first.intrinsics.principalPointY, 240);
    EXPECT_EQ(first.intrinsics.distortionCoefficients, (std::vector<double>{0.1, -0.01, 0.001}));
    EXPECT_EQ(first.imageWidth, 640);
    EXPECT_EQ(first.shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(first.rollingShutterLeftToRight);

    // Unset values keep their markers; the 18-coefficient name with 4 coefficients is
    // still model 1, and the camera factory later picks the 4-coefficient model.
    const api::CameraCalibration &second = record.cameras[1];
    EXPECT_EQ(second.intrinsics.model, 1);
    EXPECT_EQ(second.intrinsics.distortionCoefficients.size(), 4u);
    EXPECT_EQ(second.intrinsics.focalLengthX, -1);
    EXPECT_EQ(second.intrinsics.principalPointY, -1);
    EXPECT_EQ(second.imageWidth, -1);
    // The readout time has no -1 marker: left out, it is 0, the same as a written 0.
    EXPECT_EQ(second.shutterRollTimeSeconds, 0);
    EXPECT_FALSE(second.rollingShutterLeftToRight);

    const odometry::Parameters &parameters = record.parameters;
    Eigen::Matrix4d expectedImuToOutput;
    expectedImuToOutput << 1, 0, 0, 5, 0, 0, -1, 6, 0, 1, 0, 7, 0, 0, 0, 1;
    EXPECT_EQ(columnMajor(parameters.imuToOutput), expectedImuToOutput);
    EXPECT_EQ(parameters.imuToGnss, (std::array<double, 3>{0.5, -0.25, 1}));
    ASSERT_EQ(parameters.lidars.size(), 2u);
    // The lidars keep the document's order: the Ouster entry comes first and has number 1, the
    // Livox entry second with number 0. The differing z offsets, 0.4 and 0.8, show that each
    // matrix stayed with its own model.
    EXPECT_EQ(parameters.lidars[0].model, 1u);
    EXPECT_EQ(columnMajor(parameters.lidars[0].imuToLidar)(2, 3), 0.4);
    EXPECT_EQ(parameters.lidars[1].model, 0u);
    EXPECT_EQ(columnMajor(parameters.lidars[1].imuToLidar)(2, 3), 0.8);
    EXPECT_TRUE(parameters.tracker.trackerOptionP) << "a fisheye second camera sets the fisheye flag";
}

TEST(CalibrationJsonTest, ModelsDistortionKeysAndWidths) {
    struct Case {
        std::string camera;
        int model;
        std::vector<double> coefficients;
        int imageWidth;
    };
    // The expected numbers are 0 for pinhole, 1 for kannala-brandt, 2 for brown-conrady and 4 for
    // omnidir. A width of -1 means that the camera gave none. The omnidir list has 0.5 in fourth
    // place because that coefficient must lie within [0, 1]; carrying on the count with 4 would
    // get the camera refused.
    const std::vector<Case> cases = {
        {cameraJson("pinhole", R"(, "distortionCoefficients": [1, 2, 3])"), 0, {1, 2, 3}, -1},
        {cameraJson("kannala-brandt4", R"(, "distortionCoefficients": [1, 2, 3, 4])"), 1, {1, 2, 3, 4}, -1},
        {cameraJson("brown-conrady", R"(, "distortionCoefficients": [1, 2, 3, 4, 5, 6, 7, 8])"), 2,
            {1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {cameraJson("omnidir", R"(, "distortionCoefficients": [1, 2, 3, 0.5, 5, 6])"), 4, {1, 2, 3, 0.5, 5, 6}, -1},
        // The singular key wins over the plural one, in either order.
        {cameraJson("pinhole", R"(, "distortionCoefficient": [7, 8, 9], "distortionCoefficients": [1, 2, 3])"), 0,
            {7, 8, 9}, -1},
        {cameraJson("pinhole", R"(, "distortionCoefficients": [1, 2, 3], "distortionCoefficient": [7, 8, 9])"), 0,
            {7, 8, 9}, -1},
        // A kannala-brandt camera reads the first four of more coefficients.
        {cameraJson("kannala-brandt4", R"(, "distortionCoefficients": [1, 2, 3, 4, 5])"), 1, {1, 2, 3, 4, 5}, -1},
        // Widths are truncated to an int; a boolean counts as 0 or 1.
        {cameraJson("pinhole", R"(, "imageWidth": 1280.9)"), 0, {}, 1280},
        {cameraJson("pinhole", R"(, "imageWidth": true)"), 0, {}, 1},
    };
    for (const Case &c : cases) {
        // A new record for each case, so nothing parsed earlier can satisfy a later check.
        CommandLineParameters record;
        parse(record, documentWithCameras({c.camera}));
        // Must be an ASSERT: the checks below index camera 0, which would be out of bounds in an
        // empty list. A failure here also ends the loop, so the remaining cases do not run.
        ASSERT_EQ(record.cameras.size(), 1u) << c.camera;
        EXPECT_EQ(record.cameras[0].intrinsics.model, c.model) << c.camera;
        // The list is stored whole: the five coefficients given to a kannala-brandt4 camera come
        // out as five.
        EXPECT_EQ(record.cameras[0].intrinsics.distortionCoefficients, c.coefficients) << c.camera;
        EXPECT_EQ(record.cameras[0].imageWidth, c.imageWidth) << c.camera;
    }
}

TEST(CalibrationJsonTest, OnlyTheFirstTwoCamerasSetTheFisheyeFlag) {
    for (const char *model : {"kannala-brandt4", "kannala-brandt18", "omnidir"}) {
        for (std::size_t index = 0; index < 3; ++index) {
            // All three cameras start as pinholes and one is then replaced, so a set flag can only
            // come from the camera at index.
            std::vector<std::string> cameras(3, cameraJson("pinhole"));
            cameras[index] = cameraJson(model);
            CommandLineParameters record;
            parse(record, documentWithCameras(cameras));
            EXPECT_EQ(record.parameters.tracker.trackerOptionP, index < 2) << model << " at " << index;
        }
    }
    CommandLineParameters record;
    // Set before parsing, as if another source had asked for it. Code that assigned the result of
    // its own camera check, instead of only ever setting the flag, would turn it to false here.
    record.parameters.tracker.trackerOptionP = true;
    parse(record, documentWithCameras({cameraJson("pinhole")}));
    EXPECT_TRUE(record.parameters.tracker.trackerOptionP) << "the parser never clears the flag";
}

TEST(CalibrationJsonTest, AbsentMembersReplaceOrKeepTheRecord) {
    // A null camera list counts as an absent one, although other wrong types for cameras are
    // refused.
    for (const char *text : {"{}", R"({"cameras": []})", R"({"cameras": null})"}) {
        CommandLineParameters record;
        record.cameras.resize(2);
        // Element 12 is row 0, column 3 in column-major order, the x translation, so the transform
        // differs from the identity before parsing.
        record.parameters.imuToOutput[12] = 3;
        record.parameters.imuToGnss = {1, 2, 3};
        record.parameters.lidars.resize(1);
        parse(record, text);
        EXPECT_TRUE(record.cameras.empty()) << text;
        EXPECT_TRUE(record.parameters.lidars.empty()) << text;
        EXPECT_EQ(record.parameters.imuToOutput, odometry::identityTransform()) << text;
        // The exception among these members: without imuToGnss in the document the earlier offset
        // stays, while the cameras, the lidars and imuToOutput are reset.
        EXPECT_EQ(record.parameters.imuToGnss, (std::array<double, 3>{1, 2, 3})) << text;
    }
}

TEST(CalibrationJsonTest, FormatErrorsAreFatal) {
    // A complete lidar entry. Placed before a broken one it moves the expected index to 1, and
    // given twice it makes the duplicate model.
    const std::string lidar = R"({"model": "Ouster OS0-64", "imuToLidar": )" + std::string(identityMatrix) + "}";
    // Rows with two strings keep the default file name; a third string replaces it. The message is
    // a regular expression without the common prefix, which the loop adds.
    struct Case {
        std::string text;
        std::string message;
        // The name the calibration is given by.
        std::string file = "calibration.json";
    };
    // Several cases also pin the order of the checks: {"imuToCamera": 1} has no model either, yet
    // the matrix is reported, so the matrix comes first. A camera that is an array is reported as
    // lacking imuToCamera, whereas a lidar that is a string is reported by its type. The plus in
    // 4e\\+10 is escaped because it is an operator in the pattern. The width 18446744073709551615,
    // which is 2^64 - 1, is reported as 9223372036854775807, the largest signed 64-bit number.
    const std::vector<Case> cases = {
        {R"({"cameras": [)", "Malformed calibration.json file."},
        {"", "Malformed calibration.json file."},
        {documentWithCameras({cameraJson("pinhole"), R"({"model": "pinhole"})"}),
            "calibration.json: Field `imuToCamera` is missing for camera 1."},
        {documentWithCameras({"[1, 2]"}), "calibration.json: Field `imuToCamera` is missing for camera 0."},
        {documentWithCameras({std::string(R"({"imuToCamera": )") + identityMatrix + "}"}),
            "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, `kannala-brandt4` or "
            "`brown-conrady`."},
        // A model outside the table is refused rather than read as an undistorted pinhole.
        {documentWithCameras({cameraJson("pinhole"), cameraJson("brown-conradi")}),
            "calibration.json: Field `model` of camera 1 is the unknown model `brown-conradi`. Expected `pinhole`, "
            "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`."},
        {documentWithCameras({cameraJson("")}),
            "calibration.json: Field `model` of camera 0 is the unknown model ``. Expected `pinhole`, "
            "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`."},
        // Widths beyond int are refused; converting them would be undefined.
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": 4e10)")}),
            "calibration.json: camera 0: imageWidth is out of range: 4e\\+10."},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": -3000000000)")}),
            "calibration.json: camera 0: imageWidth is out of range: -3000000000."},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": 18446744073709551615)")}),
            "calibration.json: camera 0: imageWidth is out of range: 9223372036854775807."},
        {documentWithCameras({cameraJson("pinhole"), R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,0,1]]})"}),
            "calibration.json: Field `imuToCamera` is not a 4x4 matrix for camera 1."},
        {documentWithCameras({R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1],[0,0,0,1]]})"}),
            "calibration.json: Field `imuToCamera` is not a 4x4 matrix for camera 0."},
        {documentWithCameras({R"({"imuToCamera": 1})"}),
            "calibration.json: Field `imuToCamera` is not a 4x4 matrix for camera 0."},
        {R"({"imuToOutput": [[1,0,0,0,0],[0,1,0,0,0],[0,0,1,0,0],[0,0,0,1,0]]})",
            "calibration.json: Field `imuToOutput` is not a 4x4 matrix."},
        {R"({"lidars": [)" + lidar + R"(, {"model": "Livox MID-70", "imuToLidar": [[1]]}]})",
            "calibration.json: Field `imuToLidar` is not a 4x4 matrix for lidar 1."},
        {R"({"imuToGnss": [0.1, 0.2]})", "calibration.json: Field `imuToGnss` must hold 3 numbers."},
        {R"({"imuToGnss": [0.1, 0.2, 0.3, 0.4]})", "calibration.json: Field `imuToGnss` must hold 3 numbers."},
        {R"({"imuToGnss": 0.1})", "calibration.json: Field `imuToGnss` must hold 3 numbers."},
        {R"({"lidars": [{"model": "Ouster OS0-64"}]})", "calibration.json: lidar 0: Json has no key: imuToLidar"},
        {R"({"lidars": [)" + lidar + R"(, {"model": "Livox MID-70"}]})",
            "calibration.json: lidar 1: Json has no key: imuToLidar"},
        {R"({"lidars": [)" + lidar + R"(, "Livox MID-70"]})",
            "calibration.json: lidar 1 must be a JSON object, but is string"},
        {R"({"lidars": [{"model": "Ouster OS0-64"}]})", "rig/left.json: lidar 0: Json has no key: imuToLidar",
            "rig/left.json"},
        {documentWithCameras({cameraJson("fisheye")}),
            "rig/left.json: Field `model` of camera 0 is the unknown model `fisheye`. Expected `pinhole`, "
            "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`.",
            "rig/left.json"},
        {R"({"lidars": [)" + lidar + R"(, {"imuToLidar": )" + identityMatrix + "}]}",
            "calibration.json: Field `model` is missing for lidar 1."},
        {R"({"lidars": [{"model": "Velodyne", "imuToLidar": )" + std::string(identityMatrix) + "}]}",
            "Unknown lidar model `Velodyne`."},
        {R"({"lidars": [)" + lidar + "," + lidar + "]}", "Multiple lidars with the same model are not supported."},
    };
    // Each statement runs in a child process, so the exit it causes does not stop the loop. The
    // anchors around the pattern leave no room for other output before or after the message.
    for (const Case &c : cases) {
        // Death-test messages are regular expressions; the texts contain no special characters but dots.
        EXPECT_DEATH(
            {
                CommandLineParameters record;
                parse(record, c.text, c.file);
            },
            "^Vexolan ERROR: " + c.message + "\n$")
            << c.text;
    }
}

// The message a document's refusal gives while the build's errors throw, or
// "accepted" when the document parses.
std::string refusal(const std::string &text) {
    // Has to exist before the parse and live through it, since fatal errors are thrown only while
    // it does. Staying in one process is what lets the long lists below run without a child
    // process for each document.
    util::FatalErrorsThrow refusalsThrow;
    try {
        CommandLineParameters record;
        parse(record, text);
    } catch (const std::invalid_argument &error) {
        // The text is the bare message: the expected strings compared with it have neither the
        // "Vexolan ERROR: " prefix nor the line end that the death tests match. Exceptions of
        // other types are not caught here and fail the test.
        return error.what();
    }
    return "accepted";
}

// Here the message is compared as an exact string and not as a pattern, so the plus in 1e+200
// needs no escape.
struct Refusal {
    std::string text;
    std::string message;
};

void expectRefusals(const std::vector<Refusal> &cases) {
    // A document that parses gives "accepted", which differs from the expected message, so a
    // missing refusal fails as well. EXPECT_EQ lets the remaining cases run after a failure.
    for (const Refusal &c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(CalibrationJsonTest, WrongValueTypesNameTheFileTheOwnerAndTheField) {
    // Continues a lidar object after its model and closes it. Its first element is null, which
    // must be refused and not read as 0.
    const std::string lidarMatrix = R"(, "imuToLidar": [[null,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    // Indices in the messages count from 0, so imuToCamera[2][3] is the last number of the third
    // row. A row that is no array, such as the 7, is reported as a wrong shape and not as a wrong
    // type. Members of the document itself, such as imuToGnss, are named without a camera or
    // lidar. A boolean is refused for principalPointY, although imageWidth takes one, and
    // rollingShutterLeftToRight in turn refuses the number 1.
    expectRefusals({
        {documentWithCameras({cameraJson("pinhole", R"(, "focalLengthX": "600")")}),
            "calibration.json: camera 0: focalLengthX must be a number, but is string"},
        {documentWithCameras({cameraJson("pinhole"), cameraJson("pinhole", R"(, "principalPointY": false)")}),
            "calibration.json: camera 1: principalPointY must be a number, but is boolean"},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": "640")")}),
            "calibration.json: camera 0: imageWidth must be a number, but is string"},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageHeight": [480])")}),
            "calibration.json: camera 0: imageHeight must be a number, but is array"},
        {documentWithCameras({cameraJson("pinhole", R"(, "shutterRollTimeSeconds": "fast")")}),
            "calibration.json: camera 0: shutterRollTimeSeconds must be a number, but is string"},
        {documentWithCameras({cameraJson("pinhole", R"(, "rollingShutterLeftToRight": 1)")}),
            "calibration.json: camera 0: rollingShutterLeftToRight must be a boolean, but is number"},
        {documentWithCameras({std::string(R"({"imuToCamera": )") + identityMatrix + R"(, "model": 0})"}),
            "calibration.json: camera 0: model must be a string, but is number"},
        {documentWithCameras({cameraJson("pinhole", R"(, "distortionCoefficients": 0.1)")}),
            "calibration.json: camera 0: distortionCoefficients must be an array of numbers, but is number"},
        {documentWithCameras({cameraJson("pinhole", R"(, "distortionCoefficient": [0.1, "0.2", 0.3])")}),
            "calibration.json: camera 0: distortionCoefficient[1] must be a number, but is string"},
        {documentWithCameras({R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,"0"],[0,0,0,1]]})"}),
            "calibration.json: camera 0: imuToCamera[2][3] must be a number, but is string"},
        {documentWithCameras({R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],7,[0,0,0,1]]})"}),
            "calibration.json: Field `imuToCamera` is not a 4x4 matrix for camera 0."},
        {R"({"cameras": {"first": {}}})", "calibration.json: cameras must be an array, but is object"},
        {"[]", "calibration.json: the document must be a JSON object, but is array"},
        {R"({"lidars": {"model": "Livox MID-70"}})", "calibration.json: lidars must be an array, but is object"},
        {std::string(R"({"lidars": [{"model": 3, "imuToLidar": )") + identityMatrix + "}]}",
            "calibration.json: lidar 0: model must be a string, but is number"},
        {R"({"lidars": [{"model": "Livox MID-70")" + lidarMatrix + "]}",
            "calibration.json: lidar 0: imuToLidar[0][0] must be a number, but is null"},
        {R"({"imuToOutput": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,"1"]]})",
            "calibration.json: imuToOutput[3][3] must be a number, but is string"},
        {R"({"imuToGnss": [0.1, "0.2", 0.3]})", "calibration.json: imuToGnss[1] must be a number, but is string"},
    });
}

TEST(CalibrationJsonTest, ValuesTheCamerasCannotUseAreRefused) {
    // Builds a document with a single camera, hence camera 0 in the messages of the cases that use
    // it.
    const auto camera = [](const std::string &model, const std::string &extra) {
        return documentWithCameras({cameraJson(model, extra)});
    };
    // The fixed end of the message; each case puts the refused number in front of it, in the form
    // in which the parser prints it.
    const std::string focalRule = "; a focal length must be a finite number of at least 1 pixel";
    const std::string notRigid = " is not a rigid transform: its upper-left 3x3 block must be a rotation and its "
                                 "last row 0 0 0 1";
    // Needed because cameraJson writes the identity matrix; here the matrix under test takes its
    // place.
    const auto withImuToCamera = [](const std::string &matrix) {
        return documentWithCameras({R"({"model": "pinhole", "imuToCamera": )" + matrix + "}"});
    };
    // The -1 cases matter because the record uses -1 for values not given: a written one must be
    // refused and not pass as missing. With both distortion keys present the singular one is read,
    // so the count of 1 is reported although the plural list has a valid 3. Among the matrices,
    // the one scaled by 2 has axes of the wrong length, the one with -1 in its third row has unit
    // axes but is a mirror image with determinant -1, and the one ending in 2 fails only by its
    // last row.
    expectRefusals({
        // A given focal length is never taken for the missing one (-1 included: no writer gives it).
        {camera("pinhole", R"(, "focalLengthX": -5)"), "calibration.json: camera 0: focalLengthX is -5" + focalRule},
        {camera("pinhole", R"(, "focalLengthX": -1)"), "calibration.json: camera 0: focalLengthX is -1" + focalRule},
        {camera("pinhole", R"(, "focalLengthX": 0)"), "calibration.json: camera 0: focalLengthX is 0" + focalRule},
        {camera("pinhole", R"(, "focalLengthY": 0.5)"), "calibration.json: camera 0: focalLengthY is 0.5" + focalRule},
        {documentWithCameras({cameraJson("pinhole"), cameraJson("pinhole", R"(, "focalLengthY": 1e-300)")}),
            "calibration.json: camera 1: focalLengthY is 1e-300" + focalRule},
        {camera("pinhole", R"(, "principalPointX": -1)"),
            "calibration.json: camera 0: principalPointX is -1; a principal point must be a finite number of at "
            "least 0"},
        {camera("pinhole", R"(, "principalPointY": 1e200, "imageHeight": 480)"),
            "calibration.json: camera 0: principalPointY is 1e+200, beyond the imageHeight of 480; the principal "
            "point must lie on the image"},
        {camera("pinhole", R"(, "principalPointX": 640.5, "imageWidth": 640)"),
            "calibration.json: camera 0: principalPointX is 640.5, beyond the imageWidth of 640; the principal "
            "point must lie on the image"},
        {camera("pinhole", R"(, "imageWidth": 0)"),
            "calibration.json: camera 0: imageWidth is 0; an image size must be at least 1 pixel"},
        {camera("pinhole", R"(, "imageHeight": -1)"),
            "calibration.json: camera 0: imageHeight is -1; an image size must be at least 1 pixel"},
        {camera("pinhole", R"(, "shutterRollTimeSeconds": -0.01)"),
            "calibration.json: camera 0: shutterRollTimeSeconds is -0.01; a readout time must be a finite number "
            "of at least 0 seconds"},
        // Coefficient counts the models cannot take, named by the key that was read.
        {camera("pinhole", R"(, "distortionCoefficients": [0.1, 0.01])"),
            "calibration.json: camera 0: distortionCoefficients has 2 coefficients; the pinhole model takes 0, 3 or 8 "
            "(or a single 0)"},
        {camera("pinhole", R"(, "distortionCoefficients": [0, 0, 0], "distortionCoefficient": [0.1])"),
            "calibration.json: camera 0: distortionCoefficient has 1 coefficient; the pinhole model takes 0, 3 or 8 "
            "(or a single 0)"},
        {camera("kannala-brandt4", R"(, "distortionCoefficients": [0.1, 0.01, 0.001])"),
            "calibration.json: camera 0: distortionCoefficients has 3 coefficients; the kannala-brandt4 model takes 4 "
            "(18 for the full kannala-brandt18 model)"},
        {camera("brown-conrady", R"(, "distortionCoefficients": [0.1, 0.01, 0, 0])"),
            "calibration.json: camera 0: distortionCoefficients has 4 coefficients; the brown-conrady model takes 8"},
        {camera("omnidir", R"(, "distortionCoefficients": [0, 0, 0, 0.5, 0])"),
            "calibration.json: camera 0: distortionCoefficients has 5 coefficients; the omnidir model takes 6"},
        {camera("omnidir", R"(, "distortionCoefficients": [0, 0, 0, 1.5, 0, 0])"),
            "calibration.json: camera 0: distortionCoefficients[3] is 1.5; the omnidir model needs its mirror "
            "parameter xi within [0, 1]"},
        // Transforms the engine would invert or read as a rotation.
        {withImuToCamera("[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]"), "calibration.json: camera 0: imuToCamera" + notRigid},
        {withImuToCamera("[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]"), "calibration.json: camera 0: imuToCamera" + notRigid},
        {withImuToCamera("[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]"), "calibration.json: camera 0: imuToCamera" + notRigid},
        {withImuToCamera("[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,2]]"), "calibration.json: camera 0: imuToCamera" + notRigid},
        {R"({"imuToOutput": [[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]})", "calibration.json: imuToOutput" + notRigid},
    });
}

TEST(CalibrationJsonTest, UsableValuesAtTheLimitsAreAccepted) {
    const auto camera = [](const std::string &model, const std::string &extra) {
        return documentWithCameras({cameraJson(model, extra)});
    };
    // The limits themselves are allowed: a focal length of 1, a principal point of 480 in an image
    // 480 high, an omnidir fourth coefficient of 1. A kannala-brandt4 camera passes with one
    // coefficient, although three are refused. In the rounded rotation the third row has the
    // squared length 1 + 0.000225 + 0.0004 = 1.000625, so a rotation check with a much tighter
    // tolerance would refuse it.
    for (const std::string &text : {
             camera("pinhole", R"(, "focalLengthX": 1, "focalLengthY": 1)"),
             camera("pinhole", R"(, "principalPointX": 0, "principalPointY": 480, "imageWidth": 640, "imageHeight": 480)"),
             // Without an image size, a principal point is checked against the frames.
             camera("pinhole", R"(, "principalPointX": 5000)"),
             camera("pinhole", R"(, "distortionCoefficients": [0])"),
             camera("pinhole", R"(, "distortionCoefficients": [0, 0, 0, 0, 0, 0, 0, 0])"),
             camera("kannala-brandt4", R"(, "distortionCoefficients": [0.1])"),
             camera("kannala-brandt18", R"(, "distortionCoefficients": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])"),
             camera("omnidir", R"(, "distortionCoefficients": [0, 0, 0, 1, 0, 0])"),
             camera("pinhole", R"(, "shutterRollTimeSeconds": 0)"),
             // A rotation written with three decimals is still one.
             documentWithCameras({R"({"model": "pinhole", "imuToCamera": [[-0.015, -1.0, 0.010, 0.056],
                 [-0.020, -0.010, -1.0, -0.011], [1.0, -0.015, -0.020, -0.039], [0, 0, 0, 1]]})"}),
         }) {
        // Comparing the returned text, and not just success, makes a failure print the reason for
        // the refusal.
        EXPECT_EQ(refusal(text), "accepted") << text;
    }
}

TEST(CalibrationJsonTest, MessagesNameTheCalibrationFileTheyAreGiven) {
    // Needed here as well, since this test calls the parser directly and not through refusal;
    // without it the error would end the process before the catch block is reached.
    util::FatalErrorsThrow refusalsThrow;
    CommandLineParameters record;
    std::istringstream text(documentWithCameras({cameraJson("pinhole", R"(, "focalLengthX": -5)")}));
    try {
        // The name has a directory in it, and the message must repeat it whole, not just its last
        // part.
        api::parseCalibrationJson(record, text, "/rigs/left.json");
        // The only other check sits in the catch block, so without this line a parse that succeeds
        // would let the test pass.
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument &error) {
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error.what(), "/rigs/left.json: camera 0: focalLengthX is -5; a focal length must be a finite "
                                   "number of at least 1 pixel");
    }
}

} // namespace
