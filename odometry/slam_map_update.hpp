#ifndef VEXOLAN_ODOMETRY_SLAM_MAP_UPDATE_HPP
#define VEXOLAN_ODOMETRY_SLAM_MAP_UPDATE_HPP

#include <cstddef>
#include <map>
#include <random>
#include <vector>

#include "odometry/ekf.hpp"
#include "odometry/vps_update.hpp"
#include "slam/slam_records.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class DebugAPI;
class FrameTrail;
struct Parameters;

// A key frame of a SLAM result whose frame is still in the frame trail.
struct SlamKeyFramePair {
    // Frame-trail element of the key frame's frame.
    int element = 0;
    // Index into the result's keyFrames.
    std::size_t recordIndex = 0;
    int frameNumber = 0;
};

// Feeds a SLAM result back into the filter, by `vioUpdateMode`: 1 map points
// reprojected into every matched key frame, 2 map points of no filter track
// reprojected where SLAM observed them (both re-anchor the filter on the first
// matched key frame when no point is accepted), 4 map points of tracks into the
// state's point slots, 5 and 6 (6 only after ICP) pose-trail updates from the
// key-frame poses. Other modes do nothing here.
class SlamMapUpdate {
public:
    void apply(const Parameters &parameters, EKF &filter, FrameTrail &frameTrail,
        const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
        const std::vector<SlamKeyFramePair> &pairs, std::mt19937 &engine, const DebugAPI *debug,
        VpsWorkspace &workspace);

private:
    // True when some point was accepted.
    bool mapPointUpdates(const Parameters &parameters, int mode, EKF &filter,
        const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
        const std::vector<SlamKeyFramePair> &pairs, std::mt19937 &engine, VpsWorkspace &workspace);
    void poseTrailUpdate(const Parameters &parameters, int mode, EKF &filter,
        const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
        const std::vector<SlamKeyFramePair> &pairs, const DebugAPI *debug);

    // Reused between calls for their capacity.
    std::vector<slam::Slam::Result::PointOutput> mapPoints;
    std::map<std::size_t, std::size_t> pairOfRecord;
    Eigen::VectorXd z;
    std::vector<TrailPoseMeasurement> poses;
};

} // namespace odometry

#endif
