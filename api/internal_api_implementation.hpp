#ifndef VEXOLAN_API_INTERNAL_API_IMPLEMENTATION_HPP
#define VEXOLAN_API_INTERNAL_API_IMPLEMENTATION_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/bitmap_copies.hpp"
#include "api/calibration.hpp"
#include "api/conversions.hpp"
#include "api/internal_api.hpp"
#include "api/output_assembly.hpp"
#include "api/output_processor.hpp"
#include "api/vio_builder.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_rectifier.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "vexolan/frontend.hpp"

namespace api {

// The camera parameters of a frame input as the recorder keeps them.
inline recorder::Intrinsics recorderIntrinsics(const CameraParameters &given) {
    return {given.focalLengthX, given.focalLengthY, given.principalPointX, given.principalPointY};
}

// Frame rate of every recorded video stream.
constexpr double recordedFrameRate = 30.0;

// The engine behind vexolan::Vio: it owns everything between the caller and the
// odometry (calibration, image factories, frame copies, pools, output assembly,
// output processor, odometry control) and turns inputs into odometry samples.
// Inputs come from one thread at a time; outputs are assembled on the
// odometry's processing thread and delivered on the output processor's.
class InternalAPIImplementation : public InternalAPI {
public:
    // Only the builder calls it. The back ends of the odometry are made by backEnds.
    InternalAPIImplementation(const DebugParameters &debugParameters, std::unique_ptr<vexolan::Frontend> frontend,
        const std::vector<CameraCalibration> &cameras, const BackEndFactoryMaker &backEnds);
    ~InternalAPIImplementation() override;

