/*
 * Builds, once per process, the lookup tables that turn a 14-bit cell code into the polygons
 * crossing the cell. The work goes from square to cube: segments for the 16 corner patterns of a
 * square, a second pairing for the two ambiguous patterns, and a mapping of the squares onto the
 * cube's faces. For a corner pattern and a choice of joined faces, the segments of all six faces
 * are then chained into closed loops of cube edges. Codes that differ only in face bits without
 * effect share one stored set.
 */
#include "reconstruction/iso_tables.hpp"

#include <mutex>

#include "reconstruction/iso_cube.hpp"

namespace isoOctree {
namespace {

// Corner j sits at (j & 1, j >> 1), so these edges walk once around the square, counter-clockwise
// in (u, v).
constexpr std::array<std::array<int, 2>, 4> kSquareEdgeCorners{{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};
constexpr int kJoinBit = 16;

// Pairs each edge where the walk enters the inside with one where it leaves. A closed walk enters
// as often as it leaves, so both lists have equal length. The entry holds the count, then the
// pairs: s = 1 gives one segment from edge 3 to edge 0.
std::array<SquareSegments, 16> buildSquareSegments() {
    std::array<SquareSegments, 16> table{};
    for (int s = 0; s < 16; ++s) {
        std::vector<int> entries;
        std::vector<int> exits;
        for (int k = 0; k < 4; ++k) {
            const bool firstInside = (s >> kSquareEdgeCorners[k][0]) & 1;
            const bool secondInside = (s >> kSquareEdgeCorners[k][1]) & 1;
            if (!firstInside && secondInside) entries.push_back(k);
            if (firstInside && !secondInside) exits.push_back(k);
        }
        SquareSegments &entry = table[s];
        entry.fill(0);
        entry[0] = static_cast<int>(entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            entry[1 + 2 * k] = entries[k];
            entry[2 + 2 * k] = exits[k];
        }
    }
    return table;
}

// The corner where two square edges meet, or -1 for opposite edges. Entries and exits alternate
// around an ambiguous square, so the pairs passed from the resolving step are adjacent.
int sharedSquareCorner(int edgeA, int edgeB) {
    for (int a : kSquareEdgeCorners[edgeA]) {
        for (int b : kSquareEdgeCorners[edgeB]) {
            if (a == b) return a;
        }
    }
    return -1;
}

// A configuration with two inside corners on a diagonal has two pairings of its four crossings:
// each inside corner cut off alone, or both joined by a band through the centre. The face bit
// (centre inside) picks the joining one.
std::array<SquareSegments, 32> buildResolvedSquareSegments(const std::array<SquareSegments, 16> &plain) {
    std::array<SquareSegments, 32> table{};
    for (int s = 0; s < 16; ++s) {
        table[s] = plain[s];
        table[s | kJoinBit] = plain[s];
        // Patterns with fewer than two segments have a single pairing, so both halves of the table
        // hold the same entry.
        if (plain[s][0] != 2) continue;
        const int a0 = plain[s][1], b0 = plain[s][2], a1 = plain[s][3], b1 = plain[s][4];
        const SquareSegments swapped{2, a0, b1, a1, b0};
        const int cutOff = sharedSquareCorner(a0, b0);
        // If the first pair cuts off an inside corner, the plain pairing separates the inside
        // corners and the swapped one joins them. For s = 6, edges 0 and 1 meet at inside corner
        // 1; for s = 9, edges 1 and 0 meet at outside corner 1, so the roles are exchanged.
        if ((s >> cutOff) & 1) {
            table[s | kJoinBit] = swapped;
        } else {
            table[s] = swapped;
        }
    }
    return table;
}

// Faces on x use (u, v) = (y, z), faces on y (x, 1 - z), faces on z (x, y).
std::array<FaceSquare, 6> buildFaceSquares() {
    std::array<FaceSquare, 6> squares{};
    for (int f = 0; f < kFaces; ++f) {
        const int axis = f >> 1;
        const int side = f & 1;
        for (int j = 0; j < 4; ++j) {
            const int u = j & 1;
            const int v = (j >> 1) & 1;
            int bits[3];
            bits[axis] = side;
            if (axis == 0) {
                bits[1] = u;
                bits[2] = v;
            } else if (axis == 1) {
                bits[0] = u;
                // Flipping z makes the walk counter-clockwise seen from the positive side of y, as
                // on the other axes; the winding rule in faceSegments depends on it. Face 2, j = 1
                // has x = 1, y = 0, z = 1, hence cube corner 5.
                bits[2] = 1 - v;
            } else {
                bits[0] = u;
                bits[1] = v;
            }
            squares[f].corners[j] = bits[0] + 2 * bits[1] + 4 * bits[2];
        }
        for (int k = 0; k < 4; ++k) {
            squares[f].edges[k] = edgeBetween(squares[f].corners[kSquareEdgeCorners[k][0]],
                                              squares[f].corners[kSquareEdgeCorners[k][1]]);
        }
    }
    return squares;
}

// Corners 1 and 2 (s = 6) and corners 0 and 3 (s = 9) are the two diagonals.
bool isAmbiguousSquare(int s) {
    return s == 6 || s == 9;
}

// Gathers the face's four corner bits into square order. Face 1 has corners 1, 3, 5, 7, so a cube
// with corners 1 and 3 inside gives s = 3.
int squareConfiguration(const FaceSquare &square, int corners) {
    int s = 0;
    for (int j = 0; j < 4; ++j) s |= ((corners >> square.corners[j]) & 1) << j;
    return s;
}

// The square tables and face squares come first, because faceSegments reads them while the polygon
// sets are built.
void buildCubePolygonTables(IsoTables &tables) {
    tables.squareSegments = buildSquareSegments();
    tables.resolvedSquareSegments = buildResolvedSquareSegments(tables.squareSegments);
    tables.faceSquares = buildFaceSquares();
    tables.cubePolygonSetIndex.assign(1 << 14, -1);

    std::size_t setCount = 0;
    for (int i = 0; i < 256; ++i) {
        int ambiguous = 0;
        for (int f = 0; f < kFaces; ++f) ambiguous += isAmbiguousSquare(squareConfiguration(tables.faceSquares[f], i));
        // One set for every choice of joined faces: a pattern with three ambiguous faces needs 2^3
        // = 8. Counting ahead lets the list be reserved in one go.
        setCount += std::size_t{1} << ambiguous;
    }
    tables.cubePolygonSets.clear();
    tables.cubePolygonSets.reserve(setCount);

    for (int i = 0; i < 256; ++i) {
        std::vector<int> ambiguousFaces;
        std::vector<int> otherFaces;
        for (int f = 0; f < kFaces; ++f) {
            (isAmbiguousSquare(squareConfiguration(tables.faceSquares[f], i)) ? ambiguousFaces : otherFaces).push_back(f);
        }
        // Bit t of k decides whether the t-th ambiguous face is joined.
        for (int k = 0; k < (1 << ambiguousFaces.size()); ++k) {
            int join = 0;
            for (std::size_t t = 0; t < ambiguousFaces.size(); ++t) {
                if ((k >> t) & 1) join |= 1 << ambiguousFaces[t];
            }
            const int position = static_cast<int>(tables.cubePolygonSets.size());
            tables.cubePolygonSets.push_back(chainEdgePairs(tables.faceSegments(i, join)));
            // Face bits of unambiguous faces do not change the polygons.
            for (int v = 0; v < (1 << otherFaces.size()); ++v) {
                int faces = join;
                for (std::size_t t = 0; t < otherFaces.size(); ++t) {
                    if ((v >> t) & 1) faces |= 1 << otherFaces[t];
                }
                // Joined and other face bits together run through all 64 values for each of the
                // 256 corner patterns, so every one of the 2^14 entries gets a position.
                tables.cubePolygonSetIndex[static_cast<std::size_t>((faces << 8) | i)] = position;
            }
        }
    }
}

} // namespace

// The square walk is counter-clockwise seen from the positive side of the axis, which is outside
// the cube for upper faces but inside for lower ones; hence the pairs of lower faces are reversed.
std::vector<EdgePair> IsoTables::faceSegments(int corners, int joinFaces) const {
    std::vector<EdgePair> pairs;
    for (int f = 0; f < kFaces; ++f) {
        int s = squareConfiguration(faceSquares[f], corners);
        if ((joinFaces >> f) & 1) s |= kJoinBit;
        const SquareSegments &segments = resolvedSquareSegments[s];
        for (int k = 0; k < segments[0]; ++k) {
            const int entry = faceSquares[f].edges[segments[1 + 2 * k]];
            const int exit = faceSquares[f].edges[segments[2 + 2 * k]];
            // One winding on every face, so that all loops share one orientation: from the
            // inside corners towards the outside ones by the right-hand rule.
            if (f & 1) {
                pairs.emplace_back(entry, exit);
            } else {
                pairs.emplace_back(exit, entry);
            }
        }
    }
    return pairs;
}

// Works on its own copy of the pairs and uses them up. Every edge is expected in exactly two
// pairs, so a chain ends where it began: (0,3), (3,8), (8,0) gives 0, 3, 8, and the returning 0 is
// not added again.
std::vector<CubePolygon> chainEdgePairs(std::vector<EdgePair> pairs) {
    std::vector<CubePolygon> loops;
    const auto removeAt = [&pairs](std::size_t i) {
        pairs[i] = pairs.back();
        pairs.pop_back();
    };
    while (!pairs.empty()) {
        const EdgePair first = pairs[0];
        removeAt(0);
        CubePolygon loop{first.first};
        int openEnd = first.second;
        std::size_t i = pairs.size();
        while (i > 0) {
            const EdgePair pair = pairs[i - 1];
            if (pair.first == openEnd || pair.second == openEnd) {
                loop.push_back(openEnd);
                openEnd = pair.first == openEnd ? pair.second : pair.first;
                removeAt(i - 1);
                // The open end has changed, so all remaining pairs are tried again.
                i = pairs.size();
            } else {
                --i;
            }
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

// Concurrent first callers wait until one of them has built the tables. The object is static, so
// callers may keep the reference.
const IsoTables &isoTables() {
    static IsoTables tables;
    static std::once_flag built;
    std::call_once(built, [] { buildCubePolygonTables(tables); });
    return tables;
}

} // namespace isoOctree
