/*
 * Turns recording calls into lines of "data.jsonl", pictures for the video recorder and side
 * files. Pictures go to the video recorder during the call, on the caller's thread; what the line
 * needs is copied and queued to a single worker, which builds the JSON, serializes it and writes
 * it. The caller's pointers therefore need to last no longer than the call. Frame calls ask
 * framesLeftOut and wroteStream after handing over their pictures, and put the answers into the
 * copied facts. On destruction the queue is emptied before the objects its tasks use go away.
 */
#include "recorder/recorder.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "recorder/frame_lines.hpp"
#include "recorder/line_templates.hpp"
#include "recorder/output_file.hpp"
#include "recorder/recording_folder.hpp"
#include "recorder/video_recorder.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/system.hpp"
#include "util/thread_pool.hpp"
#include "vexolan/output.hpp"

namespace recorder {
namespace {

using json = nlohmann::json;
using vexolan::ColorFormat;

// Keeps facts about the picture, never its pixels: the pointer is only compared with null. Size
// and format are kept even when no pixels were given.
PictureFacts picture(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool written) {
    PictureFacts facts;
    facts.width = width;
    facts.height = height;
    facts.colorFormat = format;
    facts.given = pixels != nullptr;
    facts.written = written;
    return facts;
}

// The line is built after the call returns, so the caller's object may be gone by then. Null stays
// null, which lets the line builder see that no intrinsics were given.
std::shared_ptr<const Intrinsics> sharedCopy(const Intrinsics *intrinsics) {
    return intrinsics ? std::make_shared<const Intrinsics>(*intrinsics) : nullptr;
}

template <class Feature>
std::vector<Feature> copyOf(const Feature *features, std::size_t count) {
    // With a null pointer the count is ignored and the result is empty; otherwise the pointer must
    // lead to count elements.
    return features ? std::vector<Feature>(features, features + count) : std::vector<Feature>();
}


// Every removed file, a descriptor or picture folder's files as one entry
// ("freak1/ (12 files)"), sorted.
std::string describeRemoved(const std::vector<std::string> &removed, const odometry::Parameters &parameters) {
    std::vector<std::pair<std::string, int>> entries;
    for (const std::string &path : removed) {
        const RecordingFile kind = recordingFileKind(path, parameters.odometry.videoExtension);
        if (kind != RecordingFile::DESCRIPTOR_FILE && kind != RecordingFile::PICTURE_FILE) {
            // A count of 0 marks an entry that is a file of its own and is printed without a
            // number.
            entries.emplace_back(path, 0);
            continue;
        }
        // The part up to and including the first slash: "freak1/" for a path such as "freak1/a".
        const std::string folder = path.substr(0, path.find('/') + 1);
        // Just the last entry is compared, so a folder's files are counted together when they
        // follow each other in the list, as they do in sorted order.
        if (entries.empty() || entries.back().first != folder) entries.emplace_back(folder, 0);
        entries.back().second++;
    }
    std::string text;
    // Entries ("data.jsonl", 0) and ("freak1/", 12) give "data.jsonl, freak1/ (12 files)".
    for (const auto &[name, files] : entries) {
        if (!text.empty()) text += ", ";
        text += files > 0 ? util::format("%s (%d %s)", name.c_str(), files, files == 1 ? "file" : "files") : name;
    }
    return text;
}

// Work is split by thread: the video recorder is used by the calling methods, while the frame-line
// builder and its counters are used by queued tasks alone, so those counters need no lock.
class RecorderImpl : public Recorder {
public:
    // Members are initialised in the order they are declared below, not as listed here. The
    // parameter is moved into folder first, so the later initialisers have to read folder and not
    // folderIn.
    RecorderImpl(std::string folderIn, const odometry::Parameters &parameters)
        : folder(std::move(folderIn)), lines(util::joinPath(folder, "data.jsonl")),
          frameLines(templates, folder),
          videoRecorder(VideoRecorder::build(folder, parameters.odometry.videoEncoderOptions,
              parameters.odometry.videoExtension, parameters.odometry.rawVideoRecording)),
          worker(util::Processor::buildThreadPool(1)) {
        // The pool has one thread, so this first task names the very thread that writes the lines.
        worker->enqueue([] { util::setThreadName("RecJSONL"); });
        // A file that did not open is reported already, naming it; its lines are then lost.
        lines.write(serialize(templates.version) + "\n");
    }

