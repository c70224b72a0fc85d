#include "replay/auxiliary_camera.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json entry(const json &rgbToPrimary) {
    return {{"rgbToPrimary", rgbToPrimary}, {"imageWidth", 64}, {"imageHeight", 48}, {"focalLengthX", 50.0},
        {"focalLengthY", 52.0}, {"principalPointX", 32.0}, {"principalPointY", 24.0}};
}

TEST(AuxiliaryCameraTest, ReadsTheTransformOfThreeOrFourRows) {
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
    EXPECT_EQ(camera.model->getIntrinsics().model, 0);
}

TEST(AuxiliaryCameraTest, DistortionCoefficientsChooseBrownConrady) {
    json withDistortion = entry(json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    withDistortion["distortionCoefficients"] = {0.1, -0.05, 0.001, 0.002, 0.01, 0.0, 0.0, 0.0};
    const AuxiliaryCamera camera = readAuxiliaryCamera({{"auxiliary", json::array({withDistortion})}});
    ASSERT_TRUE(camera.model);
    EXPECT_EQ(camera.model->getIntrinsics().model, 2);
    EXPECT_EQ(camera.model->getIntrinsics().distortionCoefficients.size(), 8u);
}

TEST(AuxiliaryCameraTest, NoEntryMeansNoCamera) {
    for (const json &calibration : {json{{"cameras", json::array()}}, json{{"auxiliary", json::array()}},
             json::array({1, 2}), json()}) {
        SCOPED_TRACE(calibration.dump());
        const AuxiliaryCamera camera = readAuxiliaryCamera(calibration);
        EXPECT_FALSE(camera.camera);
        EXPECT_EQ(camera.toPrimary[0][0], 1.0);
        EXPECT_EQ(camera.toPrimary[0][3], 0.0);
    }
}

TEST(AuxiliaryCameraTest, RefusesMalformedEntries) {
    const json shapes[] = {
        json::array({{1, 0}, {0, 1}}),
        json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1}, {0, 0, 0, 1}}),
        json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}}),
    };
    for (const json &shape : shapes) {
        SCOPED_TRACE(shape.dump());
        EXPECT_THROW(readAuxiliaryCamera({{"auxiliary", json::array({entry(shape)})}}), std::runtime_error);
    }
    EXPECT_THROW(readAuxiliaryCamera({{"auxiliary", entry(json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}))}}),
        json::type_error);
    json noWidth = entry(json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    noWidth.erase("imageWidth");
    EXPECT_THROW(readAuxiliaryCamera({{"auxiliary", json::array({noWidth})}}), json::out_of_range);
}

} // namespace
