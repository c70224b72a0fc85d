/*
 * Exercises tracker::Undistorter, which resamples 8-bit images taken by a source camera into the
 * view of a target camera. The target is either given or derived from an image size, a focal
 * length and the tracker parameters. Most of the image tests feed in a linear gradient, whose
 * interpolated value at any position is known exactly. The first image an undistorter serves
 * matters for later calls: the tests check that later images must match its size and channels, and
 * that later changes of the source camera only cause a warning. Death tests match the fatal
 * messages as regular expressions.
 */
#include "tracker/undistorter.hpp"

#include "test/support/camera_intrinsics.hpp"

#include "tracker/camera.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using tracker::Camera;
using tracker::CameraIntrinsics;
using tracker::Undistorter;
using DataType = util::Bitmap::DataType;

// The undistorter is off in default parameters, so tests that need one start from here and adjust
// the remaining fields.
odometry::TrackerParameters undistortionOn() {
    odometry::TrackerParameters parameters;
    parameters.undistortImages = true;
    return parameters;
}

// Builds a camera with the same focal length on both axes. Model 0 without coefficients gives the
// plain camera that most tests use.
std::shared_ptr<const Camera> camera(double f, double cx, double cy, int width, int height, int model = 0,
    std::vector<double> coefficients = {}) {
    return Camera::build(test_support::cameraIntrinsics(f, f, cx, cy, model, std::move(coefficients)), width, height);
}

// A grey image whose value x + 2y is linear, so bilinear resampling reproduces it.
std::unique_ptr<util::Bitmap> gradientImage(int width, int height, int channels = 1) {
    auto image = util::Bitmap::createWithDataType(width, height, channels, DataType::UINT8);
    std::uint8_t *data = image->getMutableData();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The sum must stay below 256, or the cast wraps and the image is no longer linear.
            // The largest image here, 120x60, reaches 119 + 2 * 59 = 237. The channel number is
            // added so that mixed-up channels show in the values.
            for (int c = 0; c < channels; ++c) data[(y * width + x) * channels + c] = static_cast<std::uint8_t>(x + 2 * y + c);
        }
    }
    return image;
}

TEST(UndistorterTest, SwitchesDecideWhetherAnUndistorterIsBuilt) {
    odometry::TrackerParameters off;
    EXPECT_EQ(Undistorter::buildForSize(640, 480, 400, off), nullptr);
    EXPECT_EQ(Undistorter::buildForCamera(camera(400, 320, 240, 640, 480), off), nullptr);
    odometry::TrackerParameters rectified = undistortionOn();
    // Input that is already rectified needs no resampling, so the camera-based builder returns
    // null even with undistortion switched on.
    rectified.rectifiedInput = true;
    EXPECT_EQ(Undistorter::buildForCamera(camera(400, 320, 240, 640, 480), rectified), nullptr);
    const auto target = camera(400, 320, 240, 640, 480);
    const auto undistorter = Undistorter::buildForCamera(target, undistortionOn());
    ASSERT_NE(undistorter, nullptr);
    // Compares pointers: the undistorter must hand back the very camera object it was given, not
    // an equal copy.
    EXPECT_EQ(undistorter->getTargetCamera(), target);
}

TEST(UndistorterDeathTest, SizeBasedUndistorterRefusesRectifiedInput) {
    odometry::TrackerParameters rectified = undistortionOn();
    rectified.rectifiedInput = true;
    // Unlike the camera-based builder, which returns null for the same parameters, the size-based
    // one treats the two switches together as a fatal contradiction.
    EXPECT_DEATH(Undistorter::buildForSize(640, 480, 400, rectified), "undistortImages.*rectifiedInput");
}

