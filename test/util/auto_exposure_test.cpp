/*
 * Tests util::AutoExposure, which measures the mean brightness of incoming frames and reports
 * exposure corrections through a callback. The first frame only sets the time reference; later
 * frames are measured once enough time has passed. A brightness outside the dead band around the
 * target yields a correction from a proportional and an accumulated part, while one inside it
 * marks the controller as converged. The fixture collects the reported outputs in a vector, and
 * frame timestamps are passed in explicitly, so no test depends on a real clock.
 */
#include "util/auto_exposure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexolan/bitmap.hpp"

namespace {

using vexolan::AutoExposureOutput;
using vexolan::ColorFormat;

constexpr int width = 64;
constexpr int height = 48;
constexpr int gray = static_cast<int>(ColorFormat::GRAY);

class AutoExposureTest : public ::testing::Test {
protected:
    // The parameters are handed over at this call, so tests fill them in beforehand. The callback
    // refers to the fixture, which must therefore outlive the controller. With withCallback false,
    // an empty std::function is passed.
    std::unique_ptr<util::AutoExposure> build(bool withCallback = true) {
        util::AutoExposure::Callback callback;
        if (withCallback) callback = [this](const AutoExposureOutput &output) { outputs.push_back(output); };
        return util::AutoExposure::build(parameters, callback);
    }

