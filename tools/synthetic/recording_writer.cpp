/*
 * Writes a complete synthetic recording into a folder: camera calibration, filter settings, a
 * line-based data file and one PNG per camera and frame. `writeRecording` checks the options,
 * prepares the image folders and fixes the sample and frame counts before anything is simulated.
 * The same trajectory and rig then feed both the data lines and the rendered images, which is what
 * keeps them consistent. Every random part takes its own seed derived from the single recording
 * seed, so switching one on or off leaves the others unchanged.
 */
#include "tools/synthetic/recording_writer.hpp"

#include "tools/synthetic/png_writer.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/renderer.hpp"
#include "util/parameters.hpp"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace synthetic {
namespace {

using nlohmann::json;

// Image folders and file names, as the replay looks them up.
std::string framesFolder(const std::string &folder, int cameraIndex) {
    // Folders count from 1 while `cameraInd` in the data lines counts from 0: camera 0 goes to
    // frames1.
    return folder + "/frames" + std::to_string(cameraIndex + 1);
}

std::string frameFile(const std::string &folder, int cameraIndex, int frameNumber) {
    char name[32];
    std::snprintf(name, sizeof(name), "/%08d.png", frameNumber);
    return framesFolder(folder, cameraIndex) + name;
}

int availableCores() {
    cpu_set_t set;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    // The hardware count may be 0 when it is unknown; at least one worker must start or no frame
    // would be rendered.
    return std::max(1u, std::thread::hardware_concurrency());
}

json vectorJson(const Eigen::Vector3d &v) { return json{{"x", v.x()}, {"y", v.y()}, {"z", v.z()}}; }

json matrixJson(const Eigen::Matrix4d &m) {
    json rows = json::array();
    // Written row by row, so the translation is the fourth entry of the first three rows.
    for (int r = 0; r < 4; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
    return rows;
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.good()) throw std::runtime_error("could not write " + path);
}

std::string calibrationText(const std::vector<RigCamera> &rig) {
    json cameras = json::array();
    for (const RigCamera &camera : rig) {
        const tracker::CameraIntrinsics &k = camera.intrinsics;
        cameras.push_back({{"model", camera.modelName}, {"focalLengthX", k.focalLengthX},
            {"focalLengthY", k.focalLengthY}, {"principalPointX", k.principalPointX},
            {"principalPointY", k.principalPointY}, {"distortionCoefficients", k.distortionCoefficients},
            {"imageWidth", camera.width}, {"imageHeight", camera.height},
            {"imuToCamera", matrixJson(camera.imuToCamera)}});
    }
    return json{{"cameras", cameras}}.dump(2) + "\n";
}

std::string vioConfigText(bool stereo) {
    // Gravity and noise are the nominal values whatever the options say. With a `gravityOffset` of
    // 0.1 the samples are simulated with 0.1 more than the gravity written here.
    const ImuNoise noise = recordingImuNoise();
    // json's number text is the shortest that reads back to the same double.
    auto number = [](double value) { return json(value).dump(); };
    return std::string("useStereo: ") + (stereo ? "true" : "false") + "\n" +
        "gravity: " + number(recordingGravity()) + "\n" +
        "accNoise: " + number(noise.accNoise) + "\n" +
        "gyroNoise: " + number(noise.gyroNoise) + "\n" +
        "accBiasNoise: " + number(noise.accBiasNoise) + "\n" +
        "gyroBiasNoise: " + number(noise.gyroBiasNoise) + "\n";
}

// The lines of data.jsonl; keys come out sorted, as the recorder writes them.
void writeData(const RecordingOptions &options, const Trajectory &trajectory, const std::vector<RigCamera> &rig,
    int imuCount, int frameCount, const std::string &path) {
    const int cameraCount = static_cast<int>(rig.size());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("could not write " + path);
    file << json{{"version", "1.0.0"}}.dump() << "\n";

    ImuNoise noise = options.imuNoise ? recordingImuNoise() : ImuNoise();
    // Set after the choice above, so the starting biases apply even with noise switched off; their
    // walk levels are then zero and they stay constant.
    noise.accBiasStart = options.accBias;
    noise.gyroBiasStart = options.gyroBias;
    ImuSimulator imu(
        trajectory, recordingGravity() + options.gravityOffset, noise, imuSeed(options.seed), options.imuSampling);
    // Next frame to write. At 200 Hz IMU and 30 Hz frames, frame 1 (0.0333 s) follows sample 7
    // (0.035 s), the first that is not earlier. If frames come faster than samples, several follow
    // one sample.
    int frame = 0;
    for (int k = 0; k < imuCount; ++k) {
        // Computed from the index rather than summed up, so rounding errors do not accumulate over
        // a long recording.
        const double time = k / options.imuRate;
        const ImuSample sample = imu.sample(time);
        const json gyro = {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()};
        const json acc = {sample.acc.x(), sample.acc.y(), sample.acc.z()};
        file << json{{"sensor", {{"type", "gyroscope"}, {"values", gyro}}}, {"time", time}}.dump() << "\n";
        file << json{{"sensor", {{"type", "accelerometer"}, {"values", acc}}}, {"time", time}}.dump() << "\n";
        // The true pose at the sample's instant, also when the IMU values above are means over the
        // period that ends there.
        const MotionState state = trajectory.at(time);
        const Eigen::Quaterniond orientation(state.imuToWorld);
        file << json{{"groundTruth",
                         {{"orientation",
                              {{"w", orientation.w()}, {"x", orientation.x()}, {"y", orientation.y()},
                                  {"z", orientation.z()}}},
                             {"position", vectorJson(state.position)}}},
                     {"time", time}}.dump()
             << "\n";
        // A frame follows the IMU lines of its own time, as a recorder that
        // receives samples and frames in time order writes them.
        while (frame < frameCount && frame / options.frameRate <= time) {
            json frames = json::array();
            for (int c = 0; c < cameraCount; ++c) {
                json object{
                    {"cameraInd", c}, {"colorFormat", "gray"}, {"width", rig[c].width}, {"height", rig[c].height}};
                // Stereo frame lines count each camera's stream; mono lines do not.
                if (cameraCount > 1) object["number"] = frame;
                frames.push_back(object);
            }
            // Carries the frame's own time, which can lie slightly before that of the IMU lines
            // preceding it.
            file << json{{"frames", frames}, {"number", frame}, {"time", frame / options.frameRate}}.dump() << "\n";
            ++frame;
        }
    }
    // Pushes out buffered text first, so that a late failure such as a full disk shows in the
    // check below.
    file.flush();
    if (!file.good()) throw std::runtime_error("could not write " + path);
}

void writeFrames(const RecordingOptions &options, const Trajectory &trajectory, const std::vector<RigCamera> &rig,
    const Room &room, int frameCount, const std::string &folder) {
    // One renderer per camera, shared by all workers: `render` is called on the same object from
    // several threads at once and must stay fit for that.
    std::vector<std::unique_ptr<Renderer>> renderers;
    for (const RigCamera &camera : rig) renderers.push_back(std::make_unique<Renderer>(room, *camera.model));

    // Frames are independent, so each thread renders and encodes whole frames:
    // PNG encoding then runs in parallel too, with no hand-over between threads.
    std::atomic<int> next{0};
    // Guards `error` while workers run. After the joins only this thread is left to read it, so no
    // lock is needed there.
    std::mutex errorMutex;
    std::string error;
    auto work = [&] {
        // The image and the PNG writer belong to one thread and keep their buffers from frame to
        // frame.
        cv::Mat image;
        PngWriter png;
        // The atomic increment hands each frame number to exactly one worker, and faster workers
        // simply take more frames.
        for (int frame = next++; frame < frameCount; frame = next++) {
            // Must stay the same formula as the time in the frame's data line, or images and
            // recorded poses drift apart.
            const MotionState state = trajectory.at(frame / options.frameRate);
            for (std::size_t c = 0; c < rig.size(); ++c) {
                renderers[c]->render(cameraToWorld(rig[c], state.imuToWorld, state.position), image);
                const std::string path = frameFile(folder, static_cast<int>(c), frame);
                if (!png.write(path, image)) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    error = "could not write " + path;
                    // Moves the counter to the end, so every worker stops after the frame it is
                    // on.
                    next = frameCount;
                }
            }
        }
    };
    // Zero or a negative count means one thread per available core.
    const int threads = options.threads > 0 ? options.threads : availableCores();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(work);
    for (std::thread &worker : workers) worker.join();
    if (!error.empty()) throw std::runtime_error(error);
}

} // namespace

