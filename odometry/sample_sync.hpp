#ifndef VEXOLAN_ODOMETRY_SAMPLE_SYNC_HPP
#define VEXOLAN_ODOMETRY_SAMPLE_SYNC_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "odometry/imu_pairing.hpp"
#include "vexolan/types.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct Parameters;

// One visual positioning correspondence.
struct VpsMatch {
    // Direction towards the point in the camera's coordinates.
    Eigen::Vector3d cameraRay = Eigen::Vector3d::Zero();
    // The matched point in world coordinates, metres.
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// What the back end processes in one step: an IMU pair and whatever the
// synchroniser attached to it. Nothing is attached unless its flag or pointer says so.
struct SyncedSample {
    // Time of the gyroscope sample, seconds; the sample's time.
    double time = 0;
    // Time of the accelerometer sample, seconds.
    double accelerometerTime = 0;
    // Radians per second.
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    // Metres per second squared.
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
    // The frame set nearest in time to this sample, or null. Its time has the
    // camera-IMU time shift taken off, and it carries its number among the accepted frames.
    std::shared_ptr<tracker::FrameSet> frameSet;
    bool hasGnss = false;
    double gnssTime = 0;
    // Local east-north-up position, metres.
    Eigen::Vector3d gnssPosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d gnssCovariance = Eigen::Matrix3d::Zero();
    bool hasAltitude = false;
    double altitudeTime = 0;
    // Metres; relative to the first reading when so configured.
    float altitude = 0;
    bool hasVps = false;
    // Seconds, with the camera-IMU time shift taken off.
    double vpsTime = 0;
    std::vector<VpsMatch> vpsMatches;
    // Lidar scans, oldest first.
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
};

// Turns the separately arriving sensor streams into one ordered stream of
// synchronised samples: every IMU pair becomes one sample, the frame set nearest
// in time is attached to exactly one pair, and the other sensors are attached by
// time windows. Processing runs on the "vio" thread, or inline on the thread
// that adds an IMU pair or a task. Queues that overflow drop data with a warning.
// An error that escapes the processing on the "vio" thread stops that thread;
// the next call from the input side (or finish) throws it, once, and later
// inputs are dropped.
struct SampleSync {
    // An absolute pose from outside the odometry.
    struct PoseSample {
        // Seconds.
        double time = 0;
        // World frame, metres.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // Local to world, w first.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        // Radians squared.
        double orientationVariance = 0;
    };
    using PoseSamples = std::vector<PoseSample, Eigen::aligned_allocator<PoseSample>>;

    // A request for an output at a given time.
    struct Trigger {
        // Seconds.
        double time = 0;
        // Returned with the output.
        std::int32_t tag = 0;
    };

    // Processes one synchronised sample with the pose samples and triggers
    // assembled with it; returns whether the back end has produced an output yet.
    using ProcessingCallback =
        std::function<bool(SyncedSample &, const PoseSamples &, const std::vector<Trigger> &)>;

    // Lets the "vio" thread process every sample that can still be assembled,
    // then stops it; what stays queued (data waiting for later samples) is
    // dropped unprocessed, as inline processing would leave it.
    virtual ~SampleSync();
    // Queues a frame set, which then belongs to the synchroniser: it writes the
    // set's frame number and, when it attaches the set to a sample, takes the
    // time shift then in force off the set's time. Frames never trigger
    // processing themselves.
    virtual void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // Queues an IMU pair and, without a "vio" thread, processes what is ready.
    virtual void addImu(const ImuPair &pair) = 0;
    // Local east-north-up position (metres) and its covariance.
    virtual void addGnss(double t, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    // Metres.
    virtual void addAltitude(double t, float altitude) = 0;
    virtual void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) = 0;
    virtual void addTrigger(double t, int tag) = 0;
    virtual void addPoses(const PoseSample &sample) = 0;
    // Seconds subtracted from the times of frames and VPS samples attached to
    // samples from now on, queued ones included. GNSS, lidar, altitude, pose and
    // trigger times are IMU times and are never shifted.
    virtual void setTimeShift(double shift) = 0;
    // Runs the task on the processing thread with the synchroniser's lock held,
    // so it must not call the synchroniser. Waits for a free task slot and, with
    // wait set, until the task has run.
    virtual void enqueue(std::function<void()> task, bool wait) = 0;
    // Lets the "vio" thread process every sample that can still be assembled,
    // then stops it, as destruction does; throws the error that ended its
    // processing, unless a call has thrown it. Inline processing has nothing to finish.
    virtual void finish() = 0;

    // Starts the "vio" thread when the parameters ask for it.
    static std::unique_ptr<SampleSync> build(const Parameters &parameters, ProcessingCallback callback);
};

} // namespace odometry

#endif
