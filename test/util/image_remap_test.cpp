#include "util/image_remap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using util::ImageRemap;

// A 4x4 source, one output pixel mapped to the given position; returns the
// interpolated value of a source whose only non-zero pixel is the given one.
int weightOf(float x, float y, int sourceX, int sourceY) {
    const auto remap = ImageRemap::build(4, 4, 1, 1, [&](int, int) { return ImageRemap::Point{x, y}; });
    std::vector<std::uint8_t> source(16, 0);
    source[sourceY * 4 + sourceX] = 255;
    std::uint8_t out = 77;
    remap->remap(source.data(), 1, 1, true, &out);
    return out;
}

TEST(ImageRemapTest, BilinearWeightsFromFractionalOffsets) {
    struct Case {
        float fx, fy;
        int w00, w10, w01, w11;
    };
    const std::vector<Case> cases = {
        {0.5f, 0.5f, 63, 63, 63, 66},
        {0.0f, 0.0f, 255, 0, 0, 0},
        {0.25f, 0.0f, 191, 63, 0, 1},
        {0.0f, 0.75f, 63, 0, 191, 1},
    };
    for (const Case &c : cases) {
        // With a single 255 pixel the output is 255 * w / 255 = w.
        EXPECT_EQ(weightOf(1 + c.fx, 1 + c.fy, 1, 1), c.w00) << c.fx << ", " << c.fy;
        EXPECT_EQ(weightOf(1 + c.fx, 1 + c.fy, 2, 1), c.w10) << c.fx << ", " << c.fy;
        EXPECT_EQ(weightOf(1 + c.fx, 1 + c.fy, 1, 2), c.w01) << c.fx << ", " << c.fy;
        EXPECT_EQ(weightOf(1 + c.fx, 1 + c.fy, 2, 2), c.w11) << c.fx << ", " << c.fy;
    }
}

TEST(ImageRemapTest, PositionsWithoutTwoByTwoNeighbourhoodAreBlack) {
    const int width = 6, height = 5;
    const std::vector<ImageRemap::Point> points = {
        {4.99f, 3.99f}, // last position with both neighbours: has a source
        {5.0f, 1.0f},   // last column
        {1.0f, 4.0f},   // last row
        {-1.0f, -1.0f},
        {-0.01f, 2.0f},
        {2.0f, -0.5f},
        {NAN, 1.0f},
        {1.0f, NAN},
        {1e30f, 1.0f},
        {INFINITY, 1.0f},
    };
    const auto remap = ImageRemap::build(width, height, static_cast<int>(points.size()), 1,
        [&](int x, int y) { return points[x]; });
    const std::vector<std::uint8_t> source(width * height, 200);
    std::vector<std::uint8_t> out(points.size(), 77);
    remap->remap(source.data(), 1, 1, true, out.data());
    EXPECT_EQ(out[0], 200);
    for (std::size_t i = 1; i < points.size(); ++i) EXPECT_EQ(out[i], 0) << "point " << i;
}

TEST(ImageRemapTest, UniformImageKeepsItsValueWhereWeightsAddUpTo255) {
    const int width = 40, height = 30;
    // A rotation and scaling of the image, with fractional positions everywhere.
    const auto remap = ImageRemap::build(width, height, width, height, [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(3 + 0.7 * x + 0.11 * y), static_cast<float>(2 + 0.6 * y - 0.13 * x)};
    });
    for (int value : {0, 1, 128, 254, 255}) {
        const std::vector<std::uint8_t> source(width * height * 3, static_cast<std::uint8_t>(value));
        std::vector<std::uint8_t> out(width * height * 3, 77);
        remap->remap(source.data(), 3, 1, true, out.data());
        int withSource = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != 0 || value == 0) {
                EXPECT_EQ(out[i], value) << "byte " << i;
                ++withSource;
            }
        }
        if (value != 0) {
            EXPECT_GT(withSource, static_cast<int>(out.size()) / 2);
        }
    }
}