    ~RecorderImpl() override {
        // The empty task is queued last on a single thread, so once it is done every line queued
        // before it has been written. The worker then goes before the video recorder and the file,
        // so no task can run against a closed file.
        worker->enqueue([] {}).wait();
        worker.reset();
        videoRecorder.reset();
        lines.close();
    }

    // Like the other sensor calls, this captures its values by copy, since a reference would
    // dangle once the caller returns. Capturing this is fine because the destructor waits for the
    // queue.
    void recordAcc(double t, const vexolan::Vector3d &acceleration) override {
        queue([this, t, acceleration] { return imuLine(templates.accelerometer, t, acceleration); });
    }

    void recordGyro(double t, const vexolan::Vector3d &angularVelocity) override {
        queue([this, t, angularVelocity] { return imuLine(templates.gyroscope, t, angularVelocity); });
    }

    void recordGnss(double t, const vexolan::WgsCoordinates &coordinates, const Matrix3x3 &covariance,
        double accuracy) override {
        queue([this, t, coordinates, covariance, accuracy] {
            return gnssLine(templates, t, coordinates, covariance, accuracy);
        });
    }

    void recordAltitude(double t, float altitude) override {
        queue([this, t, altitude] { return altitudeLine(templates, t, altitude); });
    }

    void recordVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) override {
        queue([this, t, matches] { return vpsLine(templates, t, matches); });
    }

    // A call without pixels skips the video recorder and still gets its line, marked as neither
    // given nor written.
    void recordMonoFrame(double t, int width, int height, const std::uint8_t *pixels, const Intrinsics *intrinsics,
        ColorFormat colorFormat, double fps) override {
        bool written = false;
        if (pixels) {
            written = videoRecorder->recordMonoVideoFrame(width, height, pixels, colorFormat, fps);
            // Frames the video recorder leaves out get no line at all. This has to come before the
            // drop check, or they would be logged as dropped.
            if (videoRecorder->framesLeftOut()) return;
            // A refused picture yields two lines with the same time: the dropped-frame line, then
            // the frame line with its picture marked as not written.
            if (!written) frameDrop(t);
        }
        const PictureFacts facts = picture(width, height, pixels, colorFormat, written);
        queue([this, t, facts, shared = sharedCopy(intrinsics)] { return frameLines.monoFrame(t, facts, shared); });
    }

    // The features are copied before the call returns; a null pointer gives a line with an empty
    // feature list.
    void recordMonoFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count) override {
        queue([this, t, width, height, copied = copyOf(features, count)] {
            return frameLines.monoFeatures(t, width, height, copied);
        });
    }

    void recordStereoFeatures(double t, int width, int height, const vexolan::StereoFeature *features,
        std::size_t count) override {
        queue([this, t, width, height, copied = copyOf(features, count)] {
            return frameLines.stereoFeatures(t, width, height, copied);
        });
    }

    void recordStereoFrame(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics, ColorFormat colorFormat,
        double fps) override {
        bool leftWritten = false, rightWritten = false;
        // One picture is enough to involve the video recorder; with neither, both written flags
        // stay false and the line is queued all the same.
        if (left || right) {
            const bool written = videoRecorder->recordStereoVideoFrames(width, height, left, right, colorFormat, fps);
            if (videoRecorder->framesLeftOut()) return;
            if (!written) frameDrop(t);
            // The call above gives one result for the pair, so each side is asked for separately:
            // stream 0 is left, 1 is right. A failed call still adds one dropped-frame line, not
            // one per side.
            leftWritten = videoRecorder->wroteStream(0);
            rightWritten = videoRecorder->wroteStream(1);
        }
        const PictureFacts leftFacts = picture(width, height, left, colorFormat, leftWritten);
        const PictureFacts rightFacts = picture(width, height, right, colorFormat, rightWritten);
        queue([this, t, leftFacts, rightFacts, leftShared = sharedCopy(leftIntrinsics),
                  rightShared = sharedCopy(rightIntrinsics)] {
            return frameLines.stereoFrame(t, leftFacts, rightFacts, leftShared, rightShared);
        });
    }

