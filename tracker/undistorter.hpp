#ifndef VEXOLAN_TRACKER_UNDISTORTER_HPP
#define VEXOLAN_TRACKER_UNDISTORTER_HPP

#include <memory>

namespace util {
class Bitmap;
}
namespace odometry {
struct TrackerParameters;
}

namespace tracker {

struct Camera;

// Size of the images an undistorter or a stereo rectifier produces.
struct TargetSize {
    // Target width over source width, single precision as the focal lengths are scaled with it.
    float scale;
    // Width and height, pixels.
    int width;
    int height;
};

// The configured target width (0 or less keeps the source size) and the source
// height scaled alike, rounded half up. A source width below 1 or a scaled height
// beyond the range of int is fatal.
TargetSize targetSizeFor(int width, int height, int targetWidth);

// Resamples the images of one stream into the geometry of an ideal target
// camera. The resampling table is built from the first image and its camera;
// every later image must have the same size and channel count.
struct Undistorter {
    // One undistorted image and the camera that describes it.
    struct Result {
        // The target camera.
        std::shared_ptr<const Camera> camera;
        // The undistorted image, drawn from the undistorter's pool.
        std::shared_ptr<util::Bitmap> image;
    };

    virtual ~Undistorter();
    // The camera that describes every undistorted image.
    virtual std::shared_ptr<const Camera> getTargetCamera() const = 0;
    // The image must have 8-bit channels.
    virtual Result undistort(util::Bitmap &image, std::shared_ptr<const Camera> camera) = 0;

    // An undistorter into a pinhole (or cylindrical) camera of the source size, or
    // of the configured target width; null when undistortion is off. Both builders
    // refuse a target camera whose width or height is below 1 pixel.
    static std::unique_ptr<Undistorter> buildForSize(
        int width, int height, float focalLength, const odometry::TrackerParameters &parameters);
    // An undistorter into the given camera; null when undistortion is off or the
    // input arrives already rectified.
    static std::unique_ptr<Undistorter> buildForCamera(
        std::shared_ptr<const Camera> targetCamera, const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
