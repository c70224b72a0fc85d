#include "tracker/image.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// An image of an RGB-D pair over the plain image of the colour camera's grey pixels.
class RGBDBase : public ImageWithDepthMap {
public:
    RGBDBase(std::shared_ptr<Image> inner, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase &shared)
        : ImageWithDepthMap(inner->width, inner->height, cameraIndex, std::move(camera), std::move(depthCamera),
              depthScale, aligned, shared),
          inner(std::move(inner)) {}

    bool isPreTracked() const final { return false; }
    // Depth gives the second view, not a calibrated stereo geometry.
    bool allowsEpipolarCheck() const final { return false; }
    util::Bitmap *getBitmapPointer() final { return inner->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() final { return inner->getSharedBitmap(); }
    void getDebugImage(cv::Mat &out, int type) final { inner->getDebugImage(out, type); }
    void releasePyramid() final { inner->releasePyramid(); }
    cv::Mat &getMat() final { return inner->getMat(); }

    // The colour camera's grey image, shared by the two images of a pair.
    const std::shared_ptr<Image> inner;
};

// The colour image: detection and tracking on the grey pixels, depth from its
// private copy of the depth image.
class RGBDPrimary : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance, std::vector<cv::Point2f> &detected,
        odometry::FrameVisualization *visualization) final {
        inner->detectFeatures(existing, minDistance, detected, visualization);
    }

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool useInitialFlow, int iterations) final {
        auto *rgbd = dynamic_cast<RGBDBase *>(&source);
        if (!rgbd) return markUntracked(sourcePoints, points, statuses);
        inner->trackFrom(*rgbd->inner, sourcePoints, points, statuses, useInitialFlow, iterations);
    }

    bool hasOwnPixels() const final { return true; }

    bool differsFrom(Image &other) final {
        auto *primary = dynamic_cast<RGBDPrimary *>(&other);
        return !primary || inner->differsFrom(*primary->inner);
    }
};

// The depth camera's image: its features are the colour image's, carried into
// the depth camera through their depth; its pixels are the colour image's.
class RGBDSecondary : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
        odometry::FrameVisualization *) final {
        util::checkFailed(82);
    }

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool, int) final {
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&source);
        if (!withDepth) return markUntracked(sourcePoints, points, statuses);
        withDepth->projectToDepthCamera(sourcePoints, points, statuses);
    }

    bool hasOwnPixels() const final { return false; }
    bool differsFrom(Image &) final { return true; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const Extrinsics &extrinsics)
        : plainFactory(Image::Factory::build(parameters)), shared(parameters, extrinsics) {}

    ImagePair createImages(std::shared_ptr<const Camera> camera, util::Bitmap &color,
        std::shared_ptr<const Camera> depthCamera, util::Bitmap &depth, double depthScale,
        const Extrinsics &extrinsics) final {
        std::shared_ptr<Image> inner = plainFactory->createImage(color, camera, 0, extrinsics);
        const bool aligned = !depthCamera;
        if (!depthCamera) depthCamera = camera;
        auto primary = std::make_unique<RGBDPrimary>(inner, 0, camera, depthCamera, depthScale, aligned, shared);
        // The caller may overwrite its depth buffer once this returns.
        primary->getDepthFrame()->setDepthImage(shared.copyDepthImage(depth), nullptr);
        auto secondary = std::make_unique<RGBDSecondary>(std::move(inner), 1, depthCamera, depthCamera, 1.0, true,
            shared);
        return {std::move(primary), std::move(secondary)};
    }

private:
    // Prepares the colour images' grey pixels, with shared data of its own.
    std::unique_ptr<Image::Factory> plainFactory;
    // The RGB-D images' depth frames and depth copies.
    ImageWithDepthMap::SharedDataBase shared;
};

} // namespace

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(const odometry::Parameters &parameters,
    const Extrinsics &extrinsics) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, extrinsics);
}

} // namespace tracker
