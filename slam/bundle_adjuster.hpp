#ifndef VEXOLAN_SLAM_BUNDLE_ADJUSTER_HPP
#define VEXOLAN_SLAM_BUNDLE_ADJUSTER_HPP

#include <memory>
#include <vector>

#include "slam/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer;

// Chooses a window of the live map (around the newest key frame, after a loop
// closure, or the whole map), has the map optimiser solve it in place and then
// cleans the map: outlier observations go, and so do map points left
// under-observed, behind a camera or too far away; unmeasured depths follow the
// new geometry. Remembers the last window for display.
class BundleAdjuster {
public:
    // The status of the map optimiser.
    enum Status { OPTIMIZED = 0, UNCHANGED = 1, FAILED = 2 };
    // Scores a map point of the window being built; an empty function keeps every point.
    using Scorer = MapSlice::Builder::Scorer;

    // The parameters must outlive the adjuster.
    static std::unique_ptr<BundleAdjuster> build(const odometry::Parameters &parameters);

    virtual ~BundleAdjuster() = default;
    // The newest key frames (up to the local window size, stopping below
    // keyFrameId once one is in) vary; covisible key frames around them stay fixed.
    virtual Status localBundleAdjustment(Map &map, int keyFrameId, const Scorer &scorer) = 0;
    // The listed key frames stay fixed and every other one varies; the map's
    // values are solved in place without a copy back. An empty list on a map
    // whose gauge is not fixed runs the global adjustment.
    virtual Status vioBundleAdjustment(Map &map, const std::vector<int> &keyFrameIds, const Scorer &scorer) = 0;
    virtual Status globalBundleAdjustment(Map &map) = 0;
    // Key frames newer than stopKeyFrameId vary, that one stays fixed.
    virtual Status postLoopClosureBundleAdjustment(Map &map, int stopKeyFrameId) = 0;
    // From now on the first key frame of a global window varies too.
    virtual void disableFirstKeyFrameFixing() = 0;
    virtual bool hasMapPointInLastWindow(int id) const = 0;
    virtual bool isMapPointFixedInLastWindow(int id) const = 0;
    virtual bool hasKeyFrameInLastWindow(int id) const = 0;
    virtual bool isKeyFrameFixedInLastWindow(int id) const = 0;
    virtual bool isGaugeKeyFrame(int id) const = 0;
    virtual void noOperation() = 0;
    virtual MapOptimizer *getMapOptimizer() = 0;
    // The window a global adjustment would solve; the map is not changed.
    virtual const MapSlice &globalBundleAdjustmentWindow(Map &map) = 0;
};

} // namespace slam

#endif
