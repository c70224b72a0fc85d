/*
 * Turns the level surface of a built octree into polygons whose corners index one shared vertex
 * list. Two walks over the leaves do the work. The first follows sign-changing leaf edges to the
 * finest segment crossing the surface and stores one vertex per segment key. The second builds
 * loops of those keys: a leaf at the deepest level reads them from the polygon tables, while a
 * coarser leaf gathers segments face by face, joins loose ends and chains the result. Both walks
 * need the cell codes, and the vertex table carries the first walk's result into the second.
 */
#include "reconstruction/iso_polygons.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_cube.hpp"
#include "reconstruction/iso_tables.hpp"

namespace isoOctree {
namespace {

// A candidate vertex: the finest sign-changing segment of an edge.
struct EdgeRoot {
    // The cell that owns the segment, which can be a finer cell beside the leaf where the search
    // began.
    OctNode *node = nullptr;
    int edge = 0;
    // Equal keys mean the same segment in space whichever cell found it, so roots are compared by
    // key and not by node.
    Key key = 0;
    NodeIndex index;
};

// A segment end on the current coarse leaf. The balance is the number of segments starting at the
// root minus the number ending there: a root passed through once has 1 - 1 = 0, a loose start has
// +1.
struct RootEntry {
    EdgeRoot root;
    int balance = 0;
};

using KeyPair = std::pair<Key, Key>;

// Reads corner bits alone, so it also works on inner nodes, whose codes carry the inside corners
// but no face bits.
bool changesSign(const OctNode &node, int edge) {
    const std::array<int, 2> corners = edgeCorners(edge);
    return ((node.cellCode >> corners[0]) & 1) != ((node.cellCode >> corners[1]) & 1);
}

// The face two edges share: the first edge's first face if the second edge lies on it, else its
// second face if so, else none (-1).
int commonFace(int edgeA, int edgeB) {
    // Two different cube edges lie together on at most one face, so the order of the tests matters
    // only when both edges are the same.
    const std::array<int, 2> a = edgeFaces(edgeA);
    const std::array<int, 2> b = edgeFaces(edgeB);
    if (a[0] == b[0] || a[0] == b[1]) return a[0];
    if (a[1] == b[0] || a[1] == b[1]) return a[1];
    return -1;
}

// State of one extraction. The vertex table lasts through both passes, whereas segments, roots and
// pairs are refilled for every coarse leaf. The octree and both output lists are held by reference
// and must outlive the object.
class PolygonExtractor {
public:
    PolygonExtractor(Octree<float> &octree, float level, std::vector<Eigen::Vector3f> &vertices,
                     std::vector<IsoPolygon> &polygons)
        : octree(octree), tables(isoTables()), level(level), maxDepth(octree.maxDepth()), vertices(vertices),
          polygons(polygons) {}

    // The order matters: sign tests read the cell codes, and the polygon pass looks up vertex
    // indices that the root pass has to have stored for all leaves, since a loop may use a segment
    // owned by a neighbour.
    void run() {
        octree.resetNeighbourCache();
        octree.computeCellCodes(level);
        forEachLeaf(octree.root(), [this](const NodeCursor &leaf) { collectLeafRoots(leaf.node, leaf.index); });
        forEachLeaf(octree.root(), [this](const NodeCursor &leaf) { collectLeafPolygons(leaf.node, leaf.index); });
    }

private:
    EdgeRoot makeRoot(OctNode *node, const NodeIndex &index, int edge) const {
        return EdgeRoot{node, edge, edgeKey(index, edge, maxDepth), index};
    }

