#ifndef VEXOLAN_SLAM_ICP_CHAIN_HPP
#define VEXOLAN_SLAM_ICP_CHAIN_HPP

#include <map>
#include <memory>

#include "codegen/parameter_groups.hpp"
#include "slam/pm/icp.hpp"
#include "util/point_cloud.hpp"
#include "util/pose.hpp"

namespace slam {

// Drops the points whose normal is exactly (0, 0, 0), keeping the others in
// order; a NaN component counts as non-zero. A cloud without normals is a
// fatal error.
class RemovePointsWithoutNormalsDataPointsFilter : public pm::DataPointsFilter {
public:
    pm::DataPoints filter(const pm::DataPoints &input) override;
};

// The part of the ICP aligner that needs no map: the module chain built from
// the parameters, the conversion and caching of key-frame clouds, moving
// clouds, and one alignment with its overlap and conditioning tests. Not
// thread-safe: every call may change the chain's state.
class IcpChain {
public:
    // Keeps a reference to the parameters, which must outlive the chain.
    explicit IcpChain(const odometry::SlamParameters &parameters);

    // The cloud in the aligner's form: positions, "pad" 1, and the normals that
    // the settings ask for (copied, estimated or from the spectral filter),
    // subsampled by the grid.
    pm::DataPoints convertPointCloud(const util::PointCloud &cloud) const;
    // The grid filter's output when the grid is on and the cloud not empty.
    void gridSubsample(pm::DataPoints &cloud) const;
    // Moves the cloud by the pose; a matrix that is not rigid is first made
    // rigid. False, with the cloud unchanged, when the move fails.
    bool applyTransformation(pm::DataPoints &cloud, const util::Pose &pose) const;

    // A key frame's converted cloud, moved by the pose (left as it is when the
    // pose is the identity); empty without a cloud or when the move fails.
    // With caching on, a conversion is kept per key-frame id for as long as
    // the same cloud is asked for under that id.
    pm::DataPoints keyFrameCloud(int id, const std::shared_ptr<const util::PointCloud> &cloud,
        const util::Pose &pose);

    // Aligns reading B to reference A (both in map coordinates), writing the
    // correction of B as a pose; true when the run passed the overlap and the
    // conditioning tests.
    bool align(const pm::DataPoints &a, const pm::DataPoints &b, util::Pose &correction, float minOverlap,
        float minEigenvalueRatio, bool fourDof, const char *label);
    // The share of the smaller cloud that finds a weighted match in the other,
    // B first moved by the pose.
    float overlapRatio(const pm::DataPoints &a, const pm::DataPoints &b, const util::Pose &pose);

    const pm::ICP &icp() const { return chain; }
    bool hasGridFilter() const { return gridFilter != nullptr; }
    bool hasSpectralFilter() const { return spectralFilter != nullptr; }
    bool hasFourDofMinimizer() const { return minimizer4Dof != nullptr; }
    bool estimatesNormals() const { return surfaceNormalFilter != nullptr; }
    bool isCached(int id) const { return cloudCache.count(id) > 0; }
    std::size_t cacheSize() const { return cloudCache.size(); }

private:
    // Warns, once per process, when normal estimation left too few of a
    // cloud's points (under the minimum count, or under half) to align it.
    void warnIfTooFewNormals(int subsampled, int withNormals) const;

    struct CacheEntry {
        std::shared_ptr<const util::PointCloud> source;
        pm::DataPoints cloud;
    };

    const odometry::SlamParameters &parameters;
    pm::ICP chain;
    std::map<int, CacheEntry> cloudCache;
    std::shared_ptr<pm::DataPointsFilter> gridFilter;
    std::shared_ptr<pm::DataPointsFilter> spectralFilter;
    std::shared_ptr<pm::Transformation> rigidTransformation;
    std::shared_ptr<pm::ErrorMinimizer> minimizer4Dof;
    std::shared_ptr<pm::ErrorMinimizer> minimizer6Dof;
    std::shared_ptr<pm::DataPointsFilter> surfaceNormalFilter;
    std::shared_ptr<pm::DataPointsFilter> observationDirectionFilter;
    std::shared_ptr<pm::DataPointsFilter> orientNormalsFilter;
};

} // namespace slam

#endif
