#include "replay/frame_reader.hpp"

#include <stdexcept>
#include <vector>

#include "replay/png_reader.hpp"
#include "replay/video_probe.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/system.hpp"

namespace {

// Decodes a video into raw frames through an ffmpeg process, read from its standard output.
class FFMpegReader : public Reader {
public:
    FFMpegReader(const std::string &path, const std::string &videoFilter) : path(path) {
        // A video the probes cannot size stays closed; the caller then refuses it.
        if (!probeResolution(path, width, height) || !probePixelFormat(path, sourcePixelFormat)) return;
        if (width <= 0 || height <= 0) return;

        std::string outputFormat = "rgb24";
        frameType = CV_8UC3;
        colorFormat = vexolan::ColorFormat::RGB;
        if (sourcePixelFormat == "gray16le") {
            outputFormat = "gray16le";
            frameType = CV_16UC1;
            colorFormat = vexolan::ColorFormat::GRAY16;
        } else if (sourcePixelFormat == "gray") {
            outputFormat = "gray";
            frameType = CV_8UC1;
            colorFormat = vexolan::ColorFormat::GRAY;
        }

        // Looked for once, at first use: starting the program only to ask is slow.
        static const bool found = util::commandExists("ffmpeg");
        if (!found) util::fatal("This video input requires `ffmpeg` to be installed.");
        checkStopWhileOpening();
        // Each value is one argument: neither the path nor the filter passes through a shell.
        // Errors only and no progress: what the decoder says is kept apart and
        // warned of only when its stream ends early.
        std::vector<std::string> command = {"ffmpeg", "-nostats", "-loglevel", "error", "-i", util::fileArgument(path),
            "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "vfr"};
        if (!videoFilter.empty()) {
            command.push_back("-vf");
            command.push_back(videoFilter);
        }
        for (const char *argument : {"-pix_fmt", outputFormat.c_str(), "-"}) command.push_back(argument);
        process = util::ChildProcess::start(command);
    }

    bool readFrame(cv::Mat &frame) final {
        if (!process) return false;
        // Reuses the matrix's buffer when it already has this size and type.
        frame.create(height, width, frameType);
        VEXOLAN_CHECK(frame.isContinuous(), 95);
        const std::size_t bytes = frame.total() * frame.elemSize();
        if (process->read(frame.data, bytes) == bytes) return true;
        if (!ended) {
            ended = true;
            // The end of the output: the decoder has finished, or has failed and said why.
            const int status = process->wait();
            const std::string message = process->errorOutput();
            if (status == -1) {
                util::warn("The video decoder of %s was ended by a signal%s%s", path.c_str(),
                    message.empty() ? "" : ": ", message.c_str());
            } else if (status != 0 || !message.empty()) {
                // A damaged file may end early with a zero status.
                util::warn("The video decoder of %s ended with status %d: %s", path.c_str(), status,
                    message.empty() ? "it said nothing" : message.c_str());
            }
        }
        return false;
    }

    // The decoder's own failure is warned of when its output ends.
    std::string readProblem() const final { return ""; }

    bool isOpen() const final { return process != nullptr; }

    void getResolution(int &w, int &h) final {
        // Probed again; a file that no longer probes keeps the size it was opened with.
        int probedWidth = 0, probedHeight = 0;
        if (probeResolution(path, probedWidth, probedHeight) && probedWidth > 0 && probedHeight > 0) {
            width = probedWidth;
            height = probedHeight;
        }
        w = width;
        h = height;
    }

    bool getFps(double &fps) final {
        fps = probeFps(path);
        return true;
    }

    bool getColorFormat(vexolan::ColorFormat &format) final {
        format = colorFormat;
        return true;
    }

private:
    std::string path;
    int width = 0;
    int height = 0;
    std::string sourcePixelFormat;
    int frameType = CV_8UC3;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::RGB;
    // The running decoder; null when the video could not be opened.
    std::unique_ptr<util::ChildProcess> process;
    // The decoder's output ended; a failure was warned of then.
    bool ended = false;
};

} // namespace

Reader::~Reader() = default;

std::unique_ptr<Reader> createReader(const VideoInputOptions &options) {
    std::unique_ptr<Reader> reader;
    if (options.isImageFolder) {
        reader = buildPngReader(options.path);
    } else if (!options.ffmpegAllowed) {
        throw std::runtime_error("Only ImageReader is supported in this build.");
    } else {
        util::refuseNonFileInput(options.path);
        reader = std::make_unique<FFMpegReader>(options.path, options.videoFilter);
    }
    if (!reader->isOpen()) throw std::runtime_error("Could not open video: " + options.path);
    return reader;
}