    void recordStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *color1,
        const std::uint8_t *color2, ColorFormat colorFormat, double depthScale, double fps) override {
        // The size is passed twice because depth and colour share it here; the unaligned variant
        // passes two different ones.
        const bool written = videoRecorder->recordDepthVideoFrames(width, height, width, height, depth, depthFormat,
            color1, color2, colorFormat, fps);
        if (videoRecorder->framesLeftOut()) return;
        if (!written) frameDrop(t);
        queueDepthFeatures(t, 0, width, height, copyOf(features, count), depth, depthFormat, color1, color2,
            colorFormat, depthScale);
    }

    void recordUnalignedStereoDepth(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, ColorFormat depthFormat,
        double depthScale, const std::uint8_t *color, ColorFormat colorFormat, double fps) override {
        // There is one colour picture, so the second is null. Depth is stream 0 and colour is
        // stream 1.
        const bool written = videoRecorder->recordDepthVideoFrames(width, height, depthWidth, depthHeight, depth,
            depthFormat, color, nullptr, colorFormat, fps);
        if (videoRecorder->framesLeftOut()) return;
        if (!written) frameDrop(t);
        const PictureFacts depthFacts =
            picture(depthWidth, depthHeight, depth, depthFormat, videoRecorder->wroteStream(0));
        const PictureFacts colorFacts = picture(width, height, color, colorFormat, videoRecorder->wroteStream(1));
        queue([this, t, width, height, depthFacts, colorFacts, depthScale, copied = copyOf(features, count)] {
            return frameLines.unalignedDepth(t, width, height, depthFacts, copied, depthScale, colorFacts);
        });
    }

    void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
        const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, double fps,
        bool aligned) override {
        const bool written = videoRecorder->recordRGBDVideoFrames(width, height, depthWidth, depthHeight, color,
            depth, colorFormat, depthFormat, fps);
        if (videoRecorder->framesLeftOut()) return;
        if (!written) frameDrop(t);
        // Here colour is stream 0 and depth is stream 1, the reverse of the stereo depth calls.
        // Swapping the numbers would pair each picture with the other's written flag.
        const PictureFacts colorFacts = picture(width, height, color, colorFormat, videoRecorder->wroteStream(0));
        const PictureFacts depthFacts =
            picture(depthWidth, depthHeight, depth, depthFormat, videoRecorder->wroteStream(1));
        // The aligned flag goes into the line alone; the video recorder is not told about it.
        queue([this, t, colorFacts, depthFacts, depthScale, aligned] {
            return frameLines.rgbd(t, colorFacts, depthFacts, depthScale, aligned);
        });
    }

    void recordDualStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *features1,
        const vexolan::MonocularFeature *features2, std::size_t count1, std::size_t count2,
        const std::uint8_t *depth1, const std::uint8_t *depth2, ColorFormat depthFormat, const std::uint8_t *color1a,
        const std::uint8_t *color1b, const std::uint8_t *color2a, const std::uint8_t *color2b,
        ColorFormat colorFormat, double depthScale, double fps) override {
        const bool written = videoRecorder->recordDualDepthVideoFrames(width, height, width, height, depth1, depth2,
            depthFormat, color1a, color1b, color2a, color2b, colorFormat, fps);
        if (videoRecorder->framesLeftOut()) return;
        if (!written) frameDrop(t);
        queueDepthFeatures(t, 0, width, height, copyOf(features1, count1), depth1, depthFormat, color1a, color1b,
            colorFormat, depthScale);
        // The second group starts at stream 3, after depth 0 and colours 1 and 2 of the first, and
        // so takes 3, 4 and 5. The call makes two frame lines with the same time but at most one
        // dropped-frame line.
        queueDepthFeatures(t, 3, width, height, copyOf(features2, count2), depth2, depthFormat, color2a, color2b,
            colorFormat, depthScale);
    }

    void recordFrameSet(const vexolan::InputFrameSet &frameSet, double fps) override {
        std::vector<FrameSetFrame> frames(frameSet.frameCount);
        // Refusals are counted and not logged at once, because whether the set is left out is
        // asked after the loop. If two of three pictures are refused, two dropped-frame lines with
        // the set's time come first, then one line for all three frames.
        std::size_t drops = 0;
        for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
            const vexolan::InputFrame &input = frameSet.frames[i];
            bool written = false;
            if (input.data) {
                // The position in the set serves as the stream number, so a camera keeps its
                // stream as long as callers keep the order of frames.
                written = videoRecorder->recordFrame(input.width, input.height, input.data, input.colorFormat,
                    input.hasDepth, fps, static_cast<int>(i), input.stride);
                if (!written) ++drops;
            }
            FrameSetFrame &frame = frames[i];
            frame.picture = picture(input.width, input.height, input.data, input.colorFormat, written);
            frame.isDepth = input.hasDepth;
            frame.depthScale = input.depthScale;
            frame.features = copyOf(input.features, input.featureCount);
            // The type tag must be checked before the cast below, since extraData carries no type
            // of its own. The descriptors are turned into bytes now, while the caller's list still
            // exists; depth frames get none.
            if (input.extraData && input.extraDataType == vexolan::InputFrame::FREAK_DESCRIPTORS && !input.hasDepth) {
                frame.descriptorRecords =
                    freakRecords(*static_cast<const vexolan::InputFreakDescriptorList *>(input.extraData));
            }
        }
        if (videoRecorder->framesLeftOut()) return;
        for (std::size_t drop = 0; drop < drops; ++drop) frameDrop(frameSet.time);
        // The frames are moved into the task, which avoids a second copy of the features and
        // descriptor bytes.
        queue([this, t = frameSet.time, copied = std::move(frames)] { return frameLines.frameSet(t, copied); });
    }

    void recordVioOutput(std::shared_ptr<const vexolan::VioOutput> output) override {
        // The output's own JSON is one compact line already.
        queueText([output] { return output->asJson(); });
    }

    void recordPoseWithVelocity(std::string name, vexolan::Pose pose, vexolan::Vector3d velocity) override {
        queue([this, name, pose, velocity] { return poseWithVelocityLine(templates, name, pose, velocity); });
    }

    void recordPose(std::string name, vexolan::Pose pose) override {
        queue([this, name, pose] { return poseLine(templates, name, pose); });
    }

    void recordExternalPose(const vexolan::Pose &pose, const Matrix3x3 &covariance, double orientationVariance) override {
        queue([this, pose, covariance, orientationVariance] {
            return externalPoseLine(templates, pose, covariance, orientationVariance);
        });
    }

    void recordJsonString(const std::string &text) override {
        worker->enqueue([this, text] {
            // The last two arguments turn exceptions and comment support off, so bad text comes
            // back as a discarded value and one bad string costs just its own line.
            const json value = json::parse(text, nullptr, false, false);
            if (value.is_discarded()) {
                util::warn("A recorded JSON text does not parse and is left out: %.80s", text.c_str());
                return;
            }
            // Text without a newline is written as it came, which keeps its key order and number
            // spelling. "{}\n" has its newline at index 2 and size 3, so it counts as already
            // ended and gets no second one.
            const std::size_t newline = text.find('\n');
            if (newline == std::string::npos) {
                writeLine(text, true);
            } else if (newline + 1 == text.size()) {
                // The text ends its own line.
                writeLine(text, false);
            } else {
                // Valid JSON can have raw newlines only between tokens, so text spread over
                // several lines is written again from the parsed value: an object laid out over
                // three lines becomes one.
                writeLine(serialize(value), true);
            }
        });
    }

    void recordJson(const json &value) override {
        // The task holds its own copy, so the caller may change or destroy the value right after
        // the call.
        queue([value] { return value; });
    }

    // Side files bypass the queue and are written before the call returns. A later call replaces
    // the content, so the last text given is the one that stays.
    void recordCalibration(const std::string &text) override {
        writeSideFile(folder, "calibration.json", text);
    }
    void recordCalibrationJson(const std::string &text) override { recordCalibration(text); }
    void recordConfiguration(const std::string &text) override {
        writeSideFile(folder, "configuration.json", text);
    }
    void recordVioConfig(const std::string &text) override {
        writeSideFile(folder, "vio_config.yaml", text);
    }

    // A dropped-frame line: the video recorder did not take the call's picture.
    void frameDrop(double t) {
        queue([this, t] { return droppedFrameLine(templates, t); });
    }

