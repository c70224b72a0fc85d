#ifndef VEXOLAN_TRACKER_STEREO_DISPARITY_HPP
#define VEXOLAN_TRACKER_STEREO_DISPARITY_HPP

#include <Eigen/Core>

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

// Dense block-matching disparity of a rectified stereo pair, and the 3D points
// its disparity images give through the pair's disparity-to-depth matrix Q.
// A disparity image is one int16 channel in fixed point: the stored value over
// 16 is the disparity in pixels. Points are in the left rectified camera's
// frame, in the units of Q.
struct StereoDisparity {
    virtual ~StereoDisparity();

    // A new picture of four 8-bit channels and the pair's size, for the two drawings below.
    virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() const = 0;
    // The disparity image of two 8-bit one-channel images of the pair's size, from
    // a pool: it returns there once every holder has dropped it. Another size is fatal.
    virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left, const util::Bitmap &right) = 0;
    // Distance of the point at the left pixel (truncated to whole pixels); -1 without one.
    virtual float getRange(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;
    // Writes the point at the left pixel and returns its squared distance; -1,
    // leaving the point as it was, outside the image, below one pixel of
    // disparity, or where Q gives no finite point.
    virtual float getPoint(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
        Eigen::Vector3f &point) const = 0;
    // Colours the disparity into a picture of the pair's size with four 8-bit channels.
    virtual void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &out) const = 0;
    // Colours the depth Q gives into such a picture.
    virtual void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &out) const = 0;

    // A block matcher for pairs of the given size searching the smallest multiple
    // of 32 disparities that is not below a tenth of the width.
    static std::unique_ptr<StereoDisparity> build(int width, int height, const Eigen::Matrix4d &q);
};

// The disparity search range for images of the given width.
int stereoDisparityCount(int width);
// Side of the square blocks the matcher compares, pixels; the matcher takes
// only pairs larger than one block in both directions.
constexpr int STEREO_BLOCK_SIDE = 21;

} // namespace tracker

#endif
