#ifndef VEXOLAN_RECONSTRUCTION_ISO_POLYGONS_HPP
#define VEXOLAN_RECONSTRUCTION_ISO_POLYGONS_HPP

#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_octree.hpp"

namespace isoOctree {

using IsoPolygon = std::vector<int>;

// The segment of the 2^(maxDepth + 1) lattice that edge e of the node spans, named by its
// midpoint (which gives its axis, depth and place): x + R (y + R z) with R = 2^21 + 1.
Key edgeKey(const NodeIndex &index, int edge, int maxDepth);

// Finds the surface of a built octree at the level as polygons over shared vertices (unit-cube
// coordinates, appended to `vertices`, loops of vertex indices appended to `polygons`). Cells of
// different sizes share their boundary vertices, so the polygons close up.
void extractPolygons(Octree<float> &octree, float level, std::vector<Eigen::Vector3f> &vertices,
                     std::vector<IsoPolygon> &polygons);

} // namespace isoOctree

#endif
