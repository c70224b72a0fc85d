/*
 * Tests how readAuxiliaryCamera turns the "auxiliary" array of a calibration into a camera model
 * and a 4x4 transform. There are three outcomes: a camera, no camera with an identity transform,
 * or a refusal whose message names the file and the offending value. The tests start from one
 * valid entry and change a single part of it, so a result can be traced to that part.
 */
#include "replay/auxiliary_camera.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error_scope.hpp"

namespace {

using nlohmann::json;

// A valid entry apart from the transform, which the caller supplies. The two focal lengths differ,
// so swapping them would be noticed.
json entry(const json &rgbToPrimary) {
    return {{"rgbToPrimary", rgbToPrimary}, {"imageWidth", 64}, {"imageHeight", 48}, {"focalLengthX", 50.0},
        {"focalLengthY", 52.0}, {"principalPointX", 32.0}, {"principalPointY", 24.0}};
}

TEST(AuxiliaryCameraTest, ReadsTheTransformOfThreeOrFourRows) {
    // The numbers 1 to 16 run row by row and all differ, so a transposed or shifted read fails:
    // row 1, column 2 must be 4 * 1 + 2 + 1 = 7.
    const json full = json::array({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
    AuxiliaryCamera camera = readAuxiliaryCamera({{"auxiliary", json::array({entry(full)})}});
    ASSERT_TRUE(camera.camera);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(camera.toPrimary[i][k], 4 * i + k + 1);
    }

    // Three rows are the rotation alone: the rest stays that of the identity.
    const json rotation = json::array({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}});
    camera = readAuxiliaryCamera({{"auxiliary", json::array({entry(rotation)})}});
    const std::array<std::array<double, 4>, 4> expected = {
        {{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(camera.toPrimary, expected);
    const auto intrinsics = camera.camera->getIntrinsicMatrix();
    EXPECT_EQ(intrinsics[0][0], 50.0);
    EXPECT_EQ(intrinsics[1][1], 52.0);
    EXPECT_EQ(intrinsics[0][2], 32.0);
    // Without distortion coefficients the model number is 0; the next test expects 2 once they are
    // given.
    EXPECT_EQ(camera.model->getIntrinsics().model, 0);
}

TEST(AuxiliaryCameraTest, DistortionCoefficientsChooseBrownConrady) {
    json withDistortion = entry(json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // Eight values, the count the reader insists on; the refusal test shows that four are turned
    // down.
    withDistortion["distortionCoefficients"] = {0.1, -0.05, 0.001, 0.002, 0.01, 0.0, 0.0, 0.0};
    const AuxiliaryCamera camera = readAuxiliaryCamera({{"auxiliary", json::array({withDistortion})}});
    ASSERT_TRUE(camera.model);
    EXPECT_EQ(camera.model->getIntrinsics().model, 2);
    EXPECT_EQ(camera.model->getIntrinsics().distortionCoefficients.size(), 8u);
}

TEST(AuxiliaryCameraTest, NoEntryMeansNoCamera) {
    // An object without the key, an empty list, a top-level array and a null value all mean that
    // there is no camera, and none of them is an error.
    for (const json &calibration : {json{{"cameras", json::array()}}, json{{"auxiliary", json::array()}},
             json::array({1, 2}), json()}) {
        SCOPED_TRACE(calibration.dump());
        const AuxiliaryCamera camera = readAuxiliaryCamera(calibration);
        EXPECT_FALSE(camera.camera);
        EXPECT_EQ(camera.toPrimary[0][0], 1.0);
        EXPECT_EQ(camera.toPrimary[0][3], 0.0);
    }
}

// The message of the refusal while the build's errors throw, or "accepted".
std::string refusal(const json &calibration) {
    // Fatal errors throw while this object lives, so the refusal can be caught here instead of
    // ending the test program.
    util::FatalErrorsThrow refusalsThrow;
    try {
        readAuxiliaryCamera(calibration, "rig.json");
    } catch (const std::invalid_argument &error) {
        // Just std::invalid_argument is caught; an exception of another type leaves the function
        // and fails the test.
        return error.what();
    }
    return "accepted";
}

TEST(AuxiliaryCameraTest, RefusesMalformedEntriesAndUnusableValuesNamingThem) {
    const json rotation = json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    // Returns a calibration with one key of a fresh valid entry replaced, or removed when the
    // value is the discarded marker. A null would not do as the marker, since it is a value an
    // entry can really hold.
    const auto with = [&](const char *key, const json &value) {
        json changed = entry(rotation);
        if (value.is_discarded()) {
            changed.erase(key);
        } else {
            changed[key] = value;
        }
        return json{{"auxiliary", json::array({changed})}};
    };
    const json missing = json(json::value_t::discarded);
    // Shared by three cases: too few rows and columns, four rows with one of 3 numbers, and three
    // rows with one of 4. Mixed row lengths are refused, not filled up.
    const std::string shape = "rig.json: auxiliary camera: rgbToPrimary must be 3 rows of 3 numbers or 4 rows of 4";
    struct Case {
        json calibration;
        std::string message;
    };
    // The numeric cases sit on different sides of the limits: 4e10 is more than a 32-bit integer
    // holds, and 1e-300 is positive but still below the smallest focal length of 1.
    const std::vector<Case> cases = {
        {with("rgbToPrimary", json::array({{1, 0}, {0, 1}})), shape},
        {with("rgbToPrimary", json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1}, {0, 0, 0, 1}})), shape},
        {with("rgbToPrimary", json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}})), shape},
        {with("rgbToPrimary", json::array({{1, 0, 0}, {0, 1, "0"}, {0, 0, 1}})),
            "rig.json: auxiliary camera: rgbToPrimary[1][2] must be a number, but is string"},
        {json{{"auxiliary", entry(rotation)}}, "rig.json: auxiliary must be an array, but is object"},
        {json{{"auxiliary", json::array({7})}}, "rig.json: auxiliary camera must be an object, but is number"},
        {with("imageWidth", missing), "rig.json: auxiliary camera: imageWidth is missing"},
        {with("imageHeight", "48"), "rig.json: auxiliary camera: imageHeight must be a number, but is string"},
        {with("imageWidth", 0), "rig.json: auxiliary camera: imageWidth is 0; an image size must be at least 1 pixel"},
        {with("imageWidth", 4e10), "rig.json: auxiliary camera: imageWidth is out of range: 4e+10."},
        {with("focalLengthX", "50"), "rig.json: auxiliary camera: focalLengthX must be a number, but is string"},
        {with("focalLengthX", -5),
            "rig.json: auxiliary camera: focalLengthX is -5; a focal length must be a finite number of at least 1 "
            "pixel"},
        {with("focalLengthY", 1e-300),
            "rig.json: auxiliary camera: focalLengthY is 1e-300; a focal length must be a finite number of at least "
            "1 pixel"},
        {with("principalPointY", 1e200),
            "rig.json: auxiliary camera: principalPointY is 1e+200, beyond the imageHeight of 48; the principal "
            "point must lie on the image"},
        {with("principalPointX", -1),
            "rig.json: auxiliary camera: principalPointX is -1; a principal point must be a finite number of at "
            "least 0"},
        {with("distortionCoefficients", json::array({0.1, 0, 0, 0})),
            "rig.json: auxiliary camera: distortionCoefficients has 4 coefficients; the brown-conrady model takes 8"},
        {with("distortionCoefficients", 0.1),
            "rig.json: auxiliary camera: distortionCoefficients must be an array of numbers, but is number"},
    };
    for (const Case &c : cases) EXPECT_EQ(refusal(c.calibration), c.message) << c.calibration.dump();
    // The upper limit is inclusive: a principal point of 64 on an image 64 wide is accepted.
    EXPECT_EQ(refusal(with("principalPointX", 64)), "accepted");
}

} // namespace
