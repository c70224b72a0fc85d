#ifndef VEXOLAN_RECONSTRUCTION_OCTREE_TEXTURE_SURFACE_HPP
#define VEXOLAN_RECONSTRUCTION_OCTREE_TEXTURE_SURFACE_HPP

#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "reconstruction/mesh_finishing.hpp"
#include "reconstruction/signed_distance_octree.hpp"
#include "reconstruction/texture_selection.hpp"

namespace reconstruction {

// The signed-distance octree and the finished vertices as texture selection sees them: which key
// frames' coloured samples fell into the cells around a point, and each vertex's normal and
// colour. Both referenced objects must outlive it.
class OctreeTextureSurface : public TextureSurface {
public:
    OctreeTextureSurface(const SignedDistanceOctree &octree, const std::vector<VertexAttributes> &attributes);

    // Collects, for every cell of the octree, the key frames whose colour images see its samples.
    // Needed again after every rebuild of the octree.
    void collectVisibility();

    int maxDepth() const override;
    float cellWidth(int depth) const override;
    bool visibleKeyFrames(const Eigen::Vector3f &position, int depth,
                          absl::flat_hash_set<std::int32_t> &keyFrameIds) const override;
    Eigen::Vector3f vertexNormal(std::size_t vertex) const override;
    std::array<std::uint8_t, 3> vertexColor(std::size_t vertex) const override;

private:
    const SignedDistanceOctree &octree;
    const std::vector<VertexAttributes> &attributes;
    absl::flat_hash_map<OctreeCellKey, absl::flat_hash_set<std::int32_t>> visibility;
};

} // namespace reconstruction

#endif
