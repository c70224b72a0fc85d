#ifndef VEXOLAN_TRACKER_IMAGE_HPP
#define VEXOLAN_TRACKER_IMAGE_HPP

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/track.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util
namespace vexolan {
class Frontend;
}

namespace tracker {

struct Camera;
class DepthFrame;

// The calibration's IMU-to-camera matrices, one per camera in camera order.
using Extrinsics = std::vector<Eigen::Matrix4d>;

// One camera's image of one time step as the tracker sees it: detection,
// tracking from another image, stereo depth, depth lookups, duplicate
// detection and debug pictures, whatever kind of input it was made from.
class Image {
public:
    struct Factory;
    struct PreTrackedFactory;
    struct RGBDFactory;
    struct FrontendFactory;

    // The debug pictures of getDebugImage.
    enum DebugImage : int { DEBUG_PYRAMID = 0, DEBUG_DETECTOR = 1, DEBUG_DISPARITY = 2, DEBUG_DEPTH = 3 };

    Image(int width, int height, int cameraIndex);
    virtual ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Fills detected with new features away from the existing ones; the
    // visualisation record may be null.
    virtual void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance,
        std::vector<cv::Point2f> &detected, odometry::FrameVisualization *visualization) = 0;
    // Follows source's points into this image: one point and one status per
    // source point. With useInitialFlow the given points are starting guesses; an
    // iteration count above 0 overrides the configured one. Points of a source
    // this image cannot read keep their position with status NOT_OBSERVED.
    virtual void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints,
        std::vector<cv::Point2f> &points, std::vector<TrackStatus> &statuses, bool useInitialFlow,
        int iterations) = 0;
    // Attaches the stereo depth of this (left) image and the right one, where the kind computes it.
    virtual void computeStereoDepth(Image &second);
    // A depth or disparity image is attached; the depth lookups need one.
    virtual bool hasDisparity() const;
    virtual util::PointCloud &getPointCloud();
    // Distance of the point behind the pixel; -1 without one.
    virtual float getRange(const Eigen::Vector2f &pixel) const = 0;
    // The image has grey pixels of its own camera.
    virtual bool hasOwnPixels() const = 0;
    // The features were tracked outside the tracker.
    virtual bool isPreTracked() const = 0;
    // Stereo matches of this image may be held against the epipolar curve.
    virtual bool allowsEpipolarCheck() const = 0;
    // False only when the two images show the same picture (a duplicate frame).
    virtual bool differsFrom(Image &other) = 0;
    // Lets go of the flow pyramid, which is rebuilt should anything track from
    // or compare against this image again; kinds without one do nothing.
    virtual void releasePyramid() {}
    virtual util::Bitmap *getBitmapPointer() = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap();
    std::shared_ptr<util::Bitmap> getAttachment() const { return attachment; }
    void setAttachment(std::shared_ptr<util::Bitmap> bitmap) { attachment = std::move(bitmap); }
    // The attached depth or disparity image; empty when none.
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    // Metres per raw depth unit; only images with a depth image have one.
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    // Draws a DebugImage kind into out; kinds the image cannot draw leave it untouched.
    virtual void getDebugImage(cv::Mat &out, int type) = 0;
    // The grey pixels, 8-bit one channel.
    virtual cv::Mat &getMat() = 0;

    // Size, pixels.
    const int width;
    const int height;
    // 0 for a single camera or the first of a pair, 1 for the second.
    const int cameraIndex;

protected:
    // Every point keeps its position with status NOT_OBSERVED: the answer to a
    // request to track from an image of a kind this one cannot read.
    static void markUntracked(const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses);

private:
    // A colour picture of the same view that a caller keeps with the image.
    std::shared_ptr<util::Bitmap> attachment;
};

// Images whose grey pixels are an OpenCV matrix in main memory: every image kind.
class CpuImage : public Image {
public:
    using Image::Image;
};

using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

// Turns camera bitmaps into plain images: grey, pooled, undistorted or rectified
// as configured. Its first call decides the set-up (one camera or a stereo
// pair) and builds the resources its images share, so the factory must
// outlive them.
struct Image::Factory {
    virtual ~Factory();
    // An image of one camera, prepared with undistorter 0.
    virtual std::unique_ptr<Image> createImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const Extrinsics &extrinsics) = 0;
    // Left (camera index 0) and right (index 1) images of a stereo pair.
    virtual ImagePair createStereoImages(util::Bitmap &left, util::Bitmap &right,
        std::shared_ptr<const Camera> leftCamera, std::shared_ptr<const Camera> rightCamera,
        const Extrinsics &extrinsics) = 0;
    // Grey pixels of the bitmap, undistorted by the undistorter of the given slot
    // when there is one, and the camera that describes them.
    virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createImageFromColor(
        util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int undistorterIndex,
        const Extrinsics &extrinsics) = 0;

    // Keeps a pointer to the record, which must outlive the factory.
    static std::unique_ptr<Factory> build(const odometry::Parameters &parameters);
};

// Images of features tracked outside the tracker: detection hands out the
// given features, tracking looks them up by id. Every image has the size of
// the factory's first call.
struct Image::PreTrackedFactory {
    virtual ~PreTrackedFactory();
    // The features' camera alone. Of the tracks only the id and the two pixels
    // (the second one in the second camera, -1, -1 when none) are read.
    virtual std::unique_ptr<Image> createImage(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, const Extrinsics &extrinsics) = 0;
    // The features' camera and the second camera, with their pixels when given.
    virtual ImagePair createStereoImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        util::Bitmap *firstBitmap, util::Bitmap *secondBitmap, const Extrinsics &extrinsics) = 0;
    // The features' camera with a private copy of the depth image, and the depth camera.
    virtual ImagePair createDepthImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, util::Bitmap *depth,
        double depthScale, bool aligned, const Extrinsics &extrinsics) = 0;
    // The same with the colour camera's pixels and, when given, the depth camera's.
    virtual ImagePair createColorDepthImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, util::Bitmap *depth,
        util::Bitmap *color, util::Bitmap *second, double depthScale, bool aligned,
        const Extrinsics &extrinsics) = 0;

    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &parameters);
};

// Colour-plus-depth input: a colour image whose depth comes from a private copy
// of the depth image, and a depth-camera image whose features are the colour
// image's, projected through that depth.
struct Image::RGBDFactory {
    virtual ~RGBDFactory();
    // No depth camera means the depth image is aligned with the colour image.
    virtual ImagePair createImages(std::shared_ptr<const Camera> camera, util::Bitmap &color,
        std::shared_ptr<const Camera> depthCamera, util::Bitmap &depth, double depthScale,
        const Extrinsics &extrinsics) = 0;

    static std::unique_ptr<RGBDFactory> build(const odometry::Parameters &parameters, const Extrinsics &extrinsics);
};

// Images whose detection and tracking the caller's own front end does.
struct Image::FrontendFactory {
    virtual ~FrontendFactory();
    virtual std::unique_ptr<Image> createImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const Extrinsics &extrinsics) = 0;

    // Takes ownership of the front end.
    static std::unique_ptr<FrontendFactory> build(std::unique_ptr<vexolan::Frontend> frontend,
        const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
