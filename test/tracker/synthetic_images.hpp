#ifndef VEXOLAN_TEST_TRACKER_SYNTHETIC_IMAGES_HPP
#define VEXOLAN_TEST_TRACKER_SYNTHETIC_IMAGES_HPP

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <random>

namespace test {

// A smooth grey texture of overlapping waves, evaluated analytically at
// (x - shiftX, y - shiftY): the content moves by exactly the shift, in any
// fraction of a pixel, which resampling an image could not guarantee.
inline cv::Mat smoothTexture(int width, int height, double shiftX = 0.0, double shiftY = 0.0) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x - shiftX, v = y - shiftY;
            const double value = 128.0 + 40.0 * std::sin(0.21 * u + 0.13 * v) +
                                 30.0 * std::sin(-0.17 * u + 0.29 * v + 1.0) +
                                 25.0 * std::sin(0.37 * u - 0.11 * v + 2.0) +
                                 20.0 * std::cos(0.07 * u * std::sin(0.011 * v) + 0.05 * v);
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(value);
        }
    }
    return image;
}

// Overlapping rectangles of random grey levels with a little noise: plenty of
// sharp corners, as a detector meets in a man-made scene.
inline cv::Mat blockTexture(int width, int height, std::uint32_t seed, int rectangles = 600) {
    std::mt19937 random(seed);
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(128));
    std::uniform_int_distribution<int> grey(0, 255), x(0, width - 1), y(0, height - 1), side(4, 60);
    for (int i = 0; i < rectangles; ++i) {
        const cv::Rect rectangle(x(random), y(random), side(random), side(random));
        image(rectangle & cv::Rect(0, 0, width, height)).setTo(grey(random));
    }
    // Sensor-like noise: on perfectly flat patches corners would tie and suppress each other.
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t &pixel = image.at<std::uint8_t>(y, x);
            pixel = cv::saturate_cast<std::uint8_t>(pixel + noise(random));
        }
    }
    return image;
}

} // namespace test

#endif
