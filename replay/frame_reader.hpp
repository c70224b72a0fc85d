#ifndef VEXOLAN_REPLAY_FRAME_READER_HPP
#define VEXOLAN_REPLAY_FRAME_READER_HPP

#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vexolan/bitmap.hpp"

// How a replay reads one camera's recorded pictures.
struct VideoInputOptions {
    // The video file, or the folder of numbered PNG files.
    std::string path;
    // Deliver one-channel grey pictures (16-bit streams stay 16-bit).
    bool convertToGray = false;
    // Decode ahead on a worker thread.
    bool readAhead = true;
    // Video files may be decoded through the external ffmpeg program.
    bool ffmpegAllowed = true;
    // An ffmpeg video filter expression; empty for none.
    std::string videoFilter;
    // `path` is a folder of numbered PNG files.
    bool isImageFolder = false;
    // Decode the whole stream before the replay starts.
    bool preload = false;
    // Highest frame index to preload; 0 or less for no limit.
    int maxFrames = -1;
};

// The pictures of one recorded stream, one after another, front to back.
class Reader {
public:
    virtual ~Reader();
    // The next picture; false at the end of the stream or on a read error.
    virtual bool readFrame(cv::Mat &frame) = 0;
    // After a readFrame that failed on a picture that cannot be read (a file
    // missing from the middle of a sequence included): its file and why, for
    // the caller to warn of if it uses that frame (pictures are read ahead of
    // the frames asked for). Empty at the end of the stream, after a success,
    // and always for a reader that warns of its own failures.
    virtual std::string readProblem() const = 0;
    virtual bool isOpen() const = 0;
    // Size of the pictures.
    virtual void getResolution(int &width, int &height) = 0;
    // False when the source has no frame rate.
    virtual bool getFps(double &fps) = 0;
    virtual bool getColorFormat(vexolan::ColorFormat &format) = 0;
};

// A PNG sequence reader for an image folder ("%08zu.png" from 0 to the highest
// number in the folder), otherwise a reader that decodes the video through an
// ffmpeg process. Throws std::runtime_error "Only ImageReader is supported in
// this build." for a video when ffmpeg is not allowed, and "Could not open
// video: <path>" when the source cannot be opened. A missing ffmpeg is fatal.
std::unique_ptr<Reader> createReader(const VideoInputOptions &options);

#endif