    odometry::Parameters parameters;
    std::vector<AutoExposureOutput> outputs;
};

TEST_F(AutoExposureTest, ABlackFrameAfterTheFirstGivesTheProportionalAndIntegralCorrection) {
    parameters.odometry.aeMinExposure = 11;
    parameters.odometry.aeMaxExposure = 22;
    parameters.odometry.aeMinSensitivity = 33;
    parameters.odometry.aeMaxSensitivity = 44;
    auto controller = build();
    const std::vector<std::uint8_t> black(width * height, 0);
    controller->onFrame(1.0, width, height, black.data(), gray, 0, 5);
    EXPECT_TRUE(outputs.empty()) << "the first frame only starts the clock";
    controller->onFrame(1.2, width, height, black.data(), gray, 0, 6);
    ASSERT_EQ(outputs.size(), 1u);
    // e = 127, integral = 127 * 0.2 = 25.4, correction = 25.4 / 5 + 127.
    EXPECT_EQ(outputs[0].correction, 132);
    EXPECT_EQ(outputs[0].brightness, 0);
    // The configured limits are not applied to the correction, which is far above them here; they
    // are passed through for the receiver to use. The sensitivity limits arrive as gains.
    EXPECT_EQ(outputs[0].minExposure, 11);
    EXPECT_EQ(outputs[0].maxExposure, 22);
    EXPECT_EQ(outputs[0].minGain, 33);
    EXPECT_EQ(outputs[0].maxGain, 44);
    EXPECT_DOUBLE_EQ(outputs[0].time, 1.2);
    EXPECT_EQ(outputs[0].tag, 6);
    EXPECT_FALSE(controller->isConverged());
}

TEST_F(AutoExposureTest, FramesCloserThanTheMinimumIntervalAreNotMeasured) {
    auto controller = build();
    const std::vector<std::uint8_t> black(width * height, 0);
    for (int i = 0; i <= 8; ++i) controller->onFrame(i * 0.1, width, height, black.data(), gray, 0, i);
    std::vector<int> measured;
    for (const AutoExposureOutput &output : outputs) measured.push_back(output.tag);
    // Frames come 0.1 apart. Frame 1 is too close to frame 0 and is skipped, and a skipped frame
    // does not restart the interval: otherwise frame 2 would also be only 0.1 away and nothing
    // would ever be measured.
    EXPECT_EQ(measured, (std::vector<int>{2, 4, 6, 8}));
}

TEST_F(AutoExposureTest, TheDeadBandDecidesBetweenACorrectionAndConvergence) {
    struct Case {
        std::uint8_t value;
        bool converged;
    };
    // Target 127, dead band 10: its edges count as inside.
    for (const Case c : {Case{117, true}, Case{137, true}, Case{116, false}, Case{138, false}, Case{127, true}}) {
        // Convergence stays set once reached, so each value needs a new controller, and the
        // outputs shared through the fixture must be emptied.
        outputs.clear();
        auto controller = build();
        const std::vector<std::uint8_t> image(width * height, c.value);
        controller->onFrame(0.0, width, height, image.data(), gray, 0, 0);
        controller->onFrame(0.5, width, height, image.data(), gray, 0, 0);
        EXPECT_EQ(controller->isConverged(), c.converged) << int(c.value);
        // A converged measurement sends no output at all, rather than a correction of 0.
        EXPECT_EQ(outputs.size(), c.converged ? 0u : 1u) << int(c.value);
    }
}

TEST_F(AutoExposureTest, ConvergenceStaysAndTheCorrectionNeverLeavesItsRange) {
    auto controller = build();
    const std::vector<std::uint8_t> grey(width * height, 127);
    const std::vector<std::uint8_t> white(width * height, 255);
    controller->onFrame(0.0, width, height, grey.data(), gray, 0, 0);
    controller->onFrame(1.0, width, height, grey.data(), gray, 0, 0);
    ASSERT_TRUE(controller->isConverged());
    // White gives an error of 127 - 255 = -128, added once per second. Two frames would bring the
    // integral to -256, so it reaches its limit early, and the remaining frames show that it stays
    // there.
    for (int i = 2; i < 40; ++i) controller->onFrame(i * 1.0, width, height, white.data(), gray, 0, 0);
    EXPECT_TRUE(controller->isConverged());
    ASSERT_FALSE(outputs.empty());
    // The integral saturates at -255: -255 / 5 - 128.
    EXPECT_EQ(outputs.back().correction, -179);
    EXPECT_EQ(outputs.back().brightness, 255);
}

TEST_F(AutoExposureTest, WithoutACallbackNothingIsReportedAndOnlyAnInBandSceneConverges) {
    auto controller = build(false);
    const std::vector<std::uint8_t> black(width * height, 0);
    const std::vector<std::uint8_t> grey(width * height, 120);
    // Black is 127 away from the target, so repeated measurements alone must not lead to
    // convergence, even when there is nobody to receive a correction.
    for (int i = 0; i < 5; ++i) controller->onFrame(i * 0.2, width, height, black.data(), gray, 0, 0);
    EXPECT_FALSE(controller->isConverged());
    // The value 120 is only 7 below the target, inside the dead band of 10.
    controller->onFrame(1.0, width, height, grey.data(), gray, 0, 0);
    EXPECT_TRUE(controller->isConverged());
}

TEST_F(AutoExposureTest, BrightnessIsTheMeanOfTheGridInsideTheMargins) {
    // A frame of 255 with a 2-pixel border of 0 inside 40x30 pixels, rows padded to 50 bytes.
    const int rowStride = 50;
    std::vector<std::uint8_t> framed(rowStride * 30, 0);
    for (int y = 2; y < 28; ++y)
        for (int x = 2; x < 38; ++x) framed[y * rowStride + x] = 255;
    // Colour samples average their first three bytes with integer division.
    const std::vector<std::uint8_t> rgb = {10, 20, 31, 10, 20, 31};
    // The fourth byte, 255, must be left out: (200 + 100 + 0) / 3 = 100.
    const std::vector<std::uint8_t> bgra = {200, 100, 0, 255, 200, 100, 0, 255};
    // Ten grey values: nine of 201 and one of 200.
    std::vector<std::uint8_t> tenth(10, 201);
    tenth[3] = 200;
    struct Case {
        const std::vector<std::uint8_t> *pixels;
        int width, height, format, rowStride, border, stride;
        float expected;
    };
    // With no margin, the 36x26 white pixels are averaged over all 40x30, giving 198.9. With a
    // stride of 3 the grid has 14x10 samples, of which 12x9 are white. A margin of 15 on each side
    // uses up all 30 rows, and the empty grid must give 0 rather than a division by zero.
    const Case cases[] = {
        {&framed, 40, 30, gray, rowStride, 2, 1, 255.0f},
        {&framed, 40, 30, gray, rowStride, 0, 1, 255.0f * 36 * 26 / (40 * 30)},
        // Samples at x = 0, 3, ..., 39 and y = 0, 3, ..., 27: the ones on the border are 0.
        {&framed, 40, 30, gray, rowStride, 0, 3, 255.0f * 12 * 9 / (14 * 10)},
        {&framed, 40, 30, gray, rowStride, 15, 1, 0.0f},
        {&rgb, 2, 1, static_cast<int>(ColorFormat::RGB), 0, 0, 1, 20.0f},
        {&rgb, 2, 1, static_cast<int>(ColorFormat::BGR), 0, 0, 1, 20.0f},
        {&bgra, 2, 1, static_cast<int>(ColorFormat::BGRA), 0, 0, 1, 100.0f},
        {&tenth, 10, 1, gray, 0, 0, 1, 200.9f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(util::AutoExposure::measureBrightness(c.width, c.height, c.pixels->data(), c.format,
                            c.rowStride, c.border, c.stride),
            c.expected)
            << c.width << "x" << c.height << " border " << c.border << " stride " << c.stride;
    }
}

TEST_F(AutoExposureTest, AMeanJustBelowAWholeValueIsReportedTruncated) {
    // No margin and a stride of 1 make all ten pixels count, so the mean is 2009 / 10 = 200.9.
    // That is well outside the dead band, which guarantees an output to inspect.
    parameters.odometry.aeBorder = 0;
    parameters.odometry.aeStride = 1;
    auto controller = build();
    std::vector<std::uint8_t> tenth(10, 201);
    tenth[3] = 200;
    controller->onFrame(0.0, 10, 1, tenth.data(), gray, 0, 0);
    controller->onFrame(0.2, 10, 1, tenth.data(), gray, 0, 0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].brightness, 200);
}

TEST_F(AutoExposureTest, InvalidSettingsAndFormatsAreFatal) {
    // In this style GoogleTest runs the test binary anew for each death test instead of only
    // forking, which avoids trouble with threads that already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    odometry::Parameters target;
    target.odometry.aeTargetBrightness = 256;
    EXPECT_DEATH(util::AutoExposure::build(target, {}),
        "Vexolan ERROR: Auto-exposure: invalid target brightness value 256 \\(0-255\\)");
    for (const float damping : {0.09f, 1.01f}) {
        odometry::Parameters bad;
        bad.odometry.aeDampingFactor = damping;
        EXPECT_DEATH(util::AutoExposure::build(bad, {}), "Vexolan ERROR: Auto-exposure: aeDampingFactor \\(");
    }
    // Both ends of the damping range are valid; the values just beyond them, 0.09 and 1.01, are
    // the ones refused above.
    for (const float damping : {0.1f, 1.0f}) {
        odometry::Parameters edge;
        edge.odometry.aeDampingFactor = damping;
        EXPECT_NE(util::AutoExposure::build(edge, {}), nullptr);
    }
    odometry::Parameters stride;
    stride.odometry.aeStride = 0;
    EXPECT_DEATH(util::AutoExposure::build(stride, {}), "Vexolan ERROR: Auto-exposure: aeStride must be > 0");
    const std::vector<std::uint16_t> depth(4, 0);
    // The buffer holds 16-bit samples and is cast only to fit the signature. The format is refused
    // with its numeric value in the message instead of being averaged as bytes.
    EXPECT_DEATH(util::AutoExposure::measureBrightness(2, 2,
                     reinterpret_cast<const std::uint8_t *>(depth.data()), static_cast<int>(ColorFormat::GRAY16),
                     0, 0, 1),
        "Vexolan ERROR: Auto-exposure: Unsupported color format: 7");
}

} // namespace
