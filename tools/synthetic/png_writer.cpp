#include "tools/synthetic/png_writer.hpp"

#include "util/error.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace synthetic {
namespace {

void appendBigEndian(std::vector<unsigned char> &out, std::uint32_t value) {
    out.push_back(static_cast<unsigned char>(value >> 24));
    out.push_back(static_cast<unsigned char>(value >> 16));
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// Writes the chunk's length and type; its data is appended after them.
std::size_t beginChunk(std::vector<unsigned char> &out, const char *type) {
    appendBigEndian(out, 0);
    const std::size_t typeOffset = out.size();
    out.insert(out.end(), type, type + 4);
    return typeOffset;
}

// Fills in the length and appends the CRC, which covers the type and the data.
void endChunk(std::vector<unsigned char> &out, std::size_t typeOffset) {
    const std::uint32_t length = static_cast<std::uint32_t>(out.size() - typeOffset - 4);
    for (int i = 0; i < 4; ++i) out[typeOffset - 4 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    appendBigEndian(out, static_cast<std::uint32_t>(
        crc32(0L, out.data() + typeOffset, static_cast<uInt>(out.size() - typeOffset))));
}

// Deflate's bit order: values are packed from the least significant bit of
// each byte. Writes into space reserved at construction, eight bytes at a time.
class BitWriter {
public:
    BitWriter(std::vector<unsigned char> &out, std::size_t maxBytes) : out(out), position(out.size()) {
        out.resize(position + maxBytes + 8);
    }

    void put(std::uint32_t bits, int count) {
        accumulator |= static_cast<std::uint64_t>(bits) << used;
        used += count;
        if (used >= 32) {
            for (int i = 0; i < 4; ++i) out[position + i] = static_cast<unsigned char>(accumulator >> (8 * i));
            position += 4;
            accumulator >>= 32;
            used -= 32;
        }
    }

    // Pads the last byte with zero bits and trims the reserve.
    void finish() {
        for (; used > 0; used -= 8) {
            out[position++] = static_cast<unsigned char>(accumulator);
            accumulator >>= 8;
        }
        out.resize(position);
    }

private:
    std::vector<unsigned char> &out;
    std::size_t position;
    std::uint64_t accumulator = 0;
    int used = 0;
};

// Canonical codes for the lengths (RFC 1951, 3.2.2), bit-reversed because
// Huffman codes are sent most significant bit first inside the LSB-first stream.
std::vector<std::uint32_t> canonicalCodes(const std::vector<int> &lengths) {
    std::array<int, 16> count{};
    for (int length : lengths) ++count[length];
    count[0] = 0;
    std::array<std::uint32_t, 16> next{};
    std::uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size(), 0);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const int length = lengths[symbol];
        if (length == 0) continue;
        std::uint32_t value = next[length]++, reversed = 0;
        for (int i = 0; i < length; ++i, value >>= 1) reversed = (reversed << 1) | (value & 1);
        codes[symbol] = reversed;
    }
    return codes;
}

// Order in which the code-length code's own lengths are sent (RFC 1951, 3.2.7).
constexpr int codeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A zlib stream of one final dynamic-Huffman block holding every byte as a literal.
void deflateLiterals(const std::vector<unsigned char> &data, std::vector<unsigned char> &out) {
    // Literals 0-255 and the end-of-block symbol 256.
    std::vector<std::uint64_t> frequencies(257, 0);
    for (unsigned char byte : data) ++frequencies[byte];
    frequencies[256] = 1;
    // A lone literal still needs a second code: keep a two-symbol alphabet.
    if (std::count_if(frequencies.begin(), frequencies.end() - 1, [](std::uint64_t f) { return f > 0; }) == 0) {
        frequencies[0] = 1;
    }
    const std::vector<int> literalLengths = huffmanCodeLengths(frequencies, 15);
    const std::vector<std::uint32_t> literalCodes = canonicalCodes(literalLengths);
    // No distance is ever used, but two one-bit distance codes keep that code
    // complete, which every decoder accepts.
    std::vector<int> allLengths = literalLengths;
    allLengths.push_back(1);
    allLengths.push_back(1);

    // The code lengths themselves are sent under a second Huffman code. It has
    // at least two symbols: the distance codes' 1 and, since 257 symbols cannot
    // all share one length, some other length.
    std::vector<std::uint64_t> lengthFrequencies(19, 0);
    for (int length : allLengths) ++lengthFrequencies[length];
    const std::vector<int> lengthLengths = huffmanCodeLengths(lengthFrequencies, 7);
    const std::vector<std::uint32_t> lengthCodes = canonicalCodes(lengthLengths);
    int sentLengthCount = 19;
    while (sentLengthCount > 4 && lengthLengths[codeLengthOrder[sentLengthCount - 1]] == 0) --sentLengthCount;

    out.push_back(0x78);  // deflate with a 32 KiB window
    out.push_back(0x01);  // no dictionary, fastest level; (0x78 × 256 + 0x01) is a multiple of 31
    // A literal takes at most 15 bits; the header at most 19 × 3 + 259 × 7 bits.
    BitWriter bits(out, (data.size() + 1) * 15 / 8 + 512);
    bits.put(1, 1);  // final block
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(257 - 257, 5);
    bits.put(2 - 1, 5);
    bits.put(static_cast<std::uint32_t>(sentLengthCount - 4), 4);
    for (int i = 0; i < sentLengthCount; ++i) {
        bits.put(static_cast<std::uint32_t>(lengthLengths[codeLengthOrder[i]]), 3);
    }
    for (int length : allLengths) bits.put(lengthCodes[length], lengthLengths[length]);
    for (unsigned char byte : data) bits.put(literalCodes[byte], literalLengths[byte]);
    bits.put(literalCodes[256], literalLengths[256]);
    bits.finish();
    appendBigEndian(out, static_cast<std::uint32_t>(adler32(1L, data.data(), static_cast<uInt>(data.size()))));
}

} // namespace

