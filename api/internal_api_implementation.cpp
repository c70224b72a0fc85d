#include "api/internal_api_implementation.hpp"

#include <exception>
#include <string>

#include <opencv2/core/utility.hpp>

#include "api/covariance_view.hpp"
#include "api/output_copy.hpp"
#include "api/visualizations.hpp"
#include "tracker/debug_api.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// The most worker threads OpenCV may use beside the engine's own threads.
constexpr int openCvThreadLimit = 2;

// A helper asked for before any frame arrived draws at this size.
constexpr int defaultHelperWidth = 320;
constexpr int defaultHelperHeight = 200;

std::unique_ptr<util::AutoExposure> buildAutoExposure(const InternalAPI::DebugParameters &debugParameters) {
    const odometry::OdometryParameters &odometry = debugParameters.parameters.odometry;
    if (!odometry.aeEnabled && !debugParameters.autoExposureCallback) return nullptr;
    if (!debugParameters.autoExposureCallback && odometry.aeWaitUntilConverged && !debugParameters.recordingOnly) {
        // Nothing changes the exposure, so only the scene itself can end the wait.
        util::warn("auto exposure without a callback: frames wait until the scene's brightness lies within "
                   "the target band (`aeWaitUntilConverged: false` lets them pass)");
    }
    return util::AutoExposure::build(debugParameters.parameters, debugParameters.autoExposureCallback);
}

} // namespace

