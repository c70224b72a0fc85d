#ifndef VEXOLAN_RECONSTRUCTION_ISO_CUBE_HPP
#define VEXOLAN_RECONSTRUCTION_ISO_CUBE_HPP

// Numbering of the corners, edges and faces of one octree cell, shared by the octree, the
// lookup tables and the polygon extraction.
//   corner c = xbit + 2 ybit + 4 zbit
//   edge e: orientation e >> 2 (0 along x, 1 along y, 2 along z); bits e & 1 and (e >> 1) & 1
//           are its offsets on the two other axes, in the order x, y, z
//   face f = 2 axis + side

#include <array>

namespace isoOctree {

constexpr int kCorners = 8;
constexpr int kEdges = 12;
constexpr int kFaces = 6;

constexpr int cornerBit(int corner, int axis) {
    return (corner >> axis) & 1;
}

constexpr int edgeOrientation(int edge) {
    return edge >> 2;
}

// The two axes perpendicular to the edge, lower first.
constexpr std::array<int, 2> edgePerpendicularAxes(int edge) {
    const int o = edgeOrientation(edge);
    return o == 0 ? std::array<int, 2>{1, 2} : o == 1 ? std::array<int, 2>{0, 2} : std::array<int, 2>{0, 1};
}

// Offset (0 or 1) of the edge on a perpendicular axis.
constexpr int edgeOffset(int edge, int axis) {
    const std::array<int, 2> axes = edgePerpendicularAxes(edge);
    return axis == axes[0] ? (edge & 1) : ((edge >> 1) & 1);
}

// The edge's first (lower) and second corner along its orientation.
constexpr std::array<int, 2> edgeCorners(int edge) {
    const int o = edgeOrientation(edge);
    const std::array<int, 2> axes = edgePerpendicularAxes(edge);
    const int first = ((edge & 1) << axes[0]) | (((edge >> 1) & 1) << axes[1]);
    return {first, first | (1 << o)};
}

// The edge that joins two corners differing in one bit.
constexpr int edgeBetween(int cornerA, int cornerB) {
    const int differing = cornerA ^ cornerB;
    const int o = differing == 1 ? 0 : differing == 2 ? 1 : 2;
    const int e = o * 4;
    const std::array<int, 2> axes = edgePerpendicularAxes(e);
    return e + cornerBit(cornerA, axes[0]) + 2 * cornerBit(cornerA, axes[1]);
}

// The first and second face of the edge.
constexpr std::array<int, 2> edgeFaces(int edge) {
    const std::array<int, 2> axes = edgePerpendicularAxes(edge);
    return {2 * axes[0] + (edge & 1), 2 * axes[1] + ((edge >> 1) & 1)};
}

// The four corners of a face in face order.
constexpr std::array<int, 4> faceCorners(int face) {
    const int axis = face >> 1;
    const int s = face & 1;
    if (axis == 0) return {s, s + 2, s + 4, s + 6};
    if (axis == 1) return {2 * s, 2 * s + 1, 2 * s + 4, 2 * s + 5};
    return {4 * s, 4 * s + 1, 4 * s + 2, 4 * s + 3};
}

} // namespace isoOctree

#endif
