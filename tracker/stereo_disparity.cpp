/*
 * Matches a rectified stereo pair into a disparity image and turns disparities into 3D points,
 * distances or pictures. compute produces the int16 image from a pool; the queries and the two
 * painters take such an image back as an argument, so no result is remembered between calls. They
 * scale the raw values to pixels, and the depth-related ones then apply the matrix Q. Images of
 * another size than the one given to build are fatal in compute and in the painters.
 */
#include "tracker/stereo_disparity.hpp"

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tracker {

StereoDisparity::~StereoDisparity() = default;

// Takes a tenth of the width and rounds it up to a multiple of 32, which meets the block matcher's
// demand for a multiple of 16. A width of 752 gives 75.2 / 32 = 2.35, rounded up to 3, hence 96.
int stereoDisparityCount(int width) {
    return static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f) * 32);
}

namespace {

// The block matcher's fixed point: four fractional bits.
constexpr float DISPARITY_UNIT = 0.0625f;

std::uint8_t clampToByte(int value) { return static_cast<std::uint8_t>(std::min(255, std::max(0, value))); }

class OpenCvStereoDisparity : public StereoDisparity {
public:
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &q)
        : width(width), height(height), q(q), qFloat(q.cast<float>()), numDisparities(stereoDisparityCount(width)),
          pool([width, height] { return util::Bitmap::createWithDataType(width, height, 1, util::Bitmap::DataType::INT16); },
              "disparity image factory", 0) {}

