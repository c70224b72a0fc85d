/*
 * Gives a key frame's frame set two services on demand: an undistorted copy of a frame, and the
 * depth image re-projected into another camera. FrameSetWrapper checks the input, takes the
 * Undistorter or Aligner of that camera from the shared caches under their mutex, building it on
 * the first request, and runs it after unlocking. The costly work per camera, a remap table or a
 * table of depth rays, is done in the constructors; undistort() and align() then only read it and
 * write to new frames. Entries are keyed by camera object, so a camera has to keep one image size.
 */
#include "slam/public_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/LU>
#include <opencv2/core/mat.hpp>

#include "api/camera_impl.hpp"
#include "api/conversions.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace vexolan {
namespace mapping {
FrameSet::~FrameSet() = default;
}
} // namespace vexolan

namespace slam {

namespace {

using vexolan::mapping::Frame;

// A camera whose intrinsic matrix alone describes it: a pinhole model without
// lens coefficients. Cameras of unknown kind count as distorted.
bool isDistortionFree(const vexolan::Camera &camera) {
    const auto *impl = dynamic_cast<const api::CameraImpl *>(&camera);
    if (!impl) return false;
    const tracker::CameraIntrinsics intrinsics = impl->trackerCamera().getIntrinsics();
    if (intrinsics.model != 0) return false;
    for (double c : intrinsics.distortionCoefficients) {
        if (c != 0) return false;
    }
    // A precision of 0 accepts nothing but the exact identity: a camera with even a slight
    // rotation goes through the remap table.
    return impl->trackerCamera().getRotation().isIdentity(0);
}

// The pixel of a source-camera pixel in the target camera; false when either step fails.
bool mapPixel(const vexolan::Camera &from, const vexolan::Camera &to, float x, float y, vexolan::PixelCoordinates &out) {
    vexolan::Vector3d ray;
    if (!from.pixelToRay({x, y}, ray)) return false;
    return to.rayToPixel(ray, out);
}

// The element at 95 % of the sorted border coordinates; false for a border that mapped nowhere.
bool borderCoordinate(std::vector<float> &values, bool ascending, float &out) {
    if (values.empty()) return false;
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // With 640 values the index is 607 (0.95 * 639 = 607.05, cut off). Ascending order therefore
    // picks a value near the largest and descending order one near the smallest, and the few most
    // extreme pixels do not decide. The empty case has to return earlier, as size() - 1 would wrap
    // around.
    const auto index = static_cast<std::size_t>(0.95f * static_cast<float>(values.size() - 1));
    out = values[index];
    return true;
}

// The image's pixels as one matrix with packed rows.
cv::Mat packedPixels(const vexolan::Bitmap &image) {
    cv::Mat mat = image.asOpenCV(false);
    // The remap gets a bare data pointer and no row stride, so padding at the row ends would shift
    // the lines that follow; clone() yields a continuous copy.
    return mat.isContinuous() ? mat : mat.clone();
}

} // namespace

Undistorter::Undistorter(std::shared_ptr<const vexolan::Camera> camera, int width, int height)
    : source(std::move(camera)), width(width), height(height) {
    if (width < 1) util::fatal("x:444");
    if (height < 1) util::fatal("x:445");
    // The principal point is compared with the integer half of the size, the same centre that
    // buildTarget() uses: a width of 641 needs exactly 320.
    const auto K = source->getIntrinsicMatrix();
    // The shortcut holds only for a distortion-free camera: a centred principal
    // point and equal focal lengths say nothing about the lens coefficients.
    if (K[0][2] == static_cast<double>(width / 2) && K[1][2] == static_cast<double>(height / 2) &&
        K[0][0] == K[1][1] && isDistortionFree(*source)) {
        // target and remapTable stay null on this path; undistort() tests needs before it touches
        // either.
        return;
    }
    needs = true;
    // Two passes: the first target has scale 1 and serves to measure where the source borders
    // land, the second is built with the scale found and is the one kept. computeFocalScale()
    // reads target, so it cannot run before the first pass.
    buildTarget();
    scale = computeFocalScale();
    buildTarget();
    const vexolan::Camera &from = *target;
    const vexolan::Camera &to = *source;
    // The table runs backwards, from a target pixel to its position in the source image, so each
    // output pixel has one entry and no holes appear. A pixel whose ray fails, points backwards or
    // has no source pixel gets (-1, -1).
    remapTable = util::ImageRemap::build(width, height, width, height, [&](int x, int y) {
        vexolan::Vector3d ray;
        if (!from.pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) || ray.z <= 0) {
            return util::ImageRemap::Point{-1, -1};
        }
        vexolan::PixelCoordinates pixel;
        if (!to.rayToPixel(ray, pixel)) return util::ImageRemap::Point{-1, -1};
        return util::ImageRemap::Point{pixel.x, pixel.y};
    });
}

