#ifndef VEXOLAN_RECONSTRUCTION_ISO_TABLES_HPP
#define VEXOLAN_RECONSTRUCTION_ISO_TABLES_HPP

#include <array>
#include <utility>
#include <vector>

namespace isoOctree {

// Segments of one square configuration: count, then (entry edge, exit edge) twice.
using SquareSegments = std::array<int, 5>;
// Cube edges (0..11) in loop order.
using CubePolygon = std::vector<int>;
using CubePolygonSet = std::vector<CubePolygon>;
using EdgePair = std::pair<int, int>;

// A cube face seen as a unit square: square corner j = u + 2v, square edges 0 (v = 0, 0 to 1),
// 1 (u = 1, 1 to 3), 2 (v = 1, 3 to 2), 3 (u = 0, 2 to 0).
struct FaceSquare {
    // Cube corner of each square corner.
    std::array<int, 4> corners;
    // Cube edge of each square edge.
    std::array<int, 4> edges;
};

// The polygons a cell's 14-bit code stands for, derived from a marching-squares rule on the six
// faces. Built once per process and read-only afterwards.
struct IsoTables {
    std::array<SquareSegments, 16> squareSegments;
    // Entry s | 16: configuration s with the face centre inside.
    std::array<SquareSegments, 32> resolvedSquareSegments;
    std::array<FaceSquare, 6> faceSquares;
    std::vector<CubePolygonSet> cubePolygonSets;
    // One position in cubePolygonSets for every 14-bit code.
    std::vector<int> cubePolygonSetIndex;

    const CubePolygonSet &polygonSet(int cellCode) const {
        return cubePolygonSets[static_cast<std::size_t>(cubePolygonSetIndex[static_cast<std::size_t>(cellCode)])];
    }
    // The oriented cube-edge pairs of the faces of corner configuration `corners` (8 bits), the
    // faces in `joinFaces` (6-bit mask) joining diagonal corners through their centre.
    std::vector<EdgePair> faceSegments(int corners, int joinFaces) const;
};

// The tables, built on first use; concurrent first uses wait for the one build.
const IsoTables &isoTables();

// Chains oriented pairs into closed loops; the pair order fixes where each loop starts.
std::vector<CubePolygon> chainEdgePairs(std::vector<EdgePair> pairs);

} // namespace isoOctree

#endif
