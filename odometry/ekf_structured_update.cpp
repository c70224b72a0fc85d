#include "odometry/ekf_implementation.hpp"

#include "util/error.hpp"

namespace odometry {

namespace {

// HP.middleRows(row) += B P.middleRows(col) for a block B: fixed sizes for the
// blocks of a visual track, so the short inner products unroll.
template <int Rows, int Cols>
bool addBlockTimesRows(Eigen::Ref<Eigen::MatrixXd> HP, const Eigen::Ref<const Eigen::MatrixXd> &B,
    const Eigen::MatrixXd &P, const StructuredJacobian::Block &b) {
    if (b.rows != Rows || b.cols != Cols) return false;
    const Eigen::Matrix<double, Rows, Cols> fixed = B;
    HP.middleRows<Rows>(b.row).noalias() += fixed * P.middleRows<Cols>(b.col);
    return true;
}

// HPHt.middleCols(row) += HP.middleCols(col) B^T for a block B, likewise.
template <int Rows, int Cols>
bool addColumnsTimesBlock(Eigen::Ref<Eigen::MatrixXd> HPHt, const Eigen::Ref<const Eigen::MatrixXd> &HP,
    const Eigen::Ref<const Eigen::MatrixXd> &B, const StructuredJacobian::Block &b) {
    if (b.rows != Rows || b.cols != Cols) return false;
    const Eigen::Matrix<double, Cols, Rows> fixedT = B.transpose();
    HPHt.middleCols<Rows>(b.row).noalias() += HP.middleCols<Cols>(b.col) * fixedT;
    return true;
}

} // namespace

void EKFImplementation::computeProducts(const StructuredJacobian &H) {
    const Eigen::Index m = H.rows(), k = H.cols(), r = H.rank();
    const auto right = H.right();
    workColumnMark.assign(static_cast<std::size_t>(k), 0);
    for (const StructuredJacobian::Block &b : H.blocks())
        for (Eigen::Index c = b.col; c < b.col + b.cols; ++c) workColumnMark[static_cast<std::size_t>(c)] = 1;
    touchedColumns.clear();
    // A column with a NaN counts as touched, so a broken Jacobian still reaches S.
    for (Eigen::Index c = 0; c < k; ++c) {
        auto &mark = workColumnMark[static_cast<std::size_t>(c)];
        if (!mark && r > 0 && !(right.col(c).array() == 0.0).all()) mark = 1;
        if (mark) touchedColumns.push_back(c);
    }
    // The products read the first k rows of P: they still hold while no write has
    // touched the covariance since.
    if (structuredProductsValid && productCovarianceVersion == covarianceVersion && H == productJacobian) return;
    structuredProductsValid = false;
    productsValid = false;

    // Each block reads only the rows of P of its own columns.
    auto HP = workHP.view(m, n);
    HP.setZero();
    for (const StructuredJacobian::Block &b : H.blocks()) {
        const auto B = H.block(b);
        if (addBlockTimesRows<2, 3>(HP, B, P, b) || addBlockTimesRows<2, 4>(HP, B, P, b) ||
            addBlockTimesRows<2, 1>(HP, B, P, b))
            continue;
        HP.middleRows(b.row, b.rows).noalias() += B * P.middleRows(b.col, b.cols);
    }
    // The low-rank term: (U V) P = U (V P), V zero outside the touched columns.
    // Row by row and column by column: with so few rows in V, products of whole
    // matrices would spend more on packing their operands than on multiplying.
    auto VP = workVP.view(r, n);
    for (Eigen::Index c = 0; c < r; ++c) {
        VP.row(c).noalias() = right.row(c) * P.topRows(k);
        HP.noalias() += H.left().col(c) * VP.row(c);
    }

    // H P H^T = (HP) H^T, again block by block and through the low-rank term.
    auto HPHt = workHPHt.view(m, m);
    HPHt.setZero();
    for (const StructuredJacobian::Block &b : H.blocks()) {
        const auto B = H.block(b);
        if (addColumnsTimesBlock<2, 3>(HPHt, HP, B, b) || addColumnsTimesBlock<2, 4>(HPHt, HP, B, b) ||
            addColumnsTimesBlock<2, 1>(HPHt, HP, B, b))
            continue;
        HPHt.middleCols(b.row, b.rows).noalias() += HP.middleCols(b.col, b.cols) * B.transpose();
    }
    auto HPVt = workHPVt.view(m, r);
    for (Eigen::Index c = 0; c < r; ++c) {
        HPVt.col(c).noalias() = HP.leftCols(k) * right.row(c).transpose();
        HPHt.noalias() += HPVt.col(c) * H.left().col(c).transpose();
    }
    productJacobian = H;
    productCovarianceVersion = covarianceVersion;
    structuredProductsValid = true;
}

int EKFImplementation::outlierTest(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
    const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) {
    const int decided = gateResidual(h, z, sigma, rmsThreshold);
    if (decided >= 0) return decided;
    computeProducts(H);
    return gateStatistic(H.rows(), sigma);
}

void EKFImplementation::update(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
    const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) {
    const Eigen::Index m = H.rows();
    auto y = vectorView(workResidual, m);
    y = z - h;
    // The Joseph form needs H itself, and rows outnumbering their columns are first
    // compressed: both take the dense path.
    bool structured = !parameters.josephFormUpdate && y.allFinite();
    if (structured) {
        computeProducts(H);
        structured = m <= static_cast<Eigen::Index>(touchedColumns.size());
    }
    if (!structured) {
        auto dense = workStructuredDense.view(m, H.cols());
        dense.setZero();
        H.addTo(dense);
        update(dense, h, z, sigma);
        return;
    }
    auto R = workR.view(m, m);
    R.setZero();
    R.diagonal().setConstant(sigma * sigma * varianceScale);
    // A gain from an indefinite S would corrupt the whole state for good.
    if (!factorizeInnovation(R)) {
        VEXOLAN_WARN_ONCE("skipping a filter update with a non-finite residual or an unusable innovation "
                          "covariance");
        return;
    }
    correctState(y);
    downdateCovariance(m);
    normalizeQuaternions(false);
}

} // namespace odometry
