#include "odometry/control.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "odometry/front_end.hpp"
#include "odometry/imu_pairing.hpp"
#include "odometry/imu_spike_filter.hpp"
#include "odometry/output.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace odometry {
namespace {

// Internal tracking labels of an output.
constexpr int labelInitializing = 0;
constexpr int labelTracking = 2;
constexpr int labelLost = 3;

// Stops the build when the parameters ask for a feature the engine does not
// have, rather than running without it unnoticed.
void refuseMissingFeatures(const Parameters &parameters) {
    struct Feature {
        bool requested;
        const char *name;
        const char *key;
    };
    const Feature features[] = {
        {parameters.slam.useNextGenBackEnd, "The next-generation back end", "useNextGenBackEnd"},
    };
    for (const Feature &feature : features) {
        if (feature.requested) util::fatal("%s is not available: set `%s: false`", feature.name, feature.key);
    }
}

// One line on standard error per incoming frame set, its time and its frames
// (camera, picture size), for following what the engine is given; standard
// output may carry the outputs.
void printFrameSet(const tracker::FrameSet &frameSet) {
    std::string line = util::format("Frame set at %.6f s:", frameSet.time);
    if (frameSet.frames.empty()) line += " no frames";
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        const tracker::Frame &frame = *frameSet.frames[i];
        line += util::format("%s camera %d", i == 0 ? "" : ",", frame.getCameraIndex());
        // The picture travels as the frame's bitmap, or prepared for the tracker (stereo, RGB-D).
        const tracker::Image *prepared = i < frameSet.images.size() ? frameSet.images[i].get() : nullptr;
        const bool hasBitmap = frame.bitmap && !frame.bitmap->isEmpty();
        if (hasBitmap) {
            line += util::format(" %dx%d", frame.bitmap->getWidth(), frame.bitmap->getHeight());
        } else if (prepared) {
            line += util::format(" %dx%d", prepared->width, prepared->height);
        } else {
            line += frame.getFrameWidth() > 0
                        ? util::format(" %dx%d without a picture", frame.getFrameWidth(), frame.getFrameHeight())
                        : std::string(" without a picture");
        }
        if (!frame.features.empty()) line += util::format(", %zu features", frame.features.size());
    }
    util::printError(line + "\n");
}

class ControlImplementation;

// The Control whose samples or tasks the current thread is processing, if any.
thread_local const ControlImplementation *processingControl = nullptr;

