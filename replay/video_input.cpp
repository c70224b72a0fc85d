#include "replay/video_input.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "util/bounded_input_queue.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/timing_statistics.hpp"

namespace {

// Pictures decoded ahead with read-ahead on; 0 decodes on the reading thread.
constexpr std::size_t READ_AHEAD_DEPTH = 4;

class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputOptions &options) : options(options) {
        reader = createReader(this->options);
        vexolan::ColorFormat format;
        if (!reader->getColorFormat(format)) {
            util::warn("Failed to probe color format.");
            colorFormat = vexolan::ColorFormat::NONE;
        } else if (format == vexolan::ColorFormat::GRAY16) {
            // Depth pictures keep their 16 bits.
            this->options.convertToGray = false;
            colorFormat = vexolan::ColorFormat::GRAY16;
        } else {
            colorFormat = this->options.convertToGray ? vexolan::ColorFormat::GRAY : format;
        }
        resetQueue();
    }

    ~QueuedVideoInput() override {
        // The worker uses the reader and the buffers: stop it first.
        queue.reset();
    }

    void getResolution(int &width, int &height) final { reader->getResolution(width, height); }

    bool getFps(double &fps) final { return reader->getFps(fps); }

    bool getColorFormat(vexolan::ColorFormat &format) final {
        if (colorFormat == vexolan::ColorFormat::NONE) return false;
        // Decoding turns both into red-green-blue order.
        format = (colorFormat == vexolan::ColorFormat::BGR || colorFormat == vexolan::ColorFormat::BGRA)
                     ? vexolan::ColorFormat::RGB
                     : colorFormat;
        return true;
    }

    std::shared_ptr<util::Bitmap> read(int) final {
        std::shared_ptr<util::Bitmap> bitmap = queue->pop();
        std::lock_guard<std::mutex> lock(problemsMutex);
        auto found = problems.find(bitmap.get());
        lastProblem = found == problems.end() ? std::string() : std::move(found->second);
        if (found != problems.end()) problems.erase(found);
        return bitmap;
    }

    std::string readProblem() const final { return lastProblem; }

    void configure(int width, int height) final {
        outputWidth = width;
        outputHeight = height;
    }

    void preload() final {}

    void restart() final {
        queue.reset();
        problems.clear();
        reader = createReader(options);
        resetQueue();
    }

private:
    void resetQueue() {
        queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            options.readAhead ? READ_AHEAD_DEPTH : 0, [this](util::Bitmap &bitmap) { return fill(bitmap); },
            [](util::Bitmap &bitmap) { bitmap.clear(); }, [] { return util::Bitmap::createEmpty(); }, "videoInput");
    }

    // Decodes the next picture into the bitmap and keeps why it could not be
    // read, if the reader can tell, until read hands that bitmap out: a picture
    // decoded ahead may never be asked for.
    bool fill(util::Bitmap &bitmap) {
        const bool filled = decode(bitmap);
        const std::string problem = filled ? std::string() : reader->readProblem();
        std::lock_guard<std::mutex> lock(problemsMutex);
        if (problem.empty()) {
            problems.erase(&bitmap);
        } else {
            problems[&bitmap] = problem;
        }
        return filled;
    }

    bool decode(util::Bitmap &bitmap) {
        util::StageTimer timing("replay decoding");
        cv::Mat &output = bitmap.getOpenCvMat();
        cv::Mat &source = options.convertToGray ? grayBuffer : (outputWidth > 0 ? resizeBuffer : output);
        if (!reader->readFrame(source)) return false;
        cv::Mat &target = outputWidth > 0 ? resizeBuffer : output;
        if (options.convertToGray) {
            switch (source.channels()) {
            case 1:
                source.copyTo(target);
                break;
            case 3:
                cv::cvtColor(source, target, cv::COLOR_BGR2GRAY);
                break;
            case 4:
                cv::cvtColor(source, target, cv::COLOR_BGRA2GRAY);
                break;
            default:
                // Caught by the queue: the picture comes out empty.
                throw std::runtime_error("invalid color format");
            }
        } else if (colorFormat == vexolan::ColorFormat::BGR) {
            cv::cvtColor(target, target, cv::COLOR_BGR2RGB);
        } else if (colorFormat == vexolan::ColorFormat::BGRA) {
            cv::cvtColor(target, target, cv::COLOR_BGRA2RGB);
        }
        if (outputWidth > 0) {
            // Nearest neighbour keeps depth values real: no blend of near and far.
            const int interpolation =
                colorFormat == vexolan::ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
            cv::resize(resizeBuffer, output, cv::Size(outputWidth, outputHeight), 0, 0, interpolation);
        }
        return true;
    }

    VideoInputOptions options;
    std::unique_ptr<Reader> reader;
    // Conversion buffers reused for every picture.
    cv::Mat resizeBuffer;
    cv::Mat grayBuffer;
    // Pictures are scaled when the width is positive.
    int outputWidth = -1;
    int outputHeight = -1;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::NONE;
    // Why pictures decoded ahead could not be read, by the bitmap they left
    // empty; filled on the worker and taken by read.
    std::mutex problemsMutex;
    std::map<const util::Bitmap *, std::string> problems;
    // The problem of the bitmap that read handed out last.
    std::string lastProblem;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
};

