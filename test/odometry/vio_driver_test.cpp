#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <memory>
#include <vector>

#include "test/odometry/synthetic_tracks.hpp"
#include "test/odometry/vio_driver.hpp"
#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "util/parameters.hpp"

namespace {

constexpr int kImuRate = 200;
constexpr int kFrameRate = 30;
constexpr int kDuration = 30;
constexpr double kRestSeconds = 2.0;

// What one run of the driver produced, frame by frame.
struct SessionRun {
    // Distance travelled so far, and the error of the estimated position.
    std::vector<double> distance, error;
    std::vector<Eigen::Vector3d> estimates;
    std::vector<int> statuses;
    bool reachedTracking = false;
};

Eigen::Matrix3d filterImuToWorld(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
}

// A hand-held walk through a room whose walls, floor and ceiling carry the
// landmarks, seen by the stereo rig: noisy biased IMU at 200 Hz and tracks with
// 0.5 px noise at 30 fps, through the driver with default settings. Frames are
// taken at IMU sample times. The estimate is compared with the truth after the
// filter's start pose is aligned to the true one.
SessionRun runSession(std::uint32_t seed, bool visualUpdates) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    const odometry::OdometryParameters &p = parameters.odometry;

    const std::unique_ptr<synthetic::Trajectory> trajectory =
        synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), kRestSeconds);
    synthetic::ImuSimulator imu(*trajectory, p.gravity, synthetic_tracks::filterImuNoise(p), seed);
    // Constant biases on top of the simulator's walk, within the filter's initial uncertainty.
    synthetic::RandomSource random(seed + 1);
    const Eigen::Vector3d accBias = synthetic_tracks::randomBias(random, p.initialAccBiasStd);
    const Eigen::Vector3d gyroBias = synthetic_tracks::randomBias(random, p.initialGyroBiasStd);

    synthetic_tracks::Rig rig(true);
    const std::vector<Eigen::Vector3d> landmarks = synthetic_tracks::boxLandmarks(
        Eigen::Vector3d(-4, -3, 0), Eigen::Vector3d(4, 3, 3), 4000, random);
    synthetic_tracks::TrackGenerator generator(landmarks, parameters.tracker.maxTracks, 0.5, seed + 2);

    vio_driver::Driver driver(parameters);
    driver.useVisualUpdate = visualUpdates;
    std::vector<tracker::Track> tracks;
    std::vector<int> dropped;
    SessionRun run;
    Eigen::Matrix3d alignment = Eigen::Matrix3d::Identity();
    Eigen::Vector3d truthStart = Eigen::Vector3d::Zero(), estimateStart = Eigen::Vector3d::Zero();
    Eigen::Vector3d previous = trajectory->at(0).position;
    double distance = 0;
    const int imuCount = kDuration * kImuRate;
    int frameNumber = 0;
    for (int j = 0; j <= imuCount; ++j) {
        const double t = static_cast<double>(j) / kImuRate;
        const synthetic::ImuSample sample = imu.sample(t);
        driver.processImu(t, sample.gyro + gyroBias, sample.acc + accBias);
        const synthetic::MotionState truth = trajectory->at(t);
        distance += (truth.position - previous).norm();
        previous = truth.position;
        if (j == 0) {
            alignment = filterImuToWorld(driver.ekf().getOrientation()) * truth.imuToWorld.transpose();
            truthStart = truth.position;
            estimateStart = driver.ekf().getPosition();
        }
        // A frame at the last IMU sample at or before each multiple of the frame interval.
        if (j > 0 && j * kFrameRate / kImuRate == (j - 1) * kFrameRate / kImuRate) continue;
        generator.tracks(rig, truth.imuToWorld, truth.position, tracks);
        driver.processFrame(frameNumber++, t, rig.frames, tracks, dropped);
        for (int id : dropped) generator.drop(id);
        const Eigen::Vector3d estimate = driver.ekf().getPosition();
        run.estimates.push_back(estimate);
        run.distance.push_back(distance);
        run.error.push_back((estimate - estimateStart - alignment * (truth.position - truthStart)).norm());
        run.statuses.push_back(driver.trackingStatus());
        run.reachedTracking = run.reachedTracking || driver.isTracking();
    }
    return run;
}

// The first frame whose error exceeds 1 % of the distance travelled plus 5 cm, or -1.
int firstFrameOverBound(const SessionRun &run) {
    for (std::size_t k = 0; k < run.error.size(); ++k)
        if (run.error[k] > 0.01 * run.distance[k] + 0.05) return static_cast<int>(k);
    return -1;
}

TEST(VioDriver, StereoTracksHoldTheDriftOfAHandHeldWalkWithinOnePercent) {
    const SessionRun run = runSession(11, true);
    ASSERT_FALSE(run.distance.empty());
    EXPECT_GE(run.distance.back(), 15.0);
    const int over = firstFrameOverBound(run);
    EXPECT_EQ(over, -1) << "error " << run.error.at(std::max(over, 0)) << " m after "
                        << run.distance.at(std::max(over, 0)) << " m";
    EXPECT_TRUE(run.reachedTracking);
    EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), 3), 0) << "the run was reported lost";

    // The same seed repeats the run bit for bit.
    const SessionRun again = runSession(11, true);
    ASSERT_EQ(again.estimates.size(), run.estimates.size());
    for (std::size_t k = 0; k < run.estimates.size(); ++k)
        ASSERT_EQ(again.estimates[k], run.estimates[k]) << "frame " << k;
}

TEST(VioDriver, WithoutVisualUpdatesTheSameWalkDriftsPastTheBound) {
    const SessionRun run = runSession(11, false);
    EXPECT_NE(firstFrameOverBound(run), -1);
}

} // namespace
