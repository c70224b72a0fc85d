#ifndef VEXOLAN_TOOLS_SYNTHETIC_RECORDING_WRITER_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_RECORDING_WRITER_HPP

#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tools/synthetic/trajectory.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace synthetic {

// What a synthetic recording holds.
struct RecordingOptions {
    // Length of the recording, seconds.
    double durationSeconds = 20.0;
    // Two cameras (true) or one.
    bool stereo = true;
    // Lens model of the cameras.
    LensModel lens = LensModel::RadialTangential;
    // Seed of the room texture and of the IMU noise.
    std::uint32_t seed = 1;
    // Whether the IMU samples carry noise and bias; without, they are exact.
    bool imuNoise = true;
    // IMU sample rate, Hz.
    double imuRate = 200.0;
    // Camera frame rate, Hz.
    double frameRate = 20.0;
    // Seconds the rig stands still at the start, before its motion fades in.
    double stillSeconds = 1.0;
    // Threads that render and encode frames; 0 or less: one per core available.
    int threads = 0;
    // Amplitude of the rig's sway, metres (and as many radians per metre of
    // turn); 0: the rig moves exactly along its trajectory and is exactly still at rest.
    double tremorMetres = 0.0;
    // How much stronger the gravity the IMU senses is than the `gravity` the
    // recording's configuration gives the filter, m/s².
    double gravityOffset = 0.0;
    // Constant biases of the IMU, as a real one carries them after its factory
    // calibration: accelerometer m/s², gyroscope rad/s, in the IMU frame.
    // Given even without noise.
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    // Vibration of the rig's mount, at rest and in motion; RMS 0: none.
    Vibration vibration;
    // How the IMU samples the motion.
    ImuSampling imuSampling = ImuSampling::PeriodMean;
};

// Counts of what was written.
struct RecordingSummary {
    // Frame lines (each with one image per camera).
    int frameCount = 0;
    // IMU times (each with a gyroscope, an accelerometer and a ground-truth line).
    int imuSampleCount = 0;
    // Cameras of the rig.
    int cameraCount = 0;
};

// The scene shared by every recording: an 8 m × 6 m room, 3 m high, floor at z = 0.
Room createRecordingRoom(std::uint32_t seed);
// The rig's motion in that room, around (0, 0, 1.5) after `stillSeconds` at rest.
std::unique_ptr<Trajectory> createRecordingTrajectory(double stillSeconds = 1.0);
// Gravity magnitude and IMU noise levels: the filter's defaults, so the
// filter's model of the IMU is the true one.
double recordingGravity();
ImuNoise recordingImuNoise();
// Seeds of the room texture and of the IMU noise, both derived from the recording's seed.
std::uint32_t roomSeed(std::uint32_t seed);
std::uint32_t imuSeed(std::uint32_t seed);
std::uint32_t tremorSeed(std::uint32_t seed);
std::uint32_t vibrationSeed(std::uint32_t seed);
// The trajectory of a recording with these options: the rig's motion, with its
// sway and vibration when the options ask for them.
std::unique_ptr<Trajectory> createRecordingTrajectory(const RecordingOptions &options);

// Writes a recording folder that the replay reads: data.jsonl (a version line,
// then per IMU time a gyroscope, an accelerometer and a "groundTruth" line,
// with a frame line after the IMU lines of its time), one folder of numbered
// grey PNG files per camera (frames1, frames2), calibration.json and
// vio_config.yaml. Creates the folder; replaces those files and folders when
// they exist. Throws std::runtime_error when a file cannot be written.
RecordingSummary writeRecording(const RecordingOptions &options, const std::string &folder);

} // namespace synthetic

#endif
