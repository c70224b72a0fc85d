#ifndef VEXOLAN_ODOMETRY_EKF_KERNELS_HPP
#define VEXOLAN_ODOMETRY_EKF_KERNELS_HPP

#include <Eigen/Core>

namespace odometry {

// The two dense kernels of the covariance downdate, each with a portable form
// (SSE2, separate multiplies and adds) and a wide form (four lanes with fused
// multiply-adds) chosen at run time where the processor has it. The wide form
// rounds differently, by a few units in the last place per entry.
enum class KernelPath {
    // The wide form where the processor supports it, else the portable one.
    Automatic,
    Portable,
    // Only valid where wideKernelsSupported() holds.
    Wide
};

// The processor runs 256-bit vectors with fused multiply-adds (AVX2 and FMA).
bool wideKernelsSupported();

// P <- P - A A^T for an n x n P and an n x m A, formed on the lower triangle and
// mirrored into the upper one, so that P comes out exactly symmetric.
void symmetricRankDowndate(
    Eigen::Ref<Eigen::MatrixXd> P, const Eigen::Ref<const Eigen::MatrixXd> &A, KernelPath path = KernelPath::Automatic);

// X <- X L^-T for an m x m unit lower triangular L (its diagonal and upper
// triangle are not read) and an n x m X: row by row, the solve of L y = x.
void solveUnitLowerTransposedOnTheRight(const Eigen::Ref<const Eigen::MatrixXd> &L, Eigen::Ref<Eigen::MatrixXd> X,
    KernelPath path = KernelPath::Automatic);

} // namespace odometry

#endif
