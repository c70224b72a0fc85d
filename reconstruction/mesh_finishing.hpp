#ifndef VEXOLAN_RECONSTRUCTION_MESH_FINISHING_HPP
#define VEXOLAN_RECONSTRUCTION_MESH_FINISHING_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_mesh.hpp"
#include "reconstruction/signed_distance_octree.hpp"

namespace reconstruction {

// What the face filter and the texturing need of one extracted vertex.
struct VertexAttributes {
    // Towards the free side; zero without a surface estimate.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Confidence of the colour, 0..1: 1 where it came from fine cells.
    float weight = 0.0f;
    std::array<std::uint8_t, 3> rgb{{0, 0, 0}};
};

// Each vertex's distinct edge partners, in ascending index order.
struct VertexAdjacency {
    std::vector<std::size_t> neighbours;
    // Per vertex, its [begin, end) in `neighbours`.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

// The extractor's callbacks over the signed-distance octree. Whether a cell is split; a cell the
// octree never made warns and counts as a leaf.
bool isRefinedCell(const SignedDistanceOctree &octree, const isoOctree::CellIndex &cell);
// The field at p from its nearest finest corner; an unknown corner warns and counts as free space.
float fieldValue(const SignedDistanceOctree &octree, const Eigen::Vector3f &p);

void buildVertexAdjacency(const isoOctree::IsoMesh &mesh, VertexAdjacency &adjacency);
// Five passes of neighbour averaging that pull the vertices back towards their extracted
// positions and onto the sampled surface (except in the last pass).
void smoothMesh(const SignedDistanceOctree &octree, isoOctree::IsoMesh &mesh, VertexAdjacency &adjacency);
// Normal, colour and colour confidence of a vertex from the samples or cells around it.
VertexAttributes computeVertexAttributes(const SignedDistanceOctree &octree, const Eigen::Vector3f &p);

} // namespace reconstruction

#endif
