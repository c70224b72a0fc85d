/*
 * Tests a colour list stored as plain bytes, where the channel count is fixed by the first add and
 * later reads divide the bytes by it. Colours go in as floats, bytes or gray values and come out
 * as three bytes or as floats scaled by 1/255.
 */
#include "util/color_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace {

TEST(ColorArrayTest, FloatComponentsAreTruncatedAndClamped) {
    struct Case {
        float value;
        std::uint8_t expected;
    };
    // 200 * 255 = 51000 wraps to a negative 16-bit value, which clamps to 0.
    const Case cases[] = {{1.0f, 255}, {-0.1f, 0}, {0.5f, 127}, {2.0f, 255}, {0.0f, 0}, {200.0f, 0}};
    for (const Case &c : cases) {
        util::ColorArray colors;
        colors.addRgbFloat(c.value, 0.0f, 1.0f);
        std::uint8_t rgb[3];
        colors.getRgb(0, rgb);
        EXPECT_EQ(rgb[0], c.expected) << c.value;
        EXPECT_EQ(rgb[1], 0);
        EXPECT_EQ(rgb[2], 255);
    }
}

TEST(ColorArrayTest, GrayIsReplicatedAndTheFirstAddFixesTheChannels) {
    util::ColorArray colors;
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.size(), 0u);
    // On an empty array the float getter returns black, whereas getRgb throws for an index past
    // the end.
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Zero());
    colors.addGray(0x1ff);
    std::uint8_t rgb[3];
    colors.getRgb(0, rgb);
    EXPECT_EQ(rgb[0], 0xff);
    EXPECT_EQ(rgb[1], 0xff);
    EXPECT_EQ(rgb[2], 0xff);
    // Later RGB adds append their bytes under the single channel.
    colors.addRgb(1, 2, 3);
    EXPECT_EQ(colors.size(), 4u);
    // The bytes are now 255, 1, 2, 3 under one channel, so index 2 is the single byte 2, repeated
    // three times.
    EXPECT_EQ(colors.getRgbFloat(2), Eigen::Vector3f(2, 2, 2) / 255.0f);
    // Clearing also forgets the channel count; otherwise the next RGB add would count as three
    // colours.
    colors.clear();
    EXPECT_TRUE(colors.empty());
    colors.addRgb(10, 20, 30);
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f(10, 20, 30) / 255.0f);
}

TEST(ColorArrayTest, PartialColoursAndOutOfRangeReads) {
    util::ColorArray colors;
    colors.addRgb(1, 2, 3);
    colors.addRgb(4, 5, 6);
    colors.addGray(7);
    // Seven bytes under three channels: two whole colours.
    EXPECT_EQ(colors.size(), 2u);
    EXPECT_FALSE(colors.empty());
    std::uint8_t rgb[3];
    // Colour 2 would start at byte 6, which exists, but bytes 7 and 8 do not, so a partial colour
    // is refused as well.
    EXPECT_THROW(colors.getRgb(2, rgb), std::out_of_range);
    try {
        colors.getRgb(3, rgb);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

} // namespace
