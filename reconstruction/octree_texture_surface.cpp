/*
 * Tells the texturing which key frames see a point, and hands it each vertex's normal and colour.
 * collectVisibility first records the key frame ids of each octree cell; visibleKeyFrames then
 * joins the records of the cells around the point's nearest corner, so before the collection it
 * yields empty sets.
 */
#include "reconstruction/octree_texture_surface.hpp"

#include "util/checked_access.hpp"

namespace reconstruction {

OctreeTextureSurface::OctreeTextureSurface(const SignedDistanceOctree &octree,
                                           const std::vector<VertexAttributes> &attributes)
    : octree(octree), attributes(attributes) {}

void OctreeTextureSurface::collectVisibility() {
    visibility.clear();
    const std::vector<std::size_t> &order = octree.index().order;
    const std::vector<ReconstructionSample> &samples = octree.samples();
    for (const auto &entry : octree.cells()) {
        // A sample's id lands in its cell at each depth, since split cells keep their sample range
        // too; a query at a coarse depth needs no descent.
        absl::flat_hash_set<std::int32_t> &ids = visibility[entry.first];
        for (std::size_t i = entry.second.sampleFirst; i < entry.second.sampleLast; ++i) {
            const std::int32_t id = samples[order[i]].keyFrameId;
            if (id != 0) ids.insert(id);
        }
    }
}

int OctreeTextureSurface::maxDepth() const { return octree.maxDepth(); }

float OctreeTextureSurface::cellWidth(int depth) const { return octree.cellWidth(depth); }

bool OctreeTextureSurface::visibleKeyFrames(const Eigen::Vector3f &position, int depth,
                                            absl::flat_hash_set<std::int32_t> &keyFrameIds) const {
    const std::uint64_t corner = octree.cornerCode(position, depth);
    // No cell this fine touches the corner, or the corner is unknown (-1). The caller's set still
    // holds its old ids then.
    if (octree.cornerDepth(corner) < depth) return false;
    keyFrameIds.clear();
    octree.forEachCellAroundCorner(corner, depth, [&](const OctreeCellKey &key, const OctreeCell &) {
        const auto it = visibility.find(key);
        if (it != visibility.end()) keyFrameIds.insert(it->second.begin(), it->second.end());
    });
    return true;
}

Eigen::Vector3f OctreeTextureSurface::vertexNormal(std::size_t vertex) const {
    return util::at(attributes, vertex).normal;
}

std::array<std::uint8_t, 3> OctreeTextureSurface::vertexColor(std::size_t vertex) const {
    return util::at(attributes, vertex).rgb;
}

} // namespace reconstruction
