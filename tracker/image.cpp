/*
 * Supplies the fallback answers of images that lack optional abilities, and builds depth-carrying
 * images on top of a pooled depth frame. In the base class some optional queries answer false,
 * null or nothing, while others stop with an error, so callers have to ask first. An image with a
 * depth map takes a depth frame from the shared data when constructed, resets it with its cameras
 * and poses, and then forwards its depth queries to it. The image keeps the shared data by plain
 * pointer, so that data must outlive it.
 */
#include "tracker/image.hpp"

#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"

#include <Eigen/Dense>

namespace tracker {

Image::Image(int width, int height, int cameraIndex) : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

void Image::computeStereoDepth(Image &) {}

bool Image::hasDisparity() const { return false; }

util::PointCloud &Image::getPointCloud() { util::checkFailed(365); }

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() { util::fatal("This image type doesn't support bitmap!"); }

// Null means there is no depth image; the base getDepthScale() may be called only after ruling
// that out.
std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
    util::fatal("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

Image::Factory::~Factory() = default;
Image::PreTrackedFactory::~PreTrackedFactory() = default;
Image::RGBDFactory::~RGBDFactory() = default;
Image::FrontendFactory::~FrontendFactory() = default;

// The relative transform undoes the first extrinsics and applies the second: with pure x shifts of
// 1 and 3, x = 5 becomes 5 - 1 + 3 = 7. Fewer than two extrinsics give the identity. The inverse
// reads the member, so relativeTransform has to be declared before it. The parameters are kept by
// address here and by reference in the pool's builder, so they must outlive this object.
ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters, const Extrinsics &extrinsics)
    : parameters(&parameters), extrinsics(extrinsics),
      relativeTransform(extrinsics.size() >= 2 ? Eigen::Matrix4d(extrinsics[1] * extrinsics[0].inverse())
                                               : Eigen::Matrix4d::Identity()),
      inverseRelativeTransform(relativeTransform.inverse()),
      depthFramePool([&parameters] { return DepthFrame::build(parameters); }, "depth frame", 0) {}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

// Returns a deep copy, so the caller's depth pixels may change afterwards.
std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &depth) {
    if (!depthImagePool) {
        const int width = depth.getWidth(), height = depth.getHeight(), channels = depth.getChannelCount();
        const util::Bitmap::DataType dataType = depth.getDataType();
        // The first depth image fixes the size and type of new pool elements. The builder captures
        // them by value because it runs after this call's locals are gone.
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::createWithDataType(width, height, channels, dataType); }, "depth image", 0);
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->next();
    // Reallocates the element when this depth image has another size or type.
    depth.getOpenCvMat().copyTo(copy->getOpenCvMat());
    return copy;
}

ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
    std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase &sharedData)
    : CpuImage(width, height, cameraIndex), sharedData(&sharedData) {
    const Extrinsics &extrinsics = sharedData.extrinsics;
    // At least one extrinsic matrix is required, even when the depth is aligned.
    const Eigen::Matrix4d &pose = util::at(extrinsics, 0);
    depthFrame = sharedData.depthFramePool.next();
    // Without a separate depth camera, the colour camera stands in for it.
    if (!depthCamera) depthCamera = camera;
    depthFrame->reset(width, height, depthScale, aligned, camera, depthCamera, pose,
        extrinsics.size() >= 2 ? &extrinsics[1] : nullptr);
}

ImageWithDepthMap::~ImageWithDepthMap() = default;

bool ImageWithDepthMap::hasDisparity() const { return depthFrame->hasDepthImage(); }

util::PointCloud &ImageWithDepthMap::getPointCloud() { return depthFrame->getPointCloud(); }

float ImageWithDepthMap::getRange(const Eigen::Vector2f &pixel) const { return depthFrame->getRange(pixel); }

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const { return depthFrame->getDepthImage(); }

double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const { return depthFrame->getCamera(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const { return depthFrame->getDepthCamera(); }

// Shared ownership lets the depth frame outlive this image.
std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const { return depthFrame; }

float ImageWithDepthMap::getPointAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getPointAt(x, y, point);
}

// Here x and y are pixels of the depth image, and the 3D point is filled in as well.
double ImageWithDepthMap::getRangeAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getPointAtDepthPixel(x, y, point);
}

// Lifts each pixel to a 3D point using its depth, moves it with relativeTransform and projects it
// into the depth camera. The outputs stay parallel to the input, one entry per point. They are
// cleared first, so projected must not be the same vector as points.
void ImageWithDepthMap::projectToDepthCamera(const std::vector<cv::Point2f> &points,
    std::vector<cv::Point2f> &projected, std::vector<TrackStatus> &statuses) const {
    projected.clear();
    statuses.clear();
    const std::shared_ptr<const Camera> depthCamera = depthFrame->getDepthCamera();
    for (const cv::Point2f &point : points) {
        Eigen::Vector3d p;
        Eigen::Vector2d pixel;
        // The order matters: p is meaningful only after a positive result, and the camera may be
        // null.
        if (depthFrame->getPoint(Eigen::Vector2f(point.x, point.y), p) > 0 && depthCamera &&
            depthCamera->rayToPixel((sharedData->relativeTransform * p.homogeneous()).head<3>(), pixel)) {
            projected.emplace_back(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
            statuses.push_back(TrackStatus::OBSERVED);
        } else {
            // A failed point keeps its input position, so indices still match.
            projected.push_back(point);
            statuses.push_back(TrackStatus::NOT_OBSERVED);
        }
    }
}

// Gives every source point a NOT_OBSERVED answer at its old position; the front-end image uses it
// when the source image is of another kind. The two point vectors must be distinct, since assign()
// may not read from its own target.
void Image::markUntracked(const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
    std::vector<TrackStatus> &statuses) {
    points.assign(sourcePoints.begin(), sourcePoints.end());
    statuses.assign(sourcePoints.size(), TrackStatus::NOT_OBSERVED);
}

} // namespace tracker
