#ifndef VEXOLAN_ODOMETRY_STRUCTURED_JACOBIAN_HPP
#define VEXOLAN_ODOMETRY_STRUCTURED_JACOBIAN_HPP

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace odometry {

// A measurement Jacobian H of rows() x cols() kept as the sum of small dense
// blocks, each on a few consecutive rows and columns, and a low-rank term
// left() * right(). A visual track has this shape: each observation touches
// its own pose, and the triangulated point ties every row to the observing
// poses through one 3-column chain. Products with the covariance then cost a
// few columns per row instead of the whole state. Storage grows but never
// shrinks, so a warm Jacobian is refilled without allocating.
class StructuredJacobian {
public:
    // A block of coefficients at (row, col); blocks may overlap and then add.
    struct Block {
        Eigen::Index row, col, rows, cols;
        // Start of the column-major coefficients in the shared storage.
        std::size_t offset;
    };

    // Empties the Jacobian to rows x cols with no blocks and a zero low-rank term of the given rank.
    void reset(Eigen::Index rows, Eigen::Index cols, Eigen::Index rank);
    // A new zero block; the view is valid until the next addBlock or reset.
    Eigen::Map<Eigen::MatrixXd> addBlock(Eigen::Index row, Eigen::Index col, Eigen::Index rows, Eigen::Index cols);

    Eigen::Index rows() const { return rowCount; }
    Eigen::Index cols() const { return colCount; }
    Eigen::Index rank() const { return rankCount; }
    const std::vector<Block> &blocks() const { return blockList; }
    Eigen::Map<const Eigen::MatrixXd> block(const Block &b) const {
        return {coefficients.data() + b.offset, b.rows, b.cols};
    }
    // The left factor, rows() x rank().
    Eigen::Map<Eigen::MatrixXd> left() { return {leftStorage.data(), rowCount, rankCount}; }
    Eigen::Map<const Eigen::MatrixXd> left() const { return {leftStorage.data(), rowCount, rankCount}; }
    // The right factor, rank() x cols().
    Eigen::Map<Eigen::MatrixXd> right() { return {rightStorage.data(), rankCount, colCount}; }
    Eigen::Map<const Eigen::MatrixXd> right() const { return {rightStorage.data(), rankCount, colCount}; }

    // H += this, for H of rows() x cols().
    void addTo(Eigen::Ref<Eigen::MatrixXd> H) const;
    // Same shape, blocks and coefficients, bit for bit (a NaN never equals).
    bool operator==(const StructuredJacobian &other) const;
    bool operator!=(const StructuredJacobian &other) const { return !(*this == other); }

private:
    Eigen::Index rowCount = 0, colCount = 0, rankCount = 0;
    std::vector<Block> blockList;
    std::vector<double> coefficients;
    std::vector<double> leftStorage, rightStorage;
};

} // namespace odometry

#endif