// Decodes the whole stream once, grey, and serves pictures by frame number.
class PreloadedVideoInput : public VideoInput {
public:
    explicit PreloadedVideoInput(VideoInputOptions options) : path(options.path), maxFrames(options.maxFrames) {
        options.convertToGray = true;
        options.readAhead = false;
        inner = std::make_unique<QueuedVideoInput>(options);
        inner->getResolution(width, height);
        hasFps = inner->getFps(fps);
        hasColorFormat = inner->getColorFormat(colorFormat);
    }

    void getResolution(int &w, int &h) final {
        w = width;
        h = height;
    }

    bool getFps(double &f) final {
        f = fps;
        return hasFps;
    }

    bool getColorFormat(vexolan::ColorFormat &format) final {
        format = colorFormat;
        return hasColorFormat;
    }

    std::shared_ptr<util::Bitmap> read(int frameNumber) final {
        // Pictures are numbered from 0; a recording may number its frame lines otherwise.
        if (frameNumber < 0) {
            throw std::runtime_error(util::format("Frame %d of data.jsonl has a negative number, but a preloaded "
                                                  "video (replayPreloadVideo) serves pictures by their numbers from 0.",
                frameNumber));
        }
        auto it = frames.find(frameNumber);
        // The recording names more frames than its video holds.
        if (it == frames.end()) {
            throw std::runtime_error(util::format("Frame %d missing from preloaded video input", frameNumber));
        }
        return it->second;
    }

    void configure(int w, int h) final {
        if (inner) inner->configure(w, h);
    }

    void preload() final {
        if (!inner) return;
        for (int i = 0; maxFrames <= 0 || i <= maxFrames; ++i) {
            std::shared_ptr<util::Bitmap> picture = inner->read(i);
            if (picture->getWidth() == 0 && picture->getHeight() == 0) {
                // The pictures from this one on are missing when the replay asks for them.
                const std::string problem = inner->readProblem();
                if (!problem.empty()) util::warn("Preloading stopped at picture %d. %s", i, problem.c_str());
                break;
            }
            // A copy of its own: the decoder's pooled bitmaps are reused.
            std::shared_ptr<util::Bitmap> copy = util::Bitmap::createEmpty();
            copy->getOpenCvMat() = picture->getOpenCvMat().clone();
            frames[i] = std::move(copy);
        }
        inner.reset();
    }

    void restart() final {}

private:
    std::unique_ptr<QueuedVideoInput> inner;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int width = 0;
    int height = 0;
    double fps = 0;
    bool hasFps = false;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::NONE;
    bool hasColorFormat = false;
    std::string path;
    int maxFrames;
};

} // namespace

VideoInput::~VideoInput() = default;

std::string VideoInput::readProblem() const { return ""; }

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options) {
    if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
    return std::make_unique<QueuedVideoInput>(options);
}
