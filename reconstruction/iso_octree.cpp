/*
 * Samples a scalar field into an adaptive octree, classifies its leaves against a level and finds
 * neighbouring cells. buildTree stores one value per distinct corner in a table keyed by position;
 * computeCellCodes reads that table, so it must run after the build. Cursors move a node and its
 * grid index together, which gives a leaf traversal without a stack. Neighbours come either from
 * recursive climbs through the parents or from 3x3x3 blocks cached per depth, which
 * resetNeighbourCache must size before neighbourBlock is used.
 */
#include "reconstruction/iso_octree.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "reconstruction/iso_cube.hpp"

namespace isoOctree {
namespace {

// Three axes of 21 bits fill 63 bits of the key, so a corner coordinate must stay below 2^21 or it
// would run into the next axis.
constexpr int kKeyBitsPerAxis = 21;

int neighbourEntry(int i, int j, int k) {
    return i * 9 + j * 3 + k;
}

void resetCodes(OctNode &node) {
    node.cellCode = 0;
    if (!node.children) return;
    for (int j = 0; j < 8; ++j) resetCodes(node.children[j]);
}

} // namespace

OctNode::~OctNode() {
    delete[] children;
}

int OctNode::initChildren() {
    delete[] children;
    children = nullptr;
    OctNode *block = new (std::nothrow) OctNode[8];
    if (!block) {
        std::fputs("Failed to initialize children in OctNode::initChildren\n", stderr);
        std::abort();
    }
    for (int j = 0; j < 8; ++j) block[j].parent = this;
    children = block;
    return 1;
}

void descendToFirstLeaf(NodeCursor &cursor) {
    while (cursor.node->children) {
        cursor.node = &cursor.node->children[0];
        cursor.index = cursor.index.child(0);
    }
}

// Leaves the current subtree: climbs while the node is a last child, then steps to the next
// sibling. From child 7 of child 2 it goes to child 3 of the grandparent. At the end it returns
// false with the cursor on the root.
bool nextBranch(NodeCursor &cursor) {
    while (cursor.node->parent && cursor.node->childPosition() == 7) {
        cursor.node = cursor.node->parent;
        cursor.index = cursor.index.parent();
    }
    if (!cursor.node->parent) return false;
    const int sibling = cursor.node->childPosition() + 1;
    cursor.node = &cursor.node->parent->children[sibling];
    cursor.index = cursor.index.parent().child(sibling);
    return true;
}

bool nextLeaf(NodeCursor &cursor) {
    if (!nextBranch(cursor)) return false;
    descendToFirstLeaf(cursor);
    return true;
}

// Bits 0 to 7 mark corners below the level and bits 8 to 13 faces whose mean is below it; a value
// equal to the level does not count as below. With all corners below, all 14 bits are set: 0x3FFF.
int cellCodeFromValues(const std::array<float, 8> &values, float level) {
    int code = 0;
    for (int c = 0; c < kCorners; ++c) {
        if (values[c] < level) code |= 1 << c;
    }
    if (code == 0) return 0;
    if (code == 0xFF) return 0x3FFF;
    for (int f = 0; f < kFaces; ++f) {
        const std::array<int, 4> corners = faceCorners(f);
        // faceCorners lists the shared corners in the same order for both sides of a face, so two
        // cells of equal size get the same float sum and the same face bit.
        const float sum = ((values[corners[0]] + values[corners[1]]) + values[corners[2]]) + values[corners[3]];
        if (sum < 4.0f * level) code |= 1 << (8 + f);
    }
    return code;
}

Octree<float>::Octree(int maxDepth) : maxDepth_(maxDepth) {
    if (maxDepth_ > kMaxSupportedDepth) {
        std::fprintf(stderr, "IsoOctree WARNING: maxDepth %d clamped to %d\n", maxDepth_, kMaxSupportedDepth);
        maxDepth_ = kMaxSupportedDepth;
    }
}

// Corners are expressed on the finest grid, so cells of different depths share keys. With maxDepth
// 5, coordinate 1 plus bit 1 at depth 2 gives 2 << 3 = 16, and 0 plus 1 at depth 1 gives 1 << 4 =
// 16.
Key Octree<float>::cornerKey(const NodeIndex &index, int corner) const {
    const int shift = maxDepth_ - index.depth;
    std::uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint64_t halved = static_cast<std::uint64_t>(index.coordinate(axis) + cornerBit(corner, axis)) << shift;
        key |= halved << (kKeyBitsPerAxis * axis);
    }
    return static_cast<Key>(key);
}

float Octree<float>::cornerValue(const NodeIndex &index, int corner) const {
    const Key key = cornerKey(index, corner);
    const auto found = cornerValues_.find(key);
    if (found != cornerValues_.end()) return found->second;
    std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
                 static_cast<long long>(key));
    return 1.0f;
}

void Octree<float>::buildTree(Traverser &traverser, OctNode &node, const NodeIndex &index) {
    const OctreeBounds &bounds = traverser.bounds();
    // Positions follow a fixed mix of single and double precision so that a corner shared by
    // cells of different depths gets the same world position whichever cell evaluates it.
    const float w = static_cast<float>(1.0 / std::ldexp(1.0, index.depth));
    std::array<float, 8> values;
    for (int c = 0; c < kCorners; ++c) {
        const Key key = cornerKey(index, c);
        auto found = cornerValues_.find(key);
        if (found == cornerValues_.end()) {
            std::array<float, 3> world;
            for (int axis = 0; axis < 3; ++axis) {
                const float bit = static_cast<float>(cornerBit(c, axis));
                const float local = (bit - 0.5f) * w + (static_cast<float>(index.coordinate(axis)) + 0.5f) * w;
                world[axis] = static_cast<float>((static_cast<double>(local) - 0.5) * static_cast<double>(bounds.width) +
                                                 static_cast<double>(bounds.center[axis]));
            }
            found = cornerValues_.emplace(key, traverser.value(world[0], world[1], world[2])).first;
        }
        values[c] = found->second;
    }
    // Checked after the corners are sampled, so cells at the depth limit have their values in the
    // table as well.
    if (index.depth >= maxDepth_) return;
    const CellIndex cell{index.x, index.y, index.z, index.depth};
    if (!traverser.isRefined(cell, values)) return;
    if (!node.children) node.initChildren();
    for (int j = 0; j < 8; ++j) buildTree(traverser, node.children[j], index.child(j));
}

