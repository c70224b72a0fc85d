/*
 * Fallback bodies for back ends without a full filter state; the value-returning ones rely on
 * util::checkFailed not returning.
 */
#include "odometry/back_end.hpp"

#include "util/error.hpp"

namespace odometry {

BackEndBase::~BackEndBase() = default;

Eigen::MatrixXd BackEnd::getStateCovariance() const { util::checkFailed(81); }

int BackEnd::getPointStateIndex() const { util::checkFailed(82); }

void BackEnd::getInertialState(Eigen::VectorXd &, Eigen::MatrixXd &) const { util::checkFailed(85); }

void BackEnd::finish() {}

} // namespace odometry
