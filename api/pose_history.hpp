#ifndef VEXOLAN_API_POSE_HISTORY_HPP
#define VEXOLAN_API_POSE_HISTORY_HPP

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexolan/types.hpp"

namespace util {
struct GnssConverter;
}
namespace vexolan {
class VioOutput;
}

namespace api {

// How the pose view draws the trail of one source type.
struct PoseTrailStyle {
    // Blue, green, red, fourth channel.
    std::array<double, 4> colour = {0, 0, 0, 0};
    std::string name;
    bool enabled = true;
    // The trail has had poses at some drawing.
    bool secondary = false;
};

// The styles of every source type and the pose view's own state.
struct PoseTrailDisplaySettings {
    std::map<int, PoseTrailStyle> styles;
    // Alignment of the reference trails has started.
    bool viewFlag = false;
    // 1 switches the alignment off.
    std::uint8_t viewMode = 0;
};

// One GNSS fix of a reference trail.
struct GnssFix {
    vexolan::WgsCoordinates coordinates;
    // Seconds.
    double time = 0;
    // East-north-up position covariance, m², row by row.
    std::array<double, 9> covariance = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// Trails of poses by source type for the pose view: 0 the engine's own
// outputs, 2 their GNSS-aligned positions, the others reference trails of a
// recording (1 ground truth, 7 GPS, 8 RTK-GPS, 11, 5, 13, 12 the external
// group, ...). The trail operations are locked, so outputs may be fed on
// another thread than the one that draws; the style switches are not.
class PoseHistoryHandler {
public:
    // Type 11 switches the external group 11, 5, 13 and 12. A type without a
    // style throws std::out_of_range.
    virtual void setEnabled(int type, bool value) = 0;
    // False for a type without a style.
    virtual bool isEnabled(int type) = 0;
    virtual bool isSecondaryEnabled(int type) = 0;
    virtual void setMode(int mode) = 0;
    virtual ~PoseHistoryHandler() = default;
    // Replaces the trail of the type.
    virtual void setTrail(int type, const std::vector<vexolan::Pose> &poses) = 0;
    // GNSS fixes converted to local positions replace trail 7 or 8; other types are ignored.
    virtual void addPoses(int type, const std::vector<GnssFix> &fixes, util::GnssConverter &converter) = 0;
    // Empty for a type without a trail.
    virtual std::vector<vexolan::Pose> getTrail(int type) = 0;
    virtual void addPose(const vexolan::Pose &pose) = 0;
    virtual void addTrail13Pose(const vexolan::Pose &pose) = 0;
    virtual void addTrail12Pose(const vexolan::Pose &pose) = 0;
    // Appends the output's pose to trail 0 (trimming every trail to the own
    // trail's span once it holds 7501 poses) and its global position to trail 2.
    virtual void addOutput(const vexolan::VioOutput &output, util::GnssConverter &converter) = 0;
    virtual std::map<int, std::vector<vexolan::Pose>> getTrails() = 0;
    virtual PoseTrailDisplaySettings getDisplaySettings() = 0;
    virtual void setDisplaySettings(const PoseTrailDisplaySettings &settings) = 0;

    static std::unique_ptr<PoseHistoryHandler> build();
};

// Index of the first pose at or after t; 0 when there is none.
std::size_t firstPoseAtOrAfter(const std::vector<vexolan::Pose> &poses, double t);

} // namespace api

#endif
