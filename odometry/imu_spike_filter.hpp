#ifndef VEXOLAN_ODOMETRY_IMU_SPIKE_FILTER_HPP
#define VEXOLAN_ODOMETRY_IMU_SPIKE_FILTER_HPP

#include <cstddef>
#include <memory>

#include <Eigen/Core>

namespace odometry {

// Removes short spikes from one IMU stream. A sample that jumps away from the
// last accepted one is held back; it is believed only when enough further
// samples confirm the jump, and dropped as a spike when the signal returns.
// Samples leave in arrival order. Not locked: one intake thread feeds it.
struct ImuAnomalyFilter {
    virtual ~ImuAnomalyFilter();
    // Takes one sample: time in seconds and the measured vector.
    virtual void add(double t, const Eigen::Vector3d &value) = 0;
    // The oldest sample that may leave; false while a jump is being judged or
    // nothing is waiting.
    virtual bool pop(double &t, Eigen::Vector3d &value) = 0;

    // A jump is a Euclidean change larger than the threshold; it is believed at
    // its (holdCount + 1)-th consecutive deviating sample. Hold count 0 accepts everything.
    static std::unique_ptr<ImuAnomalyFilter> build(double threshold, std::size_t holdCount);
};

} // namespace odometry

#endif