// Defined here because the header only forward-declares util::ImageRemap, and unique_ptr needs the
// complete type to delete it.
Undistorter::~Undistorter() = default;

void Undistorter::buildTarget() {
    const auto K = source->getIntrinsicMatrix();
    // The mean of both focal lengths times the zoom, for example (500 + 510) * 1.2 * 0.5 = 606.
    // Using it for both axes gives the target equal scale in x and y.
    const double focal = (K[0][0] + K[1][1]) * scale * 0.5;
    std::array<std::array<double, 3>, 3> pinhole = {{{focal, 0, static_cast<double>(width / 2)},
        {0, focal, static_cast<double>(height / 2)}, {0, 0, 1}}};
    target = vexolan::Camera::buildPinhole(pinhole, width, height);
}

// Each border yields the fraction of the half image that it still fills, and the smallest fraction
// sets the zoom. With a height of 480 and a top border at y = 22, the fraction is (240 - 24) / 240
// = 0.9 and the zoom 1 / 0.9 = 1.11, which pushes that border just out of the image. The 2 pixels
// are a margin.
double Undistorter::computeFocalScale() const {
    // Where the borders of the source image land in the unscaled target decides
    // how far to zoom so that the undistorted image has no empty margins.
    std::vector<float> top, bottom, left, right;
    vexolan::PixelCoordinates p;
    for (int x = 0; x < width; ++x) {
        if (mapPixel(*source, *target, static_cast<float>(x), 0.f, p)) top.push_back(p.y);
        if (mapPixel(*source, *target, static_cast<float>(x), static_cast<float>(height - 1), p)) bottom.push_back(p.y);
    }
    for (int y = 0; y < height; ++y) {
        if (mapPixel(*source, *target, 0.f, static_cast<float>(y), p)) left.push_back(p.x);
        if (mapPixel(*source, *target, static_cast<float>(width - 1), static_cast<float>(y), p)) right.push_back(p.x);
    }
    const float cy = static_cast<float>(height) * 0.5f;
    const float cx = static_cast<float>(width) * 0.5f;
    // A border that maps nowhere does not limit the zoom.
    double smallest = std::numeric_limits<double>::infinity();
    float value;
    // The inner end of the top and left borders has the large coordinates, that of the bottom and
    // right borders the small ones, hence the opposite sort orders.
    if (borderCoordinate(top, true, value)) smallest = std::min(smallest, double((cy - (value + 2)) / cy));
    if (borderCoordinate(bottom, false, value)) {
        smallest = std::min(smallest, double(((value - 2) - static_cast<float>(height) - 1 + cy) / cy));
    }
    if (borderCoordinate(left, true, value)) smallest = std::min(smallest, double((cx - (value + 2)) / cx));
    if (borderCoordinate(right, false, value)) {
        smallest = std::min(smallest, double(((value - 2) - static_cast<float>(width) - 1 + cx) / cx));
    }
    if (std::isinf(smallest)) return 1.0;
    const double result = 1.0 / smallest;
    // A fraction turns negative when a border lands close to the image centre or beyond it, and no
    // positive zoom could then fill the image.
    if (!(result > 0)) util::fatal("x:435");
    return result;
}

