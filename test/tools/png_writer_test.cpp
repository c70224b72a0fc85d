#include "tools/synthetic/png_writer.hpp"
#include "tools/synthetic/random.hpp"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <cmath>

namespace {

// Decodes as the replay's image-folder reader does.
cv::Mat decode(const std::vector<unsigned char> &png) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    const unsigned error = lodepng::decode(pixels, width, height, png, LCT_GREY, 8);
    EXPECT_EQ(error, 0u) << lodepng_error_text(error);
    if (error) return cv::Mat();
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8U, pixels.data()).clone();
}

// Images whose statistics stress each part of the encoder: smooth content
// (short codes), white noise (every literal, near 8 bits each), a constant
// (two literals only) and a residual distribution so skewed that an
// unconstrained Huffman code would exceed deflate's 15-bit limit.
TEST(PngWriter, DecodesToTheSameImage) {
    synthetic::RandomSource random(3);
    std::vector<std::pair<const char *, cv::Mat>> images;
    cv::Mat smooth(480, 752, CV_8U);
    for (int y = 0; y < smooth.rows; ++y) {
        for (int x = 0; x < smooth.cols; ++x) {
            const double value = 128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.03);
            smooth.at<unsigned char>(y, x) = static_cast<unsigned char>(value);
        }
    }
    images.emplace_back("smooth", smooth);
    cv::Mat noise(97, 131, CV_8U);
    for (int i = 0; i < noise.rows * noise.cols; ++i) {
        noise.data[i] = static_cast<unsigned char>(random.uniform(0, 256));
    }
    images.emplace_back("noise", noise);
    images.emplace_back("constant", cv::Mat(5, 7, CV_8U, cv::Scalar(200)));
    images.emplace_back("single pixel", cv::Mat(1, 1, CV_8U, cv::Scalar(17)));
    // Row differences k = 1, 2, ... with counts in a Fibonacci sequence.
    cv::Mat skewed(400, 500, CV_8U, cv::Scalar(0));
    {
        std::vector<unsigned char> steps;
        std::uint64_t a = 1, b = 1;
        for (int k = 1; k <= 24; ++k) {
            for (std::uint64_t i = 0; i < a && steps.size() < 200000u; ++i) {
                steps.push_back(static_cast<unsigned char>(k));
            }
            const std::uint64_t next = a + b;
            a = b;
            b = next;
        }
        std::size_t n = 0;
        for (int y = 0; y < skewed.rows; ++y) {
            unsigned char value = 0;
            for (int x = 1; x < skewed.cols; ++x) {
                value = static_cast<unsigned char>(value + (n < steps.size() ? steps[(n * 7919) % steps.size()] : 0));
                ++n;
                skewed.at<unsigned char>(y, x) = value;
            }
        }
    }
    images.emplace_back("skewed", skewed);

    synthetic::PngWriter writer;
    for (const auto &[name, image] : images) {
        SCOPED_TRACE(name);
        const cv::Mat decoded = decode(writer.encode(image));
        ASSERT_EQ(decoded.size(), image.size());
        EXPECT_EQ(cv::countNonZero(decoded != image), 0);
    }
    // Smooth content compresses well below the raw size.
    EXPECT_LT(writer.encode(smooth).size(), smooth.total() / 2);
}

// Code lengths form a complete prefix code within the length limit, and the
// limit only ever lengthens short codes a little.
TEST(PngWriter, HuffmanCodeLengthsAreCompleteAndLimited) {
    const struct {
        const char *name;
        std::vector<std::uint64_t> frequencies;
        int maxBits;
    } cases[] = {
        {"two symbols", {5, 0, 9}, 15},
        {"uniform", std::vector<std::uint64_t>(257, 10), 15},
        {"fibonacci needs the limit", {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181,
                                          6765, 10946, 17711, 28657, 46368},
            15},
        {"code-length alphabet", {200, 3, 0, 0, 0, 0, 0, 9, 40, 30, 20, 10, 5, 2, 1, 1, 0, 0, 0}, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> lengths = synthetic::huffmanCodeLengths(c.frequencies, c.maxBits);
        double kraft = 0;
        int longest = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(lengths[i] == 0, c.frequencies[i] == 0) << i;
            if (lengths[i] > 0) kraft += std::ldexp(1.0, -lengths[i]);
            longest = std::max(longest, lengths[i]);
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0);
        EXPECT_LE(longest, c.maxBits);
    }
    // Without a limit the Fibonacci weights give a 23-bit code; the limit
    // yields 15 bits at most, and the heaviest symbol keeps the shortest code.
    const std::vector<int> fibonacci = synthetic::huffmanCodeLengths(cases[2].frequencies, 30);
    EXPECT_EQ(*std::max_element(fibonacci.begin(), fibonacci.end()), 23);
    const std::vector<int> limited = synthetic::huffmanCodeLengths(cases[2].frequencies, 15);
    EXPECT_EQ(*std::min_element(limited.begin(), limited.end()), limited.back());
}

} // namespace