    // Follows an edge to its finest part that changes sign, moving into a subdivided cell around
    // the edge where there is one. Cells sharing the edge thus arrive at the same segment and key.
    // Every recursion goes one level deeper, so the search ends at maxDepth or at an edge that no
    // surrounding cell splits.
    std::optional<EdgeRoot> findEdgeRoot(OctNode *node, NodeIndex index, int edge) const {
        if (!changesSign(*node, edge)) return std::nullopt;
        if (index.depth == maxDepth) return makeRoot(node, index, edge);
        if (!node->children) {
            // The edge may be split in a finer neighbour of the same depth that shares it.
            bool replaced = false;
            for (const int face : edgeFaces(edge)) {
                const int axis = face >> 1;
                const int side = face & 1;
                OctNode *neighbour = Octree<float>::faceNeighbour(node, axis, side);
                // The neighbour may be a coarser leaf, but one with children has the same depth,
                // so moving the index by a single step is enough.
                if (neighbour && neighbour->children) {
                    node = neighbour;
                    // The neighbour sees the edge on its opposite side along this axis: an edge on
                    // the upper x side of cell x = 3 is on the lower x side of cell x = 4. Bit 1
                    // holds the offset on the first perpendicular axis, bit 2 that on the second.
                    edge ^= axis == edgePerpendicularAxes(edge)[0] ? 1 : 2;
                    index = index.stepped(axis, side ? 1 : -1);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                // At most four cells of this size meet at an edge. Neither face neighbour is split
                // here, which leaves the diagonal one.
                OctNode *neighbour = Octree<float>::edgeNeighbour(node, edge);
                if (neighbour && neighbour->children) {
                    const std::array<int, 2> axes = edgePerpendicularAxes(edge);
                    for (const int axis : axes) index = index.stepped(axis, edgeOffset(edge, axis) ? 1 : -1);
                    node = neighbour;
                    // The diagonal cell lies across both perpendicular axes, so both offsets flip.
                    edge ^= 3;
                }
            }
        }
        if (node->children) {
            const std::array<int, 2> corners = edgeCorners(edge);
            // The child at each end corner holds one half of the edge under the same edge number.
            // The ends differ in sign and the midpoint agrees with one of them, so one half
            // changes sign: inside, inside, outside selects the second.
            for (const int corner : corners) {
                if (auto root = findEdgeRoot(&node->children[corner], index.child(corner), edge)) return root;
            }
            std::fputs("IsoOctree ERROR: Failed to find root index\n", stderr);
            return std::nullopt;
        }
        return makeRoot(node, index, edge);
    }

    // Interpolates linearly between the segment's end corners in unit-cube coordinates. The index
    // stored in the root is needed here because the owning node does not know its own place.
    Eigen::Vector3f rootPosition(const EdgeRoot &root) const {
        const float w = static_cast<float>(1.0 / std::ldexp(1.0, root.index.depth));
        const std::array<int, 2> corners = edgeCorners(root.edge);
        const float a = octree.cornerValue(root.index, corners[0]);
        const float b = octree.cornerValue(root.index, corners[1]);
        Eigen::Vector3f p1;
        Eigen::Vector3f p2;
        for (int axis = 0; axis < 3; ++axis) {
            // At depth 2, w is 0.25; coordinate 1 gives the centre 0.375 and the two corner
            // positions 0.25 and 0.5.
            const float centre = (static_cast<float>(root.index.coordinate(axis)) + 0.5f) * w;
            p1[axis] = (static_cast<float>(cornerBit(corners[0], axis)) * w - w * 0.5f) + centre;
            p2[axis] = (static_cast<float>(cornerBit(corners[1], axis)) * w - w * 0.5f) + centre;
        }
        // The fraction of the way from the first corner to the second. With level 0, a = -1 and b
        // = 3 it is -1 / -4 = 0.25. The ends lie on different sides of the level, which keeps the
        // divisor from being zero.
        const float t = (a - level) / (a - b);
        Eigen::Vector3f point;
        for (int axis = 0; axis < 3; ++axis) point[axis] = p2[axis] * t + p1[axis] * (1.0f - t);
        return point;
    }

    void collectLeafRoots(OctNode *leaf, const NodeIndex &index) {
        // No inside corner means no edge can change sign. A cell with all corners inside passes
        // this test but is skipped edge by edge below.
        if (leaf->cellCode == 0) return;
        for (int e = 0; e < kEdges; ++e) {
            if (!changesSign(*leaf, e)) continue;
            const std::optional<EdgeRoot> root = findEdgeRoot(leaf, index, e);
            if (!root) {
                std::fputs("IsoOctree ERROR: Failed to get root index\n", stderr);
                continue;
            }
            if (vertexTable.find(root->key) == vertexTable.end()) {
                // The index is taken before the vertex is appended, so it is the position the
                // vertex is about to get, also when the list already held vertices on entry.
                vertexTable.emplace(root->key, static_cast<int>(vertices.size()));
                vertices.push_back(rootPosition(*root));
            }
        }
    }

    // Depends on the root pass having stored the key; an unknown key yields index 0.
    int vertexOf(Key key) const {
        const auto found = vertexTable.find(key);
        return found == vertexTable.end() ? 0 : found->second;
    }

    void collectLeafPolygons(OctNode *leaf, const NodeIndex &index) {
        // Nothing around a deepest leaf can be finer, so its edges are already the final segments
        // and the table's loops can be used unchanged.
        if (index.depth == maxDepth) {
            Key lastKey = 0;
            for (const CubePolygon &edges : tables.polygonSet(leaf->cellCode)) {
                IsoPolygon polygon(edges.size(), 0);
                for (std::size_t k = 0; k < edges.size(); ++k) {
                    const std::optional<EdgeRoot> root = findEdgeRoot(leaf, index, edges[k]);
                    if (!root) {
                        std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", static_cast<long long>(lastKey));
                        continue;
                    }
                    lastKey = root->key;
                    polygon[k] = vertexOf(root->key);
                }
                polygons.push_back(std::move(polygon));
            }
            return;
        }
        collectCoarseLeafPolygons(leaf, index);
    }

    // A coarser leaf takes each face's segments from the finer side when the neighbour across it
    // is subdivided, so that its polygons meet the finer cells' without cracks.
    void collectCoarseLeafPolygons(OctNode *leaf, const NodeIndex &index) {
        const int depth = index.depth;
        octree.scratchDepth = depth;
        // A block centred on another node is of no use here, so it and the deeper blocks are
        // emptied before the lookup, while coarser ones keep their content.
        if (!octree.neighbourBlockCentredOn(leaf, depth)) octree.clearNeighbourBlocks(depth);
        const NeighbourBlock *block = &octree.neighbourBlock(leaf, depth);
        segments.clear();
        for (int axis = 0; axis < 3; ++axis) {
            for (int side = 0; side < 2; ++side) {
                // Entry 13 is the centre, and one step along x, y or z moves 9, 3 or 1 entries:
                // the upper x neighbour is entry 22.
                const int stride = axis == 0 ? 9 : axis == 1 ? 3 : 1;
                OctNode *neighbour = block->nodes[13 + (side ? stride : -stride)];
                if (neighbour && neighbour->children) {
                    // The shared face is the neighbour's opposite one: the leaf's face 1 (upper x)
                    // is face 0 of the cell beyond it.
                    collectFaceSegments(neighbour, index.stepped(axis, side ? 1 : -1), 2 * axis + (1 - side), true);
                } else {
                    collectFaceSegments(leaf, index, 2 * axis + side, false);
                }
            }
        }

        pairs.clear();
        roots.clear();
        for (const auto &segment : segments) {
            pairs.emplace_back(segment.first.key, segment.second.key);
            // A segment counts +1 at its start and -1 at its end, so in a set of closed loops
            // every root comes out at zero.
            roots.try_emplace(segment.first.key, RootEntry{segment.first, 0}).first->second.balance += 1;
            roots.try_emplace(segment.second.key, RootEntry{segment.second, 0}).first->second.balance -= 1;
        }
        // Gaps must be closed first, because chaining only follows pairs that are in the list.
        closeGaps();
        chainSegments();
    }

    // Descends through the children touching the face to the leaves there, then keeps those
    // polygon sides that lie on it. An inner node contributes nothing itself.
    void collectFaceSegments(OctNode *node, const NodeIndex &index, int face, bool reversed) {
        if (node->children) {
            for (const int corner : faceCorners(face)) {
                collectFaceSegments(&node->children[corner], index.child(corner), face, reversed);
            }
            return;
        }
        for (const CubePolygon &edges : tables.polygonSet(node->cellCode)) {
            for (std::size_t k = 0; k < edges.size(); ++k) {
                const int first = edges[k];
                // The modulo closes the loop: in a triangle the side after k = 2 leads back to
                // edge 0.
                const int second = edges[(k + 1) % edges.size()];
                if (commonFace(first, second) != face) continue;
                const std::optional<EdgeRoot> a = findEdgeRoot(node, index, first);
                if (a) lastKeyA = a->key;
                const std::optional<EdgeRoot> b = findEdgeRoot(node, index, second);
                if (b) lastKeyB = b->key;
                if (!a || !b) {
                    std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n", static_cast<long long>(lastKeyA),
                                 static_cast<long long>(lastKeyB));
                    continue;
                }
                // The neighbour lies on the other side of the face and winds its segments the
                // opposite way, so they are turned to match the leaf's own.
                if (reversed) {
                    segments.emplace_back(*b, *a);
                } else {
                    segments.emplace_back(*a, *b);
                }
            }
        }
    }