// Marks the current thread as the processing thread of a Control while it lasts.
class ProcessingScope {
public:
    explicit ProcessingScope(const ControlImplementation *control) : previous(processingControl) {
        processingControl = control;
    }
    ~ProcessingScope() { processingControl = previous; }
    ProcessingScope(const ProcessingScope &) = delete;
    ProcessingScope &operator=(const ProcessingScope &) = delete;

private:
    const ControlImplementation *previous;
};

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters &record, const OutputCallback &callback, BackEndFactory factory)
        : parameters(record.odometry), backEndFactory(std::move(factory)), outputCallback(callback),
          backEndHasOutput(!record.odometry.syncImuWithFrames) {
        if (parameters.gyroSpikeFilter) {
            gyroFilter = ImuAnomalyFilter::build(parameters.gyroSpikeThreshold, parameters.gyroSpikeCount);
        }
        if (parameters.accSpikeFilter) {
            accFilter = ImuAnomalyFilter::build(parameters.accSpikeThreshold, parameters.accSpikeCount);
        }
        imuPairing = ImuSampleSync::build(record);
        sync = SampleSync::build(record, [this](SyncedSample &sample, const SampleSync::PoseSamples &poses,
                                                 const std::vector<SampleSync::Trigger> &triggers) {
            return processSyncedSample(sample, poses, triggers);
        });
        backEnd = backEndFactory.build();
        if (record.odometry.useFrontEnd) frontEnd = FrontEnd::build(record);
    }

    void lockBiases() override {
        runOnProcessingThread([this] { backEnd->lockBiases(); }, false);
    }

    void conditionOnLastPose() override {
        runOnProcessingThread([this] { backEnd->conditionOnLastPose(); }, false);
    }

    void connectDebugAPI(DebugAPI &debug) override {
        // The task keeps its own copy of the hook, so the caller's may go at once.
        runOnProcessingThread(
            [this, hook = debug]() mutable {
                debugSink.store(hook.getSink());
                backEnd->connectDebugAPI(hook);
            },
            false);
    }

    std::string getStatusString() const override {
        std::string status;
        runOnProcessingThread([this, &status] { status = backEnd->getStatusString(); }, true);
        return status;
    }

    void resetBackEnd(bool keepPose) override {
        runOnProcessingThread([this, keepPose] { replaceBackEnd(keepPose); }, true);
    }

    void addGyro(double t, const Eigen::Vector3d &angularRate) override {
        addImuSample(gyroFilter.get(), &ImuSampleSync::addLeader, t, angularRate);
    }

    void addAcc(double t, const Eigen::Vector3d &acceleration) override {
        addImuSample(accFilter.get(), &ImuSampleSync::addFollower, t, acceleration);
    }

    void addGnss(double t, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        sync->addGnss(t, position, covariance);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override { sync->addLidar(std::move(sample)); }

    void addAltitude(double t, float altitude) override {
        if (parameters.relativeAltitude) {
            if (!altitudeOriginSet) {
                altitudeOrigin = altitude;
                altitudeOriginSet = true;
            }
            altitude -= altitudeOrigin;
        }
        sync->addAltitude(t, altitude);
    }

    void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) override {
        sync->addVps(t, matches);
    }

    void addAbsolutePose(const SampleSync::PoseSample &pose) override { sync->addPoses(pose); }

    // Front-end outputs reach the callback here, on the polling thread; back-end
    // outputs never wait here.
    void pollOutputs() override {
        if (!frontEnd) return;
        while (frontEnd->popOutput(polledOutput)) {
            if (DebugSink *sink = debugSink.load()) {
                sink->reportDeliveredPose(polledOutput.time, polledOutput.getPosition(), polledOutput.getOrientation());
                sink->reportOutputMotion(polledOutput.angularVelocity, polledOutput.acceleration);
            }
            outputCallback(polledOutput);
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (parameters.printFrameSets) printFrameSet(*frameSet);
        // The picture of the step draws the debug views of the prepared tracker images.
        if (frameSet->visualization) {
            frameSet->visualization->trackerImage = frameSet->images[0];
            frameSet->visualization->secondTrackerImage = frameSet->images[1];
        }
        if (frontEnd && parameters.deliverOutputs) {
            // The record stays with the frame set: the back end draws the
            // frame's overlays into it and hands it to the front end with its output.
            std::unique_ptr<FrameVisualization> pictureWithoutOverlays;
            frontEnd->addFrame(frameSet->time, frameSet->tag, pictureWithoutOverlays);
        }
        sync->addFrames(std::move(frameSet));
    }

    void addTrigger(double t, int tag) override {
        if (frontEnd) {
            frontEnd->addTrigger(t, tag);
        } else {
            sync->addTrigger(t, tag);
        }
    }

    void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &function) override {
        runOnProcessingThread([this, &function] { function(*backEnd); }, true);
    }

    void finish() override {
        std::exception_ptr failure;
        try {
            sync->finish();
        } catch (...) {
            failure = std::current_exception();
        }
        // What the processing got through is finished whatever stopped it: a
        // failed "vio" thread leaves the map of the samples before it whole.
        try {
            backEnd->finish();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    // A request that touches the back end: on the processing thread it runs at
    // once (waiting for a task slot there would never end), elsewhere it
    // becomes a task of the synchroniser.
    void runOnProcessingThread(std::function<void()> task, bool wait) const {
        if (processingControl == this) {
            task();
            return;
        }
        sync->enqueue(
            [this, task = std::move(task)] {
                ProcessingScope scope(this);
                task();
            },
            wait);
    }

    // Passes one sample through its spike filter, if any, to the pairing. Only
    // when something reached the pairing can a new pair be ready.
    void addImuSample(ImuAnomalyFilter *filter, void (ImuSampleSync::*addToPairing)(double, const Eigen::Vector3d &),
        double t, const Eigen::Vector3d &value) {
        bool added = false;
        if (!filter) {
            (imuPairing.get()->*addToPairing)(t, value);
            added = true;
        } else {
            filter->add(t, value);
            Eigen::Vector3d released;
            while (filter->pop(t, released)) {
                (imuPairing.get()->*addToPairing)(t, released);
                added = true;
            }
        }
        if (added) forwardPairs();
    }

    // Gyroscope and accelerometer may arrive on different threads; the pairing
    // is locked and the synchroniser orders the pairs by time.
    void forwardPairs() {
        ImuPair pair;
        while (imuPairing->pop(pair)) {
            sync->addImu(pair);
            if (frontEnd) frontEnd->addImu(pair);
        }
    }

    bool processSyncedSample(
        SyncedSample &sample, const SampleSync::PoseSamples &poses, const std::vector<SampleSync::Trigger> &triggers) {
        ProcessingScope scope(this);
        // The engine's whole work on the sample, for the cost per frame.
        util::StageTimer timing("samples", util::GlobalTimer::VIO_TOTAL);
        Output output;
        if (sample.frameSet) {
            for (util::GlobalTimer timer : {util::GlobalTimer::VIO_FUNCTIONS, util::GlobalTimer::VIO_TOTAL}) {
                if (const std::shared_ptr<util::TimingStatistics> statistics = util::globalTimer(timer)) {
                    statistics->nextFrame();
                }
            }
        }
        const bool newOutput = backEnd->processSample(sample, output) != 0;
        if (newOutput) backEndHasOutput = true;
        if (parameters.estimateTimeShift) {
            const double shift = backEnd->getTimeOffset() + parameters.timeShift;
            sync->setTimeShift(shift);
            if (frontEnd) frontEnd->setTimeShift(shift);
        }

        double t = 0;
        // Before the back end is initialised its pose answers nothing.
        if (!backEnd->getTime(t)) return backEndHasOutput;
        for (const SampleSync::PoseSample &pose : poses) backEnd->addPoseSamples(pose);
        if (newOutput) judgeAndDeliver(output, t);
        for (const SampleSync::Trigger &trigger : triggers) {
            backEnd->getTriggerOutput(trigger.time, output, true);
            output.time = trigger.time;
            output.tag = trigger.tag;
            if (DebugSink *sink = debugSink.load()) {
                sink->reportDeliveredPose(output.time, output.getPosition(), output.getOrientation());
            }
            // A trigger is an explicit request: it is answered whatever the tracking status.
            outputCallback(output);
        }
        return backEndHasOutput;
    }

    // Applies the tracking-status rules to a new back-end output at time t,
    // resets the back end when they say so, and delivers the output when allowed.
    void judgeAndDeliver(Output &output, double t) {
        output.time = t;
        const int backEndLabel = output.status;
        const int previousLabel = trackingLabel;
        // A re-initialising back end does not overwrite a tracking or lost label.
        if (backEndLabel != labelInitializing || previousLabel == labelInitializing) trackingLabel = backEndLabel;

        if (resetReferenceTime < 0) resetReferenceTime = t;
        const bool timedOut = t > resetReferenceTime + parameters.initializationTimeout;
        if (trackingLabel == labelInitializing && timedOut && parameters.resetIfNotInitialized) {
            replaceBackEnd(false);
        } else if (parameters.resetWhenLost && backEndLabel == labelLost) {
            replaceBackEnd(true);
        } else if (trackingLabel != labelInitializing && backEndLabel == labelInitializing && timedOut) {
            replaceBackEnd(true);
        }
        output.status = trackingLabel;

        const vexolan::TrackingStatus status = toTrackingStatus(trackingLabel);
        const vexolan::TrackingStatus backEndStatus = toTrackingStatus(backEndLabel);
        if (DebugSink *sink = debugSink.load()) sink->reportTrackingStatus(status);
        // The front end's flag and the callback's decision differ only for the
        // output where tracking turns into lost: the front end still delivers
        // one output after its flag turns false.
        bool deliver = false;
        bool deliverToCallback = false;
        if (parameters.outputAlways || status == vexolan::TrackingStatus::TRACKING) {
            deliver = deliverToCallback = true;
        } else if (backEndStatus == vexolan::TrackingStatus::INIT) {
            deliver = deliverToCallback = parameters.outputWhenInitializing;
        } else if (backEndStatus == vexolan::TrackingStatus::LOST_TRACKING) {
            deliver = parameters.outputWhenLost;
            // Of a run of lost outputs only the one where tracking turned into lost goes out.
            deliverToCallback = parameters.outputWhenLost || previousLabel == labelTracking;
        }
        if (frontEnd) {
            frontEnd->addBackEndOutput(output, deliver);
        } else if (deliverToCallback && parameters.deliverOutputs) {
            outputCallback(output);
        }
    }

    void replaceBackEnd(bool keepPose) {
        double t = 0;
        if (!backEnd->getTime(t)) return;
        resetReferenceTime = t;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        if (keepPose) {
            position = backEnd->getInitialPosition();
            orientation = backEnd->getOrientation();
        }
        // The old back end's end (SLAM's saving) comes first, so that its error
        // reaches the input side while a back end is still in place.
        backEnd->finish();
        backEnd = backEndFactory.rebuild(std::move(backEnd));
        if (keepPose) backEnd->setInitialPose(position, orientation);
    }

    // Members in the order that destroys the synchroniser (and its "vio"
    // thread) first and the back end last. While the synchroniser is destroyed,
    // the thread finishes the queued samples through this object, the
    // synchroniser pointer included, so nothing may empty that pointer first.
    const OdometryParameters parameters;
    BackEndFactory backEndFactory;
    std::unique_ptr<BackEnd> backEnd;
    // Present only when the low-latency front end is on; it outlives the
    // synchroniser, whose thread hands it back-end outputs until joined.
    std::unique_ptr<FrontEnd> frontEnd;
    const OutputCallback outputCallback;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuPairing;
    std::unique_ptr<SampleSync> sync;

    // Touched only by the processing thread.
    // The label of the last output Control accepted.
    int trackingLabel = labelInitializing;
    // Seconds: time of the first output, then the back end's time at each reset; negative until set.
    double resetReferenceTime = -1.0;
    bool backEndHasOutput;
    // Sink of the hook connected last; not owned. Set on the processing thread,
    // read there and by the polling thread.
    std::atomic<DebugSink *> debugSink{nullptr};

    // Touched only by the polling thread: the record front-end outputs are moved into.
    Output polledOutput;

    // Touched only by the altitude intake.
    bool altitudeOriginSet = false;
    // Metres: the first altitude reading.
    float altitudeOrigin = 0;
};

} // namespace

std::unique_ptr<Control> Control::build(
    const Parameters &parameters, const OutputCallback &outputCallback, BackEndFactory backEndFactory) {
    refuseMissingFeatures(parameters);
    return std::make_unique<ControlImplementation>(parameters, outputCallback, std::move(backEndFactory));
}

std::unique_ptr<Control> Control::build(
    const Parameters &parameters, const OutputCallback &outputCallback, api::OutputProcessor *outputProcessor) {
    // Every back end keeps a pointer to the record for its whole life, so the
    // factory holds a copy of its own; the Control destroys its last back end
    // before the factory.
    auto record = std::make_shared<const Parameters>(parameters);
    BackEndFactory factory;
    factory.build = [record, outputProcessor] { return BackEnd::build(*record, outputProcessor); };
    factory.rebuild = [record](std::unique_ptr<BackEnd> old) { return BackEnd::rebuild(*record, std::move(old)); };
    return build(parameters, outputCallback, std::move(factory));
}

} // namespace odometry