TEST(UndistorterTest, SizeBasedTargetCameras) {
    struct Case {
        int width, height, targetWidth;
        float focalScale;
        bool cylindrical;
        int expectedWidth, expectedHeight, expectedModel;
        double expectedFocal, expectedCx, expectedCy;
    };
    // The focal length 400 scales with the width and then with focalScale: 1280 to 640 at 0.8
    // gives 400 * 0.5 * 0.8 = 160. A target width of 0 keeps the source size, so only the scale
    // acts, 400 * 1.5 = 600. The height follows the width, 481 * 320 / 641 = 240.1, rounded to
    // 240, and the principal point is half the target size. The cylindrical switch changes the
    // model to 3 and leaves the other numbers alone.
    const std::vector<Case> cases = {
        {640, 480, 0, 1.5f, false, 640, 480, 0, 600, 320, 240},
        {1280, 720, 640, 1.0f, false, 640, 360, 0, 200, 320, 180},
        {1280, 720, 640, 0.8f, false, 640, 360, 0, 160, 320, 180},
        {1280, 720, 640, 1.0f, true, 640, 360, 3, 200, 320, 180},
        {641, 481, 320, 1.0f, false, 320, 240, 0, 400 * 320.0f / 641, 160, 120},
    };
    for (const Case &c : cases) {
        odometry::TrackerParameters parameters = undistortionOn();
        parameters.undistortTargetWidth = c.targetWidth;
        parameters.undistortFocalScale = c.focalScale;
        parameters.cylindricalTarget = c.cylindrical;
        const auto undistorter = Undistorter::buildForSize(c.width, c.height, 400, parameters);
        ASSERT_NE(undistorter, nullptr);
        const auto target = undistorter->getTargetCamera();
        int width = 0, height = 0;
        target->getImageSize(width, height);
        EXPECT_EQ(width, c.expectedWidth);
        EXPECT_EQ(height, c.expectedHeight);
        const CameraIntrinsics intrinsics = target->getIntrinsics();
        EXPECT_EQ(intrinsics.model, c.expectedModel);
        EXPECT_NEAR(intrinsics.focalLengthX, c.expectedFocal, 1e-4);
        // Both axes must share one focal length exactly, even where rounding the height makes the
        // two size ratios differ slightly.
        EXPECT_EQ(intrinsics.focalLengthX, intrinsics.focalLengthY);
        EXPECT_EQ(intrinsics.principalPointX, c.expectedCx);
        EXPECT_EQ(intrinsics.principalPointY, c.expectedCy);
    }
}

TEST(UndistorterTest, IdenticalCamerasReproduceTheImageAndBlackenTheLastRowAndColumn) {
    const int width = 50, height = 40;
    const auto source = camera(60, 24.5, 19.5, width, height);
    // The target is a separate object with the same intrinsics as the source, so each target pixel
    // projects back onto its own position.
    const auto undistorter = Undistorter::buildForCamera(camera(60, 24.5, 19.5, width, height), undistortionOn());
    auto image = gradientImage(width, height, 3);
    const Undistorter::Result result = undistorter->undistort(*image, source);
    EXPECT_EQ(result.camera, undistorter->getTargetCamera());
    ASSERT_EQ(result.image->getWidth(), width);
    ASSERT_EQ(result.image->getHeight(), height);
    ASSERT_EQ(result.image->getChannelCount(), 3);
    ASSERT_EQ(result.image->getDataType(), DataType::UINT8);
    const std::uint8_t *in = image->getData();
    const std::uint8_t *out = result.image->getData();
    // The round trip through the two cameras may land a rounding error away from
    // the pixel centre, so the interpolated value may be one lower.
    for (int y = 1; y < height; ++y) {
        // Row 0 and column 0 are left out: a rounding error could put their source position just
        // below 0, where it counts as outside and turns black.
        for (int x = 1; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int i = (y * width + x) * 3 + c;
                // Bilinear interpolation also needs the right and lower neighbours, which the last
                // column and row do not have, so these pixels come out black.
                if (x == width - 1 || y == height - 1) {
                    ASSERT_EQ(out[i], 0) << x << ", " << y;
                } else {
                    ASSERT_LE(out[i], in[i]) << x << ", " << y;
                    ASSERT_GE(out[i], in[i] - 1) << x << ", " << y;
                }
            }
        }
    }
}

TEST(UndistorterTest, DistortedSourceIsResampledAtTheProjectedPositions) {
    const int width = 120, height = 60;
    // Model 1 with non-zero coefficients makes the source positions differ from a plain scaling,
    // so a resampler that ignored the distortion would miss the expected values.
    const auto source = camera(70, 60, 30, width, height, 1, {0.1, -0.05, 0.01, -0.002});
    odometry::TrackerParameters parameters = undistortionOn();
    parameters.undistortTargetWidth = 90;
    parameters.undistortFocalScale = 0.9f;
    // The target becomes 90x45 with focal length 70 * 0.75 * 0.9 = 47.25, so this test covers
    // scaling and distortion together.
    const auto undistorter = Undistorter::buildForSize(width, height, 70, parameters);
    auto image = gradientImage(width, height);
    const Undistorter::Result result = undistorter->undistort(*image, source);
    const auto target = undistorter->getTargetCamera();
    int targetWidth = 0, targetHeight = 0;
    target->getImageSize(targetWidth, targetHeight);
    ASSERT_EQ(result.image->getWidth(), targetWidth);
    int withSource = 0;
    for (int y = 0; y < targetHeight; ++y) {
        for (int x = 0; x < targetWidth; ++x) {
            const int value = result.image->getData()[y * targetWidth + x];
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel;
            // The test repeats the mapping on its own: target pixel to ray, ray to source pixel.
            // The direction matters, since each output pixel looks up its source position, not the
            // other way round.
            ASSERT_TRUE(target->pixelToRay(Eigen::Vector2d(x, y), ray));
            // The upper bounds are strict because the 2x2 neighbourhood must lie fully in the
            // image. At width 120 a position of x = 118.9 is still inside, while 119 is not.
            const bool inside = source->rayToPixel(ray, pixel) && pixel.x() >= 0 && pixel.y() >= 0 &&
                                pixel.x() < width - 1 && pixel.y() < height - 1;
            if (!inside) {
                EXPECT_EQ(value, 0) << x << ", " << y;
                continue;
            }
            ++withSource;
            // On the gradient x + 2y, interpolation gives the same formula at fractional
            // positions: a source position of (10.5, 20.25) gives 10.5 + 40.5 = 51.
            const double expected = pixel.x() + 2 * pixel.y();
            // Half a level of rounding, and the truncated weights, whose losses go to the
            // lower-right neighbour, move at most 3/255 of the 2x2 spread of 3 levels.
            EXPECT_NEAR(value, expected, 0.5 + 3.0 * 3 / 255) << x << ", " << y;
        }
    }
    // Without this bound an undistorter that blackened nearly everything could pass, provided the
    // cameras agreed that the positions were outside.
    EXPECT_GT(withSource, targetWidth * targetHeight / 2);
}

