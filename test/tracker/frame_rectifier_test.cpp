/*
 * Checks how a FrameRectifier adds undistorted or rectified copies to a frame set and where it
 * leaves the disparity matrix of a stereo pair. The tests fill a set with flat grey images, build
 * a rectifier from it and the calibration matrices, then call rectify() on that set or a later
 * one. Where tracking roles matter, a FrameSetConfig is configured after rectify(), and the
 * partner indices and camera matrices of the copies are read after that step. The last test passes
 * sets or calibrations that do not fit and expects the process to end or an exception.
 */
#include "tracker/frame_rectifier.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

using test_fixtures::greyBitmap;
using test_fixtures::pinhole;
using tracker::Frame;
using tracker::FrameRectifier;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Sample checks read row HEIGHT / 2 = 30 and column WIDTH / 2 = 40, the principal point that
// fill() gives its cameras, well away from the image borders.
constexpr int WIDTH = 80;
constexpr int HEIGHT = 60;

// Three cameras: the second 0.1 m right of the first, the third above it.
std::vector<Eigen::Matrix4d> imuToCameras() {
    // The translation is the IMU origin seen from the camera, so its sign is opposite to the
    // camera's position: x = -0.1 puts the camera 0.1 m to the right, and y = 0.1 puts it above,
    // as image y points down.
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    return {util::rigidTransform(I, Eigen::Vector3d(0, 0, 0)), util::rigidTransform(I, Eigen::Vector3d(-0.1, 0, 0)),
        util::rigidTransform(I, Eigen::Vector3d(0, 0.1, 0))};
}

// Frames with distinct grey images and slightly distorted lens models; frames
// listed in withoutImage carry no pixels.
void fill(FrameSet &frameSet, std::size_t count, const std::vector<std::size_t> &withoutImage = {}) {
    frameSet.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        Frame &frame = *frameSet.frames[i];
        // A set can be filled more than once: in the death test frame 1 has pixels after one call
        // and must have none after the next.
        frame.clear();
        tracker::CameraIntrinsics intrinsics;
        // Focal lengths run 70, 71, 72 and so on, so no two frames share a lens model.
        intrinsics.focalLengthX = intrinsics.focalLengthY = 70 + i;
        intrinsics.principalPointX = 40;
        intrinsics.principalPointY = 30;
        intrinsics.distortionCoefficients = {-0.05, 0.01, 0.001};
        frame.camera = tracker::Camera::build(intrinsics, WIDTH, HEIGHT);
        if (std::find(withoutImage.begin(), withoutImage.end(), i) == withoutImage.end()) {
            // Gives 50, 100, 150, 200 for frames 0 to 3. The value must stay below 256: frame 5
            // would get 300, which wraps to 44.
            frame.bitmap = greyBitmap(WIDTH, HEIGHT, static_cast<std::uint8_t>(50 + 50 * i));
        } else {
            // With no bitmap to take a size from, the frame has to state its own.
            frame.setWidth(WIDTH);
            frame.setHeight(HEIGHT);
        }
    }
}

odometry::Parameters undistortion() {
    odometry::Parameters parameters;
    parameters.tracker.undistortImages = true;
    return parameters;
}

