/*
 * Compares mask-restricted FAST detection with the plain route, in which cv::FAST runs over the
 * whole image and corners on zero mask pixels are then dropped. One test crosses three images with
 * six mask shapes and three thresholds, and demands the same corners with the same responses in
 * the same order. The scratch object and the output vector are shared by all 54 calls, so
 * leftovers from an earlier image, mask or threshold would show up as a mismatch.
 */
#include "tracker/masked_fast.hpp"

#include "test/tracker/synthetic_images.hpp"

#include <opencv2/features2d.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Corner = std::tuple<float, float, float>;

// Keeps the order of the key points, so the exact vector comparison also fails when the right
// corners come in another order.
std::vector<Corner> corners(const std::vector<cv::KeyPoint> &keyPoints) {
    std::vector<Corner> result;
    for (const cv::KeyPoint &k : keyPoints) result.emplace_back(k.pt.x, k.pt.y, k.response);
    return result;
}

// What the detector replaces: FAST over the whole image, then the mask.
std::vector<Corner> wholeImageThenMask(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    std::vector<cv::KeyPoint> keyPoints;
    // The last argument turns on non-maximum suppression. It runs before the mask is looked at, so
    // a corner outside the mask can still suppress a weaker neighbour inside it.
    cv::FAST(image, keyPoints, threshold, true);
    std::vector<Corner> result;
    for (const cv::KeyPoint &k : keyPoints) {
        // FAST reports whole-pixel positions, so the casts lose nothing. Any non-zero value allows
        // a corner; the masks below use 255, 1 and 9.
        if (mask.at<unsigned char>(static_cast<int>(k.pt.y), static_cast<int>(k.pt.x)) != 0)
            result.emplace_back(k.pt.x, k.pt.y, k.response);
    }
    return result;
}

// Pixel noise: corners everywhere, most of them next to other corners, so that
// suppression across a window's edge decides many of them.
cv::Mat noise(int width, int height, std::uint32_t seed) {
    cv::Mat image(height, width, CV_8UC1);
    // cv::randu draws from this generator, so seeding it makes the image repeatable. Its upper
    // bound is exclusive: values run from 0 to 255.
    cv::theRNG().state = seed;
    cv::randu(image, 0, 256);
    return image;
}

cv::Mat maskOf(const cv::Size &size, unsigned char value) { return cv::Mat(size, CV_8UC1, cv::Scalar(value)); }

TEST(MaskedFastTest, GivesTheWholeImageCornersWhereTheMaskAllows) {
    const struct {
        const char *name;
        std::function<cv::Mat(const cv::Size &)> mask;
    } masks[] = {
        {"everywhere", [](const cv::Size &s) { return maskOf(s, 255); }},
        {"nowhere", [](const cv::Size &s) { return maskOf(s, 0); }},
        {"squares cleared around tracks",
            [](const cv::Size &s) {
                cv::Mat mask = maskOf(s, 1);
                std::mt19937 random(7);
                std::uniform_int_distribution<int> x(0, s.width - 1), y(0, s.height - 1);
                for (int i = 0; i < 60; ++i) {
                    const cv::Point p(x(random), y(random));
                    // The intersection clips squares at the image border: p = (5, 5) starts at -27
                    // and leaves 37 x 37 pixels.
                    mask(cv::Rect(p.x - 32, p.y - 32, 64, 64) & cv::Rect(cv::Point(), s)).setTo(0);
                }
                return mask;
            }},
        {"single pixels, also on the borders",
            [](const cv::Size &s) {
                cv::Mat mask = maskOf(s, 0);
                std::mt19937 random(11);
                std::uniform_int_distribution<int> x(0, s.width - 1), y(0, s.height - 1);
                for (int i = 0; i < 400; ++i) mask.at<unsigned char>(y(random), x(random)) = 9;
                for (int i = 0; i < 8; ++i) {
                    // After the loop, rows 0 to 7 hold one allowed pixel each, from column 3 in
                    // row 0 to column 52 in row 7.
                    mask.row(i).setTo(0);
                    mask.at<unsigned char>(i, 3 + 7 * i) = 1;
                    mask.at<unsigned char>(s.height - 1 - i, s.width - 4 - 9 * i) = 1;
                    mask.at<unsigned char>(4 + 5 * i, i) = 1;
                    mask.at<unsigned char>(9 + 5 * i, s.width - 1 - i) = 1;
                }
                return mask;
            }},
        {"columns with narrow and wide gaps",
            [](const cv::Size &s) {
                cv::Mat mask = maskOf(s, 0);
                // Stripes start at columns 0, 3, 7, 12 and so on; after a gap of 13 the next is 1
                // again.
                for (int x = 0, gap = 1; x < s.width; x += 2 + gap, gap = gap % 13 + 1)
                    mask.colRange(x, std::min(s.width, x + 2)).setTo(1);
                return mask;
            }},
        {"rows with narrow and wide gaps",
            [](const cv::Size &s) {
                cv::Mat mask = maskOf(s, 0);
                for (int y = 0, gap = 1; y < s.height; y += 1 + gap, gap = gap % 45 + 1) mask.row(y).setTo(1);
                return mask;
            }},
    };
    const struct {
        const char *name;
        cv::Mat image;
    } images[] = {
        {"blocks 752 x 480", test::blockTexture(752, 480, 3)},
        {"noise 752 x 480", noise(752, 480, 5)},
        {"noise 101 x 67", noise(101, 67, 6)},
    };
    tracker::MaskedFastScratch scratch;
    // Starts with an entry no image produced: the detector has to replace the contents, not append
    // to them.
    std::vector<cv::KeyPoint> keyPoints = {cv::KeyPoint(1.0f, 2.0f, 7.0f)};
    for (const auto &image : images) {
        for (const auto &m : masks) {
            const cv::Mat mask = m.mask(image.image.size());
            for (const int threshold : {1, 10, 40}) {
                SCOPED_TRACE(std::string(image.name) + ", " + m.name + ", threshold " + std::to_string(threshold));
                const std::vector<Corner> expected = wholeImageThenMask(image.image, mask, threshold);
                tracker::detectFastInMask(image.image, mask, threshold, scratch, keyPoints);
                EXPECT_EQ(corners(keyPoints), expected);
                if (std::string(m.name) == "everywhere") {
                    // Keeps the comparison from passing merely because both lists are empty.
                    EXPECT_GT(expected.size(), 100u);
                }
            }
        }
    }
}

} // namespace
