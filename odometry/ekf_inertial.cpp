/*
 * Compiles the inertial step for four block sizes, computes its quaternion transition in closed
 * form and picks the size at run time from the state layout.
 */
#include "odometry/ekf_inertial.hpp"

#include "util/error.hpp"

namespace odometry {

// These pair with the header's extern declarations; a new size needs both, and a case in
// buildEKFInertial.
template struct EKFInertialImpl<16>;
template struct EKFInertialImpl<17>;
template struct EKFInertialImpl<19>;
template struct EKFInertialImpl<20>;

Eigen::Matrix4d quaternionRateExponential(const Eigen::Vector3d &omega, double dt) {
    Eigen::Matrix4d A;
    const double wx = omega.x(), wy = omega.y(), wz = omega.z();
    A << 0, -wx, -wy, -wz,
        wx, 0, -wz, wy,
        wy, wz, 0, -wx,
        wz, -wy, wx, 0;
    A *= -dt / 2;
    // Theta is never negative; the sign of dt is carried by A. With omega = (0, 0, pi) and dt = 1,
    // theta is pi / 2 and the cosine term vanishes.
    const double theta = omega.norm() * std::abs(dt) / 2;
    // sin(theta) / theta keeps full relative precision down to the smallest theta.
    const double sinc = theta > 0 ? std::sin(theta) / theta : 1.0;
    return std::cos(theta) * Eigen::Matrix4d::Identity() + sinc * A;
}

std::unique_ptr<EKFInertial> buildEKFInertial(const OdometryParameters &parameters,
    const Eigen::MatrixXd &covariance, const EkfStateLayout &layout) {
    // The inertial block is what precedes CAM, so CAM's index is its size.
    const int inertialSize = layout.index(EkfVariable::CAM);
    switch (inertialSize) {
    case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
    case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
    case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
    case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
    default: util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
    }
}

} // namespace odometry