// A lone image has no stereo partner, so rectify() appends one undistorted copy and the copy's
// disparity matrix stays zero.
TEST(FrameRectifierTest, UndistortedSingleFrameGainsAPrimaryStandIn) {
    const odometry::Parameters parameters = undistortion();
    FrameSet frameSet;
    fill(frameSet, 1);
    // The calibration holds three matrices for a single frame. Spare entries are accepted; too few
    // throw, as the death test shows.
    const auto rectifier = FrameRectifier::build(frameSet, imuToCameras(), parameters);
    rectifier->rectify(frameSet, imuToCameras());
    ASSERT_EQ(frameSet.frames.size(), 2u);
    const Frame &appended = *frameSet.frames[1];
    ASSERT_TRUE(appended.bitmap);
    ASSERT_TRUE(appended.camera);
    EXPECT_NE(appended.camera, frameSet.frames[0]->camera);
    // The target camera is an undistorted pinhole model of the source size.
    EXPECT_EQ(appended.camera->getIntrinsics().model, 0);
    EXPECT_TRUE(appended.camera->getIntrinsics().distortionCoefficients.empty());
    EXPECT_EQ(appended.bitmap->getWidth(), WIDTH);
    // The source is uniformly 50, so resampling must give about 50 at the centre; the tolerance
    // leaves room for rounding.
    EXPECT_NEAR(appended.bitmap->getOpenCvMat().at<std::uint8_t>(HEIGHT / 2, WIDTH / 2), 50, 1);
    EXPECT_TRUE(appended.disparityToDepth.isZero(0));

    // Configured, the stand-in is the tracked frame.
    const auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::build());
    // getFramesToTrack() takes no configuration argument, so the set is given its configuration
    // before the call.
    frameSet.config = config;
    config->configure(frameSet, imuToCameras(), {}, parameters);
    EXPECT_TRUE(appended.isPrimary());
    EXPECT_EQ(appended.getPartnerIndex(), 0);
    // The copy sits at index 1 but carries its source's matrix, not imuToCameras()[1], which
    // belongs to a different camera.
    EXPECT_EQ(appended.getCameraMatrix(), imuToCameras()[0]);
    std::vector<const Frame *> tracked;
    frameSet.getFramesToTrack(tracked);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0], &appended);
}

TEST(FrameRectifierTest, OnlyTheFirstTwoImageFramesArePairedAndAppendedFramesAreReused) {
    const odometry::Parameters parameters = undistortion();
    odometry::Parameters noOverlaps = parameters;
    // Mode 1 yields no stereo overlaps, which keeps the role checks below apart from overlap
    // computation.
    noOverlaps.tracker.stereoOverlapMode = 1;
    {
        // Of three image frames, 0 and 1 are paired and 2 is left alone.
        FrameSet three;
        fill(three, 3);
        const auto rectifier = FrameRectifier::build(three, imuToCameras(), parameters);
        rectifier->rectify(three, imuToCameras());
        // Three sources plus one copy for each half of the pair: the copies of frames 0 and 1 land
        // at indices 3 and 4.
        ASSERT_EQ(three.frames.size(), 5u);
        const auto config = FrameSetConfig::build();
        config->configure(three, imuToCameras(), {}, noOverlaps);
        EXPECT_EQ(three.frames[3]->getPartnerIndex(), 0);
        EXPECT_EQ(three.frames[4]->getPartnerIndex(), 1);
        EXPECT_TRUE(three.frames[2]->disparityToDepth.isZero(0));
        // Copies 3 and 4 take the places of sources 0 and 1, while frame 2 has no copy and is
        // tracked itself. The vectors are compared in order.
        EXPECT_EQ(config->getRoles().trackingFrames, (std::vector<std::size_t>{3, 4, 2}));
    }
    FrameSet frameSet;
    fill(frameSet, 4, {1});
    // Frame 1 has no image, so frame 2 is the first frame's partner.
    const std::vector<Eigen::Matrix4d> matrices = {
        imuToCameras()[0], imuToCameras()[0], imuToCameras()[1], imuToCameras()[2]};
    // Matrices go by frame index, so frame 1 needs an entry even without an image. The 0.1 m
    // baseline lies between entries 0 and 2.
    const auto rectifier = FrameRectifier::build(frameSet, matrices, parameters);
    rectifier->rectify(frameSet, matrices);
    ASSERT_EQ(frameSet.frames.size(), 6u);
    const Frame *firstAppended = frameSet.frames[4].get();
    const Frame *secondAppended = frameSet.frames[5].get();
    // Frames 0 and 2 are the pair; frame 3 is left alone.
    EXPECT_EQ(firstAppended->bitmap->getHeight(), HEIGHT);
    // The first copy of the pair holds the disparity matrix; the second copy and the sources stay
    // at zero.
    EXPECT_FALSE(firstAppended->disparityToDepth.isZero(0));
    EXPECT_TRUE(secondAppended->disparityToDepth.isZero(0));
    EXPECT_TRUE(frameSet.frames[3]->disparityToDepth.isZero(0));
    EXPECT_TRUE(frameSet.frames[0]->disparityToDepth.isZero(0));

    const auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::build());
    frameSet.config = config;
    config->configure(frameSet, matrices, {}, noOverlaps);
    EXPECT_EQ(firstAppended->getPartnerIndex(), 0);
    EXPECT_EQ(secondAppended->getPartnerIndex(), 2);
    EXPECT_EQ(secondAppended->getCameraMatrix(), matrices[2]);
    // The rectified rows line up: both stand-ins share their vertical geometry.
    const auto a = firstAppended->camera->getIntrinsics();
    const auto b = secondAppended->camera->getIntrinsics();
    EXPECT_EQ(a.principalPointY, b.principalPointY);
    EXPECT_EQ(a.focalLengthY, b.focalLengthY);
    EXPECT_EQ(config->getRoles().trackingFrames, (std::vector<std::size_t>{4, 5, 3}));

    // The next step of the stream, already holding the appended frames, reuses them.
    for (std::size_t i : {0, 2, 3}) frameSet.frames[i]->bitmap = greyBitmap(WIDTH, HEIGHT, 200);
    // The set now enters with six frames, although the rectifier was built from four. The sources
    // hold 200 instead of their earlier values, so a copy that was not refreshed would fail the
    // centre check.
    rectifier->rectify(frameSet, matrices);
    ASSERT_EQ(frameSet.frames.size(), 6u);
    EXPECT_EQ(frameSet.frames[4].get(), firstAppended);
    EXPECT_EQ(frameSet.frames[5].get(), secondAppended);
    EXPECT_NEAR(firstAppended->bitmap->getOpenCvMat().at<std::uint8_t>(HEIGHT / 2, WIDTH / 2), 200, 1);
    EXPECT_FALSE(firstAppended->disparityToDepth.isZero(0));
}

