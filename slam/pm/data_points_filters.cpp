/*
 * Thins point clouds and gives them surface normals. Each filter leaves its input alone and
 * returns a new cloud, so results pass from one filter to the next as named descriptors. Turning
 * normals towards the observer needs both "normals" and "observationDirections" to be present
 * already, or the lookup throws InvalidField. The two filters that create normals share
 * estimateNormals, where an all-zero column means that no normal was found.
 */
#include "slam/pm/data_points_filters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/pm/errors.hpp"
#include "slam/pm/kd_tree.hpp"
#include "slam/pm/module_makers.hpp"
#include "slam/pm/module_parameters.hpp"

namespace slam::pm {
namespace {

// Subsamples by an octree over the cloud's bounding cube: a node splits into
// eight while it holds more than one point and is wider than the cell size;
// each leaf keeps its first point. Points with a coordinate that is not finite
// cannot be placed in a cell and are dropped.
class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(const Parameters &parameters) {
        const ModuleParameters read("OctreeGridDataPointsFilter", parameters, {"maxSizeByNode", "buildParallel"});
        maxSize = read.number("maxSizeByNode", 0.01);
        // Accepted for the chain's configuration; the tree is always built on the calling thread.
        read.flag("buildParallel", true);
        // Negated so that NaN is refused along with zero and negative sizes.
        if (!(maxSize > 0)) throw InvalidElement("OctreeGridDataPointsFilter: maxSizeByNode must be positive");
    }

    DataPoints filter(const DataPoints &input) override {
        std::vector<int> indices;
        indices.reserve(input.getNbPoints());
        // Inverted infinite bounds make the first finite point set both corners.
        Eigen::Vector3d lower = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        Eigen::Vector3d upper = -lower;
        for (int i = 0; i < input.getNbPoints(); ++i) {
            const Eigen::Vector3d p = input.features.col(i).head<3>().cast<double>();
            if (!p.allFinite()) continue;
            indices.push_back(i);
            lower = lower.cwiseMin(p);
            upper = upper.cwiseMax(p);
        }
        std::vector<int> kept;
        // Without a finite point the bounds are still infinite and split would read from an empty
        // range.
        if (!indices.empty()) {
            const Eigen::Vector3d centre = 0.5 * (lower + upper);
            // Half the longest side makes the cell a cube that covers the box on every axis: a 4 x
            // 2 x 1 box gives 2.
            const double half = 0.5 * (upper - lower).maxCoeff();
            split(input, indices.begin(), indices.end(), centre, half, kept);
        }
        // Leaves are appended in octant order; sorting the indices restores the input order of the
        // points.
        std::sort(kept.begin(), kept.end());
        return input.select(kept);
    }

private:
    using Iterator = std::vector<int>::iterator;

    // Reorders the indices of [begin, end) in place and appends one index per leaf. The range must
    // not be empty, since a leaf reads *begin. Halving the cell ends the recursion even for
    // coinciding points: with maxSize 0.3, a cube of side 1 splits to 0.5 and then to 0.25, where
    // it stops.
    void split(const DataPoints &cloud, Iterator begin, Iterator end, const Eigen::Vector3d &centre, double half,
        std::vector<int> &kept) const {
        if (end - begin <= 1 || !(2 * half > maxSize)) {
            kept.push_back(*begin);
            return;
        }
        // Stable partitions keep the original order inside each child, so a
        // leaf's first point is its point of smallest index.
        Iterator bounds[9];
        // Child c will own [bounds[c], bounds[c + 1]); bit 0 of c is the upper half in x, bit 1 in
        // y and bit 2 in z.
        bounds[0] = begin;
        bounds[8] = end;
        // A point exactly on the centre plane goes to the upper half.
        const auto below = [&](int axis) {
            return [&cloud, &centre, axis](int i) { return cloud.features(axis, i) < centre[axis]; };
        };
        // The passes must run in the order z, y, x, as each one splits ranges set by the one
        // before: first bound 4, then 2 and 6, then the odd ones.
        bounds[4] = std::stable_partition(begin, end, below(2));
        for (int z = 0; z < 2; ++z) bounds[2 + 4 * z] = std::stable_partition(bounds[4 * z], bounds[4 * z + 4], below(1));
        for (int j = 0; j < 4; ++j) bounds[2 * j + 1] = std::stable_partition(bounds[2 * j], bounds[2 * j + 2], below(0));
        for (int child = 0; child < 8; ++child) {
            // Skipping empty children keeps the rule that split gets at least one point.
            if (bounds[child] == bounds[child + 1]) continue;
            // The signs follow the same bits as the partitions: child 5 is (1, -1, 1), upper in x
            // and z, lower in y.
            const Eigen::Vector3d offset((child & 1) ? 1 : -1, (child & 2) ? 1 : -1, (child & 4) ? 1 : -1);
            split(cloud, bounds[child], bounds[child + 1], centre + 0.5 * half * offset, 0.5 * half, kept);
        }
    }