    void setOutputCallback(OutputCallback callback) override;
    void addAcc(double t, const vexolan::Vector3d &acceleration) override;
    void addGyro(double t, const vexolan::Vector3d &angularVelocity) override;
    void addAltitude(double t, float altitude) override;
    void addGnss(double t, const vexolan::WgsCoordinates &coordinates, const Matrix3d &enuPositionCovariance) override;
    void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) override;
    void addMonoFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, int tag) override;
    void addMonoFrame(double t, int width, int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat,
        int tag) override;
    void addStereoFeaturesWithFrames(double t, int width, int height, const vexolan::StereoFeature *features,
        std::size_t count, const std::uint8_t *left, const std::uint8_t *right, vexolan::ColorFormat colorFormat,
        int tag) override;
    void addStereoFeatures(double t, int width, int height, const vexolan::StereoFeature *features,
        std::size_t count, int tag) override;
    void addStereoFrames(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        vexolan::ColorFormat colorFormat, int tag) override;
    void addStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, vexolan::ColorFormat depthFormat,
        const std::uint8_t *firstImage, const std::uint8_t *secondImage, vexolan::ColorFormat imageFormat,
        double depthScale, int tag) override;
    void addUnalignedStereoDepth(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth,
        vexolan::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        vexolan::ColorFormat imageFormat, int tag) override;
    void addRGBDFrameWithDepthSize(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
        vexolan::ColorFormat depthFormat, double depthScale, int tag) override;
    void addRGBDFrame(double t, int width, int height, const std::uint8_t *rgb, const std::uint8_t *depth,
        vexolan::ColorFormat colorFormat, vexolan::ColorFormat depthFormat, double depthScale, int tag) override;
    void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
        vexolan::ColorFormat depthFormat, double depthScale, int tag) override;
    void addFrameSet(const vexolan::InputFrameSet &frameSet) override;
    void addTrigger(double t, int tag) override;
    void addAbsolutePose(const vexolan::Pose &pose, const Matrix3d &positionCovariance,
        double orientationVariance) override;
    std::shared_ptr<vexolan::Visualization> createVisualization(const std::string &kind) override;

    void addStereoBitmaps(double leftTime, double rightTime, const CameraParameters *leftIntrinsics,
        const CameraParameters *rightIntrinsics, vexolan::ColorFormat colorFormat, int unused, util::Bitmap *left,
        util::Bitmap *right) override;
    void addStereoBitmapsWithFocalLengths(double leftTime, double rightTime, double leftFocalLength,
        double rightFocalLength, vexolan::ColorFormat colorFormat, int unused, util::Bitmap *left,
        util::Bitmap *right) override;
    void addLidar(const util::LidarSample &scan) override;
    void addFrameWithIntrinsics(double t, const CameraParameters &intrinsics, int width, int height,
        const std::uint8_t *data, vexolan::ColorFormat colorFormat, int tag) override;
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override;
    void close() override;
    void glCleanup() override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(odometry::DebugAPI &debugApi) override;
    void setFrameSetCallback(const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override;
    util::GnssConverter *getGnssConverter() override;
    void recordJsonString(const std::string &line) override;
    void recordJson(const nlohmann::json &value) override;
    void visualizeCovariance(cv::Mat &out, bool correlation) override;
    void setDebugData(const DisplaySettings &settings) override;
    api_visualization_helpers::VisualizationHelper *getVisualizationHelper() override;

private:
    // A new helper of the frame size replaces the current one.
    void resetVisualizationHelper(int width, int height);
    // The helper the frame inputs use: made with the first frame's size, also in
    // place of a default one made before any frame; later sizes are not followed.
    api_visualization_helpers::VisualizationHelper &frameVisualizationHelper(int width, int height) {
        if (!visualizationHelper || !visualizationHelperSized) resetVisualizationHelper(width, height);
        visualizationHelperSized = true;
        return *visualizationHelper;
    }

    // The control, or the fatal error of an input that comes after the clean-up.
    // Throws first what an output thread's callback threw and no call has thrown.
    odometry::Control &requireControl();
    // The admission of frame inputs that passed their own checks: counts the
    // frame and tells whether it goes on (not in recording-only mode, not among
    // the frames skipped at the start).
    bool admitFrame();
    // Shows the frame's first image to the auto-exposure controller, when there
    // is one; false while frames are held until the brightness has converged.
    // Without an image (features only) the controller is skipped.
    bool passAutoExposure(double t, const util::Bitmap *image, int tag);
    // The controller sees the image, but never holds the frame back.
    void showAutoExposure(double t, int width, int height, const std::uint8_t *pixels,
        vexolan::ColorFormat colorFormat, int rowStride, int tag);

    // Intrinsics of calibrated camera i for an image of the given size: the
    // caller's values where given (not negative), else the calibration's; the
    // principal point defaults to the image centre and is mirrored for an
    // upside-down second camera. Missing focal lengths are fatal.
    tracker::CameraIntrinsics intrinsicsForCamera(const CameraParameters &given, int width, int height,
        std::size_t index) const;
    // The tracker camera of index i for images of the given size, built from the
    // given intrinsics (completed for an image of the intrinsics size) when there
    // is none yet or when rebuild is set; keeps the public camera and the
    // camera-to-output transform that outputs report for it.
    std::shared_ptr<const tracker::Camera> cameraForIndex(std::size_t index, const CameraParameters &given,
        int intrinsicsWidth, int intrinsicsHeight, int width, int height, bool rebuild);
    std::shared_ptr<const tracker::Camera> cameraForIndex(std::size_t index, const CameraParameters &given,
        int width, int height, bool rebuild) {
        return cameraForIndex(index, given, width, height, width, height, rebuild);
    }
    std::unique_ptr<tracker::Image> makeTrackerImage(util::Bitmap &bitmap, std::size_t cameraIndex);
    // Images from the caller's front end; the second bitmap may be null.
    tracker::ImagePair makeFrontendImages(util::Bitmap &first, util::Bitmap *second);
    tracker::Image::PreTrackedFactory &preTracked();
    std::shared_ptr<util::Bitmap> colorCopy(const util::Bitmap &source, vexolan::ColorFormat colorFormat);
    std::shared_ptr<util::Bitmap> grayCopy(const util::Bitmap &source);
    // The pooled copy of an input image of the copy path.
    std::shared_ptr<util::Bitmap> inputCopy(const util::Bitmap &source, const char *creator);
    // A pooled frame set reset for a frame input at time t.
    std::shared_ptr<tracker::FrameSet> takeFrameSet(double t, int tag);
    // Sizes and cameras of the frames from the prepared images, camera roles,
    // undistorted cameras and the frame-set hook.
    void finishFrameSet(const char *input, const std::shared_ptr<tracker::FrameSet> &frameSet);
    // The odometry takes the set over.
    void handOff(std::shared_ptr<tracker::FrameSet> frameSet);
    void finishAndHandOff(const char *input, std::shared_ptr<tracker::FrameSet> frameSet) {
        finishFrameSet(input, frameSet);
        handOff(std::move(frameSet));
    }
    // The camera of undistorted images of camera index i, once; a partner index
    // outside the camera lists is fatal.
    void recordUndistortedCamera(const char *input, std::size_t index,
        const std::shared_ptr<const tracker::Camera> &camera);

    // One camera's bitmap; rebuildCamera makes per-frame intrinsics take effect.
    void addFrame(const char *input, double t, util::Bitmap &bitmap, const CameraParameters &intrinsics, int tag,
        bool rebuildCamera);
    // Monocular pre-tracked features (already in featureBuffer) with an optional
    // depth image, aligned or seen by camera 1, and up to two images.
    void processFrame(const char *input, double t, int width, int height, const std::uint8_t *depth,
        vexolan::ColorFormat depthFormat, int depthWidth, int depthHeight, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, vexolan::ColorFormat imageFormat, double depthScale, int tag, bool aligned);
    // Stereo pre-tracked features (already in featureBuffer) with optional images.
    void processStereoFeatures(const char *input, double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        vexolan::ColorFormat colorFormat, int tag);
    void addStereoFrames(double tLeft, util::Bitmap &left, util::Bitmap &right, vexolan::ColorFormat colorFormat,
        const CameraParameters &leftIntrinsics, const CameraParameters &rightIntrinsics, int tag);
    void processRGBDFrame(const char *input, double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
        vexolan::ColorFormat depthFormat, double depthScale, int tag, bool aligned);
    // Grey copies where needed, cameras, rectification; then finishes the set.
    void processFrameSet(const char *input, std::shared_ptr<tracker::FrameSet> frameSet, bool convertToGrey);
    // The record-only stereo inputs: a mono frame without a right bitmap, else a
    // stereo frame; nothing is processed. Fatal without a recording or left intrinsics.
    void recordBitmaps(const char *input, double leftTime, const CameraParameters *leftIntrinsics,
        const CameraParameters *rightIntrinsics, vexolan::ColorFormat colorFormat, util::Bitmap *left,
        util::Bitmap *right);
    // Runs a frame input's recording, when there is a recording, under
    // recordingMutex, so that no two frames' pictures and lines interleave.
    template <class Record>
    void recordFrame(Record record) {
        if (!recorder) return;
        std::lock_guard<std::mutex> lock(recordingMutex);
        record(*recorder);
    }

    // Frame inputs that passed the admission so far.
    std::uint64_t frameCounter = 0;
    // Set by the "VIDEO" visualisation: every frame input makes a frame visualisation.
    bool videoVisualizationWanted = false;
    // Colour copies of the inputs travel with the tracker images.
    bool inputFramesKept = false;
    DebugParameters debugParameters;
    // The engine's parameter record, debugParameters.parameters.
    const odometry::Parameters &parameters;
    std::unique_ptr<Calibration> calibration;
    // The calibration's transforms and rolling shutters as the tracker takes them.
    tracker::Extrinsics extrinsics;
    std::vector<tracker::RollingShutter> rollingShutters;
    // Cameras 0 and 1 were found apart for a stereo pair; the calibration does not change.
    bool stereoBaselineChecked = false;
    // The camera-role history of the frame sets; the last one is current.
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigs;
    std::unique_ptr<vexolan::Frontend> frontend;
    bool hasFrontend;
    std::unique_ptr<util::GnssConverter> gnssConverter;
    // Null unless auto exposure is switched on or has a callback.
    std::unique_ptr<util::AutoExposure> autoExposure;
    // Guards outputStore and the camera lists against the output assembly, and
    // serialises the assembly.
    std::mutex apiMutex;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    // Made by the first input that needs each.
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    std::unique_ptr<BitmapPools> colorCopyPool;
    std::unique_ptr<BitmapPools> grayCopyPool;
    std::unique_ptr<BitmapPools> inputCopyPool;
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> visualizationHelper;
    // The helper was made by a frame input, with that frame's size.
    bool visualizationHelperSized = false;
    util::Allocator<util::LidarSample> lidarSamplePool;
    std::unique_ptr<util::Allocator<InternalAPI::Output>> outputStore;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    // The pre-tracked features of the latest feature input.
    std::vector<tracker::Track> featureBuffer;
    // By camera index: tracker and public cameras, the cameras of undistorted
    // images, and camera-to-output transforms. Changed under apiMutex.
    std::vector<std::shared_ptr<const tracker::Camera>> trackerCameras;
    std::vector<std::shared_ptr<const vexolan::Camera>> cameraObjects;
    std::vector<std::shared_ptr<const vexolan::Camera>> undistortedCameras;
    std::vector<Array4x4> cameraToOutputMatrices;
    // The frame set of the copy path, copied into a pooled set before it goes on.
    tracker::FrameSet inputFrameSet;
    std::function<void(std::shared_ptr<const tracker::FrameSet>)> frameSetCallback;
    // Destroyed after the control, whose threads deliver into them.
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<OutputAssembly> outputAssembly;
    // Null in recording-only mode and after glCleanup.
    std::unique_ptr<odometry::Control> control;
    // Spans a frame input's video call and line queueing.
    std::mutex recordingMutex;
    // Present while a recording folder is set; taken out under apiMutex at
    // destruction, since output assembly records outputs under it.
    std::unique_ptr<recorder::Recorder> recorder;
    // close has run.
    bool closed = false;
};

} // namespace api

#endif
