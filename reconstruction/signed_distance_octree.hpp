#ifndef VEXOLAN_RECONSTRUCTION_SIGNED_DISTANCE_OCTREE_HPP
#define VEXOLAN_RECONSTRUCTION_SIGNED_DISTANCE_OCTREE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_octree.hpp"

namespace odometry {
struct SlamParameters;
}

namespace reconstruction {

// One world-space point of a key frame's cloud, with what the octree and the colouring need.
struct ReconstructionSample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Points to the side behind the observed surface (the negated cloud normal), or along the ray.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit vector from the camera centre to the point.
    Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
    // R, G, B in 0..1; black for none.
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    // Key frame whose colour image sees the point; 0 for none.
    std::int32_t keyFrameId = 0;
    // From the camera centre, metres.
    float distance = 0.0f;
};

// Finest depth of the octree; cells there are never split.
constexpr int kFinestDepth = 20;

// Morton code of fine coordinates (units of depth-20 cells): bit b of x, y, z goes to bit 3b,
// 3b + 1, 3b + 2. Corners on the far faces set bit 20 of a coordinate, hence bits 60..62.
std::uint64_t mortonCode(std::uint32_t fx, std::uint32_t fy, std::uint32_t fz);
std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code);

// The samples sorted by the Morton code of their depth-20 cell, so that every cell's samples are
// one contiguous range.
struct MortonPointIndex {
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
    float width = 1.0f;
    // Sample indices in ascending code order, and the codes in that order.
    std::vector<std::size_t> order;
    std::vector<std::uint64_t> codes;

    void build(const std::vector<ReconstructionSample> &samples, bool recomputeBounds);
    // The bounding cube of the samples, widened by `margin`; unchanged for no samples.
    void computeBounds(const std::vector<ReconstructionSample> &samples, float margin);
    // [first, last) in `order` of the samples inside the cell.
    std::pair<std::size_t, std::size_t> cellRange(std::uint64_t code, int depth) const;
};

struct OctreeCellKey {
    std::uint64_t code = 0;
    std::int32_t depth = 0;
    bool operator==(const OctreeCellKey &other) const { return code == other.code && depth == other.depth; }
    template <class H> friend H AbslHashValue(H h, const OctreeCellKey &key) {
        return H::combine(std::move(h), key.code, key.depth);
    }
};

struct OctreeCell {
    std::size_t sampleFirst = 0;
    std::size_t sampleLast = 0;
    std::uint8_t hasChildren = 0;
    // Set until the cell holds more samples than the statistics minimum.
    std::uint8_t noData = 1;
    // Signed distance, positive on the camera side.
    float value = 1.0f;
    float weight = 1e-6f;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    Eigen::Vector3f meanPosition = Eigen::Vector3f::Zero();
    // Mean of the samples' non-black colours, R, G, B.
    std::array<std::uint8_t, 3> color{{0, 0, 0}};

    std::size_t sampleCount() const { return sampleLast - sampleFirst; }
};

// The adaptive signed-distance field over the samples' bounding cube: cells split where samples
// are dense, weighted truncated distances accumulated per cell, values at cell corners and a
// local surface estimate. Rebuilt from scratch for every reconstruction.
class SignedDistanceOctree {
public:
    // The group must outlive the octree.
    explicit SignedDistanceOctree(const odometry::SlamParameters &parameters);

    // Sorts the samples into the index (new bounds) and rebuilds both tables from it.
    void build(const std::vector<ReconstructionSample> &samples);
    void buildOctree();
    void refineCell(const OctreeCellKey &key, bool recurse);
    OctreeCell computeCellStatistics(const OctreeCellKey &key);
    bool shouldSplit(const OctreeCellKey &key, const OctreeCell &cell) const;
    void balanceOctree(std::vector<OctreeCellKey> keys);

