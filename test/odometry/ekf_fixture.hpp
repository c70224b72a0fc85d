#ifndef VEXOLAN_TEST_ODOMETRY_EKF_FIXTURE_HPP
#define VEXOLAN_TEST_ODOMETRY_EKF_FIXTURE_HPP

#include "odometry/ekf.hpp"
#include "odometry/ekf_implementation.hpp"
#include "util/parameters.hpp"

#include <memory>

namespace ekf_test {

// A filter built through the public factory, with its internals in reach so that a
// test can set up the state, covariance or trail that operations outside the test
// would have produced.
struct Filter {
    std::unique_ptr<odometry::EKF> ekf;
    odometry::EKFImplementation &impl;

    explicit Filter(const odometry::Parameters &parameters = odometry::Parameters())
        : ekf(odometry::EKF::build(parameters)), impl(static_cast<odometry::EKFImplementation &>(*ekf)) {}
};

// noiseScale^2 of the default record.
constexpr double kVarianceScale = 500.0 * 500.0;

} // namespace ekf_test

#endif
