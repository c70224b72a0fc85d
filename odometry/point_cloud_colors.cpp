/*
 * Looks up image colours for 3-D points. colorPoints projects each point through the camera, reads
 * the pixel it lands on with readColor and appends the result, so the colour list grows by one
 * entry per point whether or not the point is visible.
 */
#include "odometry/point_cloud_colors.hpp"

#include <cstddef>
#include <utility>

#include "tracker/camera.hpp"
#include "util/color_array.hpp"
#include "util/error.hpp"

namespace odometry {

int readColor(const cv::Mat &image, int x, int y, bool swapRedBlue, std::uint8_t out[4]) {
    // Outside the image out is left untouched, so a caller's preset colour survives; out[3] is
    // written for four-channel images only.
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
    const int channels = image.channels();
    const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    switch (channels) {
    case 1:
        out[0] = out[1] = out[2] = pixel[0];
        break;
    case 3:
        out[0] = pixel[0];
        out[1] = pixel[1];
        out[2] = pixel[2];
        break;
    case 4:
        out[0] = pixel[0];
        out[1] = pixel[1];
        out[2] = pixel[2];
        out[3] = pixel[3];
        break;
    default:
        util::fatal("invalid number of channels");
    }
    if (swapRedBlue) std::swap(out[0], out[2]);
    return channels;
}

void colorPoints(const std::vector<Eigen::Vector3f> &points, const tracker::Camera &camera, const cv::Mat &image,
    bool swapRedBlue, util::ColorArray &colors) {
    // The layout is chosen once from the image, so points that miss it still get an entry of the
    // same kind and the indices of points and colours stay aligned.
    const bool rgb = image.channels() > 1;
    for (const Eigen::Vector3f &point : points) {
        std::uint8_t color[4] = {0, 0, 0, 0};
        Eigen::Vector2d pixel;
        // Points that project far outside the image stay black; the bound test
        // comes first, so a projection no int can hold is never converted.
        if (camera.rayToPixel(point.cast<double>(), pixel) && pixel.x() >= 0 && pixel.y() >= 0 &&
            pixel.x() < image.cols && pixel.y() < image.rows) {
            readColor(image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), swapRedBlue, color);
        }
        if (rgb) colors.addRgb(color[0], color[1], color[2]);
        else colors.addGray(color[0]);
    }
}

} // namespace odometry