    // Makes a picture of the size and format that requirePicture demands.
    std::unique_ptr<util::Bitmap> createVisualizationBitmap() const final {
        return util::Bitmap::createWithDataType(width, height, 4, util::Bitmap::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left, const util::Bitmap &right) final {
        // The matcher would write a new matrix instead of the pooled one, which
        // callers would then read unwritten.
        requireSize(left, "left image");
        requireSize(right, "right image");
        // Created on first use, so an object that only answers queries never makes a matcher. No
        // lock guards this, so calls to compute on one object must not overlap.
        if (!matcher) {
            matcher = cv::StereoBM::create(numDisparities, STEREO_BLOCK_SIDE);
            // Connected patches of up to 500 pixels with similar disparity are discarded as
            // speckle noise.
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        std::shared_ptr<util::Bitmap> disparity = pool.next();
        matcher->compute(left.getOpenCvMat(), right.getOpenCvMat(), disparity->getOpenCvMat());
        return disparity;
    }

    float getRange(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const final {
        Eigen::Vector3f point;
        const float squared = getPoint(disparity, pixel, point);
        // A negative value means there is no point; it is passed on as it is, since its root would
        // be NaN.
        return squared >= 0 ? std::sqrt(squared) : squared;
    }

    float getPoint(const util::Bitmap &disparity, const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const final {
        // The cast cuts towards zero, so 12.9 reads column 12 and -0.5 counts as column 0. The
        // limits tested are those of the pair, so the disparity image must have that size too.
        const int x = static_cast<int>(pixel.x()), y = static_cast<int>(pixel.y());
        if (x < 0 || y < 0 || x >= width || y >= height) return -1;
        // A raw value of 40 is 2.5 pixels. Raw 15 is 0.9375 and gets rejected below, while raw 16
        // is exactly 1 and passes.
        const float d = disparity.getOpenCvMat().ptr<std::int16_t>(y)[x] * DISPARITY_UNIT;
        // Below one pixel (invalid matches are negative) a disparity is too noisy to triangulate.
        if (d < 1) return -1;
        const Eigen::Vector4f h = qFloat * Eigen::Vector4f(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
        // A pair without rectification has Q = 0: no point rather than NaN.
        if (h.w() == 0) return -1;
        const Eigen::Vector3f p = h.head<3>() / h.w();
        // point is assigned only after this last test, so the caller's value stays untouched
        // whenever -1 is returned.
        if (!p.allFinite()) return -1;
        point = p;
        return p.x() * p.x() + p.y() * p.y() + p.z() * p.z();
    }

    void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &out) const final {
        requireSize(disparity, "disparity image");
        requirePicture(out);
        // The channels saturate at the full search range, two thirds and one third of it. With 96
        // disparities the divisors are 96, 64 and 32, so d = 48 gives 127, 191 and 255 (382
        // clamped).
        const double e = static_cast<float>(numDisparities) / 3.0;
        const float divisors[3] = {static_cast<float>(3 * e), static_cast<float>(2 * e), static_cast<float>(e)};
        paint(disparity, out, [&](int, int, float d, cv::Vec4b &pixel) {
            const float v = d * 255;
            if (d <= 0) {
                pixel = cv::Vec4b(170, 170, 170, 255);
            } else if (d < 1) {
                pixel = cv::Vec4b(0, 0, 255, 255);
            } else {
                for (int c = 0; c < 3; ++c) pixel[c] = clampToByte(static_cast<int>(v / divisors[c]));
                pixel[3] = 255;
            }
        });
    }

    void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &out) const final {
        requireSize(disparity, "disparity image");
        requirePicture(out);
        // Channel 2 saturates at depth 13.33, channel 1 at 26.67 and channel 0 at 40.
        const float divisors[3] = {40.0f, 26.666666f, 13.333333f};
        paint(disparity, out, [&](int x, int y, float d, cv::Vec4b &pixel) {
            const double dd = d;
            // Depth needs just the third and fourth rows of Q. Unlike getPoint, no minimum
            // disparity applies here: the resulting z alone selects the colour.
            const double Z = q(2, 0) * x + q(2, 1) * y + q(2, 2) * dd + q(2, 3);
            const double W = q(3, 0) * x + q(3, 1) * y + q(3, 2) * dd + q(3, 3);
            const float z = static_cast<float>(Z / W);
            const float v = z * 255;
            // NaN fails both tests below and would otherwise be painted as a depth.
            if (z <= 0 || std::isnan(z)) {
                pixel = cv::Vec4b(170, 170, 170, 255);
            } else if (z < 1) {
                pixel = cv::Vec4b(0, 0, 255, 255);
            } else {
                // W = 0 can make z infinite, and converting a float beyond the int range is
                // undefined, hence the cap before the cast. A depth of 20 gives 127, 191 and 255.
                for (int c = 0; c < 3; ++c) pixel[c] = clampToByte(static_cast<int>(std::min(v / divisors[c], 1e9f)));
                pixel[3] = 255;
            }
        });
    }

private:
    template <class Painter>
    void paint(const util::Bitmap &disparity, util::Bitmap &out, Painter painter) const {
        // Rows are accessed through raw pointers as int16 and four-byte pixels, so callers must
        // check both sizes and the picture's type first.
        const cv::Mat &in = disparity.getOpenCvMat();
        cv::Mat &picture = out.getOpenCvMat();
        for (int y = 0; y < height; ++y) {
            const std::int16_t *row = in.ptr<std::int16_t>(y);
            cv::Vec4b *pixels = picture.ptr<cv::Vec4b>(y);
            for (int x = 0; x < width; ++x) painter(x, y, row[x] * DISPARITY_UNIT, pixels[x]);
        }
    }

    void requireSize(const util::Bitmap &image, const char *what) const {
        if (image.getWidth() != width || image.getHeight() != height) {
            util::fatal("Stereo disparity serves %dx%d images, got a %dx%d %s", width, height, image.getWidth(),
                image.getHeight(), what);
        }
    }

    void requirePicture(const util::Bitmap &out) const {
        requireSize(out, "picture");
        if (out.getOpenCvMat().type() != CV_8UC4) util::fatal("Stereo disparity pictures have four 8-bit channels");
    }

    // Size of the pair's images, pixels.
    int width;
    int height;
    // Disparity-to-depth matrix of the rectified pair, and its single-precision copy for the point queries.
    Eigen::Matrix4d q;
    Eigen::Matrix4f qFloat;
    // Disparity search range of the block matcher.
    int numDisparities;
    // Disparity images, one int16 channel of the pair's size.
    util::Allocator<util::Bitmap> pool;
    // Made at the first computation.
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

std::unique_ptr<StereoDisparity> StereoDisparity::build(int width, int height, const Eigen::Matrix4d &q) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, q);
}

} // namespace tracker