TEST(UndistorterTest, TargetSizeScalesTheHeightAndRoundsHalfUp) {
    struct Case {
        int width, height, targetWidth;
        int expectedWidth, expectedHeight;
    };
    // Scaling 1000x1 to a width of 500 gives a height of exactly 0.5, which must round up to 1.
    // The last case has a height of 2000000000, which still fits a 32-bit int, although
    // intermediate results such as twice that value would not.
    for (const Case &c : {Case{640, 480, 0, 640, 480}, Case{1280, 720, 640, 640, 360}, Case{641, 481, 320, 320, 240},
             Case{1000, 1, 500, 500, 1}, Case{1, 1000000000, 2, 2, 2000000000}}) {
        const tracker::TargetSize size = tracker::targetSizeFor(c.width, c.height, c.targetWidth);
        EXPECT_EQ(size.width, c.expectedWidth) << c.width << "x" << c.height << " to " << c.targetWidth;
        EXPECT_EQ(size.height, c.expectedHeight) << c.width << "x" << c.height << " to " << c.targetWidth;
    }
}

// Sizes that cannot be scaled, or that scale to an empty image, are refused with
// a message rather than turned into a garbage height or a crash on the first image.
TEST(UndistorterDeathTest, RefusesSizesThatCannotBeScaledOrAreEmpty) {
    EXPECT_DEATH(tracker::targetSizeFor(0, 480, 640),
        "Vexolan ERROR: cannot scale a 0x480 image to the target width 640");
    EXPECT_DEATH(tracker::targetSizeFor(-2, 480, 640), "cannot scale a -2x480 image");
    // The scaled height would be 4000000000, beyond the largest 32-bit int, 2147483647, so the
    // size is refused rather than wrapped.
    EXPECT_DEATH(tracker::targetSizeFor(1, 2000000000, 2), "cannot scale a 1x2000000000 image to the target width 2");
    odometry::TrackerParameters parameters = undistortionOn();
    parameters.undistortTargetWidth = 100;
    // Here the scaling itself succeeds: 1 * 100 / 1000 = 0.1 rounds to a height of 0, and the
    // check for an empty target refuses it. The third argument is the focal length, not a width.
    EXPECT_DEATH(Undistorter::buildForSize(1000, 1, 500, parameters),
        "Vexolan ERROR: Undistorter needs a target image of at least 1x1 pixels, got 100x0");
    EXPECT_DEATH(Undistorter::buildForSize(0, 480, 500, undistortionOn()), "at least 1x1 pixels, got 0x480");
    // An explicitly given target camera passes through the same check for an empty image as a
    // derived one.
    EXPECT_DEATH(Undistorter::buildForCamera(camera(400, 320, 240, 640, 0), undistortionOn()),
        "at least 1x1 pixels, got 640x0");
}