private:
    // Call this straight after the video call it belongs to: wroteStream is read here, on the
    // caller's thread, and not when the line is built. The streams are firstStream for depth and
    // the next two for colour, so 3 means 3, 4 and 5.
    void queueDepthFeatures(double t, int firstStream, int width, int height,
        std::vector<vexolan::MonocularFeature> features, const std::uint8_t *depth, ColorFormat depthFormat,
        const std::uint8_t *color1, const std::uint8_t *color2, ColorFormat colorFormat, double depthScale) {
        const PictureFacts depthFacts =
            picture(width, height, depth, depthFormat, videoRecorder->wroteStream(firstStream));
        const PictureFacts color1Facts =
            picture(width, height, color1, colorFormat, videoRecorder->wroteStream(firstStream + 1));
        const PictureFacts color2Facts =
            picture(width, height, color2, colorFormat, videoRecorder->wroteStream(firstStream + 2));
        queue([this, t, firstStream, depthFacts, color1Facts, color2Facts, depthScale, copied = std::move(features)] {
            return frameLines.depthFeatures(t, firstStream, depthFacts, copied, depthScale, color1Facts, color2Facts);
        });
    }

    // Queues a task that builds a line on the worker and writes it.
    template <class Build>
    void queue(Build build) {
        // The builder is moved into the task together with everything it captured, so nothing
        // refers back to the caller's stack.
        worker->enqueue([this, build = std::move(build)]() mutable {
            // An exception leaving a task would end the process; the line is lost instead.
            try {
                // The text is complete before writeLine is reached, so a builder that throws
                // leaves no partial line in the file.
                writeLine(serialize(build()), true);
            } catch (const std::exception &error) {
                util::warn("A recorded line is left out: %s", error.what());
            }
        });
    }

    template <class Build>
    void queueText(Build build) {
        // Takes finished text where queue takes JSON, so it skips serialize and just adds the
        // newline.
        worker->enqueue([this, build = std::move(build)]() mutable { writeLine(build(), true); });
    }

    // On the worker only. One write per line: a failure cuts no line in two (OutputFile).
    void writeLine(const std::string &text, bool endLine) { lines.write(endLine ? text + "\n" : text); }

    const std::string folder;
    // data.jsonl; its first failure is reported and the lines after it are lost.
    OutputFile lines;
    // Must stay declared before frameLines, which keeps a reference to it.
    const LineTemplates templates;
    FrameLineWriter frameLines;
    // Not touched by any queued task, so its work happens within the recording call.
    std::unique_ptr<VideoRecorder> videoRecorder;
    // One thread, so lines are written in the order they were queued.
    std::unique_ptr<util::Processor> worker;
};

} // namespace

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::build(std::string folder, const odometry::Parameters &parameters) {
    // The folder is made first and cleared of an earlier recording second, both before
    // RecorderImpl opens its files; cleared later, the new "data.jsonl" could be removed as an old
    // one.
    util::makeDirectories(folder);
    const std::string removed = describeRemoved(removeEarlierRecording(folder, parameters), parameters);
    if (!removed.empty()) {
        util::warn("Recording into %s removed %s of an earlier recording, so that a replay of the folder reads "
                   "this recording alone.",
            folder.c_str(), removed.c_str());
    }
    // The name is moved away only here, since the warning above still needs it.
    return std::make_unique<RecorderImpl>(std::move(folder), parameters);
}

void writeSideFile(const std::string &folder, const std::string &name, const std::string &text) {
    // Makes the folder itself, so it also works for a folder no recorder has been built for.
    util::makeDirectories(folder);
    // Whole: a failure leaves the earlier file and is reported.
    util::replaceFileContent(util::joinPath(folder, name), text + "\n");
}

// The path is relative to the recording folder. The answer depends on the configured video
// extension, so pass the parameters the recording uses.
bool writesFile(const std::string &relativePath, const odometry::Parameters &parameters) {
    return recordingFileKind(relativePath, parameters.odometry.videoExtension) != RecordingFile::NONE;
}

} // namespace recorder