std::vector<int> huffmanCodeLengths(const std::vector<std::uint64_t> &frequencies, int maxBits) {
    std::vector<std::uint64_t> weights = frequencies;
    std::vector<int> lengths(frequencies.size(), 0);
    for (;;) {
        // Huffman's construction with two queues over the symbols sorted by weight.
        std::vector<int> symbols;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (weights[i] > 0) symbols.push_back(static_cast<int>(i));
        }
        VEXOLAN_CHECK(symbols.size() >= 2, 9201);
        std::stable_sort(symbols.begin(), symbols.end(), [&](int a, int b) { return weights[a] < weights[b]; });
        const int leafCount = static_cast<int>(symbols.size());
        // Nodes 0..leafCount-1 are the leaves in sorted order, then the merged nodes.
        std::vector<std::uint64_t> nodeWeight(2 * leafCount - 1);
        std::vector<int> parent(2 * leafCount - 1, -1);
        for (int i = 0; i < leafCount; ++i) nodeWeight[i] = weights[symbols[i]];
        int nextLeaf = 0, nextMerged = leafCount;
        auto takeLightest = [&](int created) {
            if (nextLeaf < leafCount && (nextMerged >= created || nodeWeight[nextLeaf] <= nodeWeight[nextMerged])) {
                return nextLeaf++;
            }
            return nextMerged++;
        };
        for (int created = leafCount; created < 2 * leafCount - 1; ++created) {
            const int a = takeLightest(created);
            const int b = takeLightest(created);
            nodeWeight[created] = nodeWeight[a] + nodeWeight[b];
            parent[a] = parent[b] = created;
        }
        std::vector<int> depth(2 * leafCount - 1, 0);
        int longest = 0;
        for (int node = 2 * leafCount - 3; node >= 0; --node) {
            depth[node] = depth[parent[node]] + 1;
            if (node < leafCount) longest = std::max(longest, depth[node]);
        }
        if (longest <= maxBits) {
            for (int i = 0; i < leafCount; ++i) lengths[symbols[i]] = depth[i];
            return lengths;
        }
        // Too deep: flatten the distribution and build again. Halving weights
        // (never to zero) converges to a balanced code, which fits.
        for (std::uint64_t &weight : weights) {
            if (weight > 0) weight = (weight + 1) / 2;
        }
    }
}

const std::vector<unsigned char> &PngWriter::encode(const cv::Mat &image) {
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
    std::size_t chunk = beginChunk(file, "IHDR");
    appendBigEndian(file, static_cast<std::uint32_t>(width));
    appendBigEndian(file, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 0 (grey), deflate, per-row filters, no interlace.
    const unsigned char header[5] = {8, 0, 0, 0, 0};
    file.insert(file.end(), header, header + 5);
    endChunk(file, chunk);
    chunk = beginChunk(file, "IDAT");
    deflateLiterals(filtered, file);
    endChunk(file, chunk);
    chunk = beginChunk(file, "IEND");
    endChunk(file, chunk);
    return file;
}

bool PngWriter::write(const std::string &path, const cv::Mat &image) {
    if (image.type() != CV_8UC1 || image.empty()) return false;
    encode(image);
    std::FILE *output = std::fopen(path.c_str(), "wb");
    if (!output) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), output) == file.size();
    return std::fclose(output) == 0 && written;
}

} // namespace synthetic
