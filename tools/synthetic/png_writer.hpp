#ifndef VEXOLAN_TOOLS_SYNTHETIC_PNG_WRITER_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_PNG_WRITER_HPP

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace synthetic {

// Writes 8-bit grey PNG files fast enough to keep up with rendering: every row
// takes the "Sub" filter, and the deflate stream is a single block of literals
// under a Huffman code fitted to the image (no match search). On rendered
// images this keeps nearly all of what a general-purpose deflate achieves at a
// fraction of its time. Buffers are kept between files; one writer serves one
// thread.
class PngWriter {
public:
    // Writes a one-channel 8-bit image; false when the file cannot be written.
    bool write(const std::string &path, const cv::Mat &image);

    // The whole file for `image`, as `write` stores it.
    const std::vector<unsigned char> &encode(const cv::Mat &image);

private:
    std::vector<unsigned char> filtered;
    std::vector<unsigned char> file;
};

// Code lengths of a Huffman code for the symbol frequencies, none longer than
// `maxBits`; symbols of frequency 0 get length 0. At least two symbols must
// have a non-zero frequency.
std::vector<int> huffmanCodeLengths(const std::vector<std::uint64_t> &frequencies, int maxBits);

} // namespace synthetic

#endif
