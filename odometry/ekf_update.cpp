#include "odometry/ekf_implementation.hpp"

#include "util/chi_square.hpp"
#include "util/error.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <cmath>
#include <limits>

namespace odometry {

bool EKFImplementation::computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::MatrixXd> &R) {
    const Eigen::Index m = H.rows(), k = H.cols();
    auto HP = workHP.view(m, n);
    HP.noalias() = H * P.topRows(k);
    auto S = innovation.matrix(m);
    S.noalias() = HP.leftCols(k) * H.transpose();
    S += R;
    if (!S.allFinite()) return false;
    innovation.factorize();
    return innovation.success() && innovation.isPositive();
}

bool EKFImplementation::computeGain(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::MatrixXd> &R, const Eigen::Ref<const Eigen::VectorXd> &y) {
    // A NaN residual or a gain from an indefinite S would corrupt the whole state for good.
    if (!y.allFinite() || !computeInnovationCovariance(H, R)) {
        VEXOLAN_WARN_ONCE("skipping a filter update with a non-finite residual or an unusable innovation "
                          "covariance");
        return false;
    }
    const Eigen::Index m = H.rows();
    auto gainT = workGainT.view(m, n);
    gainT = workHP.view(m, n);
    innovation.solveInPlace(gainT);
    return true;
}

void EKFImplementation::applyGain(const Eigen::Ref<const Eigen::VectorXd> &y) {
    x.noalias() += workGainT.view(y.size(), n).transpose() * y;
}

void EKFImplementation::updateCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::MatrixXd> &R, bool josephForm) {
    const Eigen::Index m = H.rows(), k = H.cols();
    const auto gainT = workGainT.view(m, n);
    if (!josephForm) {
        P.noalias() -= gainT.transpose() * workHP.view(m, n);
        return;
    }
    // (I - K H) P (I - K H)^T + K R K^T stays symmetric and positive semi-definite
    // for any gain, at the cost of two more products of the full state size.
    auto A = workJoseph.view(n, n);
    A.setIdentity();
    A.leftCols(k).noalias() -= gainT.transpose() * H;
    auto AP = workJosephProduct.view(n, n);
    AP.noalias() = A * P;
    P.noalias() = AP * A.transpose();
    auto RK = workNoiseGain.view(m, n);
    RK.noalias() = R * gainT;
    P.noalias() += gainT.transpose() * RK;
}

bool EKFImplementation::denseUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R) {
    const Eigen::Index m = H.rows(), k = H.cols();
    auto y = vectorView(workResidual, m);
    y = z;
    y.noalias() -= H * x.head(k);
    if (!computeGain(H, R, y)) return false;
    applyGain(y);
    updateCovariance(H, R, parameters.josephFormUpdate);
    normalizeQuaternionAt(layout.orientationIndex(-1));
    return true;
}

bool EKFImplementation::partialUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R, int first, int count) {
    const Eigen::Index m = H.rows(), k = H.cols();
    auto y = vectorView(workResidual, m);
    y = z;
    y.noalias() -= H * x.head(k);
    if (!computeGain(H, R, y)) return false;
    const auto gainT = workGainT.view(m, n);
    const auto HP = workHP.view(m, n);
    x.segment(first, count).noalias() += gainT.middleCols(first, count).transpose() * y;
    // With the gain K' = M K (M keeping the corrected entries) the Joseph form
    // (I - K'H) P (I - K'H)^T + K' R K'^T is P - M A - A M + M A M, where
    // A = (HP)^T S^-1 HP: every entry with a corrected row or column loses A,
    // the others stay.
    auto A = workJosephProduct.view(count, n);
    A.noalias() = gainT.middleCols(first, count).transpose() * HP;
    P.middleRows(first, count) -= A;
    const Eigen::Index after = n - first - count;
    P.block(0, first, first, count) -= A.leftCols(first).transpose();
    P.block(first + count, first, after, count) -= A.rightCols(after).transpose();
    return true;
}

void EKFImplementation::update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
    const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) {
    const Eigen::Index m = H.rows();
    auto R = workR.view(m, m);
    R.setZero();
    R.diagonal().setConstant(sigma * sigma * varianceScale);
    auto y = vectorView(workResidual, m);
    y = z - h;
    if (!computeGain(H, R, y)) return;
    applyGain(y);
    updateCovariance(H, R, parameters.josephFormUpdate);
    normalizeQuaternions(false);
}

int EKFImplementation::outlierTest(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::VectorXd> &h, const Eigen::Ref<const Eigen::VectorXd> &z, double sigma,
    double rmsThreshold) {
    const Eigen::Index m = H.rows();
    auto y = vectorView(workResidual, m);
    y = z - h;
    // Whatever the thresholds, a measurement that cannot be judged is not accepted.
    if (!y.allFinite()) return 3;
    if (rmsThreshold >= 0) {
        const double rms = m > 0 ? std::sqrt(y.squaredNorm() / static_cast<double>(m)) : 0.0;
        if (!std::isfinite(rms)) return 3;
        if (rms > rmsThreshold) return 2;
    }
    if (sigma < 0) return 0;
    auto R = workR.view(m, m);
    R.setZero();
    R.diagonal().setConstant(sigma * sigma * varianceScale);
    if (!computeInnovationCovariance(H, R)) return 3;
    auto solved = vectorView(workSolve, m);
    solved = y;
    innovation.solveInPlace(solved);
    // S carries the filter's variance scale while y does not: undo it so the distance is in
    // units of the measurement's true standard deviation and the quantile applies.
    const double statistic = m > 0 ? varianceScale * y.dot(solved) : 0.0;
    if (!std::isfinite(statistic)) return 3;
    return statistic > chiSquareQuantile95(m) ? 3 : 0;
}

double EKFImplementation::chiSquareQuantile95(Eigen::Index m) {
    if (m < static_cast<Eigen::Index>(util::CHI_SQUARE_TABLE_SIZE)) return util::chiSquareQuantiles95[m];
    // Long tracks stack more rows than the table holds: compute once per size, from the
    // same distribution the table was generated from.
    const std::size_t slot = static_cast<std::size_t>(m) - util::CHI_SQUARE_TABLE_SIZE;
    if (slot >= largeChiSquareQuantiles.size())
        largeChiSquareQuantiles.resize(slot + 1, std::numeric_limits<double>::quiet_NaN());
    double &quantile = largeChiSquareQuantiles[slot];
    if (std::isnan(quantile))
        quantile = boost::math::quantile(boost::math::chi_squared(static_cast<double>(m)), 0.95);
    return quantile;
}

} // namespace odometry
