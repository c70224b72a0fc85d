#include "replay/png_reader.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>
#include <png.h>

#include "odometry/recording_format.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace {

// The file in memory that libpng reads, and how far it has read.
struct EncodedFile {
    const unsigned char *data;
    std::size_t size;
    std::size_t offset;
};

void readEncoded(png_structp png, png_bytep out, png_size_t length) {
    auto *file = static_cast<EncodedFile *>(png_get_io_ptr(png));
    if (length > file->size - file->offset) png_error(png, "truncated file");
    std::memcpy(out, file->data + file->offset, length);
    file->offset += length;
}

// libpng's errors and warnings jump back to the decoding call, which answers
// false: a file libpng has anything to say about, even what it would tolerate,
// goes to LodePNG, whose judgement and messages stay the reader's.
[[noreturn]] void jumpOnComplaint(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// A name the recorder gives a picture: eight digits and ".png".
bool isPictureName(const std::string &name) {
    if (name.size() != 12 || name.compare(8, 4, ".png") != 0) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// The pictures are read during the run, where a failed read only drops the
// frame: what is no file among them (a FIFO would hold the run waiting for a
// writer) is refused by name before the run starts. Listing opens none of them.
// Returns the highest picture number in the folder, or -1 when it has none.
long long listPictures(const std::string &folder) {
    long long last = -1;
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!isPictureName(name)) continue;
        util::refuseNonFileInput(util::joinPath(folder, name));
        last = std::max(last, std::stoll(name.substr(0, 8)));
    }
    return last;
}

class ImageReader : public Reader {
public:
    explicit ImageReader(const std::string &folder) : folder(folder), lastIndex(listPictures(folder)) {
        cv::Mat unused;
        open = loadPng(0, unused, true);
    }

    bool readFrame(cv::Mat &frame) final {
        problem.clear();
        const std::size_t index = nextIndex++;
        try {
            return loadPng(index, frame, false);
        } catch (const std::exception &error) {
            // Memory for an outsized picture, say: the frame is dropped like any
            // other that cannot be read, and its file named.
            return cannotRead(fileName(index), error.what(), false);
        }
    }

    std::string readProblem() const final { return problem; }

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
    std::string fileName(std::size_t index) const { return recordedPicturePath(folder, index); }

    // Keeps why the file could not be read, with its name, for readProblem; the
    // first file's failure, which closes the reader, is warned of at once.
    bool cannotRead(const std::string &name, const std::string &why, bool probe) {
        problem = "Could not read " + name + ": " + why;
        if (probe) util::warn("%s", problem.c_str());
        return false;
    }

    static std::string lodePngError(const char *operation, unsigned error) {
        return util::format("%s error %u: %s", operation, error, lodepng_error_text(error));
    }

    bool loadPng(std::size_t index, cv::Mat &frame, bool probe) {
        const std::string name = fileName(index);
        if (!util::fileExists(name)) {
            if (probe) throw std::runtime_error("No such file " + name);
            // Past the last picture: the normal end of the sequence.
            if (static_cast<long long>(index) > lastIndex) return false;
            // A gap in the sequence is a frame lost like a damaged one.
            return cannotRead(name, "there is no such file", probe);
        }
        // Not opened once it is no longer a file: a FIFO would wait for a writer.
        const std::string nonFile = util::inputFileProblem(name);
        if (!nonFile.empty()) return cannotRead(name, nonFile, probe);
        fileBytes.clear();
        unsigned error = lodepng::load_file(fileBytes, name);
        if (error) return cannotRead(name, lodePngError("load_file()", error), probe);
        decoded.clear();
        if (probe) {
            lodepng::State state;
            error = lodepng::decode(decoded, width, height, state, fileBytes);
            if (error) return cannotRead(name, lodePngError("decode()", error), probe);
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
        // The common case, a grey file of the output's depth, decodes in about
        // two thirds of LodePNG's time through libpng, to the same samples.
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
        if (error) return cannotRead(name, lodePngError("decode()", error), probe);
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

    // Decodes the grey file in fileBytes with libpng into frame, in place when
    // its size and type match. False when the file is anything but grey of the
    // given depth (8 or 16) without a transparent value, or when libpng fails
    // or warns: LodePNG then decodes the file into frame again.
    bool decodeGrey(unsigned depth, cv::Mat &frame) {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnComplaint, jumpOnComplaint);
        if (!png) return false;
        png_infop info = png_create_info_struct(png);
        EncodedFile file{fileBytes.data(), fileBytes.size(), 0};
        // Nothing with a destructor is made between here and libpng's calls.
        if (!info || setjmp(png_jmpbuf(png))) {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        png_set_read_fn(png, &file, readEncoded);
        // A bad checksum of any chunk, and what libpng would let pass as benign, are errors.
        png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
        png_set_benign_errors(png, 0);
        png_read_info(png, info);
        png_uint_32 cols = 0, rows = 0;
        int bitDepth = 0, colorType = 0;
        png_get_IHDR(png, info, &cols, &rows, &bitDepth, &colorType, nullptr, nullptr, nullptr);
        if (colorType != PNG_COLOR_TYPE_GRAY || bitDepth != static_cast<int>(depth) ||
            png_get_valid(png, info, PNG_INFO_tRNS) || cols > 0x7fffffffu || rows > 0x7fffffffu) {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // PNG samples are big-endian.
        if (depth == 16) png_set_swap(png);
#endif
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        frame.create(static_cast<int>(rows), static_cast<int>(cols), depth == 16 ? CV_16UC1 : CV_8UC1);
        rowPointers.resize(rows);
        for (png_uint_32 row = 0; row < rows; ++row) rowPointers[row] = frame.ptr(static_cast<int>(row));
        png_read_image(png, rowPointers.data());
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }

    bool open = false;
    std::string folder;
    // The highest picture number in the folder when it was opened: the sequence ends after it.
    long long lastIndex;
    // Why the last read failed, naming the file; empty after a success and at the end.
    std::string problem;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::NONE;
    // Index of the file the next readFrame reads.
    std::size_t nextIndex = 0;
    // The PNG file and LodePNG's output, reused from frame to frame.
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> decoded;
    // The rows of the picture libpng decodes into.
    std::vector<png_bytep> rowPointers;
    // Size of the last decoded image.
    unsigned width = 0;
    unsigned height = 0;
    // Bit depth of the first file: 16 gives 16-bit pictures, any other 8-bit.
    unsigned bitDepth = 8;
};

} // namespace

std::unique_ptr<Reader> buildPngReader(const std::string &folder) { return std::make_unique<ImageReader>(folder); }
