#ifndef VEXOLAN_TRACKER_ROT_RANSAC_HPP
#define VEXOLAN_TRACKER_ROT_RANSAC_HPP

#include <memory>
#include <random>
#include <vector>

#include "tracker/track.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

struct Camera;

// Decides which correspondences between two frames agree with a pure camera
// rotation. It works on unit rays, so its threshold is an angle that holds for
// every camera model.
struct RotRansac {
    virtual ~RotRansac();

    // firstPoints (N of them, N >= 2) and secondPoints are the same features in
    // the earlier and the later frame. Status i becomes 1 when the feature agrees
    // with the best rotation found, else 4; inlierCount receives the number of
    // 1s. Each iteration draws two numbers from the caller's engine, so runs are
    // reproducible for a seed.
    virtual void estimate(const std::vector<Feature::Point> &firstPoints, const std::vector<Feature::Point> &secondPoints,
        const Camera &firstCamera, const Camera &secondCamera, std::vector<int> &statuses, std::size_t &inlierCount,
        std::mt19937 &rng) = 0;

    // Reads the angle threshold and the iteration count; a negative count is fatal.
    static std::unique_ptr<RotRansac> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