Room createRecordingRoom(std::uint32_t seed) {
    // The point given to the hand-held trajectory, (0, 0, 1.5), is the midpoint of these two
    // corners. Change them together.
    return Room(Eigen::Vector3d(-4, -3, 0), Eigen::Vector3d(4, 3, 3), roomSeed(seed));
}

std::unique_ptr<Trajectory> createRecordingTrajectory(double stillSeconds) {
    return createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), stillSeconds);
}

// Read from default-constructed parameters, so a changed default carries over to new recordings
// and their settings file alike.
double recordingGravity() { return odometry::Parameters().odometry.gravity; }

ImuNoise recordingImuNoise() {
    const odometry::Parameters defaults;
    // The starting biases stay zero here; `writeData` sets them from the options.
    ImuNoise noise;
    noise.accNoise = defaults.odometry.accNoise;
    noise.gyroNoise = defaults.odometry.gyroNoise;
    noise.accBiasNoise = defaults.odometry.accBiasNoise;
    noise.gyroBiasNoise = defaults.odometry.gyroBiasNoise;
    return noise;
}

// The four seed functions return the first, second, third and fourth raw draw of one engine
// started from the recording seed. Their positions must not change, or an existing seed would give
// a different recording; a further consumer should take the fifth.
std::uint32_t roomSeed(std::uint32_t seed) { return RandomSource(seed).raw()(); }

std::uint32_t imuSeed(std::uint32_t seed) {
    RandomSource random(seed);
    random.raw()();
    return random.raw()();
}

