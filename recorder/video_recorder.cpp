/*
 * Sorts the pictures of a recording into one sink per stream index. Each record operation empties
 * the set of written streams and hands its pictures to writeFrame, which opens a stream at its
 * first picture, compares later ones with the shape kept from it, and passes the data to the sink
 * through the virtual methods. The two implementations differ in the pipe they open and the pixel
 * layouts they accept. The base class keeps the shapes and the derived class the pipes, both keyed
 * by stream index, so a stream must be entered in both.
 */
#include "recorder/video_recorder.hpp"

#include <cmath>
#include <cstddef>
#include <map>
#include <utility>

#include "recorder/recording_pipe.hpp"
#include "util/error.hpp"

namespace recorder {
namespace {

using vexolan::ColorFormat;

struct PixelLayout {
    const char *name;
    std::size_t bytesPerPixel;
};

// Depth is accepted only as one or two bytes per pixel; a colour format on a depth stream ends in
// the fatal error.
PixelLayout depthLayout(ColorFormat format) {
    if (format == ColorFormat::GRAY) return {"gray", 1};
    if (format == ColorFormat::GRAY16) return {"gray16le", 2};
    util::fatal("Unsupported recorder depth format %d", static_cast<int>(format));
}

PixelLayout ffmpegColorLayout(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY:
        return {"gray", 1};
    case ColorFormat::RGB:
        return {"rgb24", 3};
    case ColorFormat::RGBA:
        return {"rgb32", 4};
    case ColorFormat::BGR:
        return {"bgr24", 3};
    case ColorFormat::BGRA:
        return {"bgr32", 4};
    default:
        util::fatal("Unsupported recorder color format %d", static_cast<int>(format));
    }
}

// The raw writer has the encoder's layouts but the blue-first ones.
PixelLayout rawColorLayout(ColorFormat format) {
    // This test must come before the shared table, which would accept both formats.
    if (format == ColorFormat::BGR || format == ColorFormat::BGRA) {
        util::fatal("Unsupported recorder color format %d", static_cast<int>(format));
    }
    return ffmpegColorLayout(format);
}

// Owns one encoder pipe per stream. Dropping the map closes the encoders' inputs and waits for
// them to finish their files.
class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string &folder, const std::string &encoder, const std::string &extension)
        : folder(folder), encoder(encoder), extension(extension) {}

protected:
    void openStream(int streamIndex, int width, int height, ColorFormat colorFormat, bool isDepth, double fps,
        int rowStride) final {
        const PixelLayout layout = isDepth ? depthLayout(colorFormat) : ffmpegColorLayout(colorFormat);
        const std::string path = videoStreamPath(folder + "/data", streamIndex, extension);
        // Depth ignores the configured encoder options: the pipe takes exactly "ffv1" as the
        // request for its lossless set, so depth values survive encoding. No encoder runs yet
        // after this call; the write that follows in writeFrame starts it.
        streams[streamIndex] = FfmpegRecordingPipe::build(path, fps, layout.name, width, height, rowStride,
            isDepth ? "ffv1" : encoder, layout.bytesPerPixel);
    }
    bool hasStream(int streamIndex) const final { return streams.count(streamIndex) > 0; }
    bool writeStream(int streamIndex, const std::uint8_t *data, int rowStride) final {
        // at() throws for a stream that was never opened, so writeFrame opens the stream before it
        // gets here.
        return streams.at(streamIndex)->write(data, rowStride);
    }
    bool keptFromStarting(int streamIndex) const final { return streams.at(streamIndex)->keptFromStarting(); }

private:
    const std::string folder;
    const std::string encoder;
    const std::string extension;
    std::map<int, std::unique_ptr<FfmpegRecordingPipe>> streams;
};

