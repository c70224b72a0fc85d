#include "odometry/ekf_implementation.hpp"
#include "odometry/ekf_kernels.hpp"

#include "util/chi_square.hpp"
#include "util/error.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <cmath>
#include <limits>

namespace odometry {

void EKFImplementation::findTouchedColumns(const Eigen::Ref<const Eigen::MatrixXd> &H) {
    touchedColumns.clear();
    // A column with a NaN counts as touched, so a broken Jacobian still reaches S.
    for (Eigen::Index c = 0; c < H.cols(); ++c)
        if (!(H.col(c).array() == 0.0).all()) touchedColumns.push_back(c);
}

void EKFImplementation::computeProducts(const Eigen::Ref<const Eigen::MatrixXd> &H) {
    const Eigen::Index m = H.rows(), k = H.cols();
    findTouchedColumns(H);
    const auto t = static_cast<Eigen::Index>(touchedColumns.size());
    auto Pt = workTouchedP.view(t, n);
    // No write to the covariance since the products were formed: the rows they read are unchanged.
    if (productsValid && productCovarianceVersion == covarianceVersion && productRows == m && productCols == k &&
        workProductH.view(m, k) == H)
        return;
    productsValid = false;
    structuredProductsValid = false;
    auto Ht = workTouchedH.view(m, t);
    for (Eigen::Index j = 0; j < t; ++j) {
        Ht.col(j) = H.col(touchedColumns[j]);
        Pt.row(j) = P.row(touchedColumns[j]);
    }
    auto HP = workHP.view(m, n);
    HP.noalias() = Ht * Pt;
    auto HPt = workTouchedHP.view(m, t);
    for (Eigen::Index j = 0; j < t; ++j) HPt.col(j) = HP.col(touchedColumns[j]);
    // Symmetric: only the lower triangle is formed, the one the factorisation reads.
    auto HPHt = workHPHt.view(m, m);
    // The triangular product kernel cannot take an empty inner dimension.
    if (t == 0) HPHt.setZero();
    else HPHt.triangularView<Eigen::Lower>() = HPt * Ht.transpose();
    workProductH.view(m, k) = H;
    productRows = m;
    productCols = k;
    productCovarianceVersion = covarianceVersion;
    productsValid = true;
}

bool EKFImplementation::computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::MatrixXd> &R) {
    computeProducts(H);
    return factorizeInnovation(R);
}

bool EKFImplementation::factorizeInnovation(const Eigen::Ref<const Eigen::MatrixXd> &R) {
    const Eigen::Index m = R.rows();
    auto S = innovation.matrix(m);
    S.triangularView<Eigen::Lower>() = workHPHt.view(m, m) + R;
    for (Eigen::Index j = 0; j < m; ++j)
        if (!S.col(j).tail(m - j).allFinite()) return false;
    innovation.factorize();
    return innovation.success() && innovation.isPositive();
}

Eigen::Index EKFImplementation::compressRows(
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &y) {
    const Eigen::Index m = H.rows(), k = H.cols();
    const auto t = static_cast<Eigen::Index>(touchedColumns.size());
    // [H_t | y] in one block, so that every reflection turns the residual with the rows.
    auto A = workTouchedH.view(m, t + 1);
    for (Eigen::Index j = 0; j < t; ++j) A.col(j) = H.col(touchedColumns[j]);
    A.col(t) = y;
    auto scratch = vectorView(workHouseholder, t + 1);
    for (Eigen::Index j = 0; j < t; ++j) {
        double tau = 0, beta = 0;
        auto column = A.col(j).tail(m - j);
        column.makeHouseholderInPlace(tau, beta);
        A(j, j) = beta;
        A.bottomRightCorner(m - j, t - j).applyHouseholderOnTheLeft(
            column.tail(m - j - 1), tau, scratch.data());
        A.col(j).tail(m - j - 1).setZero();
    }
    auto compressedH = workCompressedH.view(t, k);
    compressedH.setZero();
    for (Eigen::Index j = 0; j < t; ++j) compressedH.col(touchedColumns[j]) = A.col(j).head(t);
    vectorView(workCompressedResidual, t) = A.col(t).head(t);
    return t;
}

void EKFImplementation::correctState(const Eigen::Ref<const Eigen::VectorXd> &y) {
    const Eigen::Index m = y.size();
    auto solved = vectorView(workSolve, m);
    solved = y;
    innovation.solveInPlace(solved);
    x.noalias() += workHP.view(m, n).transpose() * solved;
}

void EKFImplementation::downdateCovariance(Eigen::Index m) {
    // P - HP^T S^-1 HP = P - W^T W with W = (D^+)^(1/2) L^-1 Pi HP: half the product of
    // the gain form, and exactly symmetric.
    // Held transposed, n x m, so that the solve's swaps and scalings run over contiguous columns.
    auto Wt = workHalfGain.view(n, m);
    Wt = workHP.view(m, n).transpose();
    innovation.halfSolveTransposedInPlace(Wt);
    symmetricRankDowndate(writableCovariance(), Wt);
    productsValid = false;
    structuredProductsValid = false;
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
        writableCovariance().noalias() -= gainT.transpose() * workHP.view(m, n);
        return;
    }
    // (I - K H) P (I - K H)^T + K R K^T stays symmetric and positive semi-definite
    // for any gain, at the cost of two more products of the full state size.
    auto A = workJoseph.view(n, n);
    A.setIdentity();
    A.leftCols(k).noalias() -= gainT.transpose() * H;
    auto AP = workJosephProduct.view(n, n);
    AP.noalias() = A * P;
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance.noalias() = AP * A.transpose();
    auto RK = workNoiseGain.view(m, n);
    RK.noalias() = R * gainT;
    covariance.noalias() += gainT.transpose() * RK;
}