TEST(ImageRemapTest, WithoutInterpolationPixelsAreCopiedWhole) {
    const int width = 7, height = 5;
    // Output pixel (x, y) takes source (width - 2 - x % 6 + 0.9, y % 4 + 0.3): a
    // mirrored copy whose fractions must not matter.
    const auto mapping = [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(width - 2 - x % 6) + 0.9f, static_cast<float>(y % 4) + 0.3f};
    };
    const int outWidth = 9, outHeight = 6;
    const auto remap = ImageRemap::build(width, height, outWidth, outHeight, mapping);
    struct Layout {
        int channels, bytesPerChannel;
    };
    for (const Layout layout : {Layout{1, 1}, Layout{2, 1}, Layout{1, 2}, Layout{3, 1}, Layout{4, 1}, Layout{2, 2}}) {
        const int pixelBytes = layout.channels * layout.bytesPerChannel;
        std::vector<std::uint8_t> source(width * height * pixelBytes);
        std::iota(source.begin(), source.end(), 1);
        std::vector<std::uint8_t> out(outWidth * outHeight * pixelBytes, 0);
        remap->remap(source.data(), layout.channels, layout.bytesPerChannel, false, out.data());
        for (int y = 0; y < outHeight; ++y) {
            for (int x = 0; x < outWidth; ++x) {
                const ImageRemap::Point p = mapping(x, y);
                const int sx = static_cast<int>(p.x), sy = static_cast<int>(p.y);
                for (int b = 0; b < pixelBytes; ++b) {
                    ASSERT_EQ(out[(y * outWidth + x) * pixelBytes + b], source[(sy * width + sx) * pixelBytes + b])
                        << "pixel size " << pixelBytes << " at " << x << ", " << y;
                }
            }
        }
    }
}

// The weighted sum of the four neighbours is rounded to the nearest level, so that
// the result is the exact blend to within half a level plus the weights' rounding.
TEST(ImageRemapTest, RoundsTheBlendToTheNearestLevel) {
    struct Case {
        float x;
        int expected;
    };
    // Source [[0, 1], [0, 1]]: the exact blend at (x, 0) is x.
    const std::vector<std::uint8_t> source = {0, 1, 0, 1};
    for (const Case &c : {Case{0.9f, 1}, Case{0.6f, 1}, Case{0.4f, 0}, Case{0.1f, 0}}) {
        const auto remap = ImageRemap::build(2, 2, 1, 1, [&](int, int) { return ImageRemap::Point{c.x, 0.0f}; });
        std::uint8_t out = 77;
        remap->remap(source.data(), 1, 1, true, &out);
        EXPECT_EQ(out, c.expected) << "at " << c.x;
    }
}

TEST(ImageRemapTest, InterpolatesEachByteOfAPixelAsItsOwnLane) {
    // Two-pixel-wide rows of RGBA; halfway between the two columns of row 0.
    const auto remap = ImageRemap::build(2, 2, 1, 1, [](int, int) { return ImageRemap::Point{0.5f, 0.0f}; });
    const std::vector<std::uint8_t> source = {0, 10, 200, 255, 100, 30, 0, 255, 9, 9, 9, 9, 9, 9, 9, 9};
    std::vector<std::uint8_t> out(4, 0);
    remap->remap(source.data(), 4, 1, true, out.data());
    // Weights (0.5, 0): w00 = 127, w10 = 127, w11 = 1 (on the 9s of row 1); 127 rounds.
    EXPECT_EQ(out[0], (127 * 0 + 127 * 100 + 9 + 127) / 255);
    EXPECT_EQ(out[1], (127 * 10 + 127 * 30 + 9 + 127) / 255);
    EXPECT_EQ(out[2], (127 * 200 + 127 * 0 + 9 + 127) / 255);
    EXPECT_EQ(out[3], (127 * 255 + 127 * 255 + 9 + 127) / 255);
}

// A vertical fraction reads the row below, which for three-byte pixels starts
// 3 x width bytes further on; every channel differs in every neighbour.
TEST(ImageRemapTest, BlendsTheRowBelowOfThreeChannelImages) {
    // 3 x 2 RGB source; the output samples (1.5, 0.25), between columns 1 and 2 of both rows.
    const std::vector<std::uint8_t> source = {
        1, 2, 3, /**/ 10, 20, 30, /**/ 40, 50, 60,      // row 0
        7, 8, 9, /**/ 100, 120, 140, /**/ 200, 220, 250, // row 1
    };
    const auto remap = ImageRemap::build(3, 2, 1, 1, [](int, int) { return ImageRemap::Point{1.5f, 0.25f}; });
    std::vector<std::uint8_t> out(3, 0);
    remap->remap(source.data(), 3, 1, true, out.data());
    // Weights: w00 = int(0.5 * 0.75 * 255) = 95, w10 = 95, w01 = int(0.5 * 0.25 * 255) = 31,
    // w11 = 255 - 221 = 34. Red: (95 * 10 + 95 * 40 + 31 * 100 + 34 * 200 + 127) / 255 = 57.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{57, 70, 84}));
}

