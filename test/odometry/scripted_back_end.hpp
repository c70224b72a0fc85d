#ifndef VEXOLAN_TEST_ODOMETRY_SCRIPTED_BACK_END_HPP
#define VEXOLAN_TEST_ODOMETRY_SCRIPTED_BACK_END_HPP

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/session_context.hpp"
#include "tracker/frame.hpp"

// A back end that estimates nothing: its time is that of the last sample, and a
// script decides the tracking label of each frame's output. Every generation
// (the first back end and each rebuilt successor) writes into one shared log,
// and a successor takes its predecessor's session context over, as a filter
// back end does.
struct ScriptedBackEnd : odometry::BackEnd {
    // What the back ends of one Control did, across generations.
    struct Log {
        // The label of the output at a frame: (generation, time) -> label.
        std::function<int(int, double)> label = [](int, double) { return 2; };
        // The back end has no time before a sample at or after this time.
        double initializedFrom = 0;
        // Seconds added to the frame times as the back end's time-offset estimate.
        double timeOffset = 0;

        // The back ends built so far.
        int generations = 0;
        // Time of each back end when it was replaced.
        std::vector<double> rebuildTimes;
        // The initial pose each successor was given, if any.
        std::vector<std::pair<Eigen::Vector3d, Eigen::Vector4d>> initialPoses;
        // Times of the processed samples and of those with a frame set.
        std::vector<double> sampleTimes;
        std::vector<double> frameTimes;
        std::vector<int> frameNumbers;
        std::vector<float> altitudes;
        // Times of the GNSS fixes and external poses that reached a back end.
        std::vector<double> gnssTimes;
        std::vector<double> poseTimes;
        std::vector<Eigen::Vector3d> gyroscopes;
        // Threads on which requests from outside reached a back end.
        std::vector<std::thread::id> requestThreads;
        int lockBiasesCalls = 0;
        int conditionCalls = 0;
        // The session context of the first back end.
        const odometry::SessionContext *firstContext = nullptr;
        // Runs before each sample is processed, with its time; may throw, as an
        // estimator's failure would.
        std::function<void(double)> beforeSample;
        // Runs as a back end finishes; may throw, as a failed SLAM's end would.
        std::function<void()> onFinish;
    };

    ScriptedBackEnd(Log &log, std::unique_ptr<odometry::SessionContext> context, int generation)
        : log(log), context(std::move(context)), generation(generation) {}

    void lockBiases() override {
        log.lockBiasesCalls++;
        log.requestThreads.push_back(std::this_thread::get_id());
    }
    void conditionOnLastPose() override {
        log.conditionCalls++;
        log.requestThreads.push_back(std::this_thread::get_id());
    }
    void connectDebugAPI(odometry::DebugAPI &debug) override { context->debugHook = debug; }
    std::string getStatusString() const override {
        log.requestThreads.push_back(std::this_thread::get_id());
        return "generation " + std::to_string(generation);
    }

    int processSample(odometry::SyncedSample &sample, odometry::Output &output) override {
        if (log.beforeSample) log.beforeSample(sample.time);
        time = sample.time;
        processed = true;
        log.sampleTimes.push_back(sample.time);
        log.gyroscopes.push_back(sample.gyroscope);
        if (sample.hasAltitude) log.altitudes.push_back(sample.altitude);
        if (sample.hasGnss) log.gnssTimes.push_back(sample.gnssTime);
        if (!sample.frameSet) return 0;
        log.frameTimes.push_back(sample.frameSet->time);
        log.frameNumbers.push_back(sample.frameSet->frameNumber);
        output.status = log.label(generation, time);
        output.tag = sample.frameSet->tag;
        output.setPosition(getInitialPosition());
        // At rest and level, so that the low-latency front end has a state to carry forward.
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        output.pointCloud = context->sessionPointCloudPool.next();
        context->debugHook.reportOutputPose(time, output.getPosition(), output.getOrientation());
        return 1;
    }
    void addPoseSamples(const odometry::SampleSync::PoseSample &sample) override { log.poseTimes.push_back(sample.time); }
    void finish() override {
        if (log.onFinish) log.onFinish();
    }
    void getTriggerOutput(double, odometry::Output &output, bool) override {
        output.status = log.label(generation, time);
        output.setPosition(getInitialPosition());
    }
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        log.initialPoses.back() = {position, orientation};
    }
    bool getTime(double &t) const override {
        if (!processed || time < log.initializedFrom) return false;
        t = time;
        return true;
    }
    double getTimeOffset() const override { return log.timeOffset; }
    // Tells the generations apart.
    Eigen::Vector3d getInitialPosition() const override { return Eigen::Vector3d(generation, 0, 0); }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(0, 1, 0, generation); }

    // Builds the first back end and its successors into the log.
    static odometry::Control::BackEndFactory factory(const odometry::Parameters &parameters, Log &log) {
        odometry::Control::BackEndFactory factory;
        factory.build = [&parameters, &log] {
            auto context = std::make_unique<odometry::SessionContext>(parameters);
            log.firstContext = context.get();
            log.initialPoses.emplace_back(Eigen::Vector3d::Constant(-1), Eigen::Vector4d::Constant(-1));
            return std::make_unique<ScriptedBackEnd>(log, std::move(context), log.generations++);
        };
        factory.rebuild = [&log](std::unique_ptr<odometry::BackEnd> old) -> std::unique_ptr<odometry::BackEnd> {
            auto &scripted = static_cast<ScriptedBackEnd &>(*old);
            log.rebuildTimes.push_back(scripted.time);
            log.initialPoses.emplace_back(Eigen::Vector3d::Constant(-1), Eigen::Vector4d::Constant(-1));
            auto successor = std::make_unique<ScriptedBackEnd>(log, std::move(scripted.context), log.generations++);
            old.reset();
            return successor;
        };
        return factory;
    }

    Log &log;
    std::unique_ptr<odometry::SessionContext> context;
    const int generation;
    double time = 0;
    bool processed = false;
};

#endif
