#ifndef VEXOLAN_RECORDER_VIDEO_RECORDER_HPP
#define VEXOLAN_RECORDER_VIDEO_RECORDER_HPP

#include <cstdint>
#include <memory>
#include <map>
#include <set>
#include <string>

#include "vexolan/bitmap.hpp"

namespace recorder {

// Writes the image streams of a recording, one file per stream index, each
// opened by its first picture, which fixes the stream's size, format, frame
// rate and encoder. A later picture of another size or format is refused
// (false, warned once per stream). Calls must not overlap. Every operation
// returns whether it wrote anything; wroteStream tells, after it, which of its
// streams got their picture.
class VideoRecorder {
public:
    // Closes every stream.
    virtual ~VideoRecorder();

    // One picture on one stream; rowStride <= 0 means packed rows. False when
    // data is null or the picture is refused.
    bool recordFrame(int width, int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat, bool isDepth,
        double fps, int streamIndex, int rowStride);
    // Stream 0.
    bool recordMonoVideoFrame(int width, int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat,
        double fps);
    // Left on stream 0, right on stream 1; true when either was written.
    bool recordStereoVideoFrames(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        vexolan::ColorFormat colorFormat, double fps);
    // Depth on stream 0, colour pictures on 1 and 2 when colorFormat is not NONE.
    bool recordDepthVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth, vexolan::ColorFormat depthFormat, const std::uint8_t *firstColor,
        const std::uint8_t *secondColor, vexolan::ColorFormat colorFormat, double fps);
    // Colour on stream 0, depth on stream 1; nothing unless both are given.
    bool recordRGBDVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
        vexolan::ColorFormat depthFormat, double fps);
    bool recordDepthVideoFrame(int width, int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat,
        int streamIndex, double fps);
    // Streams 0 to 2 of the first camera as recordDepthVideoFrames, 3 to 5 of the second.
    bool recordDualDepthVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *firstDepth, const std::uint8_t *secondDepth, vexolan::ColorFormat depthFormat,
        const std::uint8_t *firstCameraFirstColor, const std::uint8_t *firstCameraSecondColor,
        const std::uint8_t *secondCameraFirstColor, const std::uint8_t *secondCameraSecondColor,
        vexolan::ColorFormat colorFormat, double fps);

    // Whether the latest operation wrote a picture to the stream.
    bool wroteStream(int streamIndex) const { return written.count(streamIndex) > 0; }

    // Whether a stream got a picture after a request to stop kept it from
    // starting its encoder: the stream has no file, so a frame line from then
    // on would name a picture that no video of the recording holds.
    bool framesLeftOut() const { return leftOut; }

    // The raw recorder when raw is set, else the encoding one.
    static std::unique_ptr<VideoRecorder> build(const std::string &folder, const std::string &encoder,
        const std::string &extension, bool raw);
    // Streams "data.<extension>", "data2.<extension>", ... through `ffmpeg`;
    // colour streams with the encoder options, depth streams losslessly.
    static std::unique_ptr<VideoRecorder> buildFfmpeg(const std::string &folder, const std::string &encoder,
        const std::string &extension);
    // Raw streams "data.bin", "data2.bin", ... with JSON side files.
    static std::unique_ptr<VideoRecorder> buildBinary(const std::string &folder);

protected:
    // Opens the stream's sink for its first picture; unsupported formats are fatal.
    virtual void openStream(int streamIndex, int width, int height, vexolan::ColorFormat colorFormat, bool isDepth,
        double fps, int rowStride) = 0;
    virtual bool hasStream(int streamIndex) const = 0;
    virtual bool writeStream(int streamIndex, const std::uint8_t *data, int rowStride) = 0;
    // Whether a request to stop kept the stream from starting (framesLeftOut).
    virtual bool keptFromStarting(int) const { return false; }

private:
    // What the first picture of a stream fixed.
    struct StreamShape {
        int width;
        int height;
        vexolan::ColorFormat colorFormat;
        bool isDepth;
        bool mismatchWarned;
    };
    bool writeFrame(int width, int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat, bool isDepth,
        double fps, int streamIndex, int rowStride);

    std::map<int, StreamShape> shapes;
    std::set<int> written;
    bool leftOut = false;
};

} // namespace recorder

#endif
