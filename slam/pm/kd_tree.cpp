/*
 * Wraps a nanoflann tree so that its types stay out of the header. The tree reads the points
 * through PointSet, which points at the matrix copy inside KdTree; copying a KdTree is therefore
 * disabled.
 */
#include "slam/pm/kd_tree.hpp"

#include <cmath>
#include <limits>

#include <nanoflann.hpp>

namespace slam::pm {
namespace {

struct PointSet {
    const Eigen::Matrix3Xf *points;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
        return (*points)(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
    }
    // False tells nanoflann to compute the bounding box itself.
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointSet>, PointSet, 3, int>;

} // namespace

struct KdTree::Index {
    // Declared before the tree, which keeps a reference to it.
    PointSet set;
    Tree tree;
    explicit Index(const Eigen::Matrix3Xf *points)
        : set{points}, tree(3, set, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
        tree.buildIndex();
    }
};

KdTree::KdTree(const Eigen::MatrixXf &features) : points(features.topRows<3>()) {
    index = std::make_unique<Index>(&points);
}

// Defined here because unique_ptr needs the complete Index to delete it.
KdTree::~KdTree() = default;

// Both output arrays need room for k entries; only those below the returned count are results, as
// the last distance slot is overwritten even when nothing is found.
int KdTree::search(const Eigen::Vector3f &query, int k, float maxSquaredDistance, int *indices,
    float *squaredDistances) const {
    if (k <= 0 || points.cols() == 0) return 0;
    nanoflann::KNNResultSet<float, int, int> result(k);
    result.init(indices, squaredDistances);
    // The result set compares against its last slot until it is full: seeding
    // that slot with the bound prunes the search to the reach (inclusive).
    squaredDistances[k - 1] = std::nextafter(maxSquaredDistance, std::numeric_limits<float>::infinity());
    index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams(32, 0.0f, true));
    // Drops entries past the reach from the far end; the negated test drops NaN distances too.
    int found = static_cast<int>(result.size());
    while (found > 0 && !(squaredDistances[found - 1] <= maxSquaredDistance)) --found;
    return found;
}

} // namespace slam::pm