std::uint32_t tremorSeed(std::uint32_t seed) {
    RandomSource random(seed);
    random.raw()();
    random.raw()();
    return random.raw()();
}

std::uint32_t vibrationSeed(std::uint32_t seed) {
    RandomSource random(seed);
    // Drops the draws that belong to the room, the IMU and the tremor.
    for (int i = 0; i < 3; ++i) random.raw()();
    return random.raw()();
}

std::unique_ptr<Trajectory> createRecordingTrajectory(const RecordingOptions &options) {
    // Layers are wrapped from the inside out: hand-held motion, then tremor, then vibration. Each
    // wrapper takes ownership of the one before, and a layer with zero strength is left out.
    std::unique_ptr<Trajectory> trajectory = createRecordingTrajectory(options.stillSeconds);
    if (options.tremorMetres > 0)
        trajectory = createTremorTrajectory(std::move(trajectory), options.tremorMetres, tremorSeed(options.seed));
    const Vibration &vibration = options.vibration;
    if (vibration.accelerationRms > 0 || vibration.angularRateRms > 0)
        trajectory = createVibrationTrajectory(std::move(trajectory), vibration, vibrationSeed(options.seed));
    return trajectory;
}

RecordingSummary writeRecording(const RecordingOptions &options, const std::string &folder) {
    // Negated comparisons also catch NaN, which a test such as `<= 0` would let through.
    if (!(options.durationSeconds > 0) || !(options.imuRate > 0) || !(options.frameRate > 0)) {
        throw std::invalid_argument("duration and rates must be positive");
    }
    if (!(options.stillSeconds >= 0)) throw std::invalid_argument("the still start must not be negative");
    if (!(options.tremorMetres >= 0)) throw std::invalid_argument("the tremor must not be negative");
    if (!std::isfinite(options.gravityOffset)) throw std::invalid_argument("the gravity offset must be finite");
    if (!options.accBias.allFinite() || !options.gyroBias.allFinite())
        throw std::invalid_argument("the IMU biases must be finite");
    const Vibration &vibration = options.vibration;
    // Equal limits are accepted as a band of a single frequency. The lower limit needs no finite
    // check of its own, since it may not exceed the finite upper one.
    if (!(vibration.accelerationRms >= 0) || !(vibration.angularRateRms >= 0) || !(vibration.lowHertz > 0) ||
        !(vibration.highHertz >= vibration.lowHertz) || !std::isfinite(vibration.highHertz))
        throw std::invalid_argument("the vibration needs RMS values of at least 0 and a band of positive frequencies");
    namespace fs = std::filesystem;
    // The option checks and the rig come before any change on disk, so rejected options leave an
    // existing recording untouched.
    const std::vector<RigCamera> rig = createRig(options.lens, options.stereo);
    std::error_code failure;
    // A failure is not reported here; it surfaces below, when the image folders cannot be created
    // inside.
    fs::create_directories(folder, failure);
    // A stale image folder of an earlier, longer or stereo recording would be
    // read back as part of this one.
    for (int c = 0; c < 2; ++c) fs::remove_all(framesFolder(folder, c), failure);
    for (std::size_t c = 0; c < rig.size(); ++c) {
        // The call returns false for a folder that already exists, so a stale one that could not
        // be removed is reported here too.
        if (!fs::create_directories(framesFolder(folder, static_cast<int>(c)), failure)) {
            throw std::runtime_error("could not create " + framesFolder(folder, static_cast<int>(c)));
        }
    }

    // The 1e-9 in the counts below absorbs rounding: 1.1 s at 100 Hz multiplies to slightly more
    // than 110, and a plain ceiling would give 111 samples.
    RecordingSummary summary;
    summary.cameraCount = static_cast<int>(rig.size());
    // Times k / rate are exact for every whole-number rate ratio, so frame
    // times coincide with IMU times where they should.
    summary.imuSampleCount = static_cast<int>(std::ceil(options.durationSeconds * options.imuRate - 1e-9));
    // Every frame is followed by IMU samples up to its time, never beyond the last.
    const double lastImuTime = (summary.imuSampleCount - 1) / options.imuRate;
    // Limits the frames to those the IMU samples reach. For 1 s with a 20 Hz IMU and 30 Hz frames,
    // the last sample is at 0.95 s, so 29 frames remain of 30; the data loop would never write the
    // line of the thirtieth.
    summary.frameCount = std::min(static_cast<int>(std::ceil(options.durationSeconds * options.frameRate - 1e-9)),
        static_cast<int>(std::floor(lastImuTime * options.frameRate + 1e-9)) + 1);

    const std::unique_ptr<Trajectory> trajectory = createRecordingTrajectory(options);
    writeText(folder + "/calibration.json", calibrationText(rig));
    writeText(folder + "/vio_config.yaml", vioConfigText(options.stereo));
    writeData(options, *trajectory, rig, summary.imuSampleCount, summary.frameCount, folder + "/data.jsonl");
    const Room room = createRecordingRoom(options.seed);
    writeFrames(options, *trajectory, rig, room, summary.frameCount, folder);
    return summary;
}

} // namespace synthetic