    // Where a coarse edge without a sign change has roots on both of its finer halves, the face
    // segments leave those two roots unbalanced: join each to its partner on the other half.
    void closeGaps() {
        // The list grows inside the loop, so the size is read again each time and added pairs are
        // visited too. The pair is copied because appending may move the storage.
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const KeyPair pair = pairs[i];
            const Key a = pair.first;
            auto foundA = roots.find(a);
            if (foundA == roots.end()) {
                std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(a));
            } else if (foundA->second.balance != 0) {
                const std::optional<EdgeRoot> partner = findPairedRoot(foundA->second.root);
                if (!partner) {
                    std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                                 static_cast<long long>(a), foundA->second.balance);
                } else if (auto foundP = roots.find(partner->key); foundP != roots.end()) {
                    // The new pair ends at a and starts at its partner: a loose start of +1 drops
                    // to 0 and the partner's -1 rises to 0.
                    pairs.emplace_back(partner->key, a);
                    foundP->second.balance += 1;
                    foundA->second.balance -= 1;
                } else {
                    std::fputs("IsoOctree ERROR: Vertex pair not in list\n", stderr);
                }
            }
            const Key b = pair.second;
            auto foundB = roots.find(b);
            if (foundB == roots.end()) {
                std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(b));
            } else if (foundB->second.balance != 0) {
                const std::optional<EdgeRoot> partner = findPairedRoot(foundB->second.root);
                if (!partner) {
                    std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                                 static_cast<long long>(b), foundB->second.balance);
                } else if (auto foundP = roots.find(partner->key); foundP != roots.end()) {
                    // The mirrored case: b is a loose end at -1, so the new pair starts there and
                    // ends at the partner.
                    pairs.emplace_back(b, partner->key);
                    foundB->second.balance += 1;
                    foundP->second.balance -= 1;
                } else {
                    std::fputs("IsoOctree WARNING: Vertex pair not in list\n", stderr);
                }
            }
        }
    }

    // The root on the other half of the first coarser edge, containing this one, that does not
    // change sign.
    std::optional<EdgeRoot> findPairedRoot(const EdgeRoot &root) const {
        const std::array<int, 2> corners = edgeCorners(root.edge);
        OctNode *node = root.node;
        NodeIndex index = root.index;
        while (node->parent) {
            const int position = node->childPosition();
            // The edge is half of the parent's edge only if the node sits at one of that edge's
            // two end corners; otherwise there is no coarser edge to climb to.
            if (position != corners[0] && position != corners[1]) break;
            OctNode *parent = node->parent;
            const NodeIndex parentIndex = index.parent();
            // The parent's edge has equal ends although this half changes sign, so the other half
            // must change sign as well and holds the partner.
            if (((parent->cellCode >> corners[0]) & 1) == ((parent->cellCode >> corners[1]) & 1)) {
                const int other = position == corners[0] ? corners[1] : corners[0];
                return findEdgeRoot(&parent->children[other], parentIndex.child(other), root.edge);
            }
            node = parent;
            index = parentIndex;
        }
        return std::nullopt;
    }

    // Consumes the pairs into loops. Each loop starts from one pair and grows at both ends,
    // accepting pairs in either direction, until no remaining pair fits.
    void chainSegments() {
        const auto removeAt = [this](std::size_t i) {
            // Moves the last pair into the hole, so removal is cheap but the order of the pairs is
            // not kept.
            pairs[i] = pairs.back();
            pairs.pop_back();
        };
        while (!pairs.empty()) {
            const KeyPair first = pairs[0];
            removeAt(0);
            Key front = first.second;
            Key back = first.first;
            std::vector<Key> forward;
            std::vector<Key> backward;
            std::size_t i = pairs.size();
            while (i > 0) {
                const KeyPair pair = pairs[i - 1];
                bool matched = true;
                if (pair.first == front) {
                    forward.push_back(pair.first);
                    front = pair.second;
                } else if (pair.second == front) {
                    forward.push_back(pair.second);
                    front = pair.first;
                } else if (pair.second == back) {
                    back = pair.first;
                    backward.push_back(back);
                } else if (pair.first == back) {
                    back = pair.second;
                    backward.push_back(back);
                } else {
                    matched = false;
                }
                if (matched) {
                    removeAt(i - 1);
                    // An end has moved, so pairs rejected earlier may fit now and the scan starts
                    // over.
                    i = pairs.size();
                } else {
                    --i;
                }
            }
            IsoPolygon polygon;
            polygon.reserve(backward.size() + 1 + forward.size());
            // Backward keys were collected outwards from the first pair and are therefore read in
            // reverse. For (A,B), (B,C), (C,A) taken forward the loop is A, B, C; the final front,
            // A again, is not added.
            for (auto key = backward.rbegin(); key != backward.rend(); ++key) polygon.push_back(vertexOf(*key));
            polygon.push_back(vertexOf(first.first));
            for (const Key key : forward) polygon.push_back(vertexOf(key));
            polygons.push_back(std::move(polygon));
        }
    }

    Octree<float> &octree;
    const IsoTables &tables;
    const float level;
    const int maxDepth;
    std::vector<Eigen::Vector3f> &vertices;
    std::vector<IsoPolygon> &polygons;
    // Segment key to position in the vertex list; filled by the root pass and only read by the
    // polygon pass.
    absl::flat_hash_map<Key, int> vertexTable;

    // Per coarse leaf, kept to reuse their storage.
    std::vector<std::pair<EdgeRoot, EdgeRoot>> segments;
    absl::flat_hash_map<Key, RootEntry> roots;
    // Directed segments as (start key, end key), including the joins added for gaps; empty again
    // once chaining is done.
    std::vector<KeyPair> pairs;
    // Keys last found for the two ends of a face segment, for the message of a missing one.
    Key lastKeyA = 0;
    Key lastKeyB = 0;
};

} // namespace

