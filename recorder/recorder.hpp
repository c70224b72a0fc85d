#ifndef VEXOLAN_RECORDER_RECORDER_HPP
#define VEXOLAN_RECORDER_RECORDER_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/parameters.hpp"
#include "vexolan/bitmap.hpp"
#include "vexolan/input_frame.hpp"
#include "vexolan/types.hpp"

namespace vexolan {
class VioOutput;
}

namespace recorder {

// Camera parameters a recorded mono or stereo frame may carry, pixels.
struct Intrinsics {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

using Matrix3x3 = std::array<std::array<double, 3>, 3>;

// Writes the inputs of a running engine into a recording folder that the replay
// reads back: one line per input in "data.jsonl", camera images as numbered
// video streams, descriptor files and side files. Lines are serialised and
// written by one worker thread in call order, so a caller never waits for the
// disk; images go to the video streams on the calling thread, since the caller
// lends its pixels only for the call. Frame operations (those that take
// pixels, from recordMonoFrame to recordFrameSet) must not run concurrently.
// Once a request to stop has kept a video stream from starting its encoder
// (VideoRecorder::framesLeftOut), frames are left out: their lines would name
// pictures that no video of the recording holds, and it would not replay.
class Recorder {
public:
    // Waits until every line queued before destruction is written, then closes
    // the video streams and "data.jsonl".
    virtual ~Recorder();

    virtual void recordAcc(double t, const vexolan::Vector3d &acceleration) = 0;
    virtual void recordGyro(double t, const vexolan::Vector3d &angularVelocity) = 0;
    // accuracy: the fix's horizontal uncertainty, metres.
    virtual void recordGnss(double t, const vexolan::WgsCoordinates &coordinates,
        const Matrix3x3 &enuPositionCovariance, double accuracy) = 0;
    virtual void recordAltitude(double t, float altitude) = 0;
    virtual void recordVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) = 0;
    virtual void recordMonoFrame(double t, int width, int height, const std::uint8_t *pixels,
        const Intrinsics *intrinsics, vexolan::ColorFormat colorFormat, double fps) = 0;
    virtual void recordMonoFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count) = 0;
    virtual void recordStereoFeatures(double t, int width, int height, const vexolan::StereoFeature *features,
        std::size_t count) = 0;
    virtual void recordStereoFrame(double t, int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics,
        vexolan::ColorFormat colorFormat, double fps) = 0;
    virtual void recordStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, vexolan::ColorFormat depthFormat, const std::uint8_t *color1,
        const std::uint8_t *color2, vexolan::ColorFormat colorFormat, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double t, int width, int height,
        const vexolan::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depth, vexolan::ColorFormat depthFormat, double depthScale, const std::uint8_t *color,
        vexolan::ColorFormat colorFormat, double fps) = 0;
    virtual void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
        vexolan::ColorFormat depthFormat, double depthScale, double fps, bool aligned) = 0;
    virtual void recordDualStereoDepthFeatures(double t, int width, int height,
        const vexolan::MonocularFeature *features1, const vexolan::MonocularFeature *features2, std::size_t count1,
        std::size_t count2, const std::uint8_t *depth1, const std::uint8_t *depth2, vexolan::ColorFormat depthFormat,
        const std::uint8_t *color1a, const std::uint8_t *color1b, const std::uint8_t *color2a,
        const std::uint8_t *color2b, vexolan::ColorFormat colorFormat, double depthScale, double fps) = 0;
    virtual void recordFrameSet(const vexolan::InputFrameSet &frameSet, double fps) = 0;
    virtual void recordVioOutput(std::shared_ptr<const vexolan::VioOutput> output) = 0;
    virtual void recordPoseWithVelocity(std::string name, vexolan::Pose pose, vexolan::Vector3d velocity) = 0;
    virtual void recordPose(std::string name, vexolan::Pose pose) = 0;
    virtual void recordExternalPose(const vexolan::Pose &pose, const Matrix3x3 &positionCovariance,
        double orientationVariance) = 0;
    // JSON text; a text that does not parse is dropped with a warning.
    virtual void recordJsonString(const std::string &text) = 0;
    virtual void recordJson(const nlohmann::json &value) = 0;
    // The side files, written at once on the calling thread: "calibration.json"
    // (both calibration operations), "configuration.json", "vio_config.yaml".
    // Each is written whole beside its place and renamed into it
    // (util::replaceFileContent), so a failure leaves the earlier file.
    virtual void recordCalibration(const std::string &text) = 0;
    virtual void recordCalibrationJson(const std::string &text) = 0;
    virtual void recordConfiguration(const std::string &text) = 0;
    virtual void recordVioConfig(const std::string &text) = 0;

    // Creates the folder and its missing parents, removes the video streams,
    // descriptor files and picture sequences an earlier recording left there
    // (removeEarlierRecording; a warning names every file removed), truncates
    // its "data.jsonl" to the version line and starts the worker. Reads the
    // raw-video switch, the video encoder options and the container extension
    // of the parameters. A file that cannot be written, then or later, is
    // reported once with util::reportWriteFailure, naming it; the recorder goes
    // on with the others. unreplaceableFiles tells beforehand whether an
    // earlier recording stands in the way.
    static std::unique_ptr<Recorder> build(std::string folder, const odometry::Parameters &parameters);
};

// Writes one side file of a recording ("calibration.json", "configuration.json",
// "vio_config.yaml") into the folder, made with its missing parents, as the
// recorder's own operations do; for a caller that records the side files before
// the recorder of the data stream exists, which then writes "data.jsonl" alone.
void writeSideFile(const std::string &folder, const std::string &name, const std::string &text);

// Whether a recorder built with these parameters may write or remove the file
// at this path relative to its folder: the side files, "data.jsonl", the video
// streams of every kind ("data.mkv", "data2.mp4", raw "data.bin" with
// "data.bin.json", ...), the descriptor files ("freak1/00000012.bin") and the
// picture sequences ("frames1/00000000.png"). A file of another name is never touched.
bool writesFile(const std::string &relativePath, const odometry::Parameters &parameters);

} // namespace recorder

#endif
