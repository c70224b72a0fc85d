#ifndef VEXOLAN_SLAM_LANDMARK_LOCALIZER_HPP
#define VEXOLAN_SLAM_LANDMARK_LOCALIZER_HPP

#include <memory>

#include "slam/re_recognition.hpp"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;
class LoopClosureOptimizer;

// Localises the open current key frame on AprilTag landmarks: the first time
// enough landmark observations exist it re-anchors the whole map on one, and
// every run optimises the map on its landmarks.
class LandmarkLocalizer {
public:
    // A landmark optimisation has succeeded once.
    virtual bool isLocalized() const = 0;
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    // True once each time the failed optimisations in a row reach the
    // configured limit (never with limit 0 or an empty map); the count restarts.
    virtual bool shouldResetMap(const Map &map) = 0;
    virtual ~LandmarkLocalizer();

    // The parameters and the pipeline's optimiser must outlive the instance.
    static std::unique_ptr<LandmarkLocalizer> build(
        const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer);
};

} // namespace slam

#endif
