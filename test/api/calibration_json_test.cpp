#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/calibration_json.hpp"
#include "api/command_line_parameters.hpp"

namespace {

const char *const identityMatrix = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// A camera object with the given model and extra members (a JSON fragment starting with a comma, or empty).
std::string cameraJson(const std::string &model, const std::string &extra = "") {
    return std::string(R"({"imuToCamera": )") + identityMatrix + R"(, "model": ")" + model + "\"" + extra + "}";
}

std::string documentWithCameras(const std::vector<std::string> &cameras) {
    std::string text = R"({"cameras": [)";
    for (std::size_t i = 0; i < cameras.size(); ++i) text += (i ? "," : "") + cameras[i];
    return text + "]}";
}

void parse(CommandLineParameters &record, const std::string &text) {
    std::istringstream stream(text);
    api::parseCalibrationJson(record, stream);
}

Eigen::Matrix4d columnMajor(const odometry::ColumnMajorTransform &transform) {
    return Eigen::Map<const Eigen::Matrix4d>(transform.data());
}

TEST(CalibrationJsonTest, ReadsCamerasLidarsAndRigTransforms) {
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
    EXPECT_EQ(second.shutterRollTimeSeconds, 0);
    EXPECT_FALSE(second.rollingShutterLeftToRight);

    const odometry::Parameters &parameters = record.parameters;
    Eigen::Matrix4d expectedImuToOutput;
    expectedImuToOutput << 1, 0, 0, 5, 0, 0, -1, 6, 0, 1, 0, 7, 0, 0, 0, 1;
    EXPECT_EQ(columnMajor(parameters.imuToOutput), expectedImuToOutput);
    EXPECT_EQ(parameters.imuToGnss, (std::array<double, 3>{0.5, -0.25, 1}));
    ASSERT_EQ(parameters.lidars.size(), 2u);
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
    const std::vector<Case> cases = {
        {cameraJson("pinhole", R"(, "distortionCoefficients": [1, 2, 3])"), 0, {1, 2, 3}, -1},
        {cameraJson("kannala-brandt4", R"(, "distortionCoefficients": [1, 2, 3, 4])"), 1, {1, 2, 3, 4}, -1},
        {cameraJson("brown-conrady", R"(, "distortionCoefficients": [1, 2, 3, 4, 5])"), 2, {1, 2, 3, 4, 5}, -1},
        {cameraJson("omnidir", R"(, "distortionCoefficients": [1, 2, 3, 4, 5, 6])"), 4, {1, 2, 3, 4, 5, 6}, -1},
        // The singular key wins over the plural one, in either order.
        {cameraJson("pinhole", R"(, "distortionCoefficient": [7], "distortionCoefficients": [1, 2, 3])"), 0, {7}, -1},
        {cameraJson("pinhole", R"(, "distortionCoefficients": [1, 2, 3], "distortionCoefficient": [7])"), 0, {7}, -1},
        // Widths are truncated to an int; a boolean counts as 0 or 1.
        {cameraJson("pinhole", R"(, "imageWidth": 1280.9)"), 0, {}, 1280},
        {cameraJson("pinhole", R"(, "imageWidth": true)"), 0, {}, 1},
    };
    for (const Case &c : cases) {
        CommandLineParameters record;
        parse(record, documentWithCameras({c.camera}));
        ASSERT_EQ(record.cameras.size(), 1u) << c.camera;
        EXPECT_EQ(record.cameras[0].intrinsics.model, c.model) << c.camera;
        EXPECT_EQ(record.cameras[0].intrinsics.distortionCoefficients, c.coefficients) << c.camera;
        EXPECT_EQ(record.cameras[0].imageWidth, c.imageWidth) << c.camera;
    }
}

TEST(CalibrationJsonTest, OnlyTheFirstTwoCamerasSetTheFisheyeFlag) {
    for (const char *model : {"kannala-brandt4", "kannala-brandt18", "omnidir"}) {
        for (std::size_t index = 0; index < 3; ++index) {
            std::vector<std::string> cameras(3, cameraJson("pinhole"));
            cameras[index] = cameraJson(model);
            CommandLineParameters record;
            parse(record, documentWithCameras(cameras));
            EXPECT_EQ(record.parameters.tracker.trackerOptionP, index < 2) << model << " at " << index;
        }
    }
    CommandLineParameters record;
    record.parameters.tracker.trackerOptionP = true;
    parse(record, documentWithCameras({cameraJson("pinhole")}));
    EXPECT_TRUE(record.parameters.tracker.trackerOptionP) << "the parser never clears the flag";
}

