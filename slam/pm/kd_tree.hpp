#ifndef VEXOLAN_SLAM_PM_KD_TREE_HPP
#define VEXOLAN_SLAM_PM_KD_TREE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace slam::pm {

// Exact nearest-neighbour search over the first three rows of a feature matrix
// (a copy is kept, so the matrix may change afterwards).
class KdTree {
public:
    explicit KdTree(const Eigen::MatrixXf &features);
    ~KdTree();
    KdTree(const KdTree &) = delete;
    KdTree &operator=(const KdTree &) = delete;

    int size() const { return static_cast<int>(points.cols()); }
    // Up to k nearest points within sqrt(maxSquaredDistance) (inclusive),
    // nearest first; returns how many were written.
    int search(const Eigen::Vector3f &query, int k, float maxSquaredDistance, int *indices,
        float *squaredDistances) const;

private:
    struct Index;
    Eigen::Matrix3Xf points;
    std::unique_ptr<Index> index;
};

} // namespace slam::pm

#endif