    double maxSize = 0.01;
};

// Adds "normals", or overwrites them, and keeps every point, including those whose normal is zero.
class SurfaceNormalFilter : public DataPointsFilter {
public:
    explicit SurfaceNormalFilter(const Parameters &parameters) {
        const ModuleParameters read("SurfaceNormalDataPointsFilter", parameters, {"knn", "maxDist"});
        neighbours = read.integer("knn", 5);
        maxDistance = static_cast<float>(read.number("maxDist", std::numeric_limits<double>::infinity()));
        if (neighbours < 1) throw InvalidElement("SurfaceNormalDataPointsFilter: knn must be at least 1");
    }
    DataPoints filter(const DataPoints &input) override {
        DataPoints output = input;
        output.addDescriptor("normals", estimateNormals(input, neighbours, maxDistance));
        return output;
    }

private:
    int neighbours = 5;
    float maxDistance = 0;
};

// Adds "observationDirections": from each point towards the origin of the cloud's frame.
class ObservationDirectionFilter : public DataPointsFilter {
public:
    explicit ObservationDirectionFilter(const Parameters &parameters) {
        const ModuleParameters read("ObservationDirectionDataPointsFilter", parameters, {});
    }
    DataPoints filter(const DataPoints &input) override {
        DataPoints output = input;
        // The vector to the origin is the negated position, left unnormalised: (2, 0, 1) gives
        // (-2, 0, -1).
        output.addDescriptor("observationDirections", -input.features.topRows<3>());
        return output;
    }
};

// Turns each normal to face its observation direction.
class OrientNormalsFilter : public DataPointsFilter {
public:
    explicit OrientNormalsFilter(const Parameters &parameters) {
        const ModuleParameters read("OrientNormalsDataPointsFilter", parameters, {});
    }
    DataPoints filter(const DataPoints &input) override {
        DataPoints output = input;
        // The directions are copied, but normals is a view, so the flips below write straight into
        // output.
        const Eigen::MatrixXf directions = output.getDescriptorViewByName("observationDirections");
        auto normals = output.getDescriptorViewByName("normals");
        for (int i = 0; i < output.getNbPoints(); ++i) {
            // Only the sign matters, so the direction's length has no effect: normal (0, 0, 1)
            // with direction (0, 0, -5) gives -5 and is flipped. A zero normal stays zero.
            if (normals.col(i).dot(directions.col(i)) < 0) normals.col(i) = -normals.col(i);
        }
        return output;
    }
};

// Normals from the principal components of the 10 nearest neighbours; points
// whose neighbourhood gives no normal are dropped, so every output point has one.
class SpectralDecompositionFilter : public DataPointsFilter {
public:
    explicit SpectralDecompositionFilter(const Parameters &parameters) {
        const ModuleParameters read("SpectralDecompositionDataPointsFilter", parameters,
            {"keepLabels", "keepLambdas", "keepTensors"});
        // Only the normals are kept; labels, eigenvalues and tensors are never added.
        read.flag("keepLabels", false);
        read.flag("keepLambdas", false);
        read.flag("keepTensors", false);
    }
    DataPoints filter(const DataPoints &input) override {
        const Eigen::Matrix3Xf normals =
            estimateNormals(input, neighbourCount, std::numeric_limits<float>::infinity());
        std::vector<int> kept;
        for (int i = 0; i < input.getNbPoints(); ++i) {
            // An exact comparison works because estimateNormals leaves columns without a normal at
            // their initial zeros.
            if (!(normals.col(i).array() == 0).all()) kept.push_back(i);
        }
        // The normals have one column per input point, so they are added before the selection,
        // which then drops points and normals together.
        DataPoints withNormals = input;
        withNormals.addDescriptor("normals", normals);
        return withNormals.select(kept);
    }

private:
    static constexpr int neighbourCount = 10;
};

} // namespace

Eigen::Matrix3Xf estimateNormals(const DataPoints &cloud, int neighbours, float maxDistance) {
    const int n = cloud.getNbPoints();
    Eigen::Matrix3Xf normals = Eigen::Matrix3Xf::Zero(3, n);
    if (n == 0) return normals;
    const KdTree tree(cloud.features);
    // Both buffers are reused for each point; only the first found entries belong to the current
    // one.
    std::vector<int> indices(neighbours);
    std::vector<float> distances(neighbours);
    // The search takes a squared radius; an infinite distance stays infinite when squared, so it
    // sets no limit.
    const float maxSquared = maxDistance * maxDistance;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3f p = cloud.features.col(i).head<3>();
        const int found = tree.search(p, neighbours, maxSquared, indices.data(), distances.data());
        // Fewer than three points do not fix a plane; the column stays zero.
        if (found < 3) continue;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int j = 0; j < found; ++j) mean += cloud.features.col(indices[j]).head<3>().cast<double>();
        mean /= found;
        // The sum is not divided by the count, as scaling the matrix does not change its
        // eigenvectors.
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (int j = 0; j < found; ++j) {
            const Eigen::Vector3d d = cloud.features.col(indices[j]).head<3>().cast<double>() - mean;
            covariance += d * d.transpose();
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
        // The solver sorts eigenvalues in increasing order, so column 0 is the direction of least
        // spread: for neighbours all at z = 1 it is the z axis, with either sign.
        Eigen::Vector3f normal = solver.eigenvectors().col(0).cast<float>().normalized();
        // p is also the vector from the origin to the point, so a positive product means the
        // normal faces away: p (0, 0, 1) with normal (0, 0, 1) becomes (0, 0, -1).
        if (normal.dot(p) > 0) normal = -normal;
        normals.col(i) = normal;
    }
    return normals;
}

// Throws InvalidElement from the constructor when maxSizeByNode is not positive.
std::shared_ptr<DataPointsFilter> makeOctreeGridFilter(const Parameters &parameters) {
    return std::make_shared<OctreeGridFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeSurfaceNormalFilter(const Parameters &parameters) {
    return std::make_shared<SurfaceNormalFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeObservationDirectionFilter(const Parameters &parameters) {
    return std::make_shared<ObservationDirectionFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeOrientNormalsFilter(const Parameters &parameters) {
    return std::make_shared<OrientNormalsFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeSpectralDecompositionFilter(const Parameters &parameters) {
    return std::make_shared<SpectralDecompositionFilter>(parameters);
}

} // namespace slam::pm