    // Adds a signed distance with a weight to the deepest existing cell containing p.
    void addSample(const Eigen::Vector3f &p, float signedDistance, float weight);
    // Whether some insertion reached the cell that addSample would give p to: a cell that kept
    // its prior weight holds no observation, and its value is only the prior's.
    bool observed(const Eigen::Vector3f &p) const;
    float cornerValue(std::uint64_t cornerCode, int depth) const;
    // Weighted mean point and normal of the cells around p's nearest corner at the deepest depth
    // that has data; the normal points towards the free side. False when no cell has data.
    bool estimateSurface(const Eigen::Vector3f &p, Eigen::Vector3f &normal, Eigen::Vector3f &point) const;

    // Whether p lies in the octree cube, its faces included.
    bool contains(const Eigen::Vector3f &p) const;
    // Indices of p at a depth: the containing cell (clamped into the cube) or the nearest corner.
    std::array<std::uint32_t, 3> cellIndices(const Eigen::Vector3f &p, int depth) const;
    std::array<std::uint32_t, 3> cornerIndices(const Eigen::Vector3f &p, int depth) const;
    OctreeCellKey cellKey(const Eigen::Vector3f &p, int depth) const;
    std::uint64_t cornerCode(const Eigen::Vector3f &p, int depth) const;
    Eigen::Vector3f cellCenter(const OctreeCellKey &key) const;
    Eigen::Vector3f cornerPosition(std::uint64_t cornerCode) const;
    // Width of a cell at the depth.
    float cellWidth(int depth) const;
    // The existing cells (up to 8) that share the corner at the depth, in corner order.
    template <class Visit> void forEachCellAroundCorner(std::uint64_t cornerCode, int depth, Visit visit) const;

    const OctreeCell *findCell(const OctreeCellKey &key) const;
    // The stored depth of a corner, or -1.
    int cornerDepth(std::uint64_t cornerCode) const;

    const MortonPointIndex &index() const { return pointIndex; }
    const std::vector<ReconstructionSample> &samples() const { return *sampleList; }
    const absl::flat_hash_map<OctreeCellKey, OctreeCell> &cells() const { return cellTable; }
    const absl::flat_hash_map<std::uint64_t, std::int32_t> &cornerDepths() const { return cornerTable; }
    const isoOctree::OctreeBounds &bounds() const { return octreeBounds; }
    int maxDepth() const { return depthLimit; }
    const odometry::SlamParameters &parameters() const { return slamParameters; }

private:
    const odometry::SlamParameters &slamParameters;
    const std::vector<ReconstructionSample> *sampleList = nullptr;
    MortonPointIndex pointIndex;
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
    float width = 1.0f;
    int depthLimit = 1;
    isoOctree::OctreeBounds octreeBounds;
    absl::flat_hash_map<OctreeCellKey, OctreeCell> cellTable;
    absl::flat_hash_map<std::uint64_t, std::int32_t> cornerTable;
};

template <class Visit>
void SignedDistanceOctree::forEachCellAroundCorner(std::uint64_t cornerCode, int depth, Visit visit) const {
    const std::array<std::uint32_t, 3> fine = mortonDecode(cornerCode);
    const int shift = kFinestDepth - depth;
    const std::uint32_t cells = 1u << depth;
    std::array<std::uint32_t, 3> corner;
    for (int axis = 0; axis < 3; ++axis) corner[axis] = fine[axis] >> shift;
    for (int a = 0; a < 8; ++a) {
        std::array<std::uint32_t, 3> cell;
        bool inside = true;
        for (int axis = 0; axis < 3 && inside; ++axis) {
            if ((a >> axis) & 1) {
                inside = corner[axis] != cells;
                cell[axis] = corner[axis];
            } else {
                inside = corner[axis] != 0;
                cell[axis] = corner[axis] - 1;
            }
        }
        if (!inside) continue;
        const OctreeCellKey key{mortonCode(cell[0] << shift, cell[1] << shift, cell[2] << shift), depth};
        if (const OctreeCell *found = findCell(key)) visit(key, *found);
    }
}

} // namespace reconstruction

#endif
