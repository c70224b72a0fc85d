#ifndef VEXOLAN_SLAM_NOISE_PARAMETERS_HPP
#define VEXOLAN_SLAM_NOISE_PARAMETERS_HPP

namespace slam {
namespace optimization {

// Noise and weights of the optimiser's residuals, built once by the problem
// adapter from the parameters. Single precision keeps the record small; the
// residuals widen each entry to double.
struct NoiseParameters {
    // Scale of the Huber loss on the reprojection residuals.
    float huberScale = 0;
    // Gravity magnitude, metres per second squared.
    float gravity = 0;
    float positionWeight = 0;
    float velocityWeight = 0;
    float rotationWeight = 0;
    float accelerometerBiasWalk = 0;
    float gyroscopeBiasWalk = 0;
    // Weight of the gauge fix on the heading of the gauge key frame.
    float gaugeWeight = 0;
};

} // namespace optimization
} // namespace slam

#endif
