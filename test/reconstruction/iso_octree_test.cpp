#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "reconstruction/iso_cube.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_polygons.hpp"
#include "test/reconstruction/iso_fields.hpp"

namespace reconstruction_test {
namespace {

using isoOctree::NodeIndex;
using isoOctree::OctNode;
using Octree = isoOctree::Octree<float>;

RefineRule refineOnly(std::function<bool(const CellIndex &)> which) {
    return [which](const CellIndex &cell, const std::array<float, 8> &) { return which(cell); };
}

const Field kPositive = [](const Eigen::Vector3f &) { return 1.0f; };

struct CallCountCase {
    int maxDepth;
    bool refineRoot;
    long long valueCalls;
    int refineCalls;
};

TEST(IsoOctreeTest, EachCornerIsEvaluatedOnce) {
    // maxDepth, refine the root, value calls, isRefined calls.
    const std::vector<CallCountCase> cases{{0, true, 8, 0}, {3, false, 8, 1}, {1, true, 27, 1}, {2, true, 27, 9}};
    for (const CallCountCase &c : cases) {
        FieldTraverser traverser(unitBounds(c.maxDepth), kPositive,
                                 refineOnly([&](const CellIndex &cell) { return c.refineRoot && cell.depth == 0; }));
        Octree octree(c.maxDepth);
        octree.buildTree(traverser, octree.root(), NodeIndex{});
        EXPECT_EQ(traverser.valueCalls, c.valueCalls) << c.maxDepth;
        EXPECT_EQ(traverser.refineCalls, c.refineCalls) << c.maxDepth;
        EXPECT_EQ(octree.cornerValues().size(), static_cast<std::size_t>(c.valueCalls));
    }
}

TEST(IsoOctreeTest, CornersAreEvaluatedAtTheirWorldPositions) {
    OctreeBounds bounds;
    bounds.center = {1.0f, 2.0f, 3.0f};
    bounds.width = 2.0f;
    bounds.maxDepth = 1;
    FieldTraverser traverser(bounds, kPositive, refineOnly([](const CellIndex &) { return true; }));
    traverser.recordPositions = true;
    Octree octree(1);
    octree.buildTree(traverser, octree.root(), NodeIndex{});
    ASSERT_EQ(traverser.positions.size(), 27u);
    // The root's corners come first, in corner order, then the new corners of child 0.
    EXPECT_EQ(traverser.positions[0], (std::array<float, 3>{0.0f, 1.0f, 2.0f}));
    EXPECT_EQ(traverser.positions[7], (std::array<float, 3>{2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(traverser.positions[8], (std::array<float, 3>{1.0f, 1.0f, 2.0f}));
    std::set<std::array<float, 3>> distinct(traverser.positions.begin(), traverser.positions.end());
    EXPECT_EQ(distinct.size(), 27u);
}

struct CodeCase {
    std::array<float, 8> values;
    int code;
};

TEST(IsoOctreeTest, CellCodesFromCornerValues) {
    const std::vector<CodeCase> cases{
        {{-1, -1, -1, -1, -1, -1, -1, -1}, 0x3FFF},
        {{0, 1, 2, 0, 0, 1, 5, 0}, 0},
        // A value of exactly the level is outside.
        {{0, -1, 1, 1, 1, 1, 1, 1}, 0x02},
        // The faces y = 0 and z = 0 sum to exactly 0: not below.
        {{-1, -1, 1, 1, 1, 1, 1, 1}, 0x03},
        {{-4, 1, 1, 1, 1, 1, 1, 1}, 0x1501},
    };
    for (const CodeCase &c : cases) EXPECT_EQ(isoOctree::cellCodeFromValues(c.values, 0.0f), c.code) << c.code;
}

TEST(IsoOctreeTest, InsideCornersPropagateWhileTheyAreTheAncestorsCorners) {
    // Inside only at the origin and at (0.5, 0, 0).
    const Field field = [](const Eigen::Vector3f &p) {
        const bool origin = p == Eigen::Vector3f(0.0f, 0.0f, 0.0f);
        const bool middle = p == Eigen::Vector3f(0.5f, 0.0f, 0.0f);
        return origin || middle ? -1.0f : 1.0f;
    };
    FieldTraverser traverser(unitBounds(2), field, refineOnly([](const CellIndex &cell) {
                                 return cell.depth == 0 || (cell.depth == 1 && cell.x == 0 && cell.y == 0 && cell.z == 0);
                             }));
    Octree octree(2);
    octree.buildTree(traverser, octree.root(), NodeIndex{});
    octree.root().cellCode = 0x777;
    octree.computeCellCodes(0.0f);
    OctNode &root = octree.root();
    OctNode &parent = root.children[0];
    // Leaf (2,0,0,0) carries corner 0 up to the root; leaf (2,1,0,0) carries corner 1 to its
    // parent only, as the parent is child 0 of the root.
    EXPECT_EQ(root.cellCode, 0x01);
    EXPECT_EQ(parent.cellCode, 0x03);
    EXPECT_EQ(parent.children[0].cellCode & 0xFF, 0x01);
    EXPECT_EQ(parent.children[1].cellCode & 0xFF, 0x02);
    // A leaf of depth 1 that holds the point as its corner 0 is not child 0: nothing moves up.
    EXPECT_EQ(root.children[1].cellCode & 0xFF, 0x01);
}

// Node pointers of a built tree by index, found through the depth-first walk of every node.
std::map<std::tuple<int, int, int, int>, OctNode *> nodesByIndex(OctNode &root) {
    std::map<std::tuple<int, int, int, int>, OctNode *> nodes;
    std::function<void(OctNode &, const NodeIndex &)> visit = [&](OctNode &node, const NodeIndex &index) {
        nodes[{index.depth, index.x, index.y, index.z}] = &node;
        if (!node.children) return;
        for (int j = 0; j < 8; ++j) visit(node.children[j], index.child(j));
    };
    visit(root, NodeIndex{});
    return nodes;
}

OctNode *nodeAt(const std::map<std::tuple<int, int, int, int>, OctNode *> &nodes, int d, int x, int y, int z) {
    const auto found = nodes.find({d, x, y, z});
    return found == nodes.end() ? nullptr : found->second;
}

TEST(IsoOctreeTest, NeighboursOfAUniformTree) {
    FieldTraverser traverser(unitBounds(2), kPositive, refineOnly([](const CellIndex &) { return true; }));
    Octree octree(2);
    octree.buildTree(traverser, octree.root(), NodeIndex{});
    octree.resetNeighbourCache();
    const auto nodes = nodesByIndex(octree.root());
    for (const auto &[key, node] : nodes) {
        const auto [d, x, y, z] = key;
        if (d != 2) continue;
        const int xyz[3] = {x, y, z};
        for (int axis = 0; axis < 3; ++axis) {
            for (int side = 0; side < 2; ++side) {
                int n[3] = {x, y, z};
                n[axis] += side ? 1 : -1;
                EXPECT_EQ(Octree::faceNeighbour(node, axis, side), nodeAt(nodes, 2, n[0], n[1], n[2]));
            }
        }
        for (int e = 0; e < 12; ++e) {
            int n[3] = {x, y, z};
            for (const int axis : isoOctree::edgePerpendicularAxes(e)) n[axis] += isoOctree::edgeOffset(e, axis) ? 1 : -1;
            EXPECT_EQ(Octree::edgeNeighbour(node, e), nodeAt(nodes, 2, n[0], n[1], n[2])) << e;
        }
        const isoOctree::NeighbourBlock &block = octree.neighbourBlock(node, 2);
        EXPECT_EQ(block.index.depth, 2);
        EXPECT_EQ(std::make_tuple(block.index.x, block.index.y, block.index.z), std::make_tuple(x, y, z));
        for (int i = 0; i < 27; ++i) {
            EXPECT_EQ(block.nodes[i], nodeAt(nodes, 2, xyz[0] + i / 9 - 1, xyz[1] + (i / 3) % 3 - 1, xyz[2] + i % 3 - 1));
        }
    }
}

TEST(IsoOctreeTest, FaceNeighbourAcrossToACoarserLeaf) {
    // Only the root and its child 0 are subdivided.
    FieldTraverser traverser(unitBounds(3), kPositive, refineOnly([](const CellIndex &cell) {
                                 return cell.depth == 0 || (cell.depth == 1 && cell.x == 0 && cell.y == 0 && cell.z == 0);
                             }));
    Octree octree(3);
    octree.buildTree(traverser, octree.root(), NodeIndex{});
    octree.resetNeighbourCache();
    OctNode &root = octree.root();
    OctNode *fine = &root.children[0].children[1];  // (2, 1, 0, 0)
    EXPECT_EQ(Octree::faceNeighbour(fine, 0, 1), &root.children[1]);
    EXPECT_EQ(Octree::faceNeighbour(fine, 0, 0), &root.children[0].children[0]);
    EXPECT_EQ(Octree::faceNeighbour(fine, 1, 0), nullptr);
    EXPECT_EQ(Octree::faceNeighbour(&root, 0, 1), nullptr);
    // Same-depth nodes only: across a leaf of depth 1 there is no edge neighbour of depth 2.
    EXPECT_EQ(Octree::edgeNeighbour(fine, 5), nullptr);
    const isoOctree::NeighbourBlock &block = octree.neighbourBlock(fine, 2);
    EXPECT_EQ(block.nodes[13], fine);
    EXPECT_EQ(block.nodes[13 - 9], &root.children[0].children[0]);
    EXPECT_EQ(block.nodes[13 + 9], nullptr);
}

TEST(IsoOctreeTest, LeafWalkVisitsLeavesDepthFirst) {
    FieldTraverser traverser(unitBounds(2), kPositive, refineOnly([](const CellIndex &cell) {
                                 return cell.depth == 0 || (cell.depth == 1 && cell.x == 1 && cell.y == 1 && cell.z == 0);
                             }));
    Octree octree(2);
    octree.buildTree(traverser, octree.root(), NodeIndex{});
    std::vector<std::tuple<int, int, int, int>> visited;
    isoOctree::forEachLeaf(octree.root(), [&](const isoOctree::NodeCursor &leaf) {
        EXPECT_EQ(leaf.node->children, nullptr);
        visited.emplace_back(leaf.index.depth, leaf.index.x, leaf.index.y, leaf.index.z);
    });
    ASSERT_EQ(visited.size(), 15u);
    EXPECT_EQ(visited[2], std::make_tuple(1, 0, 1, 0));
    EXPECT_EQ(visited[3], std::make_tuple(2, 2, 2, 0));
    EXPECT_EQ(visited[10], std::make_tuple(2, 3, 3, 1));
    EXPECT_EQ(visited[11], std::make_tuple(1, 0, 0, 1));
    EXPECT_EQ(visited[14], std::make_tuple(1, 1, 1, 1));
}

TEST(IsoOctreeTest, CornerKeysNameLatticePoints) {
    Octree octree(20);
    // A corner shared by a node and its descendants has one key.
    EXPECT_EQ(octree.cornerKey({1, 1, 0, 1}, 7), octree.cornerKey({20, (1 << 20) - 1, (1 << 19) - 1, (1 << 20) - 1}, 7));
    EXPECT_EQ(octree.cornerKey({0, 0, 0, 0}, 1), octree.cornerKey({3, 7, 0, 0}, 1));
    // Points that share a key when 15 bits per axis of the 2^21 lattice are packed stay apart:
    // x = 1/32 against y = 2^-20, and x = 1 against y = 2^-15.
    EXPECT_NE(octree.cornerKey({5, 1, 0, 0}, 0), octree.cornerKey({20, 0, 1, 0}, 0));
    EXPECT_NE(octree.cornerKey({0, 0, 0, 0}, 1), octree.cornerKey({15, 0, 1, 0}, 0));
    EXPECT_NE(octree.cornerKey({0, 0, 0, 0}, 7), octree.cornerKey({0, 0, 0, 0}, 6));
}

TEST(IsoOctreeTest, EdgeKeysNameSegments) {
    using isoOctree::edgeKey;
    // The same segment seen from the four cells around it.
    const isoOctree::Key key = edgeKey({20, 5, 6, 7}, 3, 20);
    EXPECT_EQ(edgeKey({20, 5, 7, 7}, 2, 20), key);
    EXPECT_EQ(edgeKey({20, 5, 6, 8}, 1, 20), key);
    EXPECT_EQ(edgeKey({20, 5, 7, 8}, 0, 20), key);
    // A segment and its halves, and the same place along another axis, differ.
    EXPECT_NE(edgeKey({19, 2, 3, 3}, 0, 20), edgeKey({20, 4, 6, 6}, 0, 20));
    EXPECT_NE(edgeKey({19, 2, 3, 3}, 0, 20), edgeKey({20, 5, 6, 6}, 0, 20));
    EXPECT_NE(edgeKey({20, 4, 6, 6}, 0, 20), edgeKey({20, 4, 6, 6}, 4, 20));
    // Segments half a cube apart along their axis, whose 19-bit heap indices would agree.
    EXPECT_NE(edgeKey({20, 3, 9, 9}, 0, 20), edgeKey({20, 3 + (1 << 19), 9, 9}, 0, 20));
    // The far faces of the cube, where a 20-bit coordinate field would overflow.
    EXPECT_NE(edgeKey({20, 3, (1 << 20) - 1, 0}, 1, 20), edgeKey({20, 3, 0, 1}, 0, 20));
    // Depth 0: the twelve edges of the root are twelve keys.
    std::set<isoOctree::Key> rootEdges;
    for (int e = 0; e < 12; ++e) rootEdges.insert(edgeKey({0, 0, 0, 0}, e, 20));
    EXPECT_EQ(rootEdges.size(), 12u);
}

} // namespace
} // namespace reconstruction_test