void Octree<float>::computeCellCodes(float level) {
    resetCodes(root_);
    forEachLeaf(root_, [&](const NodeCursor &leaf) {
        std::array<float, 8> values;
        for (int c = 0; c < kCorners; ++c) values[c] = cornerValue(leaf.index, c);
        leaf.node->cellCode = cellCodeFromValues(values, level);
        if (!leaf.node->parent) return;
        // Corner c of a node's child c is the node's own corner c: pass the bit up for as long as
        // that holds.
        const int c = leaf.node->childPosition();
        if (!(leaf.node->cellCode & (1 << c))) return;
        // Child 3 of child 3 sets bit 3 in both its parent and its grandparent; child 3 of child 5
        // stops at its parent.
        for (OctNode *ancestor = leaf.node->parent; ancestor; ancestor = ancestor->parent) {
            ancestor->cellCode |= 1 << c;
            if (!ancestor->parent || ancestor->childPosition() != c) break;
        }
    });
}

// A neighbour inside the same parent is the sibling with the axis bit flipped; otherwise the
// parent's own neighbour is searched. The result may be a coarser leaf, and is null at the root
// cell's boundary.
OctNode *Octree<float>::faceNeighbour(OctNode *node, int axis, int side) {
    if (!node->parent) return nullptr;
    const int c = node->childPosition();
    const int across = c ^ (1 << axis);
    if (cornerBit(c, axis) != side) return &node->parent->children[across];
    OctNode *parentNeighbour = faceNeighbour(node->parent, axis, side);
    if (!parentNeighbour) return nullptr;
    if (parentNeighbour->children) return &parentNeighbour->children[across];
    return parentNeighbour;
}

// Unlike faceNeighbour, returns only a node of the same depth, and null where the diagonal cell is
// coarser or outside the root. inside0 and inside1 tell whether the step stays within the parent
// on each axis, which decides whose child is taken.
OctNode *Octree<float>::edgeNeighbour(OctNode *node, int edge) {
    if (!node->parent) return nullptr;
    const std::array<int, 2> axes = edgePerpendicularAxes(edge);
    const int c = node->childPosition();
    const int target = c ^ (1 << axes[0]) ^ (1 << axes[1]);
    const bool inside0 = cornerBit(c, axes[0]) != edgeOffset(edge, axes[0]);
    const bool inside1 = cornerBit(c, axes[1]) != edgeOffset(edge, axes[1]);
    OctNode *source = nullptr;
    if (inside0 && inside1) {
        source = node->parent;
    } else if (inside1) {
        source = faceNeighbour(node->parent, axes[0], edgeOffset(edge, axes[0]));
    } else if (inside0) {
        source = faceNeighbour(node->parent, axes[1], edgeOffset(edge, axes[1]));
    } else {
        source = edgeNeighbour(node->parent, edge);
    }
    if (!source || !source->children) return nullptr;
    return &source->children[target];
}

void Octree<float>::resetNeighbourCache() {
    neighbours.clear();
    neighbourDepth = -1;
    if (maxDepth_ >= 0) {
        neighbourDepth = maxDepth_;
        neighbours.assign(static_cast<std::size_t>(maxDepth_) + 1, NeighbourBlock());
    }
}

void Octree<float>::clearNeighbourBlocks(int depth) {
    for (int d = depth; d <= neighbourDepth; ++d) neighbours[d].clear();
}

// The depth passed in must be the node's own, with the root at 0. Each depth caches the block
// around one node, held in entry 13, so siblings reuse their parent's block. A later call for
// another node of that depth overwrites the returned block.
const NeighbourBlock &Octree<float>::neighbourBlock(OctNode *node, int depth) {
    NeighbourBlock &block = neighbours[depth];
    if (block.nodes[13] == node) return block;
    block.clear();
    if (!node->parent) {
        block.nodes[13] = node;
        block.index = NodeIndex{};
        return block;
    }
    const NeighbourBlock &parentBlock = neighbourBlock(node->parent, depth - 1);
    const int c = node->childPosition();
    block.index = parentBlock.index.child(c);
    // Entry offset o on an axis lies at child-grid position bit + o (-1..2) of the parent's
    // grid: parent offset floor of half of it, child bit its low bit.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                const int offsets[3] = {i - 1, j - 1, k - 1};
                int parentEntry[3];
                int child = 0;
                for (int axis = 0; axis < 3; ++axis) {
                    const int position = cornerBit(c, axis) + offsets[axis];
                    // Integer division truncates toward 0, so -1 needs its own case. Bit 0 with
                    // offset -1 gives parent entry 0 and child bit 1; bit 1 with offset 1 gives
                    // position 2, so parent entry 2 and child bit 0.
                    parentEntry[axis] = (position >= 0 ? position / 2 : -1) + 1;
                    child |= (position & 1) << axis;
                }
                OctNode *source = parentBlock.nodes[neighbourEntry(parentEntry[0], parentEntry[1], parentEntry[2])];
                if (source && source->children) block.nodes[neighbourEntry(i, j, k)] = &source->children[child];
            }
        }
    }
    return block;
}

} // namespace isoOctree
