#ifndef VEXOLAN_REPLAY_VIDEO_INPUT_HPP
#define VEXOLAN_REPLAY_VIDEO_INPUT_HPP

#include <memory>
#include <string>

#include "replay/frame_reader.hpp"
#include "util/bitmap.hpp"

// One camera's source of decoded pictures during a replay: grey when asked,
// red-green-blue channel order otherwise, scaled to the configured size.
class VideoInput {
public:
    virtual ~VideoInput();
    // Size of the source pictures, not the configured output size.
    virtual void getResolution(int &width, int &height) = 0;
    // False when the source has no frame rate (image folders).
    virtual bool getFps(double &fps) = 0;
    // False when the format could not be probed.
    virtual bool getColorFormat(vexolan::ColorFormat &format) = 0;
    // The picture with this frame number (preloaded input) or simply the next
    // one (decoding input). An empty bitmap marks the end of the stream or a
    // picture that failed to decode.
    virtual std::shared_ptr<util::Bitmap> read(int frameNumber) = 0;
    // After a read that gave an empty bitmap for a picture that could not be
    // read, or is missing from the middle of a sequence: its file and why
    // (Reader::readProblem). Empty otherwise, and always for sources that
    // cannot tell.
    virtual std::string readProblem() const;
    // The size pictures are scaled to; called before the first read.
    virtual void configure(int width, int height) = 0;
    // Decodes every picture of a preloaded input; nothing for the others.
    virtual void preload() = 0;
    // Starts decoding again from the first picture.
    virtual void restart() = 0;
};

// A preloading input when options.preload is set, otherwise one that decodes in
// stream order, ahead on a worker when options.readAhead is set. The errors of
// createReader apply.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options);

#endif
