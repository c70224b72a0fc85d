#ifndef VEXOLAN_TOOLS_SYNTHETIC_PNG_WRITER_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_PNG_WRITER_HPP

#include <opencv2/core.hpp>

#include <string>
#include <vector>

typedef struct z_stream_s z_stream;

namespace synthetic {

// Writes 8-bit grey PNG files quickly: every row takes the "Sub" filter and
// the deflate stream only run-length matches, which keeps most of the
// compression of a full search at a fraction of its time. Buffers are kept
// between files; one writer serves one thread.
class PngWriter {
public:
    PngWriter();
    ~PngWriter();
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    // Writes a one-channel 8-bit image; false when the file cannot be written.
    bool write(const std::string &path, const cv::Mat &image);

private:
    z_stream *stream;
    std::vector<unsigned char> filtered;
    std::vector<unsigned char> file;
};

} // namespace synthetic

#endif
