#ifndef VEXOLAN_SLAM_KEY_FRAME_CREATOR_HPP
#define VEXOLAN_SLAM_KEY_FRAME_CREATOR_HPP

// Turns a key-frame candidate into the map's new current key frame: poses from
// the odometry trail and the odometry-to-map correction, the odometry link to
// the previous key frame, cameras, observations of the tracks with their
// descriptors, and the map points the images give.

#include <memory>

#include "slam/slam_records.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator();

    // notTracking: the map is not tracked (loaded but not relocalised, or lost);
    // the key frame then gets no previous key frame and no link.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool notTracking) = 0;
    // Forgets the odometry accumulated since the last key frame; the correction stays.
    virtual void resetPoseCorrection() = 0;
    // Fatal for an id not above 0 or below the next id.
    virtual void setNextKeyFrameId(int id) = 0;
    // Moves the odometry-to-map correction towards the one that puts the last
    // key frame at keyFramePose (yaw and position only), all the way when replace.
    virtual void updatePoseCorrection(const util::Pose &keyFramePose, bool replace) = 0;
    virtual bool isTriangulatedMapPoint(int mapPointId) const = 0;
    // The odometry track of the map point, or -1.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;

    // The counter, parameters and publisher (may be null) must outlive the creator.
    static std::unique_ptr<KeyFrameCreator> build(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