// With maxDepth 3, a depth 1 cell at coordinate 1 has shift 2: along the edge the midpoint is 3 <<
// 2 = 12 of 16, and across it the lower side is 1 << 3 = 8 of 16.
Key edgeKey(const NodeIndex &index, int edge, int maxDepth) {
    // Coordinates run from 0 to 2^21 inclusive at the greatest supported depth, so the radix has
    // to be one more than 2^21 to keep the three digits apart.
    constexpr std::uint64_t kRadix = (std::uint64_t{1} << 21) + 1;
    const int o = edgeOrientation(edge);
    const int shift = maxDepth - index.depth;
    std::uint64_t lattice[3];
    lattice[o] = (2 * static_cast<std::uint64_t>(index.coordinate(o)) + 1) << shift;
    for (const int axis : edgePerpendicularAxes(edge)) {
        lattice[axis] = static_cast<std::uint64_t>(index.coordinate(axis) + edgeOffset(edge, axis)) << (shift + 1);
    }
    // The sum can pass 2^63, so it is formed unsigned; the cast may give a negative key, but
    // different segments still get different keys.
    return static_cast<Key>(lattice[0] + kRadix * (lattice[1] + kRadix * lattice[2]));
}

// The vertex table starts empty on every call, so vertices already in the list are kept but not
// matched against new ones.
void extractPolygons(Octree<float> &octree, float level, std::vector<Eigen::Vector3f> &vertices,
                     std::vector<IsoPolygon> &polygons) {
    PolygonExtractor(octree, level, vertices, polygons).run();
}

} // namespace isoOctree
