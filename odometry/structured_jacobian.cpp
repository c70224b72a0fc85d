/*
 * Fills, expands and compares a Jacobian whose block coefficients sit end to end in one vector,
 * each block finding its own by offset, while the two low-rank factors have storage of their own.
 */
#include "odometry/structured_jacobian.hpp"

#include <algorithm>

namespace odometry {

void StructuredJacobian::reset(Eigen::Index rows, Eigen::Index cols, Eigen::Index rank) {
    rowCount = rows;
    colCount = cols;
    rankCount = rank;
    blockList.clear();
    coefficients.clear();
    leftStorage.assign(static_cast<std::size_t>(rows * rank), 0.0);
    rightStorage.assign(static_cast<std::size_t>(rank * cols), 0.0);
}

Eigen::Map<Eigen::MatrixXd> StructuredJacobian::addBlock(
    Eigen::Index row, Eigen::Index col, Eigen::Index rows, Eigen::Index cols) {
    // The block records an offset, not a pointer, because the resize may move the coefficients.
    // After a first block of 2 x 3, the next one starts at 6.
    const std::size_t offset = coefficients.size();
    blockList.push_back({row, col, rows, cols, offset});
    coefficients.resize(offset + static_cast<std::size_t>(rows * cols), 0.0);
    return {coefficients.data() + offset, rows, cols};
}

void StructuredJacobian::addTo(Eigen::Ref<Eigen::MatrixXd> H) const {
    for (const Block &b : blockList) H.block(b.row, b.col, b.rows, b.cols) += block(b);
    // H must not share storage with the factors, since noalias writes the product straight into
    // it.
    if (rankCount > 0) H.noalias() += left() * right();
}

bool StructuredJacobian::operator==(const StructuredJacobian &other) const {
    const auto sameBlock = [](const Block &a, const Block &b) {
        // Offsets follow the order of the addBlock calls, so equal sums built in another order can
        // compare unequal.
        return a.row == b.row && a.col == b.col && a.rows == b.rows && a.cols == b.cols && a.offset == b.offset;
    };
    return rowCount == other.rowCount && colCount == other.colCount && rankCount == other.rankCount &&
           std::equal(blockList.begin(), blockList.end(), other.blockList.begin(), other.blockList.end(), sameBlock) &&
           coefficients == other.coefficients && leftStorage == other.leftStorage &&
           rightStorage == other.rightStorage;
}

} // namespace odometry