std::shared_ptr<const Frame> Undistorter::undistort(const std::shared_ptr<const Frame> &frame) const {
    if (!needs) return frame;
    const cv::Mat pixels = packedPixels(*frame->image);
    std::shared_ptr<util::Bitmap> out = util::Bitmap::createLike(pixels);
    const int bytesPerChannel = static_cast<int>(pixels.elemSize1());
    // The flag asks for interpolation and is set for 8-bit channels alone: blending 16-bit depth
    // across an object's edge would produce distances that lie on neither surface.
    remapTable->remap(pixels.data, pixels.channels(), bytesPerChannel, bytesPerChannel == 1,
        out->getMutableData());
    auto result = std::make_shared<Frame>();
    // The pose carries over but the camera does not: pixels of the result have to be converted
    // with the target camera, no longer with the frame's own.
    result->cameraPose.pose = frame->cameraPose.pose;
    result->cameraPose.camera = target;
    result->image = std::move(out);
    result->depthScale = frame->depthScale;
    return result;
}

Aligner::Aligner(std::shared_ptr<const vexolan::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget,
    int targetWidth, int targetHeight, int depthWidth, int depthHeight)
    : depthCamera(std::move(depthCamera)),
      transform(depthToTarget),
      targetWidth(targetWidth),
      targetHeight(targetHeight),
      depthWidth(depthWidth),
      depthHeight(depthHeight) {
    depthRays.assign(static_cast<std::size_t>(depthWidth) * depthHeight, {-1, -1});
    for (int x = 0; x < depthWidth; ++x) {
        for (int y = 0; y < depthHeight; ++y) {
            vexolan::Vector3d ray;
            // The this-> matters: the parameter of the same name hides the member and is null by
            // now, having been moved from.
            if (this->depthCamera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) && ray.z > 0) {
                // With z divided out, align() gets the 3D point by multiplying the ray with the
                // measured depth.
                depthRays[x + static_cast<std::size_t>(y) * depthWidth] = {ray.x / ray.z, ray.y / ray.z};
            }
        }
    }
    // A depth image coarser than the target leaves gaps unless each point covers a block.
    radiusX = std::max(0, static_cast<int>(static_cast<double>(targetWidth) / depthWidth - 0.01));
    // The 0.01 keeps whole ratios from reaching the next radius: 1280 / 640 gives int(1.99) = 1, a
    // block of 3 pixels, and equal sizes give 0, a single pixel.
    radiusY = std::max(0, static_cast<int>(static_cast<double>(targetHeight) / depthHeight - 0.01));
}

std::shared_ptr<const Frame> Aligner::align(const std::shared_ptr<const Frame> &target, const Frame &depth) const {
    const cv::Mat depthPixels = depth.image->asOpenCV(false);
    // Release builds of OpenCV do not check at(), and depthRays is indexed by the constructor's
    // size, so another type or size would read outside the data.
    if (depthPixels.type() != CV_16UC1 || depthPixels.cols != depthWidth || depthPixels.rows != depthHeight) {
        throw std::invalid_argument("getAlignedDepthFrame: the depth image is not the 16-bit image of its camera");
    }
    // The image has to start at zero, because the loop below takes 0 as a pixel without depth, in
    // the input as well as in the output.
    std::shared_ptr<util::Bitmap> out = util::Bitmap::createZeroed(targetWidth, targetHeight,
        vexolan::ColorFormat::GRAY16);
    cv::Mat &outPixels = out->getOpenCvMat();
    const double s = depth.depthScale;
    const vexolan::Camera &targetCamera = *target->cameraPose.camera;
    for (int x = 0; x < depthWidth; ++x) {
        for (int y = 0; y < depthHeight; ++y) {
            const std::uint16_t d = depthPixels.at<std::uint16_t>(y, x);
            const auto &ray = depthRays[x + static_cast<std::size_t>(y) * depthWidth];
            if (d == 0 || ray[0] == -1) continue;
            const double z = static_cast<float>(d * s);
            Eigen::Vector4d q = transform * Eigen::Vector4d(z * ray[0], z * ray[1], z, 1);
            q /= q(3);
            vexolan::PixelCoordinates pixel;
            if (!targetCamera.rayToPixel({q(0), q(1), q(2)}, pixel)) continue;
            const int u = static_cast<int>(pixel.x);
            const int v = static_cast<int>(pixel.y);
            if (u < 0 || u >= targetWidth || v < 0 || v >= targetHeight) continue;
            // Back to stored units with the scale that the result will carry: at s = 0.001 a point
            // 1.5 in front of the target camera is stored as 1500.
            const double scaled = q(2) / s;
            // Depth beyond the 16-bit range cannot be stored: the point is dropped.
            if (!(scaled >= 0) || scaled >= 65536.0) continue;
            const auto value = static_cast<std::uint16_t>(scaled);
            // Works as a depth buffer over a block clipped to the image. If a pixel holds 1500, a
            // value of 1200 replaces it and a later 1300 does not, so the order of the depth
            // points has no influence.
            for (int k = std::max(0, u - radiusX); k <= u + radiusX && k < targetWidth; ++k) {
                for (int l = std::max(0, v - radiusY); l <= v + radiusY && l < targetHeight; ++l) {
                    std::uint16_t &pixelValue = outPixels.at<std::uint16_t>(l, k);
                    if (pixelValue == 0 || pixelValue > value) pixelValue = value;
                }
            }
        }
    }
    auto result = std::make_shared<Frame>();
    // Pose and camera come from the target, so the same pixel coordinates address both images; the
    // scale remains that of the depth frame.
    result->cameraPose = target->cameraPose;
    result->image = std::move(out);
    result->depthScale = s;
    return result;
}

