#ifndef VEXOLAN_SLAM_MULTIWAY_REGISTRATION_HPP
#define VEXOLAN_SLAM_MULTIWAY_REGISTRATION_HPP

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

// Corrects the map with dense geometry: consecutive groups of key frames merge
// their point clouds, every pair of non-neighbouring groups that lie close
// together is aligned by ICP, and the alignments join a pose graph of all key
// frames whose solution is copied back into the map.
class MultiwayRegistration {
public:
    virtual ~MultiwayRegistration();
    // True when the map was corrected. Never fatal: groups or pairs lacking the
    // odometry links they need are skipped with a warning.
    virtual bool registerKeyFrames(Map &map) = 0;

    // The parameters must outlive the instance.
    static std::unique_ptr<MultiwayRegistration> build(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
