#include "tracker/undistorter.hpp"

#include "tracker/camera.hpp"
#include "util/image_remap.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

#include <cmath>

namespace tracker {
namespace {

class UndistorterImplementation : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> targetCamera)
        : targetCamera(std::move(targetCamera)) {
        this->targetCamera->getImageSize(targetWidth, targetHeight);
        // An empty target has no pixels to pool or remap into.
        if (targetWidth < 1 || targetHeight < 1) {
            util::fatal(
                "Undistorter needs a target image of at least 1x1 pixels, got %dx%d", targetWidth, targetHeight);
        }
    }

    std::shared_ptr<const Camera> getTargetCamera() const override { return targetCamera; }

    Result undistort(util::Bitmap &image, std::shared_ptr<const Camera> camera) override {
        const int width = image.getWidth(), height = image.getHeight(), channels = image.getChannelCount();
        if (!pool) {
            sourceWidth = width;
            sourceHeight = height;
            sourceChannels = channels;
            const int w = targetWidth, h = targetHeight;
            pool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h, channels] {
                    return util::Bitmap::createZeroedWithDataType(w, h, channels, util::Bitmap::DataType::UINT8);
                },
                "Undistorter image", 0);
        } else if (width != sourceWidth || height != sourceHeight || channels != sourceChannels) {
            // The table and the pooled bitmaps are sized by the first image.
            util::fatal("Undistorter got a %dx%d image with %d channels, but serves %dx%d images with %d channels",
                width, height, channels, sourceWidth, sourceHeight, sourceChannels);
        }
        std::shared_ptr<util::Bitmap> output = pool->next();

        if (sourceCamera) {
            const double diff = std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
            if (diff > 1e-6) util::warn("Per-frame camera parameters ignored in undistortion (diff %g)", diff);
        } else {
            sourceCamera = camera;
            const Camera &target = *targetCamera;
            const Camera &source = *sourceCamera;
            remap = util::ImageRemap::build(width, height, targetWidth, targetHeight, [&](int x, int y) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) || !source.rayToPixel(ray, pixel)) {
                    return util::ImageRemap::Point{-1, -1};
                }
                return util::ImageRemap::Point{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            });
        }

        // The table addresses packed rows; a bitmap that views memory with padded rows is packed first.
        const cv::Mat &pixels = image.getOpenCvMat();
        const cv::Mat *packed = &pixels;
        if (!pixels.isContinuous()) {
            pixels.copyTo(packedCopy);
            packed = &packedCopy;
        }
        remap->remap(packed->data, channels, image.getBytesPerChannel(), true,
            output->getMutableData());
        return {targetCamera, output};
    }

private:
    // Size of the target camera's images, pixels.
    int targetWidth = 0;
    int targetHeight = 0;
    // Pooled output bitmaps, created on the first image.
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
    // The camera of the first image; the table is built from it.
    std::shared_ptr<const Camera> sourceCamera;
    // The camera of every undistorted image.
    std::shared_ptr<const Camera> targetCamera;
    // Source pixel and weights of every output pixel, built on the first image.
    std::unique_ptr<util::ImageRemap> remap;
    // Size and channel count of the first image.
    int sourceWidth = 0;
    int sourceHeight = 0;
    int sourceChannels = 0;
    // Reused buffer for images whose rows are not packed.
    cv::Mat packedCopy;
};

} // namespace

Undistorter::~Undistorter() = default;

TargetSize targetSizeFor(int width, int height, int targetWidth) {
    if (targetWidth <= 0) return {1, width, height};
    const float scale = static_cast<float>(targetWidth) / width;
    const float roundedHeight = height * scale + 0.5f;
    // Without a source width there is no scale, and a scaled height must fit an int
    // (2^31 is exact in single precision).
    if (!(width > 0 && roundedHeight >= 0 && roundedHeight < 2147483648.0f)) {
        util::fatal("cannot scale a %dx%d image to the target width %d", width, height, targetWidth);
    }
    return {scale, targetWidth, static_cast<int>(roundedHeight)};
}

std::unique_ptr<Undistorter> Undistorter::buildForSize(
    int width, int height, float focalLength, const odometry::TrackerParameters &parameters) {
    if (!parameters.undistortImages) return nullptr;
    if (parameters.rectifiedInput) {
        util::fatal("tracker.undistortImages cannot be combined with tracker.rectifiedInput for a single camera");
    }
    const TargetSize size = targetSizeFor(width, height, parameters.undistortTargetWidth);
    CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = focalLength * parameters.undistortFocalScale * size.scale;
    intrinsics.principalPointX = size.width * 0.5;
    intrinsics.principalPointY = size.height * 0.5;
    intrinsics.model = parameters.cylindricalTarget ? 3 : 0;
    std::shared_ptr<const Camera> target = Camera::build(intrinsics, size.width, size.height);
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

std::unique_ptr<Undistorter> Undistorter::buildForCamera(
    std::shared_ptr<const Camera> targetCamera, const odometry::TrackerParameters &parameters) {
    if (!parameters.undistortImages || parameters.rectifiedInput) return nullptr;
    return std::make_unique<UndistorterImplementation>(std::move(targetCamera));
}

} // namespace tracker
