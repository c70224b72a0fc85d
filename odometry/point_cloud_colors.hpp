#ifndef VEXOLAN_ODOMETRY_POINT_CLOUD_COLORS_HPP
#define VEXOLAN_ODOMETRY_POINT_CLOUD_COLORS_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

namespace tracker {
struct Camera;
}
namespace util {
class ColorArray;
}

namespace odometry {

// The bytes of the pixel (x, y) of an image of 8-bit channels into out: a
// gray value repeated three times, three or four bytes, with the first and
// third exchanged when swapRedBlue is set. Returns the channel count, or 0
// outside the image. Channel counts other than 1, 3 and 4 are fatal.
int readColor(const cv::Mat &image, int x, int y, bool swapRedBlue, std::uint8_t out[4]);

// Appends one colour per point (camera coordinates): the image's colour where
// the camera projects the point into the image, else black; RGB for images of
// several channels, gray otherwise.
void colorPoints(const std::vector<Eigen::Vector3f> &points, const tracker::Camera &camera, const cv::Mat &image,
    bool swapRedBlue, util::ColorArray &colors);

} // namespace odometry

#endif