InternalAPIImplementation::InternalAPIImplementation(const DebugParameters &debugParametersIn,
    std::unique_ptr<vexolan::Frontend> frontendIn, const std::vector<CameraCalibration> &cameras,
    const BackEndFactoryMaker &backEnds)
    : debugParameters(debugParametersIn), parameters(debugParameters.parameters),
      calibration(Calibration::build(cameras, debugParameters.cameraScales, debugParameters.parameters)),
      frontend(std::move(frontendIn)), hasFrontend(frontend != nullptr), gnssConverter(util::GnssConverter::build()),
      autoExposure(buildAutoExposure(debugParameters)),
      imageFactory(tracker::Image::Factory::build(parameters)),
      lidarSamplePool([] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0),
      outputStore(buildOutputStore()),
      frameSetPool(std::make_unique<util::Allocator<tracker::FrameSet>>(
          [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0,
          util::Allocator<tracker::FrameSet>::Order::FIRST_FREE)) {
    for (const Eigen::Matrix4d &imuToCamera : calibration->getImuToCameras()) extrinsics.push_back(imuToCamera);
    for (const RollingShutter &shutter : calibration->getRollingShutters())
        rollingShutters.push_back({shutter.shutterRollTimeSeconds, shutter.rollingShutterLeftToRight});

    const odometry::OdometryParameters &odometry = parameters.odometry;
    outputProcessor = OutputProcessor::build(static_cast<int>(odometry.outputQueueSize),
        static_cast<int>(odometry.mapperOutputQueueSize), odometry.dropOldestOutputs, odometry.separateOutputThreads);
    // Recorded outputs are copies outside the pool, so that a slow disk holding
    // queued lines never exhausts the engine's output records.
    auto recordOutput = [this](const std::shared_ptr<const vexolan::VioOutput> &output) {
        if (recorder) recorder->recordVioOutput(unpooledCopy(output));
    };
    outputAssembly = OutputAssembly::build(parameters, {apiMutex, outputStore, cameraToOutputMatrices, cameraObjects,
                                                           undistortedCameras, *outputProcessor, recordOutput,
                                                           gnssConverter.get()});
    if (!debugParameters.recordingOnly) {
        // Without visual processing the tracking status never leaves INIT, so
        // an engine that delivers only tracking outputs would never deliver one.
        if (!odometry.syncImuWithFrames && !odometry.outputAlways && !odometry.outputWhenInitializing) {
            util::fatal("`syncImuWithFrames: false` turns visual processing off and tracking never starts, so no "
                        "output would be delivered: set `outputAlways: true` or `outputWhenInitializing: true` too");
        }
        control = odometry::Control::build(
            parameters, [this](const odometry::Output &output) { outputAssembly->onOutput(output); },
            backEnds(parameters, *outputProcessor));
    }

    // Process-wide: the engine built last sets it.
    const int openCvThreads = cv::getNumThreads();
    cv::setNumThreads(openCvThreadLimit < openCvThreads ? openCvThreadLimit : openCvThreads);

    for (int i = 0; i < 2; ++i) frameSetConfigs.push_back(tracker::FrameSetConfig::build());
    outputProcessor->setMapperCallback(debugParameters.mapperCallback);
    // The mapper hands the colour pictures of key frames to the mapper callback,
    // and the mesh takes its textures from them, with or without a callback.
    const odometry::SlamParameters &slam = parameters.slam;
    if (debugParameters.mapperCallback || (slam.useSlam && slam.meshEnabled && slam.meshTextures)) {
        inputFramesKept = true;
    }
    if (!debugParameters.recordingFolder.empty())
        recorder = recorder::Recorder::build(debugParameters.recordingFolder, parameters);
}

// Closes the engine, unless its owner did, then the members go in reverse
// order, the assembly and the output processor last.
InternalAPIImplementation::~InternalAPIImplementation() {
    // Nobody is left to throw it to: said once, here, unless another error is
    // on its way out, which is the one to read.
    const bool unwinding = std::uncaught_exceptions() > 0;
    try {
        close();
    } catch (const std::exception &error) {
        if (!unwinding) util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
    } catch (...) {
        if (!unwinding) util::printError("Vexolan ERROR: unknown error\n");
    }
    control.reset();
}

// The control finishes first, stopping the processing that assembles outputs.
// The outputs it queued before are still delivered: a replay ends by closing
// its engine, and its last outputs would be lost otherwise.
void InternalAPIImplementation::close() {
    if (closed) return;
    closed = true;
    std::unique_ptr<recorder::Recorder> finishedRecording;
    {
        // An output being assembled sees the whole recorder or none.
        std::lock_guard<std::mutex> lock(apiMutex);
        finishedRecording = std::move(recorder);
    }
    finishedRecording.reset();
    std::exception_ptr failure;
    if (control) {
        try {
            control->finish();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    outputProcessor->waitForDelivery();
    try {
        outputProcessor->rethrowFailure();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void InternalAPIImplementation::setOutputCallback(OutputCallback callback) {
    outputProcessor->setOutputCallback(std::move(callback));
}

std::shared_ptr<vexolan::Visualization> InternalAPIImplementation::createVisualization(const std::string &kind) {
    if (kind == "VIDEO") {
        // From now on every frame input composes its picture, so "VIDEO" costs
        // time only once it exists.
        videoVisualizationWanted = true;
        inputFramesKept = true;
        return std::make_shared<VisualizationVideo>(this);
    }
    if (kind == "POSE") return std::make_shared<VisualizationPose>(this);
    if (kind == "COVARIANCE_MAGNITUDES") return std::make_shared<VisualizationCovarianceMagnitudes>(this);
    if (kind == "CORRELATION") return std::make_shared<VisualizationCorrelation>(this);
    if (kind == "TRACK_STATISTICS") return std::make_shared<VisualizationTrackStatistics>();
    util::fatal("Unsupported visualization type: %s.", kind.c_str());
}

void InternalAPIImplementation::visualizeCovariance(cv::Mat &out, bool correlation) {
    if (!control) return;
    Eigen::MatrixXd covariance;
    int pointIndex = 0;
    control->enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
        covariance = backEnd.getStateCovariance();
        pointIndex = backEnd.getPointStateIndex();
    });
    if (covariance.size() == 0) return;
    drawCovarianceView(out, covariance, pointIndex, correlation, &debugParameters);
}

void InternalAPIImplementation::setDebugData(const DisplaySettings &settings) {
    debugParameters.displaySettings = settings;
}

api_visualization_helpers::VisualizationHelper *InternalAPIImplementation::getVisualizationHelper() {
    if (!visualizationHelper) {
        resetVisualizationHelper(defaultHelperWidth, defaultHelperHeight);
        visualizationHelperSized = false;
    }
    return visualizationHelper.get();
}

void InternalAPIImplementation::resetVisualizationHelper(int width, int height) {
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> previous = std::move(visualizationHelper);
    visualizationHelper = api_visualization_helpers::VisualizationHelper::build(width, height, &debugParameters);
}

void InternalAPIImplementation::glCleanup() {
    std::unique_ptr<util::Allocator<InternalAPI::Output>> store;
    {
        // Output assembly finds no pool from now on and drops every output.
        std::lock_guard<std::mutex> lock(apiMutex);
        store = std::move(outputStore);
    }
    store.reset();
    control.reset();
    colorCopyPool.reset();
    grayCopyPool.reset();
    inputCopyPool.reset();
    visualizationHelper.reset();
    visualizationHelperSized = false;
    imageFactory.reset();
}

void InternalAPIImplementation::lockBiases() {
    if (!control) {
        util::warn("lockBiases ignored: the odometry does not run");
        return;
    }
    control->lockBiases();
}

void InternalAPIImplementation::conditionOnLastPose() {
    if (!control) {
        util::warn("conditionOnLastPose ignored: the odometry does not run");
        return;
    }
    control->conditionOnLastPose();
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
    if (debugParameters.recordingOnly) return;
    if (!control) {
        util::warn("connectDebugAPI ignored: the odometry does not run");
        return;
    }
    control->connectDebugAPI(debugApi);
    if (autoExposure) {
        if (slam::DebugPublisher *sink = debugApi.getDebugPublisher(true)) autoExposure->setDebugOutput(sink);
    }
}

void InternalAPIImplementation::setFrameSetCallback(
    const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) {
    frameSetCallback = callback;
}

util::GnssConverter *InternalAPIImplementation::getGnssConverter() { return gnssConverter.get(); }

void InternalAPIImplementation::recordJsonString(const std::string &line) {
    if (recorder) recorder->recordJsonString(line);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &value) {
    if (recorder) recorder->recordJson(value);
}

odometry::Control &InternalAPIImplementation::requireControl() {
    outputProcessor->rethrowFailure();
    if (!control) util::fatal("input after GL cleanup");
    return *control;
}

bool InternalAPIImplementation::passAutoExposure(double t, const util::Bitmap *image, int tag) {
    if (!autoExposure || !image) return true;
    const cv::Mat &pixels = image->getOpenCvMat();
    // The mean of a pixel's first three bytes does not depend on their order, so
    // the bitmap's RGB stands for BGR as well.
    showAutoExposure(t, image->getWidth(), image->getHeight(), pixels.data, image->getColorFormat(),
        static_cast<int>(pixels.step[0]), tag);
    return !parameters.odometry.aeWaitUntilConverged || autoExposure->isConverged();
}

void InternalAPIImplementation::showAutoExposure(double t, int width, int height, const std::uint8_t *pixels,
    vexolan::ColorFormat colorFormat, int rowStride, int tag) {
    if (!autoExposure || !pixels) return;
    autoExposure->onFrame(t, width, height, pixels, static_cast<int>(colorFormat), rowStride, tag);
}

bool InternalAPIImplementation::admitFrame() {
    frameCounter++;
    if (debugParameters.recordingOnly) return false;
    // With k, the frames counted 1 to k - 1 are skipped.
    return frameCounter >= parameters.odometry.skipFirstFrames;
}

} // namespace api
