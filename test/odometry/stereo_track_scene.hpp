#ifndef VEXOLAN_TEST_ODOMETRY_STEREO_TRACK_SCENE_HPP
#define VEXOLAN_TEST_ODOMETRY_STEREO_TRACK_SCENE_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/track.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

// A stereo rig moving through the textured room of the synthetic recordings,
// seen as features tracked outside the engine: points on the room's faces are
// followed while the first camera sees them and replaced by fresh ones when
// they leave, each observation with Gaussian pixel noise. Frame sets come out
// as the engine's pre-tracked stereo input; IMU samples from the exact motion
// with the filter's own noise model.
class StereoTrackScene {
public:
    // What the scene draws.
    struct Options {
        // Tracks held in every frame.
        int trackCount = 150;
        // Standard deviation of each pixel coordinate, pixels.
        double pixelNoise = 0.5;
        // Features stay this many pixels inside the first camera's image.
        double border = 20.0;
        // IMU samples carry the filter's noise and bias walks.
        bool imuNoise = true;
        // Seed of the room, the points, the pixel noise and the IMU noise.
        std::uint32_t seed = 1;
        // The prepared images also carry a blank picture, as SLAM wants of a
        // key frame; the tracks stay the same.
        bool blankPictures = false;
    };

    // The record must outlive the scene; the trajectory is the scene's.
    StereoTrackScene(const odometry::Parameters &parameters, std::unique_ptr<synthetic::Trajectory> trajectory,
        const Options &options);

    // The tracks of the first camera's features at time t (seconds), with
    // their pixels in the second camera where it sees them (else -1, -1).
    // Times must increase from call to call.
    const std::vector<tracker::Track> &observe(double t);
    // A configured pre-tracked stereo frame set of the tracks.
    std::shared_ptr<tracker::FrameSet> frameSet(double t, const std::vector<tracker::Track> &tracks, int tag = 0);
    // observe and frameSet in one.
    std::shared_ptr<tracker::FrameSet> nextFrameSet(double t, int tag = 0) { return frameSet(t, observe(t), tag); }
    // The IMU reading at t; times must increase from call to call.
    synthetic::ImuSample imu(double t) { return imuSimulator.sample(t); }

    const synthetic::Trajectory &trajectory() const { return *motion; }
    const std::vector<synthetic::RigCamera> &rig() const { return cameras; }

private:
    struct Feature {
        int id;
        Eigen::Vector3d point;
    };

    const odometry::Parameters &parameters;
    std::unique_ptr<synthetic::Trajectory> motion;
    Options options;
    std::vector<synthetic::RigCamera> cameras;
    synthetic::Room room;
    synthetic::RandomSource random;
    synthetic::ImuSimulator imuSimulator;
    std::unique_ptr<tracker::Image::PreTrackedFactory> imageFactory;
    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::Extrinsics extrinsics;
    std::vector<tracker::RollingShutter> rollingShutters;
    std::vector<Feature> features;
    std::vector<tracker::Track> tracks;
    // The blank picture of blankPictures, shared by every frame.
    std::shared_ptr<util::Bitmap> blankPicture;
    int nextId = 1;
};

#endif
