#ifndef VEXOLAN_TRACKER_DEPTH_FRAME_HPP
#define VEXOLAN_TRACKER_DEPTH_FRAME_HPP

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util

namespace tracker {

struct Camera;
class Frame;
struct StereoDisparity;

// 3D points and distances for the pixels of one camera image (the reference
// camera), from a 16-bit depth image, possibly of another camera, or from a
// stereo disparity image with the disparity object that reads it. Queries
// return the squared distance of the point from the reference camera (the
// distance for range queries) and -1 when the pixel has no usable depth; the
// point argument is then meaningless. Pooled: reset() starts every use.
class DepthFrame {
public:
    virtual ~DepthFrame();

    // Starts a new use: sizes of the reference image, metres per raw depth unit,
    // whether depth pixels correspond to reference pixels (at any resolution),
    // the two cameras, and the IMU-to-camera matrices of the reference and depth
    // cameras (none: the same frame). Drops the depth image and the cloud.
    virtual void reset(int width, int height, double depthScale, bool aligned,
        const std::shared_ptr<const Camera> &camera, const std::shared_ptr<const Camera> &depthCamera,
        const Eigen::Matrix4d &pose, const Eigen::Matrix4d *depthPose) = 0;
    // Attaches the depth source: a raw 16-bit depth image when interpreter is
    // null, else a disparity image that interpreter reads (not owned).
    virtual void setDepthImage(std::shared_ptr<util::Bitmap> image, const StereoDisparity *interpreter) = 0;
    // Distance of the point behind a reference pixel.
    virtual float getRange(const Eigen::Vector2f &pixel) const = 0;
    // The point behind a reference pixel, in the reference camera's frame.
    virtual float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const = 0;
    // Every stride-th depth pixel's point within the configured ranges, with
    // normals when configured; computed on the first call after reset.
    virtual util::PointCloud &getPointCloud() = 0;
    virtual bool hasDepthImage() const = 0;
    // The reference camera.
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthImage() const = 0;
    virtual double getDepthScale() const = 0;
    // The camera of the depth image.
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    // The point at a whole reference pixel; for a frame that is not aligned the
    // pixel addresses the depth image.
    virtual float getPointAt(int x, int y, Eigen::Vector3f &point) const = 0;
    // The point at a depth-image pixel.
    virtual float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const = 0;

    // An empty frame: no cameras, no depth image, identity transforms.
    static std::unique_ptr<DepthFrame> build(const odometry::Parameters &parameters);
};

// Attaches stereo depth frames to frame sets that arrive without prepared images.
struct DepthFrameFactory {
    virtual ~DepthFrameFactory();
    // Gives the first of the frames a disparity depth frame when it has none, the
    // first two frames have pixels and the first has a disparity-to-depth matrix.
    virtual void create(std::vector<Frame *> frames) = 0;

    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
