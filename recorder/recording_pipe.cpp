#include "recorder/recording_pipe.hpp"

#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/output_file.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/process.hpp"
#include "util/system.hpp"

namespace recorder {
namespace {

// The frame rate as a default-formatted stream writes it: 30 gives "30", 29.97 "29.97".
std::string fpsText(double fps) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << fps;
    return text.str();
}

// How an encoder that failed ended: an exit status, or the signal that ended it.
std::string endedText(int status, int signalNumber) {
    if (status != -1) return util::format("exited with status %d", status);
    if (signalNumber == 0) return "was ended by a signal";
    return util::format("was ended by signal %d (%s)", signalNumber, strsignal(signalNumber));
}

// Why the encoder failed to write its file, in its own words after ours. With
// `early` it failed while frames were still coming: it stopped taking them,
// or it reported an error and was then given no more.
std::string encoderFailure(const util::ChildProcess &process, int status, bool early) {
    const std::string message = process.errorOutput();
    std::string what;
    if (status == 0) {
        what = message.empty() ? "the video encoder stopped taking frames" : "the video encoder reported an error";
    } else {
        what = std::string("the video encoder ") + (early ? "stopped taking frames and " : "") +
               endedText(status, process.endingSignal());
    }
    return message.empty() ? what : what + ": " + message;
}

std::vector<std::string> splitAtBlanks(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    FfmpegRecordingPipeImpl(const std::string &path, double fps, const std::string &pixelFormatIn, int width,
        int height, int rowStride, const std::string &encoder, std::size_t bytesPerPixel)
        : path(path), fps(fps), pixelFormat(pixelFormatIn), width(width), height(height), encoder(encoder),
          inputBytesPerPixel(bytesPerPixel) {
        const bool alpha = pixelFormat == "rgb32" || pixelFormat == "bgr32";
        if (alpha && rowStride <= 0) {
            // Packed four-byte pictures go without their alpha byte, which video codecs do not keep.
            pixelFormat = pixelFormat == "rgb32" ? "rgb24" : "bgr24";
            stripAlpha = true;
            rgbBuffer.resize(static_cast<std::size_t>(width) * height * 3);
        } else if (alpha) {
            // The encoder's "rgb32" and "bgr32" are native-endian words, which on
            // this platform swap red and blue of byte-ordered pictures.
            pixelFormat = pixelFormat == "rgb32" ? "rgba" : "bgra";
        }
    }

    ~FfmpegRecordingPipeImpl() override {
        if (!process || failed) return;
        // The encoder finishes the file once its input ends. Running at errors
        // only, it prints nothing unless the file failed: a full disk at the
        // trailer is printed with a zero exit status.
        const int status = process->wait();
        if (status != 0 || process->hasErrorOutput()) {
            util::reportWriteFailure(path, encoderFailure(*process, status, false));
        }
    }

    bool write(const std::uint8_t *frame, int rowStride) final {
        if (!started) start();
        if (!process || failed) return false;
        // An error the encoder printed (a write past a file-size limit, a full
        // disk) fails the stream now, so the run stops while it goes.
        if (process->hasErrorOutput()) {
            fail();
            return false;
        }
        const std::size_t rowBytes = inputBytesPerPixel * static_cast<std::size_t>(width);
        const std::size_t stride = rowStride > 0 ? static_cast<std::size_t>(rowStride) : rowBytes;
        bool ok = true;
        if (stripAlpha) {
            std::uint8_t *out = rgbBuffer.data();
            for (int row = 0; row < height; ++row) {
                const std::uint8_t *in = frame + stride * row;
                for (int i = 0; i < width; ++i, in += 4, out += 3) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                }
            }
            ok = process->write(rgbBuffer.data(), rgbBuffer.size());
        } else if (stride == rowBytes) {
            ok = process->write(frame, rowBytes * height);
        } else {
            for (int row = 0; row < height && ok; ++row) ok = process->write(frame + stride * row, rowBytes);
        }
        if (!ok) fail();
        return ok;
    }

    bool keptFromStarting() const final { return started && !process; }

private:
    // Starts the encoder, unless the run was asked to stop: a stopping run
    // ends soon with what it recorded, and a check or an encoder started now
    // would hold it for seconds.
    void start() {
        started = true;
        if (util::stopRequested()) return;
        const bool found = util::commandExists("ffmpeg");
        // The request may have come during the check, or cut it short.
        if (util::stopRequested()) return;
        if (!found) util::fatal("Recording requires `ffmpeg` to be installed.");
        process = util::ChildProcess::startFed(ffmpegArguments(path, fps, pixelFormat, width, height, encoder));
        if (!process) util::fatal("ffmpeg: popen() failed");
    }

