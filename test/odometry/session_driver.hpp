#ifndef VEXOLAN_TEST_ODOMETRY_SESSION_DRIVER_HPP
#define VEXOLAN_TEST_ODOMETRY_SESSION_DRIVER_HPP

#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "util/parameters.hpp"

// Feeds a filter back end as the synchroniser would: one synchronised sample
// per IMU sample of a stereo track scene, a frame set attached to the sample at
// each frame time, frames numbered in order.
class SessionDriver {
public:
    // IMU samples every 5 ms.
    static constexpr double imuInterval = 0.005;

    // A rig at rest in the room unless a trajectory is given; exact IMU samples.
    // With SLAM on, slamFactory makes the SLAM back end of the session.
    explicit SessionDriver(const odometry::Parameters &parametersIn,
        std::unique_ptr<synthetic::Trajectory> trajectory = nullptr, StereoTrackScene::Options options = {},
        std::function<std::unique_ptr<slam::Slam>()> slamFactory = nullptr)
        : parameters(parametersIn),
          scene(parameters, trajectory ? std::move(trajectory) : restingTrajectory(), withoutImuNoise(options)),
          backEnd(odometry::BackEnd::build(parameters, nullptr, std::move(slamFactory))) {}

    // One sample at t without a frame set.
    int imu(double t, odometry::Output &output) {
        odometry::SyncedSample sample = imuSample(t);
        return backEnd->processSample(sample, output);
    }

    // IMU samples up to t, the last one carrying a frame set of the scene at t.
    int frame(double t, odometry::Output &output) {
        odometry::SyncedSample sample = frameSample(t);
        return backEnd->processSample(sample, output);
    }

    // Processes the IMU samples between the last sample and t and returns the
    // sample at t, without a frame set and not yet processed.
    odometry::SyncedSample sampleAt(double t) {
        while (time + imuInterval < t - 1e-9) {
            time += imuInterval;
            odometry::Output ignored;
            imu(time, ignored);
        }
        time = t;
        return imuSample(t);
    }

    // sampleAt with the scene's frame set at t attached, frames numbered in order.
    odometry::SyncedSample frameSample(double t) {
        odometry::SyncedSample sample = sampleAt(t);
        sample.frameSet = scene.nextFrameSet(t, frameNumber);
        sample.frameSet->frameNumber = frameNumber++;
        return sample;
    }

    odometry::SyncedSample imuSample(double t) {
        const synthetic::ImuSample reading = scene.imu(t);
        odometry::SyncedSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sample.gyroscope = reading.gyro;
        sample.accelerometer = reading.acc;
        return sample;
    }

    odometry::Parameters parameters;
    StereoTrackScene scene;
    std::unique_ptr<odometry::BackEnd> backEnd;
    // Time of the last sample, seconds.
    double time = 0;
    int frameNumber = 0;

private:
    static std::unique_ptr<synthetic::Trajectory> restingTrajectory() {
        return synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), 1e9);
    }
    static StereoTrackScene::Options withoutImuNoise(StereoTrackScene::Options options) {
        options.imuNoise = false;
        return options;
    }
};

// An odometry control that processes each IMU pair inline as it arrives,
// without waiting for frames, fed from a stereo track scene; outputs are dropped.
struct InlineControl {
    explicit InlineControl(std::unique_ptr<synthetic::Trajectory> trajectory)
        : parameters(inlineParameters()), scene(parameters, std::move(trajectory), StereoTrackScene::Options()),
          control(odometry::Control::build(parameters, [](const odometry::Output &) {}, nullptr)) {}

    // The gyroscope and accelerometer pair of a reading at t.
    void addPair(double t, const synthetic::ImuSample &reading) {
        control->addGyro(t, reading.gyro);
        control->addAcc(t, reading.acc);
    }

    // An IMU pair of the scene every 5 ms and a frame set at 30 fps, from time
    // 0 up to `until` (seconds); returns the time of the next pair.
    double feed(double until) {
        double t = 0;
        double nextFrame = 0;
        for (; t < until; t += SessionDriver::imuInterval) {
            addPair(t, scene.imu(t));
            if (t >= nextFrame) {
                control->addFrameSet(scene.nextFrameSet(t));
                nextFrame += 1.0 / 30.0;
            }
        }
        return t;
    }

    odometry::Parameters parameters;
    StereoTrackScene scene;
    std::unique_ptr<odometry::Control> control;

private:
    static odometry::Parameters inlineParameters() {
        odometry::Parameters parameters;
        parameters.odometry.vioThread = false;
        parameters.odometry.syncImuWithFrames = false;
        return parameters;
    }
};

#endif