bool EKFImplementation::linearResidualAndGain(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R) {
    auto y = vectorView(workResidual, H.rows());
    y = z;
    y.noalias() -= H * x.head(H.cols());
    return computeGain(H, R, y);
}

bool EKFImplementation::denseUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R) {
    if (!linearResidualAndGain(z, H, R)) return false;
    applyGain(vectorView(workResidual, H.rows()));
    updateCovariance(H, R, parameters.josephFormUpdate);
    normalizeQuaternionAt(layout.orientationIndex(-1));
    return true;
}

bool EKFImplementation::partialUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R, int first, int count) {
    if (!linearResidualAndGain(z, H, R)) return false;
    const Eigen::Index m = H.rows();
    const auto y = vectorView(workResidual, m);
    const auto gainT = workGainT.view(m, n);
    const auto HP = workHP.view(m, n);
    x.segment(first, count).noalias() += gainT.middleCols(first, count).transpose() * y;
    // With the gain K' = M K (M keeping the corrected entries) the Joseph form
    // (I - K'H) P (I - K'H)^T + K' R K'^T is P - M A - A M + M A M, where
    // A = (HP)^T S^-1 HP: every entry with a corrected row or column loses A,
    // the others stay.
    auto A = workJosephProduct.view(count, n);
    A.noalias() = gainT.middleCols(first, count).transpose() * HP;
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance.middleRows(first, count) -= A;
    const Eigen::Index after = n - first - count;
    covariance.block(0, first, first, count) -= A.leftCols(first).transpose();
    covariance.block(first + count, first, after, count) -= A.rightCols(after).transpose();
    return true;
}

void EKFImplementation::update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
    const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) {
    Eigen::Index m = H.rows();
    auto y = vectorView(workResidual, m);
    y = z - h;
    const bool joseph = parameters.josephFormUpdate;
    // Stacked tracks often share poses: more rows than touched columns carry no more
    // information than the triangular factor of as many rows as columns.
    bool compressed = false;
    if (!joseph && y.allFinite() && H.allFinite()) {
        findTouchedColumns(H);
        if (m > static_cast<Eigen::Index>(touchedColumns.size())) {
            m = compressRows(H, y);
            compressed = true;
        }
    }
    const auto usedH = compressed ? Eigen::Ref<const Eigen::MatrixXd>(workCompressedH.view(m, H.cols())) : H;
    const auto usedY = compressed ? Eigen::Ref<const Eigen::VectorXd>(vectorView(workCompressedResidual, m))
                                  : Eigen::Ref<const Eigen::VectorXd>(y);
    auto R = workR.view(m, m);
    R.setZero();
    R.diagonal().setConstant(sigma * sigma * varianceScale);
    // A NaN residual or a gain from an indefinite S would corrupt the whole state for good.
    if (!usedY.allFinite() || !computeInnovationCovariance(usedH, R)) {
        VEXOLAN_WARN_ONCE("skipping a filter update with a non-finite residual or an unusable innovation "
                          "covariance");
        return;
    }
    if (joseph) {
        correctState(usedY);
        auto gainT = workGainT.view(m, n);
        gainT = workHP.view(m, n);
        innovation.solveInPlace(gainT);
        updateCovariance(usedH, R, true);
        productsValid = false;
    } else {
        correctState(usedY);
        downdateCovariance(m);
    }
    normalizeQuaternions(false);
}

int EKFImplementation::gateResidual(const Eigen::Ref<const Eigen::VectorXd> &h,
    const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) {
    const Eigen::Index m = z.size();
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
    return -1;
}

int EKFImplementation::gateStatistic(Eigen::Index m, double sigma) {
    auto R = workR.view(m, m);
    R.setZero();
    R.diagonal().setConstant(sigma * sigma * varianceScale);
    if (!factorizeInnovation(R)) return 3;
    auto solved = vectorView(workSolve, m);
    solved = vectorView(workResidual, m);
    innovation.solveInPlace(solved);
    // S carries the filter's variance scale while y does not: undo it so the distance is in
    // units of the measurement's true standard deviation and the quantile applies.
    const double statistic = m > 0 ? varianceScale * vectorView(workResidual, m).dot(solved) : 0.0;
    if (!std::isfinite(statistic)) return 3;
    return statistic > chiSquareQuantile95(m) ? 3 : 0;
}

int EKFImplementation::outlierTest(const Eigen::Ref<const Eigen::MatrixXd> &H,
    const Eigen::Ref<const Eigen::VectorXd> &h, const Eigen::Ref<const Eigen::VectorXd> &z, double sigma,
    double rmsThreshold) {
    const int decided = gateResidual(h, z, sigma, rmsThreshold);
    if (decided >= 0) return decided;
    computeProducts(H);
    return gateStatistic(H.rows(), sigma);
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
