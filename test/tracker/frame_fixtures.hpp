#ifndef VEXOLAN_TEST_TRACKER_FRAME_FIXTURES_HPP
#define VEXOLAN_TEST_TRACKER_FRAME_FIXTURES_HPP

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "vexolan/input_frame.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace test_fixtures {

// A shared pointer to an object the frame only holds and never looks into
// (depth frames, pyramids, prepared images), so tests can follow its ownership
// without building one. The pointer is never dereferenced.
template <class T>
std::shared_ptr<T> opaqueHandle() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T *>(owner.get()));
}

inline std::shared_ptr<util::Bitmap> greyBitmap(int width, int height, std::uint8_t value = 0) {
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createWithDataType(width, height, 1, util::Bitmap::DataType::UINT8);
    bitmap->getOpenCvMat().setTo(value);
    return bitmap;
}

// A bitmap with a copy of the matrix's pixels, size and element type.
inline std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat &mat) {
    auto bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->getOpenCvMat());
    return bitmap;
}

inline std::shared_ptr<util::Bitmap> depthBitmap(int width, int height) {
    return util::Bitmap::createZeroedWithDataType(width, height, 1, util::Bitmap::DataType::UINT16);
}

// A pinhole camera with the principal point at the image centre.
inline std::shared_ptr<const tracker::Camera> pinhole(double focal, int width, int height) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal;
    intrinsics.principalPointX = (width - 1) / 2.0;
    intrinsics.principalPointY = (height - 1) / 2.0;
    return tracker::Camera::build(intrinsics, width, height);
}

// An input frame over no pixels, no features and no extra data.
inline vexolan::InputFrame emptyInputFrame(int width, int height) {
    vexolan::InputFrame frame{};
    frame.width = width;
    frame.height = height;
    frame.colorFormat = vexolan::ColorFormat::GRAY;
    return frame;
}

// Grey input images and the input records that view them, kept alive together.
struct GreyInput {
    GreyInput(int count, int width, int height) : pixels(count), frames(count) {
        for (int i = 0; i < count; ++i) {
            pixels[i].assign(static_cast<std::size_t>(width) * height, static_cast<std::uint8_t>(10 * i));
            frames[i] = emptyInputFrame(width, height);
            frames[i].data = pixels[i].data();
            frames[i].stride = width;
        }
    }

    vexolan::InputFrameSet frameSet(double time = 0, int tag = 0) const {
        return {frames.data(), frames.size(), time, tag};
    }

    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<vexolan::InputFrame> frames;
};

// A pinhole camera with the principal point where the caller puts it.
inline std::shared_ptr<const tracker::Camera> pinhole(double focal, double cx, double cy, int width, int height) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal;
    intrinsics.principalPointX = cx;
    intrinsics.principalPointY = cy;
    return tracker::Camera::build(intrinsics, width, height);
}

// Two configured frames of one set, without pixels: the geometry the stereo checks read.
struct ConfiguredPair {
    ConfiguredPair(std::shared_ptr<const tracker::Camera> cameraA, std::shared_ptr<const tracker::Camera> cameraB,
        const Eigen::Matrix4d &imuToA, const Eigen::Matrix4d &imuToB)
        : config(tracker::FrameSetConfig::build()) {
        frameSet.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            frame.camera = i == 0 ? cameraA : cameraB;
            int width = 0, height = 0;
            frame.camera->getImageSize(width, height);
            frame.setWidth(width);
            frame.setHeight(height);
        }
        odometry::Parameters parameters;
        parameters.tracker.stereoOverlapMode = 1;
        config->configure(frameSet, {imuToA, imuToB}, {}, parameters);
    }

    const tracker::Frame &a() const { return *frameSet.frames[0]; }
    const tracker::Frame &b() const { return *frameSet.frames[1]; }

    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::FrameSet frameSet;
};

} // namespace test_fixtures

#endif