// Leaves keptFromStarting at the base's false, as no encoder has to be started here; framesLeftOut
// therefore stays false for raw recordings.
class BinaryRecorderImpl : public VideoRecorder {
public:
    explicit BinaryRecorderImpl(const std::string &folder) : folder(folder) {}

protected:
    // The row stride goes unused: the raw pipe is given it with each write and packs the rows
    // itself.
    void openStream(int streamIndex, int width, int height, ColorFormat colorFormat, bool isDepth, double fps,
        int) final {
        const PixelLayout layout = isDepth ? depthLayout(colorFormat) : rawColorLayout(colorFormat);
        const std::string path = videoStreamPath(folder + "/data", streamIndex, "bin");
        // The pipe takes a whole frame rate, so the fraction is cut off: 29.97 is passed on as 29.
        streams[streamIndex] = BinaryRecordingPipe::build(path, layout.name, width, height, layout.bytesPerPixel,
            static_cast<int>(std::trunc(fps)));
    }
    bool hasStream(int streamIndex) const final { return streams.count(streamIndex) > 0; }
    bool writeStream(int streamIndex, const std::uint8_t *data, int rowStride) final {
        return streams.at(streamIndex)->write(data, rowStride);
    }

private:
    const std::string folder;
    std::map<int, std::unique_ptr<BinaryRecordingPipe>> streams;
};

} // namespace

// The derived class's members are destroyed before this body runs, so the pipes have already
// finished their files by now.
VideoRecorder::~VideoRecorder() = default;

// The one path by which a picture reaches a sink. It leaves clearing the written set to its
// callers, so an operation with several pictures can gather all its streams there.
bool VideoRecorder::writeFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
    bool isDepth, double fps, int streamIndex, int rowStride) {
    // Returning before the stream is opened keeps an absent first picture from fixing the stream's
    // shape.
    if (!data) return false;
    auto found = shapes.find(streamIndex);
    if (found == shapes.end()) {
        // The shape is stored only after opening returns, so an exception from openStream leaves
        // no shape without a sink behind it.
        openStream(streamIndex, width, height, colorFormat, isDepth, fps, rowStride);
        found = shapes.emplace(streamIndex, StreamShape{width, height, colorFormat, isDepth, false}).first;
    }
    StreamShape &shape = found->second;
    // The sink counts on the size given at opening: one opened for 640x480 GRAY16 takes 614400
    // bytes per picture, while a 320x240 picture holds 153600. The frame rate is not compared; a
    // later picture with another rate is written at the first one's.
    if (shape.width != width || shape.height != height || shape.colorFormat != colorFormat ||
        shape.isDepth != isDepth) {
        // Written as the stream's first picture it would be misread, or read past its end.
        if (!shape.mismatchWarned) {
            util::warn("Video stream %d takes %dx%d pictures of format %d; a %dx%d picture of format %d is not "
                       "recorded.",
                streamIndex, shape.width, shape.height, static_cast<int>(shape.colorFormat), width, height,
                static_cast<int>(colorFormat));
        }
        shape.mismatchWarned = true;
        return false;
    }
    if (!writeStream(streamIndex, data, rowStride)) {
        // Tells a stream stopped before its encoder started from one whose encoder failed; only
        // the former sets the flag. Nothing clears it again, so it holds for the rest of the
        // recorder's life.
        if (keptFromStarting(streamIndex)) leftOut = true;
        return false;
    }
    written.insert(streamIndex);
    return true;
}

bool VideoRecorder::recordFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
    bool isDepth, double fps, int streamIndex, int rowStride) {
    // Cleared before the write, so that a refused picture doesn't leave wroteStream answering for
    // the previous operation.
    written.clear();
    return writeFrame(width, height, data, colorFormat, isDepth, fps, streamIndex, rowStride);
}

bool VideoRecorder::recordMonoVideoFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
    double fps) {
    return recordFrame(width, height, data, colorFormat, false, fps, 0, 0);
}

bool VideoRecorder::recordStereoVideoFrames(int width, int height, const std::uint8_t *left,
    const std::uint8_t *right, ColorFormat colorFormat, double fps) {
    written.clear();
    // Both results are stored first: with the calls joined directly by ||, a written left picture
    // would skip the right one.
    const bool leftWritten = writeFrame(width, height, left, colorFormat, false, fps, 0, 0);
    const bool rightWritten = writeFrame(width, height, right, colorFormat, false, fps, 1, 0);
    return leftWritten || rightWritten;
}

