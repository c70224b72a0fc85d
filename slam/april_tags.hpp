#ifndef VEXOLAN_SLAM_APRIL_TAGS_HPP
#define VEXOLAN_SLAM_APRIL_TAGS_HPP

#include <array>
#include <cstdint>
#include <memory>

#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

// One detected tag in one key frame.
struct TagDetection {
    std::int32_t id = 0;
    // 0 or 1: the camera that saw it, equal to the live camera's id in the map.
    std::int32_t cameraIndex = 0;
    // Pose of the camera in the tag's frame.
    util::Pose cameraInTag;
    // The four corners in the camera model's coordinates, in the detector's corner order.
    std::array<std::array<float, 2>, 4> corners{};
    // The four corner depths are valid.
    bool hasDepth = false;
    // Distance of each corner from the camera, metres.
    std::array<float, 4> depths{};
    // The reprojection check passed.
    bool consistent = false;
};

// How the tag detector uses the images of a key frame.
enum class AprilTagMode { MONO, STEREO, DEPTH };

// Stereo when stereo is on and either no prepared images exist or both hold
// their own pixels; depth when stereo is on and the second image has none
// (a depth image); mono otherwise.
AprilTagMode aprilTagMode(bool useStereo, bool hasFirst, bool hasSecond, bool firstHasPixels, bool secondHasPixels);

// Corner i (0 to 3) of a tag of the side length in the tag's frame (z = 0 on
// the tag, x along its columns, y along its rows); other indexes are fatal.
Eigen::Vector3d aprilTagCorner(int corner, double size);

// Anchors the map on AprilTags of known pose: detects tags in each key frame,
// estimates and refines the camera's pose relative to each, checks it by
// reprojection and, with landmarks in use, enters the consistent ones into the
// map as landmarks with an observation of the current key frame.
class AprilTag {
public:
    // Reads the definition file and sets up the detector when tags are enabled;
    // a bad file or family is fatal.
    static std::unique_ptr<AprilTag> build(const odometry::Parameters &parameters, DebugPublisher *publisher);

    // With tags enabled, makes the checks of build without making a detector:
    // a readable, well-formed definition file with at least one tag, all of one
    // family, and a known family name (the file's or the configured one).
    // Fatal, naming the file, on the first fault.
    static void refuseBadDefinitions(const odometry::Parameters &parameters);

    // Runs on the key frame's images. The map must hold an open current key
    // frame and the live cameras 0 (and 1 in stereo) with their models.
    virtual void detect(const tracker::FrameSet &frameSet, Map &map) = 0;
    virtual ~AprilTag();
};

} // namespace slam

#endif