TEST(UndistorterTest, PaddedRowsGiveTheSameResultAsPackedRows) {
    const int width = 30, height = 20, stride = 37;
    const auto source = camera(40, 15, 10, width, height, 0, {-0.1, 0.01, 0});
    auto packed = gradientImage(width, height);
    // Each row carries 7 extra bytes of 255. Code that took the rows for packed would read them as
    // pixels and shift the following rows, which changes the output.
    std::vector<std::uint8_t> padded(stride * height, 255);
    for (int y = 0; y < height; ++y) std::memcpy(&padded[y * stride], packed->getData() + y * width, width);
    auto wrapped = util::Bitmap::wrapWithDataType(width, height, 1, DataType::UINT8, padded.data(), stride);
    const auto undistorter = Undistorter::buildForSize(width, height, 40, undistortionOn());
    const auto a = undistorter->undistort(*packed, source);
    const auto b = undistorter->undistort(*wrapped, source);
    // Both results are held at once, so they must be different bitmaps; otherwise the comparison
    // below would compare a buffer with itself.
    ASSERT_NE(a.image, b.image);
    EXPECT_EQ(std::memcmp(a.image->getData(), b.image->getData(), width * height), 0);
}

TEST(UndistorterTest, LaterCameraChangesAreIgnoredWithAWarning) {
    const int width = 30, height = 20;
    const auto first = camera(40, 15, 10, width, height, 0, {-0.1, 0.01, 0});
    CameraIntrinsics changed = first->getIntrinsics();
    // Only one focal length changes, by 1 pixel, which the warning further down reports as a
    // difference of 0.5.
    changed.focalLengthX += 1;
    const std::shared_ptr<const Camera> second = Camera::build(changed, width, height);
    const auto undistorter = Undistorter::buildForSize(width, height, 40, undistortionOn());
    auto image = gradientImage(width, height);
    const auto a = undistorter->undistort(*image, first);
    ::testing::internal::CaptureStderr();
    const auto b = undistorter->undistort(*image, second);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Vexolan WARN: Per-frame camera parameters ignored in undistortion (diff 0.5)\n");
    // Identical bytes show that the second call still used the mapping of the first camera and did
    // not rebuild it.
    EXPECT_EQ(std::memcmp(a.image->getData(), b.image->getData(), width * height), 0);
    ::testing::internal::CaptureStderr();
    // Going back to the first camera must be silent: the comparison is with the camera of the
    // first call, not with that of the previous call.
    undistorter->undistort(*image, first);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(UndistorterTest, OutputBitmapsComeFromAPool) {
    const int width = 30, height = 20;
    const auto source = camera(40, 15, 10, width, height);
    const auto undistorter = Undistorter::buildForSize(width, height, 40, undistortionOn());
    auto image = gradientImage(width, height);
    auto first = undistorter->undistort(*image, source).image;
    // The raw address is kept for comparison only and is not dereferenced once the owning pointer
    // has been reset.
    const util::Bitmap *firstAddress = first.get();
    const auto held = undistorter->undistort(*image, source).image;
    // The first bitmap is still held here, so handing it out again would overwrite an image in
    // use.
    EXPECT_NE(held.get(), firstAddress);
    first.reset();
    // Released bitmaps come round again instead of new ones being made.
    bool reused = false;
    // Each result is dropped at the end of its iteration. The released bitmap need not come back
    // on the very next call, so several attempts are allowed; the one in `held` stays unavailable
    // throughout.
    for (int i = 0; i < 5 && !reused; ++i) reused = undistorter->undistort(*image, source).image.get() == firstAddress;
    EXPECT_TRUE(reused);
}

TEST(UndistorterDeathTest, RefusesImagesUnlikeTheFirst) {
    const int width = 30, height = 20;
    const auto source = camera(40, 15, 10, width, height);
    const auto undistort = [&](int w, int h, int channels, DataType type) {
        // Each call builds a new undistorter and feeds it a 30x20 single-channel image first, so
        // that the second image is the one judged against the established format.
        const auto undistorter = Undistorter::buildForSize(width, height, 40, undistortionOn());
        auto first = gradientImage(width, height);
        undistorter->undistort(*first, source);
        auto other = util::Bitmap::createZeroedWithDataType(w, h, channels, type);
        undistorter->undistort(*other, source);
    };
    EXPECT_DEATH(undistort(width + 1, height, 1, DataType::UINT8), "Undistorter got a 31x20 image with 1 channels");
    EXPECT_DEATH(undistort(width, height - 1, 1, DataType::UINT8), "Undistorter got a 30x19 image");
    EXPECT_DEATH(undistort(width, height, 3, DataType::UINT8), "with 3 channels, but serves 30x20 images with 1");
    EXPECT_DEATH(undistort(width, height, 1, DataType::UINT16), "8-bit channels");
    // The 8-bit requirement also holds for the very first image, when there is no earlier format
    // to compare with.
    EXPECT_DEATH(
        {
            const auto undistorter = Undistorter::buildForSize(width, height, 40, undistortionOn());
            auto depth = util::Bitmap::createZeroedWithDataType(width, height, 1, DataType::UINT16);
            undistorter->undistort(*depth, source);
        },
        "8-bit channels");
}

} // namespace
