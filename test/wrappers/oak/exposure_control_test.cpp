#include "wrappers/oak/src/exposure_control.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using vexolan::daiPlugin::internal::ExposureEntry;
using vexolan::daiPlugin::internal::ExposureHistory;
using vexolan::daiPlugin::internal::ManualExposure;
using vexolan::daiPlugin::internal::manualExposureFor;

struct ExposureCase {
    const char *name;
    int sensitivity, exposure, brightness, correction;
    int minExposure, maxExposure, minSensitivity, maxSensitivity;
    int expectedExposure, expectedSensitivity;
};

TEST(DaiPluginExposure, ChoosesTheShortestExposureWhoseSensitivityFits) {
    const ExposureCase cases[] = {
        // Brightness already right: the gain model gives 800 at 1000 us, and the
        // shortest exposure whose gain stays within 1600 is 498 us.
        {"wide sensitivity limits", 800, 1000, 100, 0, 1, 33000, 100, 1600, 498, 1599},
        {"sensitivity capped at the current one", 800, 1000, 100, 0, 1, 33000, 100, 800, 1000, 800},
        // Twice as bright wanted at the maximum sensitivity: twice the exposure.
        {"brighter at the sensitivity cap", 1600, 1000, 50, 50, 1, 33000, 100, 1600, 2000, 1600},
        // A negative target gives negative gains: everything at its minimum.
        {"negative target", 800, 1000, 100, -150, 20, 33000, 100, 1600, 20, 100},
        // Limits the wrong way round: the maximum exposure, without a search.
        {"minimum exposure above the maximum", 800, 1000, 100, 0, 5000, 3000, 100, 1600, 3000, 271},
        // Even the longest exposure needs more than the maximum sensitivity.
        {"too dark for the limits", 800, 1000, 100, 155, 1, 1000, 100, 1600, 1000, 1600},
        // A black frame after a long exposure: the needed gain is beyond 32 bits at
        // every exposure, so the scene gets all the light the limits allow.
        {"black frame after a long exposure", 800, 33000, 0, 127, 1, 33000, 100, 1600, 33000, 1600},
        {"nearly black frame after a long exposure", 1600, 33000, 1, 126, 1, 33000, 100, 1600, 33000, 1600},
        // Limits up to the largest exposure: products and the search stay in range.
        {"widest exposure limits", 800, 1000, 100, 0, 0, 2147483647, 100, 800, 1000, 800},
    };
    for (const ExposureCase &c : cases) {
        vexolan::AutoExposureOutput report;
        report.correction = c.correction;
        report.brightness = static_cast<std::uint8_t>(c.brightness);
        report.minExposure = c.minExposure;
        report.maxExposure = c.maxExposure;
        report.minGain = c.minSensitivity;
        report.maxGain = c.maxSensitivity;
        ManualExposure manual = manualExposureFor(ExposureEntry{c.exposure, c.sensitivity, 1.0}, report);
        EXPECT_EQ(manual.exposureMicroseconds, c.expectedExposure) << c.name;
        EXPECT_EQ(manual.sensitivity, c.expectedSensitivity) << c.name;
    }
}

TEST(DaiPluginExposure, HistoryKeepsTheTenNewestFramesAndHandsEachOutOnce) {
    ExposureHistory history;
    for (int i = 0; i < 12; ++i) history.recordExposure(100 + i, 200 + i, 0.1 * i);

    // The first two were pushed out.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(history.readExposure(0.1).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Vexolan SDK: WARN: Could not get exposure time and gain for image with timestamp=0.100000\n");

    std::optional<ExposureEntry> entry = history.readExposure(0.1 * 4);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->exposureMicroseconds, 104);
    EXPECT_EQ(entry->sensitivity, 204);
    // Taken once; the older ones went with it, the newer ones stay.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(history.readExposure(0.1 * 4).has_value());
    EXPECT_FALSE(history.readExposure(0.1 * 3).has_value());
    ::testing::internal::GetCapturedStderr();
    entry = history.readExposure(0.1 * 11);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->exposureMicroseconds, 111);
}

TEST(DaiPluginExposure, AReportBetweenTwoFramesFindsNoneAndKeepsTheNewer) {
    ExposureHistory history;
    history.recordExposure(10, 20, 1.0);
    history.recordExposure(11, 21, 2.0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(history.readExposure(1.5).has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    std::optional<ExposureEntry> entry = history.readExposure(2.0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->sensitivity, 21);
}

} // namespace
