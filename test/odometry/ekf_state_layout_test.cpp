/*
 * Checks how a layout built from the parameters maps each state block to its first index, and how
 * the total size follows. The tests vary the two optional blocks, the trail length and the point
 * count, and compare with indices worked out by hand, where -1 marks a block that is left out.
 * Requests outside the enumeration and the block names are covered too.
 */
#include "odometry/ekf_state_layout.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;

TEST(EkfStateLayoutTest, OptionalBlocksFollowTheBiasesInOrder) {
    struct Case {
        double accScaleStd;
        bool timeOffset;
        std::array<int, 8> indices;
    };
    // Three entries each for position, velocity and the two biases and four for the orientation
    // put the first optional block at 16. The scale block takes 3 entries and the time offset 1,
    // so with both on the trail starts at 16 + 3 + 1 = 20. A negative or NaN standard deviation
    // must act like zero.
    const Case cases[] = {
        {0.0, true, {0, 3, 6, 10, 13, -1, 16, 17}},
        {0.0, false, {0, 3, 6, 10, 13, -1, -1, 16}},
        {0.05, false, {0, 3, 6, 10, 13, 16, -1, 19}},
        {0.05, true, {0, 3, 6, 10, 13, 16, 19, 20}},
        {-1.0, true, {0, 3, 6, 10, 13, -1, 16, 17}},
        {std::numeric_limits<double>::quiet_NaN(), true, {0, 3, 6, 10, 13, -1, 16, 17}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.initialAccTransformStd = c.accScaleStd;
        parameters.odometry.estimateTimeShift = c.timeOffset;
        const EkfStateLayout layout(parameters);
        for (int v = 0; v < 8; ++v)
            EXPECT_EQ(layout.index(static_cast<EkfVariable>(v)), c.indices[v])
                << "block " << v << ", scale std " << c.accScaleStd << ", time offset " << c.timeOffset;
        EXPECT_EQ(layout.size(), c.indices[7] + 7 * 20);
        // The current pose is addressed the same way whatever the optional blocks.
        EXPECT_EQ(layout.positionIndex(-1), 0);
        EXPECT_EQ(layout.orientationIndex(-1), 6);
        EXPECT_EQ(layout.positionIndex(0), c.indices[7]);
        EXPECT_EQ(layout.orientationIndex(0), c.indices[7] + 3);
        EXPECT_EQ(layout.positionIndex(19), c.indices[7] + 7 * 19);
        EXPECT_EQ(layout.orientationIndex(19), c.indices[7] + 7 * 19 + 3);
    }
}

TEST(EkfStateLayoutTest, SizeCountsTrailAndPoints) {
    odometry::Parameters parameters;
    // 17 entries ahead of the trail plus 20 poses of 7; the two points below add 3 each, giving
    // 163.
    EXPECT_EQ(EkfStateLayout(parameters).size(), 157);
    parameters.odometry.statePointCount = 2;
    const EkfStateLayout withPoints(parameters);
    EXPECT_EQ(withPoints.size(), 163);
    EXPECT_EQ(withPoints.trailLength, 20);
    EXPECT_EQ(withPoints.pointCount, 2);
    parameters.odometry.cameraTrailLength = 1;
    parameters.odometry.statePointCount = 0;
    EXPECT_EQ(EkfStateLayout(parameters).size(), 17 + 7);
}

TEST(EkfStateLayoutTest, InvalidBlockPrintsAnErrorAndContinues) {
    // The braces matter: with parentheses this line would declare a function.
    const EkfStateLayout layout{odometry::Parameters()};
    testing::internal::CaptureStderr();
    // A block that is merely switched off gives -1 silently; a value outside the enumeration also
    // prints an error.
    EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(layout.index(static_cast<EkfVariable>(8)), -1);
    EXPECT_EQ(layout.index(static_cast<EkfVariable>(-1)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan ERROR: Invalid EkfVariable for index()\nVexolan ERROR: Invalid EkfVariable for index()\n");
}

TEST(EkfStateLayoutTest, EveryBlockHasItsName) {
    const char *names[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
    ASSERT_EQ(odometry::ekfVariableNames.size(), 8u);
    for (int v = 0; v < 8; ++v) EXPECT_EQ(odometry::ekfVariableNames.at(static_cast<EkfVariable>(v)), names[v]);
}

} // namespace
