/*
 * Checks the value semantics of the input record that carries one step's sensor data. Flags say
 * which groups are present, while the containers hold the data itself, and the two can disagree
 * after a reset. The tests build a filled record, then copy, move or reset it and look at both
 * sides.
 */
#include "odometry/input_data.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

using odometry::InputData;

InputData filledRecord() {
    InputData d;
    d.time = 3.5;
    d.number = 12;
    d.hasFrames = true;
    d.frames.emplace_back(3.5);
    d.frames[0].features.push_back({1, 2, 3});
    d.hasImages = true;
    d.images[0] = util::Bitmap::createZeroed(4, 3, vexolan::ColorFormat::GRAY);
    d.hasVps = true;
    d.vpsRays.push_back({});
    d.hasLidar = true;
    d.lidar.points.resize(3);
    d.hasPoseLine = true;
    d.poseLine = "a pose line long enough to live outside any small-string buffer";
    d.triggerTag = 4;
    return d;
}

TEST(InputDataTest, DefaultsMarkEveryGroupAbsent) {
    const InputData d;
    EXPECT_EQ(d.time, 0.0);
    EXPECT_EQ(d.number, -1);
    EXPECT_EQ(d.triggerTag, -1);
    // One assertion covers all the flags, so a failure does not tell which one was set.
    EXPECT_FALSE(d.hasAcc || d.hasGyro || d.hasAltitude || d.hasVps || d.hasFrames || d.hasImages || d.hasGnss ||
                 d.hasLidar || d.hasExternalPose || d.hasPoseLine || d.hasFeatures);
    const InputData::Frame frame(2.5);
    EXPECT_EQ(frame.time, 2.5);
    EXPECT_EQ(frame.width, -1);
    EXPECT_EQ(frame.depthScale, -1.0);
    EXPECT_EQ(frame.colorFormat, vexolan::ColorFormat::BGR);
    EXPECT_EQ(frame.cameraParameters.principalPointY, -1);
}

TEST(InputDataTest, CopiesShareImagesAndMovesLeaveTheSourceEmpty) {
    InputData source = filledRecord();
    // Taken before the move, so that the moved record's image can still be compared with it once
    // the source is empty.
    const InputData copy = source;
    EXPECT_EQ(copy.images.at(0), source.images.at(0)) << "a copy shares the pixels";
    EXPECT_EQ(copy.frames[0].features.size(), 1u);
    EXPECT_EQ(copy.poseLine, source.poseLine);

    const InputData moved = std::move(source);
    EXPECT_EQ(moved.number, 12);
    EXPECT_EQ(moved.images.at(0), copy.images.at(0));
    EXPECT_EQ(moved.lidar.points.size(), 3u);
    EXPECT_TRUE(source.frames.empty());
    EXPECT_TRUE(source.images.empty());
    EXPECT_TRUE(source.vpsRays.empty());
    EXPECT_TRUE(source.lidar.points.empty());
    // The standard promises only a valid but unspecified value for a moved-from string, so this
    // pins down more than the language guarantees.
    EXPECT_TRUE(source.poseLine.empty());
}

TEST(InputDataTest, ResetClearsFlagsAndKeepsValues) {
    InputData d = filledRecord();
    d.resetForRefill();
    EXPECT_EQ(d.time, 0.0);
    EXPECT_EQ(d.number, -1);
    EXPECT_EQ(d.triggerTag, -1);
    EXPECT_FALSE(d.hasFrames || d.hasImages || d.hasVps || d.hasLidar || d.hasPoseLine);
    // The old contents survive the reset, so code reading a refilled record must go by the flags
    // and not by container sizes.
    EXPECT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.lidar.points.size(), 3u);
}

} // namespace
