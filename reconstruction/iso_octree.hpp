#ifndef VEXOLAN_RECONSTRUCTION_ISO_OCTREE_HPP
#define VEXOLAN_RECONSTRUCTION_ISO_OCTREE_HPP

#include <array>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace isoOctree {

// Keys are exact up to this depth; deeper trees are clamped to it.
constexpr int kMaxSupportedDepth = 20;

using Key = std::int64_t;

// A node's place: 0 <= x, y, z < 2^depth in the unit cube.
struct NodeIndex {
    int depth = 0;
    int x = 0;
    int y = 0;
    int z = 0;

    int coordinate(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    NodeIndex child(int j) const { return {depth + 1, 2 * x + (j & 1), 2 * y + ((j >> 1) & 1), 2 * z + ((j >> 2) & 1)}; }
    NodeIndex parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
    // The same-depth index one step along an axis.
    NodeIndex stepped(int axis, int step) const {
        NodeIndex index = *this;
        (axis == 0 ? index.x : axis == 1 ? index.y : index.z) += step;
        return index;
    }
};

struct OctNode {
    OctNode() = default;
    OctNode(const OctNode &) = delete;
    OctNode &operator=(const OctNode &) = delete;
    ~OctNode();

    // Replaces the children with a fresh block of eight leaves; ends the process when the block
    // cannot be allocated. Returns 1.
    int initChildren();
    // Position of this node in its parent's block; the node must have a parent.
    int childPosition() const { return static_cast<int>(this - parent->children); }

    OctNode *parent = nullptr;
    // Block of eight, child j at position j; null for a leaf.
    OctNode *children = nullptr;
    // Bits 0..7: corner inside; bits 8..13: face centre inside (leaves only).
    int cellCode = 0;
};

// The cube to mesh in world units and the deepest level allowed.
struct OctreeBounds {
    std::array<float, 3> center{{0.0f, 0.0f, 0.0f}};
    float width = 1.0f;
    int maxDepth = 0;
};

struct CellIndex {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int32_t depth = 0;
};

// The same-depth nodes around a centre node: entry i*9 + j*3 + k is offset (i-1, j-1, k-1);
// entry 13 is the centre.
struct NeighbourBlock {
    std::array<OctNode *, 27> nodes{};
    NodeIndex index;
    void clear() { nodes.fill(nullptr); }
};

struct IsoMesh;

template <class Real> class Octree;

// The adaptive octree over which the surface is extracted. It evaluates the traverser's field
// once per distinct cell corner and classifies every leaf by its inside corners.
template <> class Octree<float> {
public:
    // The field and the refinement, supplied by the caller. The octree never deletes it.
    class Traverser {
    public:
        // Must stay valid and unchanged during an extraction.
        virtual const OctreeBounds &bounds() = 0;
        // Called for every node above the deepest level once its corner values are known.
        virtual bool isRefined(const CellIndex &cell, const std::array<float, 8> &cornerValues) = 0;
        // The field at a world position; negative is inside.
        virtual float value(float x, float y, float z) = 0;

    protected:
        ~Traverser() = default;
    };

    // Extracts the zero level of the traverser's field as a triangle mesh in world coordinates,
    // replacing the mesh's content.
    static void extractMesh(Traverser &traverser, IsoMesh &mesh);

    // A maxDepth beyond kMaxSupportedDepth is clamped with a warning.
    explicit Octree(int maxDepth);

    // Builds the subtree of `node` depth first, evaluating corners not yet in the table.
    void buildTree(Traverser &traverser, OctNode &node, const NodeIndex &index);
    // Codes every leaf against the level and propagates inside corners to the ancestors.
    void computeCellCodes(float level);

    // The corner's point of the 2^(maxDepth + 1) lattice, halved, 21 bits per axis.
    Key cornerKey(const NodeIndex &index, int corner) const;
    // The corner's value; a corner missing from the table warns and counts as 1.
    float cornerValue(const NodeIndex &index, int corner) const;

    // Same-depth node across a face, or the coarser leaf there, or null.
    static OctNode *faceNeighbour(OctNode *node, int axis, int side);
    // Same-depth node sharing the edge diagonally, or null.
    static OctNode *edgeNeighbour(OctNode *node, int edge);
    // The cached block around a node of the given depth.
    const NeighbourBlock &neighbourBlock(OctNode *node, int depth);
    // Discards the neighbour cache and allocates one empty block per depth.
    void resetNeighbourCache();
    bool neighbourBlockCentredOn(const OctNode *node, int depth) const { return neighbours[depth].nodes[13] == node; }
    // Empties the blocks of every depth from `depth` to the neighbour depth.
    void clearNeighbourBlocks(int depth);

    int maxDepth() const { return maxDepth_; }
    OctNode &root() { return root_; }
    const absl::flat_hash_map<Key, float> &cornerValues() const { return cornerValues_; }

    int neighbourDepth = -1;
    // Depth of the leaf the polygon pass is working on.
    int scratchDepth = 0;

private:
    std::vector<NeighbourBlock> neighbours;
    int maxDepth_;
    OctNode root_;
    absl::flat_hash_map<Key, float> cornerValues_;
};

// A node with its index, as the depth-first walks carry them.
struct NodeCursor {
    OctNode *node = nullptr;
    NodeIndex index;
};

// From a node with children, down child 0 to a leaf.
void descendToFirstLeaf(NodeCursor &cursor);
// Climbs past last children and steps to the next sibling; false when the walk ends.
bool nextBranch(NodeCursor &cursor);
// The next leaf in depth-first order; false when there is none.
bool nextLeaf(NodeCursor &cursor);

// Calls visit(cursor) for every leaf below the root in depth-first order (children 0..7).
template <class Visit> void forEachLeaf(OctNode &root, Visit visit) {
    NodeCursor cursor{&root, NodeIndex{}};
    descendToFirstLeaf(cursor);
    do {
        visit(static_cast<const NodeCursor &>(cursor));
    } while (nextLeaf(cursor));
}

// The 14-bit code of a cell from its eight corner values (corner order) against the level.
int cellCodeFromValues(const std::array<float, 8> &values, float level);

} // namespace isoOctree

#endif