FrameSetWrapper::FrameSetWrapper(std::shared_ptr<MappingCaches> caches, bool depthAlignedWithPrimary)
    : depthAlignedWithPrimary(depthAlignedWithPrimary), caches(std::move(caches)) {}

std::shared_ptr<const Frame> FrameSetWrapper::getUndistortedFrame(
    const std::shared_ptr<const Frame> &distortedFrame) const {
    if (!distortedFrame || !distortedFrame->image) {
        throw std::invalid_argument("getUndistortedFrame called with null distortedFrame");
    }
    if (distortedFrame->image->getWidth() < 1 || distortedFrame->image->getHeight() < 1) {
        throw std::invalid_argument("getUndistortedFrame called with an empty image");
    }
    std::shared_ptr<const Undistorter> undistorter;
    {
        // The lock is held during construction so that two threads cannot build the same table;
        // requests for other cameras wait as well.
        std::lock_guard<std::mutex> lock(caches->mutex);
        auto &entry = caches->undistorters[distortedFrame->cameraPose.camera];
        if (!entry) {
            // If the constructor throws, the map keeps an empty entry and the next call tries
            // again.
            entry = std::make_shared<Undistorter>(distortedFrame->cameraPose.camera,
                distortedFrame->image->getWidth(), distortedFrame->image->getHeight());
        }
        // The copied pointer lets the image work run without the lock, so several threads can
        // undistort at once.
        undistorter = entry;
    }
    return undistorter->undistort(distortedFrame);
}

std::shared_ptr<const Frame> FrameSetWrapper::getAlignedDepthFrame(const std::shared_ptr<const Frame> &target) const {
    if (!target) throw std::invalid_argument("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) {
        throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
    }
    // Here the depth frame itself is returned, not a copy. Cameras are compared by object, as in
    // the cache keys: an equal but separate camera object takes the long way.
    if (depthAlignedWithPrimary && primaryFrame &&
        target->cameraPose.camera == primaryFrame->cameraPose.camera) {
        return depthFrame;
    }
    if (!target->image) throw std::invalid_argument("getAlignedDepthFrame called with a target without image");
    std::shared_ptr<const Aligner> aligner;
    {
        std::lock_guard<std::mutex> lock(caches->mutex);
        // The key is the target camera alone, which presumes a single depth camera for all frame
        // sets that share these caches.
        auto &entry = caches->aligners[target->cameraPose.camera];
        if (!entry) {
            // The rig is rigid: the transform of the first call serves later key frames too.
            const Eigen::Matrix4d targetToWorld = api::fromArray4x4(target->cameraPose.pose.asMatrix());
            const Eigen::Matrix4d depthToWorld = api::fromArray4x4(depthFrame->cameraPose.pose.asMatrix());
            // Read from right to left: depth camera to world, then world to target camera.
            entry = std::make_shared<Aligner>(depthFrame->cameraPose.camera, targetToWorld.inverse() * depthToWorld,
                target->image->getWidth(), target->image->getHeight(), depthFrame->image->getWidth(),
                depthFrame->image->getHeight());
        }
        aligner = entry;
    }
    return aligner->align(target, *depthFrame);
}

} // namespace slam