bool VideoRecorder::recordDepthVideoFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
    int streamIndex, double fps) {
    return recordFrame(width, height, data, colorFormat, true, fps, streamIndex, 0);
}

bool VideoRecorder::recordDepthVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *firstColor,
    const std::uint8_t *secondColor, ColorFormat colorFormat, double fps) {
    written.clear();
    // Stream numbers don't move up when a picture is absent: without depth, the colour pictures
    // still go to streams 1 and 2.
    if (depth) writeFrame(depthWidth, depthHeight, depth, depthFormat, true, fps, 0, 0);
    if (colorFormat == ColorFormat::NONE) return depth != nullptr;
    writeFrame(colorWidth, colorHeight, firstColor, colorFormat, false, fps, 1, 0);
    if (secondColor) writeFrame(colorWidth, colorHeight, secondColor, colorFormat, false, fps, 2, 0);
    return true;
}

bool VideoRecorder::recordRGBDVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
    double fps) {
    written.clear();
    // Both pointers are tested before either write, so a lone picture doesn't put one stream a
    // picture ahead of the other. The set is already empty here, so wroteStream is false for both.
    if (!color || !depth) return false;
    writeFrame(depthWidth, depthHeight, depth, depthFormat, true, fps, 1, 0);
    writeFrame(colorWidth, colorHeight, color, colorFormat, false, fps, 0, 0);
    return true;
}

// The second camera's streams are the first's plus 3: depth 0 becomes 3, colours 1 and 2 become 4
// and 5. The numbers are fixed, so an absent picture leaves its stream untouched and shifts no
// other. With colorFormat NONE the colour pointers are not looked at.
bool VideoRecorder::recordDualDepthVideoFrames(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const std::uint8_t *firstDepth, const std::uint8_t *secondDepth, ColorFormat depthFormat,
    const std::uint8_t *firstCameraFirstColor, const std::uint8_t *firstCameraSecondColor,
    const std::uint8_t *secondCameraFirstColor, const std::uint8_t *secondCameraSecondColor, ColorFormat colorFormat,
    double fps) {
    written.clear();
    const bool colour = colorFormat != ColorFormat::NONE;
    if (firstDepth) writeFrame(depthWidth, depthHeight, firstDepth, depthFormat, true, fps, 0, 0);
    if (colour) {
        writeFrame(colorWidth, colorHeight, firstCameraFirstColor, colorFormat, false, fps, 1, 0);
        if (firstCameraSecondColor)
            writeFrame(colorWidth, colorHeight, firstCameraSecondColor, colorFormat, false, fps, 2, 0);
    }
    if (secondDepth) writeFrame(depthWidth, depthHeight, secondDepth, depthFormat, true, fps, 3, 0);
    if (colour) {
        writeFrame(colorWidth, colorHeight, secondCameraFirstColor, colorFormat, false, fps, 4, 0);
        if (secondCameraSecondColor)
            writeFrame(colorWidth, colorHeight, secondCameraSecondColor, colorFormat, false, fps, 5, 0);
    }
    return colour || (firstDepth && secondDepth);
}

std::unique_ptr<VideoRecorder> VideoRecorder::build(const std::string &folder, const std::string &encoder,
    const std::string &extension, bool raw) {
    // A raw recorder has no use for encoder and extension; its files end in "bin".
    return raw ? buildBinary(folder) : buildFfmpeg(folder, encoder, extension);
}

std::unique_ptr<VideoRecorder> VideoRecorder::buildFfmpeg(const std::string &folder, const std::string &encoder,
    const std::string &extension) {
    return std::make_unique<FfmpegRecorderImpl>(folder, encoder, extension);
}

std::unique_ptr<VideoRecorder> VideoRecorder::buildBinary(const std::string &folder) {
    return std::make_unique<BinaryRecorderImpl>(folder);
}

} // namespace recorder
