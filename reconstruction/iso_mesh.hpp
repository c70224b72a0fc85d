#ifndef VEXOLAN_RECONSTRUCTION_ISO_MESH_HPP
#define VEXOLAN_RECONSTRUCTION_ISO_MESH_HPP

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_polygons.hpp"

namespace isoOctree {

// The extracted surface in world coordinates.
struct IsoMesh {
    // Indices into `vertices`; the right-hand normal points from inside to outside.
    std::vector<std::array<std::uint64_t, 3>> triangles;
    std::vector<Eigen::Vector3f> vertices;
};

// Splits a polygon into triangles of local positions 0..n-1 of minimal total area, each keeping
// the polygon's orientation. Appends to `triangles`.
void triangulatePolygon(const std::vector<Eigen::Vector3f> &points, std::vector<std::array<int, 3>> &triangles);

// Replaces `triangles` with the triangles of every polygon, in polygon order.
void triangulatePolygons(const std::vector<Eigen::Vector3f> &vertices, const std::vector<IsoPolygon> &polygons,
                         std::vector<std::array<std::uint64_t, 3>> &triangles);

} // namespace isoOctree

#endif
