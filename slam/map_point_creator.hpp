#ifndef VEXOLAN_SLAM_MAP_POINT_CREATOR_HPP
#define VEXOLAN_SLAM_MAP_POINT_CREATOR_HPP

// Map points of a new key frame from its images rather than from the odometry's
// tracks: ORB key points triangulated between the stereo cameras or against the
// previous key frame, descriptors for the tracks' map points, key points outside
// the stereo overlap matched to the local map, and new points joined with
// existing ones found by reprojection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tracker/track.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
class DebugPublisher;

// Odometry track id to map-point id, or back.
using TrackTable = absl::flat_hash_map<std::int32_t, std::int32_t>;

class MapPointCreator {
public:
    virtual ~MapPointCreator();

    // Returns the number of map points made by triangulation and non-overlap
    // matching; tracks may be null.
    virtual std::size_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Track> *tracks, const Camera &camera, float focalLength, int secondCameraId,
        const TrackTable &trackToMapPoint, const TrackTable &mapPointToTrack, bool localMapSearch,
        const util::Pose &relativeOdometry) = 0;
    virtual bool isTriangulatedMapPoint(int mapPointId) const = 0;
    // Replaces the key frame's map points seen by it alone with existing map
    // points of the local map that match them; returns how many.
    virtual std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
        const tracker::FrameSet &frameSet, const TrackTable &mapPointToTrack, const Camera &camera,
        bool skipTracked) = 0;

    // Makes no map points at all when the first frame set has an explicit
    // frames-to-track list or ORB features are off. The counter, parameters and
    // publisher (may be null) must outlive the creator.
    static std::unique_ptr<MapPointCreator> build(int *nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
