#include "replay/png_reader.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace {

class ImageReader : public Reader {
public:
    explicit ImageReader(const std::string &folder) : folder(folder) {
        cv::Mat unused;
        open = loadPng(fileName(0), unused, true);
    }

    bool readFrame(cv::Mat &frame) final { return loadPng(fileName(nextIndex++), frame, false); }

    bool isOpen() const final { return open; }

    void getResolution(int &w, int &h) final {
        w = static_cast<int>(width);
        h = static_cast<int>(height);
    }

    bool getFps(double &) final { return false; }

    bool getColorFormat(vexolan::ColorFormat &format) final {
        format = colorFormat;
        return open;
    }

private:
    std::string fileName(std::size_t index) const { return util::format("%s/%08zu.png", folder.c_str(), index); }

    bool loadPng(const std::string &name, cv::Mat &frame, bool probe) {
        if (!util::fileExists(name)) {
            if (probe) throw std::runtime_error("No such file " + name);
            // The normal end of the sequence.
            return false;
        }
        fileBytes.clear();
        unsigned error = lodepng::load_file(fileBytes, name);
        if (error) {
            std::printf("load_file() error %u: %s\n", error, lodepng_error_text(error));
            return false;
        }
        decoded.clear();
        if (probe) {
            lodepng::State state;
            error = lodepng::decode(decoded, width, height, state, fileBytes);
            if (error) {
                std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
                return false;
            }
            bitDepth = state.info_png.color.bitdepth;
            // Bit depths 1, 2 and 4 are expanded to 8-bit grey like 8-bit files.
            colorFormat = bitDepth == 16 ? vexolan::ColorFormat::GRAY16 : vexolan::ColorFormat::GRAY;
            return true;
        }
        const unsigned outputDepth = bitDepth == 16 ? 16 : 8;
        lodepng::State header;
        unsigned headerWidth = 0, headerHeight = 0;
        const bool inspected =
            lodepng_inspect(&headerWidth, &headerHeight, &header, fileBytes.data(), fileBytes.size()) == 0;
        const bool grey = inspected && header.info_png.color.colortype == LCT_GREY;
        // The common case, a grey file of the output's depth, decodes several
        // times faster through OpenCV's decoder, to the same samples.
        if (grey && header.info_png.color.bitdepth == outputDepth && decodeGrey(outputDepth, frame)) {
            width = static_cast<unsigned>(frame.cols);
            height = static_cast<unsigned>(frame.rows);
            return true;
        }
        // Grey files decode straight to grey; others go through RGBA, whose grey
        // conversion gives the same values for grey pixels.
        LodePNGColorType outputType = LCT_GREY;
        if (outputDepth == 8) outputType = grey ? LCT_GREY : LCT_RGBA;
        error = lodepng::decode(decoded, width, height, fileBytes, outputType, outputDepth);
        if (error) {
            std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
            return false;
        }
        const int rows = static_cast<int>(height), cols = static_cast<int>(width);
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        if (outputDepth == 16) {
            VEXOLAN_CHECK(decoded.size() == pixels * 2, 305);
            frame.create(rows, cols, CV_16UC1);
            // PNG samples are big-endian.
            auto *out = reinterpret_cast<std::uint16_t *>(frame.data);
            for (std::size_t i = 0; i < pixels; ++i) {
                out[i] = static_cast<std::uint16_t>((decoded[2 * i] << 8) | decoded[2 * i + 1]);
            }
        } else if (outputType == LCT_GREY) {
            VEXOLAN_CHECK(decoded.size() == pixels, 297);
            frame.create(rows, cols, CV_8UC1);
            std::memcpy(frame.data, decoded.data(), pixels);
        } else {
            VEXOLAN_CHECK(decoded.size() == pixels * 4, 297);
            const cv::Mat rgba(rows, cols, CV_8UC4, decoded.data());
            cv::cvtColor(rgba, frame, cv::COLOR_RGBA2GRAY);
        }
        return true;
    }

    // Decodes the grey file in fileBytes into frame, in place when its size and
    // type match. False when OpenCV's decoder fails or gives anything but one
    // channel of the expected depth (a transparency chunk, for one, adds an
    // alpha channel): LodePNG then decodes the file into frame again.
    bool decodeGrey(unsigned depth, cv::Mat &frame) {
        const cv::Mat encoded(1, static_cast<int>(fileBytes.size()), CV_8UC1, fileBytes.data());
        try {
            cv::imdecode(encoded, cv::IMREAD_UNCHANGED, &frame);
        } catch (const cv::Exception &) {
            return false;
        }
        return !frame.empty() && frame.type() == (depth == 16 ? CV_16UC1 : CV_8UC1);
    }

    bool open = false;
    std::string folder;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::NONE;
    // Index of the file the next readFrame reads.
    std::size_t nextIndex = 0;
    // The PNG file and LodePNG's output, reused from frame to frame.
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> decoded;
    // Size of the last decoded image.
    unsigned width = 0;
    unsigned height = 0;
    // Bit depth of the first file: 16 gives 16-bit pictures, any other 8-bit.
    unsigned bitDepth = 8;
};

} // namespace

std::unique_ptr<Reader> buildPngReader(const std::string &folder) { return std::make_unique<ImageReader>(folder); }
