#ifndef VEXOLAN_RECORDER_RECORDING_PIPE_HPP
#define VEXOLAN_RECORDER_RECORDING_PIPE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

// The file of video stream `index`: base, then index + 1 unless index is 0,
// then "." and the extension ("data.mkv", "data2.mkv", ...; never "data1").
std::string videoStreamPath(const std::string &base, int index, const std::string &extension);

// The sink of one video stream: an external encoder fed through a pipe. The
// encoder is started by the first write; `ffmpeg` missing then is fatal. A
// stopping run starts nothing new: when a request to stop (util::markStopRequest)
// came before the first write ends its check for `ffmpeg`, the stream starts no
// encoder, makes no file and refuses its writes (false) without a report. The
// encoder prints errors only, and into a file of its own (util::ChildProcess).
// An encoder that prints anything, exits with a non-zero status or is ended by
// a signal has failed to write the stream's file: the stream is reported once
// with util::reportWriteFailure, naming the file, with what the encoder said.
class FfmpegRecordingPipe {
public:
    // Closes the encoder's input and waits for it to finish the file; reports
    // the stream when the encoder failed then (a full disk at the trailer).
    virtual ~FfmpegRecordingPipe();
    // One picture of the stream's size: height rows, each rowStride bytes after
    // the previous (packed when rowStride <= 0). False, with the stream
    // reported once, when the encoder no longer takes input or has printed an
    // error, which each write looks for; the encoder is then ended, and later
    // pictures are refused. False, unreported, for a stream that a request to
    // stop kept from starting its encoder.
    virtual bool write(const std::uint8_t *frame, int rowStride) = 0;

    // Whether a request to stop kept the stream from starting its encoder: its
    // first picture came after the request, and the stream makes no file.
    virtual bool keptFromStarting() const = 0;

    // pixelFormat is the encoder's name of the input layout ("gray", "gray16le",
    // "rgb24", "rgb32", "bgr24", "bgr32"); encoder the options after "-c:v", or
    // exactly "ffv1" for the lossless set. The row stride is that of the first
    // picture: four-byte pictures with packed rows lose their alpha byte on the way.
    static std::unique_ptr<FfmpegRecordingPipe> build(const std::string &path, double fps,
        const std::string &pixelFormat, int width, int height, int rowStride, const std::string &encoder,
        std::size_t bytesPerPixel);
};

// The sink of one raw video stream: packed frames appended to a file, and on
// destruction a one-line JSON side file (path + ".json") describing them. A
// pipe that never got a frame leaves no file. A file that cannot be written is
// reported once with util::reportWriteFailure; the side file is then left out.
class BinaryRecordingPipe {
public:
    virtual ~BinaryRecordingPipe();
    // Appends the picture with packed rows; false when the file is not writable.
    virtual bool write(const std::uint8_t *frame, int rowStride) = 0;

    static std::unique_ptr<BinaryRecordingPipe> build(const std::string &path, const std::string &pixelFormat,
        int width, int height, std::size_t bytesPerPixel, int fps);
};

// The encoder's arguments, program name first: quiet (errors only, no
// progress), the input description, then either the lossless set (encoder
// exactly "ffv1") or "yuv420p" with the encoder options split at blanks. The
// path is one argument, made a plain file argument (util::fileArgument).
std::vector<std::string> ffmpegArguments(const std::string &path, double fps, const std::string &pixelFormat,
    int width, int height, const std::string &encoder);

} // namespace recorder

#endif