TEST(CalibrationJsonTest, AbsentMembersReplaceOrKeepTheRecord) {
    for (const char *text : {"{}", R"({"cameras": []})", R"({"cameras": null})"}) {
        CommandLineParameters record;
        record.cameras.resize(2);
        record.parameters.imuToOutput[12] = 3;
        record.parameters.imuToGnss = {1, 2, 3};
        record.parameters.lidars.resize(1);
        parse(record, text);
        EXPECT_TRUE(record.cameras.empty()) << text;
        EXPECT_TRUE(record.parameters.lidars.empty()) << text;
        EXPECT_EQ(record.parameters.imuToOutput, odometry::identityTransform()) << text;
        EXPECT_EQ(record.parameters.imuToGnss, (std::array<double, 3>{1, 2, 3})) << text;
    }
}

TEST(CalibrationJsonTest, FormatErrorsAreFatal) {
    const std::string lidar = R"({"model": "Ouster OS0-64", "imuToLidar": )" + std::string(identityMatrix) + "}";
    struct Case {
        std::string text;
        std::string message;
    };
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
            "`kannala-brandt4` or `brown-conrady`."},
        {documentWithCameras({cameraJson("")}),
            "calibration.json: Field `model` of camera 0 is the unknown model ``. Expected `pinhole`, "
            "`kannala-brandt4` or `brown-conrady`."},
        // Widths beyond int are refused; converting them would be undefined.
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": 4e10)")}),
            "calibration.json: Field `imageWidth` of camera 0 is out of range: 4e\\+10."},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": -3000000000)")}),
            "calibration.json: Field `imageWidth` of camera 0 is out of range: -3000000000."},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": 18446744073709551615)")}),
            "calibration.json: Field `imageWidth` of camera 0 is out of range: 9223372036854775807."},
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
        {R"({"lidars": [{"model": "Ouster OS0-64"}]})", "Json has no key: imuToLidar"},
        {R"({"lidars": [)" + lidar + R"(, {"imuToLidar": )" + identityMatrix + "}]}",
            "calibration.json: Field `model` is missing for lidar 1."},
        {R"({"lidars": [{"model": "Velodyne", "imuToLidar": )" + std::string(identityMatrix) + "}]}",
            "Unknown lidar model `Velodyne`."},
        {R"({"lidars": [)" + lidar + "," + lidar + "]}", "Multiple lidars with the same model are not supported."},
    };
    for (const Case &c : cases) {
        // Death-test messages are regular expressions; the texts contain no special characters but dots.
        EXPECT_DEATH(
            {
                CommandLineParameters record;
                parse(record, c.text);
            },
            "^Vexolan ERROR: " + c.message + "\n$")
            << c.text;
    }
}

TEST(CalibrationJsonTest, WrongValueTypesThrowTheJsonLibraryTypeErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {documentWithCameras({cameraJson("pinhole", R"(, "focalLengthX": "600")")}),
            "type must be number, but is string"},
        {documentWithCameras({cameraJson("pinhole", R"(, "principalPointY": false)")}),
            "type must be number, but is boolean"},
        {documentWithCameras({cameraJson("pinhole", R"(, "imageWidth": "640")")}),
            "type must be number, but is string"},
        {documentWithCameras({cameraJson("pinhole", R"(, "rollingShutterLeftToRight": 1)")}),
            "type must be boolean, but is number"},
        {documentWithCameras({std::string(R"({"imuToCamera": )") + identityMatrix + R"(, "model": 0})"}),
            "type must be string, but is number"},
        {documentWithCameras({cameraJson("pinhole", R"(, "distortionCoefficients": 0.1)")}),
            "type must be array, but is number"},
        {documentWithCameras({R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,"0"],[0,0,0,1]]})"}),
            "type must be number, but is string"},
        {documentWithCameras({R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],7,[0,0,0,1]]})"}),
            "cannot use operator[] with a numeric argument with number"},
        {R"({"cameras": {"first": {}}})", "cannot use operator[] with a numeric argument with object"},
        {"[]", "cannot use operator[] with a string argument with array"},
        {R"({"lidars": {"model": "Livox MID-70"}})", "cannot use at() with object"},
        {R"({"imuToGnss": [0.1, "0.2", 0.3]})", "type must be number, but is string"},
    };
    for (const Case &c : cases) {
        CommandLineParameters record;
        try {
            parse(record, c.text);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const nlohmann::json::type_error &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