    // Ends the encoder's input, so that it finishes what it can of the file
    // and exits, and reports the stream with everything the encoder said.
    void fail() {
        failed = true;
        const int status = process->wait();
        util::reportWriteFailure(path, encoderFailure(*process, status, true));
    }

    const std::string path;
    const double fps;
    std::string pixelFormat;
    const int width;
    const int height;
    const std::string encoder;
    // Bytes of one pixel in the caller's pictures.
    const std::size_t inputBytesPerPixel;
    bool stripAlpha = false;
    // One picture without alpha bytes, reused.
    std::vector<std::uint8_t> rgbBuffer;
    // The first picture came. Without a process after it, a request to stop
    // came first and the stream takes no pictures.
    bool started = false;
    // The encoder failed while frames came: it is gone, the stream was
    // reported and later pictures are refused.
    bool failed = false;
    std::unique_ptr<util::ChildProcess> process;
};

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string &path, const std::string &pixelFormat, int width, int height,
        std::size_t bytesPerPixel, int fps)
        : path(path), pixelFormat(pixelFormat), width(width), height(height), bytesPerPixel(bytesPerPixel),
          fps(fps) {}

    ~BinaryRecordingPipeImpl() override {
        if (!file) return;
        // Frames without their description could not be read back.
        if (!file->close()) return;
        const nlohmann::json description = {{"fps", fps}, {"height", static_cast<unsigned>(height)},
            {"pixelFormat", pixelFormat}, {"width", static_cast<unsigned>(width)}};
        util::replaceFileContent(path + ".json", description.dump() + "\n");
    }

    bool write(const std::uint8_t *frame, int rowStride) final {
        if (!file) file = std::make_unique<OutputFile>(path);
        const std::size_t rowBytes = bytesPerPixel * static_cast<std::size_t>(width);
        const std::size_t stride = rowStride > 0 ? static_cast<std::size_t>(rowStride) : rowBytes;
        if (stride == rowBytes) return file->write(frame, rowBytes * height);
        for (int row = 0; row < height; ++row) {
            if (!file->write(frame + stride * row, rowBytes)) return false;
        }
        return true;
    }

private:
    const std::string path;
    const std::string pixelFormat;
    const int width;
    const int height;
    const std::size_t bytesPerPixel;
    const int fps;
    // Opened by the first frame; its first failure is reported, naming it.
    std::unique_ptr<OutputFile> file;
};

} // namespace

std::string videoStreamPath(const std::string &base, int index, const std::string &extension) {
    return base + (index == 0 ? "" : std::to_string(index + 1)) + "." + extension;
}

std::vector<std::string> ffmpegArguments(const std::string &path, double fps, const std::string &pixelFormat,
    int width, int height, const std::string &encoder) {
    // Errors only and no progress: the encoder's error output is kept apart and
    // reported in the recorder's own message when the stream fails.
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "error",
        "-nostats", "-pix_fmt", pixelFormat, "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
        fpsText(fps), "-i", "-"};
    if (encoder == "ffv1") {
        // Lossless, every frame a key frame: depth and exact replays need it.
        for (const char *argument : {"-level", "3", "-context", "1", "-g", "1", "-coder", "1", "-slices", "24",
                 "-slicecrc", "1", "-threads", "1", "-an", "-vcodec", "ffv1"})
            arguments.push_back(argument);
    } else {
        for (const char *argument : {"-pix_fmt", "yuv420p", "-an", "-c:v"}) arguments.push_back(argument);
        for (const std::string &word : splitAtBlanks(encoder)) arguments.push_back(word);
    }
    // The output file comes last, where ffmpeg takes any text that is no option:
    // a folder named "-x" or "pipe:1" must still be a file.
    arguments.push_back(util::fileArgument(path));
    return arguments;
}

FfmpegRecordingPipe::~FfmpegRecordingPipe() = default;
BinaryRecordingPipe::~BinaryRecordingPipe() = default;

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::build(const std::string &path, double fps,
    const std::string &pixelFormat, int width, int height, int rowStride, const std::string &encoder,
    std::size_t bytesPerPixel) {
    return std::make_unique<FfmpegRecordingPipeImpl>(path, fps, pixelFormat, width, height, rowStride, encoder,
        bytesPerPixel);
}

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::build(const std::string &path,
    const std::string &pixelFormat, int width, int height, std::size_t bytesPerPixel, int fps) {
    return std::make_unique<BinaryRecordingPipeImpl>(path, pixelFormat, width, height, bytesPerPixel, fps);
}

} // namespace recorder
