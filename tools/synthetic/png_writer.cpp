#include "tools/synthetic/png_writer.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace synthetic {
namespace {

void appendBigEndian(std::vector<unsigned char> &out, std::uint32_t value) {
    out.push_back(static_cast<unsigned char>(value >> 24));
    out.push_back(static_cast<unsigned char>(value >> 16));
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// Appends the chunk header for `length` bytes of data; the data goes right after it.
std::size_t beginChunk(std::vector<unsigned char> &out, const char *type, std::uint32_t length) {
    appendBigEndian(out, length);
    const std::size_t typeOffset = out.size();
    out.insert(out.end(), type, type + 4);
    return typeOffset;
}

// The CRC covers the chunk type and data.
void endChunk(std::vector<unsigned char> &out, std::size_t typeOffset) {
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0L, out.data() + typeOffset, static_cast<uInt>(out.size() - typeOffset)));
    appendBigEndian(out, crc);
}

} // namespace

PngWriter::PngWriter() : stream(new z_stream()) {
    if (deflateInit2(stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
        delete stream;
        throw std::runtime_error("deflate initialisation failed");
    }
}

PngWriter::~PngWriter() {
    deflateEnd(stream);
    delete stream;
}

bool PngWriter::write(const std::string &path, const cv::Mat &image) {
    if (image.type() != CV_8UC1 || image.empty()) return false;
    const int width = image.cols, height = image.rows;
    const std::size_t rowBytes = static_cast<std::size_t>(width) + 1;
    filtered.resize(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        const unsigned char *in = image.ptr<unsigned char>(y);
        unsigned char *out = filtered.data() + rowBytes * y;
        out[0] = 1;  // "Sub": each byte minus its left neighbour
        out[1] = in[0];
        for (int x = 1; x < width; ++x) out[x + 1] = static_cast<unsigned char>(in[x] - in[x - 1]);
    }

    file.clear();
    static const unsigned char signature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    file.insert(file.end(), signature, signature + 8);
    std::size_t chunk = beginChunk(file, "IHDR", 13);
    appendBigEndian(file, static_cast<std::uint32_t>(width));
    appendBigEndian(file, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 0 (grey), deflate, adaptive filtering, no interlace.
    const unsigned char header[5] = {8, 0, 0, 0, 0};
    file.insert(file.end(), header, header + 5);
    endChunk(file, chunk);

    const uLong bound = deflateBound(stream, static_cast<uLong>(filtered.size()));
    const std::size_t lengthOffset = file.size();
    chunk = beginChunk(file, "IDAT", 0);
    const std::size_t dataOffset = file.size();
    file.resize(dataOffset + bound);
    deflateReset(stream);
    stream->next_in = filtered.data();
    stream->avail_in = static_cast<uInt>(filtered.size());
    stream->next_out = file.data() + dataOffset;
    stream->avail_out = static_cast<uInt>(bound);
    if (deflate(stream, Z_FINISH) != Z_STREAM_END) return false;
    const std::uint32_t compressed = static_cast<std::uint32_t>(stream->total_out);
    file.resize(dataOffset + compressed);
    for (int i = 0; i < 4; ++i) file[lengthOffset + i] = static_cast<unsigned char>(compressed >> (24 - 8 * i));
    endChunk(file, chunk);
    chunk = beginChunk(file, "IEND", 0);
    endChunk(file, chunk);

    std::FILE *output = std::fopen(path.c_str(), "wb");
    if (!output) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), output) == file.size();
    return std::fclose(output) == 0 && written;
}

} // namespace synthetic
