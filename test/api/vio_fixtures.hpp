#ifndef VEXOLAN_TEST_API_VIO_FIXTURES_HPP
#define VEXOLAN_TEST_API_VIO_FIXTURES_HPP

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "api/output_record.hpp"
#include "api/vio_builder.hpp"
#include "test/odometry/scripted_back_end.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "vexolan/output.hpp"

namespace vio_test {

// IMU samples every 1/128 s and a frame every eighth sample, so that times are exact in binary.
constexpr double imuStep = 1.0 / 128;
constexpr double frameStep = 8 * imuStep;

// One calibration JSON camera: pinhole, 640 pixels wide unless told otherwise,
// `x` metres along the IMU's x axis. Negative intrinsics are left out.
inline std::string cameraJson(double focalLength, double principalX, double principalY, double x = 0,
    int imageWidth = 640) {
    std::string camera = "{\"model\": \"pinhole\", \"imuToCamera\": [[1, 0, 0, " + std::to_string(-x) +
        "], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";
    if (focalLength > 0) {
        camera += ", \"focalLengthX\": " + std::to_string(focalLength) +
            ", \"focalLengthY\": " + std::to_string(focalLength);
    }
    if (principalX >= 0) camera += ", \"principalPointX\": " + std::to_string(principalX);
    if (principalY >= 0) camera += ", \"principalPointY\": " + std::to_string(principalY);
    if (imageWidth > 0) camera += ", \"imageWidth\": " + std::to_string(imageWidth);
    return camera + "}";
}

inline std::string calibrationJson(const std::vector<std::string> &cameras) {
    std::string text = "{\"cameras\": [";
    for (std::size_t i = 0; i < cameras.size(); ++i) text += (i ? ", " : "") + cameras[i];
    return text + "]}";
}

// A stereo rig 10 cm wide, 640 by 480.
inline std::string stereoCalibration() {
    return calibrationJson({cameraJson(600, 320, 240), cameraJson(600, 320, 240, 0.1)});
}

// Inputs processed on the feeding thread, IMU samples paired almost at once.
inline const std::string monocularYaml = "useStereo: false\nvioThread: false\nimuPairingQueueSize: 2\n";
inline const std::string stereoYaml = "vioThread: false\nimuPairingQueueSize: 2\n";

inline vexolan::Vio::Builder builderWith(const std::string &yaml, const std::string &calibration) {
    return vexolan::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(calibration);
}

// Collects delivered outputs on the output thread and lets a test wait for them.
class Outputs {
public:
    vexolan::Vio::OutputCallback callback() {
        return [this](std::shared_ptr<const vexolan::VioOutput> output) {
            if (beforeKeeping) beforeKeeping(*output);
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
            condition.notify_all();
        };
    }

    std::vector<std::shared_ptr<const vexolan::VioOutput>> waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return outputs.size() >= n; });
        return outputs;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return outputs.size();
    }

    // Runs on the output thread before an output is kept.
    std::function<void(const vexolan::VioOutput &)> beforeKeeping;

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::shared_ptr<const vexolan::VioOutput>> outputs;
};

// An engine whose odometry runs a scripted back end, with the frame sets it
// hands on and what the back ends saw.
struct VioRig {
    void build(vexolan::Vio::Builder builder) {
        vio = api::buildVio(builder, [this](const odometry::Parameters &parameters, api::OutputProcessor &) {
            return ScriptedBackEnd::factory(parameters, log);
        });
        vio->setFrameSetCallback([this](std::shared_ptr<const tracker::FrameSet> frameSet) {
            frameSetCount++;
            if (keepFrameSets) frameSets.push_back(std::move(frameSet));
        });
    }

    void addImu(double t) {
        vio->addGyro(t, {});
        vio->addAcc(t, {0, 0, 9.81});
    }

    // A monocular feature frame at t, then IMU samples up to the next frame.
    void monoStep(double t, int tag = 0) {
        vio->addMonoFeatures(t, 640, 480, features.data(), features.size(), tag);
        for (int i = 0; i < 8; ++i) addImu(t + i * imuStep);
    }

    // Feeds monocular feature frames until the back ends have processed `frames` more of them.
    void processMonoFrames(std::size_t frames) {
        const std::size_t target = log.frameTimes.size() + frames;
        while (log.frameTimes.size() < target) {
            ++step;
            monoStep(step * frameStep, step);
        }
    }

    ScriptedBackEnd::Log log;
    std::vector<vexolan::MonocularFeature> features = {{1, 100, 100}, {2, 200, 120}, {3, 300, 300}};
    // The frame sets in the order the engine handed them on, when kept; holding
    // them keeps elements of the engine's frame-set pool.
    bool keepFrameSets = true;
    std::vector<std::shared_ptr<const tracker::FrameSet>> frameSets;
    std::size_t frameSetCount = 0;
    int step = 0;
    std::unique_ptr<api::InternalAPI> vio;
};

} // namespace vio_test

#endif