// Undistortion-like maps applied to a textured image give OpenCV's bilinear remap
// with the same maps, to within the two tables' different rounding of the
// fractions (1/32 of a pixel there, 8-bit weights here), and no darker on average.
TEST(ImageRemapTest, AgreesWithOpenCvRemapOnATexturedImage) {
    const int width = 640, height = 480;
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat texture;
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 2.0);
    cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);

    // Barrel distortion about an off-centre principal point, with a slight roll.
    cv::Mat mapX(height, width, CV_32FC1), mapY(height, width, CV_32FC1);
    const double c = std::cos(0.02), s = std::sin(0.02);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double nx = (x - 318.5) / 420, ny = (y - 241.25) / 420;
            const double r2 = nx * nx + ny * ny;
            const double factor = 1 - 0.28 * r2 + 0.07 * r2 * r2;
            mapX.at<float>(y, x) = static_cast<float>(318.5 + 420 * factor * (c * nx - s * ny) + 0.3);
            mapY.at<float>(y, x) = static_cast<float>(241.25 + 420 * factor * (s * nx + c * ny) - 0.2);
        }
    }
    const auto remap = ImageRemap::build(width, height, width, height,
        [&](int x, int y) { return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)}; });
    std::vector<std::uint8_t> ours(width * height);
    remap->remap(texture.data, 1, 1, true, ours.data());
    cv::Mat theirs;
    cv::remap(texture, theirs, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    int compared = 0, largest = 0;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
            // Only where the whole 2x2 neighbourhood lies inside the source do both read the same pixels.
            if (!(sx >= 0 && sy >= 0 && sx < width - 1 && sy < height - 1)) continue;
            const int difference = ours[y * width + x] - theirs.at<std::uint8_t>(y, x);
            largest = std::max(largest, std::abs(difference));
            sum += difference;
            ++compared;
        }
    }
    ASSERT_GT(compared, width * height * 8 / 10);
    EXPECT_LE(largest, 1);
    EXPECT_LT(std::abs(sum / compared), 0.05);
}

TEST(ImageRemapDeathTest, RefusesUnsupportedPixelsAndOversizedSources) {
    const auto remap = ImageRemap::build(4, 4, 2, 2, [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
    });
    std::vector<std::uint8_t> source(4 * 4 * 8), out(2 * 2 * 8);
    EXPECT_DEATH(remap->remap(source.data(), 5, 1, true, out.data()), "Vexolan ERROR: unsupported bytes per pixel");
    EXPECT_DEATH(remap->remap(source.data(), 5, 1, false, out.data()), "unsupported bytes per pixel");
    EXPECT_DEATH(remap->remap(source.data(), 3, 2, false, out.data()), "unsupported bytes per pixel");
    EXPECT_DEATH(remap->remap(source.data(), 1, 2, true, out.data()), "8-bit channels");
    const auto identity = [](int x, int y) { return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)}; };
    EXPECT_DEATH(ImageRemap::build(65535, 2, 1, 1, identity), "65534 pixels per side, got 65535x2");
    EXPECT_DEATH(ImageRemap::build(2, 70000, 1, 1, identity), "65534 pixels per side, got 2x70000");
}

TEST(ImageRemapTest, LargestSourceSideStillAddressesItsLastColumns) {
    const int width = 65534;
    const auto remap = ImageRemap::build(width, 2, 1, 1, [](int, int) { return ImageRemap::Point{65532.5f, 0.0f}; });
    std::vector<std::uint8_t> source(width * 2, 0);
    source[65532] = 100;
    source[65533] = 200;
    source[width + 65532] = 100;
    source[width + 65533] = 200;
    std::uint8_t out = 0;
    remap->remap(source.data(), 1, 1, true, &out);
    // Weights 127, 127, 0, 1.
    EXPECT_EQ(out, (127 * 100 + 127 * 200 + 200 + 127) / 255);
}

} // namespace