// For input declared as rectified, the matrix goes straight onto frame 0, the first of the pair,
// as there is no copy to hold it.
TEST(FrameRectifierTest, RectifiedInputGainsNoFramesButTheDisparityMatrix) {
    odometry::Parameters parameters;
    parameters.tracker.rectifiedInput = true;
    FrameSet frameSet;
    fill(frameSet, 2);
    const auto rectifier = FrameRectifier::build(frameSet, imuToCameras(), parameters);
    rectifier->rectify(frameSet, imuToCameras());
    ASSERT_EQ(frameSet.frames.size(), 2u);
    EXPECT_TRUE(frameSet.frames[1]->disparityToDepth.isZero(0));
    const auto stereo = tracker::StereoRectifier::build(WIDTH, HEIGHT, frameSet.frames[0]->camera->getIntrinsics(),
        frameSet.frames[1]->camera->getIntrinsics(), {imuToCameras()[0], imuToCameras()[1]}, parameters);
    EXPECT_FALSE(frameSet.frames[0]->disparityToDepth.isZero(0));
    // The comparison is exact: the frame's matrix must equal, entry by entry, the one from a
    // StereoRectifier built directly from the same intrinsics and extrinsics.
    EXPECT_EQ(frameSet.frames[0]->disparityToDepth, stereo->getDisparityToDepth());
}

// A wrong frame count or a missing image ends the process, which EXPECT_DEATH observes in a child
// process so the test can go on. A calibration that is too short throws instead and can be caught.
TEST(FrameRectifierDeathTest, SetsThatDoNotFitTheRectifierAreRefused) {
    const odometry::Parameters parameters = undistortion();
    FrameSet frameSet;
    fill(frameSet, 2);
    const auto rectifier = FrameRectifier::build(frameSet, imuToCameras(), parameters);

    FrameSet other;
    fill(other, 3);
    EXPECT_DEATH(rectifier->rectify(other, imuToCameras()),
        "Vexolan ERROR: Frame rectifier serves frame sets of 2 frames, got 3");
    fill(other, 2, {1});
    EXPECT_DEATH(rectifier->rectify(other, imuToCameras()), "Vexolan ERROR: Frame 1 of the frame set has no image");
    fill(other, 2);
    // Two frames need two matrices, but one is given. StrEq demands the whole message, not just a
    // part of it.
    EXPECT_THAT([&] { rectifier->rectify(other, {imuToCameras()[0]}); },
        testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
    EXPECT_THAT([&] { FrameRectifier::build(other, {imuToCameras()[0]}, parameters); },
        testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
}

} // namespace
