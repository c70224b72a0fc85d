#ifndef VEXOLAN_VIO_HPP
#define VEXOLAN_VIO_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexolan/bitmap.hpp"
#include "vexolan/export.hpp"
#include "vexolan/input_frame.hpp"
#include "vexolan/types.hpp"

namespace vexolan {

class Frontend;
class VioOutput;
class Visualization;
struct AutoExposureOutput;
namespace mapping {
struct MapperOutput;
}

// The visual-inertial odometry engine. Samples and frames go in on the caller's
// thread (one thread at a time); outputs come out on the engine's output thread
// through the output callback. Pixel buffers are only borrowed for the call.
// An input refuses arguments it cannot take (a negative tag, a missing buffer or
// feature list, a size below one pixel, pixels without a usable format, a lidar
// scan the calibration does not place) with std::invalid_argument.
class VEXOLAN_API Vio {
public:
    // Row-major 3x3 covariance: element [i][j] is row i, column j.
    using Matrix3d = std::array<std::array<double, 3>, 3>;
    // Receives every output on the engine's output thread.
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;

    // Configures and creates an engine. Copies share one settings record, so a
    // setter called on any copy is seen by build on any other.
    class VEXOLAN_API Builder {
    public:
        // The settings record behind a builder.
        struct Data {
            virtual ~Data() = default;
        };

        explicit Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

        // Configuration as one YAML document of key: value lines.
        Builder setConfigurationYAML(const std::string &yaml);
        // Configuration as one JSON object whose values are strings.
        Builder setConfigurationJSON(const std::string &json);
        // The rig's calibration JSON.
        Builder setCalibrationJSON(const std::string &json);
        // The calibration JSON, its intrinsics rescaled to images `width` pixels wide.
        Builder setCalibrationJSONScaled(const std::string &json, int width, int height);
        // Records every input into this folder.
        Builder setRecordingFolder(const std::string &folder);
        // Records without running the odometry.
        Builder setRecordingOnly(bool recordingOnly);
        // Replaces the engine's feature tracking with the caller's.
        Builder setFrontend(std::unique_ptr<Frontend> frontend);
        // Receives the maps, key frames and meshes of the mapping.
        Builder setMapperCallback(
            const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback);
        // Receives the exposure requests of the auto-exposure controller.
        Builder setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback);
        // A new engine from the settings.
        std::unique_ptr<Vio> build();

        // Shared by every copy of the builder.
        std::shared_ptr<Data> data;
    };

    // A builder over a fresh settings record.
    static Builder builder();

    virtual ~Vio() = default;

    virtual void setOutputCallback(OutputCallback callback) = 0;

    // Accelerometer sample, m/s², at t seconds.
    virtual void addAcc(double t, const Vector3d &acceleration) = 0;
    // Gyroscope sample, rad/s, at t seconds.
    virtual void addGyro(double t, const Vector3d &angularVelocity) = 0;
    // Altitude reading, metres.
    virtual void addAltitude(double t, float altitude) = 0;
    // A GNSS fix with its east-north-up position covariance, m².
    virtual void addGnss(double t, const WgsCoordinates &coordinates, const Matrix3d &enuPositionCovariance) = 0;
    // Visual positioning matches of one frame.
    virtual void addVps(double t, const std::vector<CameraRayTo3DMatch> &matches) = 0;

    // Features tracked outside the engine in one camera's image of the given size.
    virtual void addMonoFeatures(double t, int width, int height, const MonocularFeature *features,
        std::size_t count, int tag) = 0;
    // One camera's packed image.
    virtual void addMonoFrame(double t, int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
        int tag) = 0;
    // Stereo features tracked outside the engine, with the two images they were found in.
    virtual void addStereoFeaturesWithFrames(double t, int width, int height, const StereoFeature *features,
        std::size_t count, const std::uint8_t *left, const std::uint8_t *right, ColorFormat colorFormat,
        int tag) = 0;
    // Stereo features tracked outside the engine.
    virtual void addStereoFeatures(double t, int width, int height, const StereoFeature *features,
        std::size_t count, int tag) = 0;
    // A stereo pair of packed images of one size and format.
    virtual void addStereoFrames(double t, int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, ColorFormat colorFormat, int tag) = 0;
    // Monocular features with a depth image aligned to them and up to two images (null: none).
    virtual void addStereoDepthFeatures(double t, int width, int height, const MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, ColorFormat imageFormat, double depthScale, int tag) = 0;
    // Monocular features with a depth image of its own size, seen by the calibration's camera 1.
    virtual void addUnalignedStereoDepth(double t, int width, int height, const MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, ColorFormat imageFormat, int tag) = 0;
    // A colour image with a depth image aligned to it, each of its own size.
    virtual void addRGBDFrameWithDepthSize(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) = 0;
    // A colour image with an aligned depth image of the same size.
    virtual void addRGBDFrame(double t, int width, int height, const std::uint8_t *rgb, const std::uint8_t *depth,
        ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) = 0;
    // A colour image with a depth image from the calibration's camera 1.
    virtual void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) = 0;
    // The frames of all cameras of one time step.
    virtual void addFrameSet(const InputFrameSet &frameSet) = 0;

    // Asks for an output at t seconds that carries the tag.
    virtual void addTrigger(double t, int tag) = 0;
    // An absolute pose of the output point, with its position covariance (m²) and orientation variance (rad²).
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
        double orientationVariance) = 0;

    // A visualisation of the given kind, fed by the engine from now on.
    virtual std::shared_ptr<Visualization> createVisualization(const std::string &kind) = 0;
};

} // namespace vexolan

#endif
