/*
 * Checks the lookup tables that turn the 14-bit code of a cube cell into polygons over its edges,
 * where the low eight bits mark inside corners and the next six carry one bit per face. The tests
 * climb in the order the tables build on each other: segments of a single square, the placing of
 * squares on the six faces, then the finished polygon sets. Sets are compared with literal
 * examples and also tested for properties that must hold whatever the numbering of the sets. They
 * all read the one constant object behind isoTables(), which must come out the same when several
 * threads ask for it.
 */
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "reconstruction/iso_cube.hpp"
#include "reconstruction/iso_tables.hpp"

namespace isoOctree {
namespace {

// Corner c is bit c, so 0x21 has corners 0 and 5 inside. Face bits start at bit 8 and cannot
// disturb the answer while corner stays within 0 to 7.
bool inside(int code, int corner) {
    return (code >> corner) & 1;
}

TEST(IsoTablesTest, SquareSegmentsFollowTheCrossingRule) {
    const IsoTables &tables = isoTables();
    // Configuration -> segments (entry, exit), corners 0 (0,0), 1 (1,0), 2 (0,1), 3 (1,1).
    const std::vector<SquareSegments> expected{
        {0, 0, 0, 0, 0}, {1, 3, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 3, 1, 0, 0}, {1, 2, 3, 0, 0}, {1, 2, 0, 0, 0},
        {2, 0, 1, 2, 3}, {1, 2, 1, 0, 0}, {1, 1, 2, 0, 0}, {2, 1, 0, 3, 2}, {1, 0, 2, 0, 0}, {1, 3, 2, 0, 0},
        {1, 1, 3, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 3, 0, 0}, {0, 0, 0, 0, 0}};
    // Each row is a segment count followed by entry and exit edges, with unused places zero.
    // Swapping inside and outside reverses a segment: row 1 runs 3 to 0, row 14 runs 0 to 3.
    for (int s = 0; s < 16; ++s) EXPECT_EQ(tables.squareSegments[s], expected[s]) << s;
    // Only the two diagonal configurations depend on the centre: the face bit joins them.
    for (int s = 0; s < 16; ++s) {
        // 6 has corners 1 and 2 inside and 9 has corners 0 and 3, so all four edges cross and two
        // pairings are possible.
        if (s == 6 || s == 9) continue;
        EXPECT_EQ(tables.resolvedSquareSegments[s], tables.squareSegments[s]) << s;
        EXPECT_EQ(tables.resolvedSquareSegments[s | 16], tables.squareSegments[s]) << s;
    }
    EXPECT_EQ(tables.resolvedSquareSegments[6], (SquareSegments{2, 0, 1, 2, 3}));
    // 22 is 6 with the face bit 16 set. The segments now cut off the outside corners 0 and 3,
    // which leaves the inside corners 1 and 2 connected; with the bit clear they cut off corners 1
    // and 2 instead.
    EXPECT_EQ(tables.resolvedSquareSegments[22], (SquareSegments{2, 0, 3, 2, 1}));
    EXPECT_EQ(tables.resolvedSquareSegments[9], (SquareSegments{2, 1, 2, 3, 0}));
    EXPECT_EQ(tables.resolvedSquareSegments[25], (SquareSegments{2, 1, 0, 3, 2}));
}

TEST(IsoTablesTest, FaceSquaresMapOntoTheCube) {
    const IsoTables &tables = isoTables();
    // The corner order fixes the orientation: first to second crossed with first to third points
    // along the positive axis on every face. Face 2 therefore starts at corner 4, as +x crossed
    // with -z gives +y.
    const std::array<FaceSquare, 6> expected{{{{0, 2, 4, 6}, {4, 10, 6, 8}},
                                              {{1, 3, 5, 7}, {5, 11, 7, 9}},
                                              {{4, 5, 0, 1}, {2, 9, 0, 8}},
                                              {{6, 7, 2, 3}, {3, 11, 1, 10}},
                                              {{0, 1, 2, 3}, {0, 5, 1, 4}},
                                              {{4, 5, 6, 7}, {2, 7, 3, 6}}}};
    for (int f = 0; f < 6; ++f) {
        EXPECT_EQ(tables.faceSquares[f].corners, expected[f].corners) << f;
        EXPECT_EQ(tables.faceSquares[f].edges, expected[f].edges) << f;
    }
}

TEST(IsoTablesTest, SetCountAndIndexCoverEveryCode) {
    const IsoTables &tables = isoTables();
    ASSERT_EQ(tables.cubePolygonSets.size(), 656u);
    ASSERT_EQ(tables.cubePolygonSetIndex.size(), 16384u);
    // Collecting the positions shows that no stored set is left without a code: 656 distinct
    // values within 0 to 655.
    std::set<int> used;
    for (const int position : tables.cubePolygonSetIndex) {
        ASSERT_GE(position, 0);
        ASSERT_LT(position, 656);
        used.insert(position);
    }
    EXPECT_EQ(used.size(), 656u);
    EXPECT_TRUE(tables.polygonSet(0).empty());
    EXPECT_TRUE(tables.polygonSet(0x3FFF).empty());
    EXPECT_EQ(tables.cubePolygonSetIndex[0xFF], 655);
    EXPECT_EQ(tables.cubePolygonSetIndex[0x3FFF], 655);
}

TEST(IsoTablesTest, OnlyAmbiguousFaceBitsChooseTheSet) {
    const IsoTables &tables = isoTables();
    // Corners 0 and 5 lie diagonally on face 2, whose bit is 0x400, so that bit changes the
    // result. Face 0 holds only corner 0 of the two, so its bit 0x100 changes nothing.
    EXPECT_NE(tables.cubePolygonSetIndex[0x21], tables.cubePolygonSetIndex[0x421]);
    EXPECT_EQ(tables.cubePolygonSetIndex[0x121], tables.cubePolygonSetIndex[0x21]);
}

struct ExampleSet {
    int corners;
    // Face bits that must be set (joined) and clear, the rest free.
    int joined;
    int notJoined;
    CubePolygonSet polygons;
};

TEST(IsoTablesTest, ExampleSetsHoldForEveryFreeFaceBit) {
    const IsoTables &tables = isoTables();
    // 0x69 has corners 0, 3, 5 and 6 inside, which makes all six faces diagonal, so its rows fix
    // every face bit. 0x81 has opposite corners that share no face, so its row must hold for all
    // 64 settings.
    const std::vector<ExampleSet> examples{
        {0x01, 0, 0, {{4, 8, 0}}},
        {0x03, 0, 0, {{4, 8, 9, 5}}},
        {0x21, 0, 1 << 2, {{4, 8, 0}, {2, 7, 9}}},
        {0x21, 1 << 2, 0, {{4, 8, 2, 7, 9, 0}}},
        {0x81, 0, 0, {{4, 8, 0}, {7, 3, 11}}},
        {0x69, 0, 0x3F, {{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}},
        {0x69, 0x3F, 0, {{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}},
        {0xFE, 0, 0, {{8, 4, 0}}},
    };
    for (const ExampleSet &example : examples) {
        for (int faces = 0; faces < 64; ++faces) {
            if ((faces & example.joined) != example.joined || (faces & example.notJoined) != 0) continue;
            const int code = (faces << 8) | example.corners;
            EXPECT_EQ(tables.polygonSet(code), example.polygons) << std::hex << code;
        }
    }
}

// Every crossing edge of a cell carries exactly one polygon corner, and no other edge does.
TEST(IsoTablesTest, PolygonsUseEachCrossingEdgeOnce) {
    const IsoTables &tables = isoTables();
    for (int code = 0; code < 16384; ++code) {
        // A multiset keeps repeats, so an edge used by two polygons counts 2 and fails the check
        // below.
        std::multiset<int> used;
        for (const CubePolygon &polygon : tables.polygonSet(code)) {
            EXPECT_GE(polygon.size(), 3u) << code;
            used.insert(polygon.begin(), polygon.end());
        }
        for (int e = 0; e < 12; ++e) {
            const std::array<int, 2> corners = edgeCorners(e);
            const bool crossing = inside(code, corners[0]) != inside(code, corners[1]);
            ASSERT_EQ(used.count(e), crossing ? 1u : 0u) << "code " << code << " edge " << e;
        }
    }
}

// The normal of a polygon over the edge midpoints points from its inside corners to the outside.
TEST(IsoTablesTest, PolygonsFaceAwayFromTheInside) {
    const IsoTables &tables = isoTables();
    const auto cornerPosition = [](int c) { return Eigen::Vector3f(c & 1, (c >> 1) & 1, (c >> 2) & 1); };
    for (int corner = 0; corner < 8; ++corner) {
        for (const bool single : {true, false}) {
            // Corner 3 gives 0x08 and 0xF7. With one odd corner no face is diagonal, so the face
            // bits may stay zero.
            const int code = single ? (1 << corner) : (0xFF & ~(1 << corner));
            const CubePolygonSet &set = tables.polygonSet(code);
            ASSERT_EQ(set.size(), 1u);
            Eigen::Vector3f normal = Eigen::Vector3f::Zero();
            std::vector<Eigen::Vector3f> points;
            for (const int e : set[0]) {
                const std::array<int, 2> c = edgeCorners(e);
                points.push_back(0.5f * (cornerPosition(c[0]) + cornerPosition(c[1])));
            }
            // For a closed loop this sum is twice the area vector, wherever the origin lies.
            // Corner 0 gives (0.25, 0.25, 0.25), whose product with (-0.5, -0.5, -0.5) is -0.375,
            // as wanted for a single inside corner.
            for (std::size_t k = 0; k < points.size(); ++k) normal += points[k].cross(points[(k + 1) % points.size()]);
            const Eigen::Vector3f towardsCorner = cornerPosition(corner) - Eigen::Vector3f::Constant(0.5f);
            // One inside corner: away from it; one outside corner: towards it.
            EXPECT_GT((single ? -1.0f : 1.0f) * normal.dot(towardsCorner), 0.0f) << code;
        }
    }
}

TEST(IsoTablesTest, ChainEdgePairsFollowsOpenEndsFromTheBack) {
    // Two loops; the second starts where the moved-up last pair puts it.
    const std::vector<CubePolygon> loops = chainEdgePairs({{1, 2}, {5, 6}, {2, 3}, {6, 5}, {3, 1}});
    EXPECT_EQ(loops, (std::vector<CubePolygon>{{1, 2, 3}, {6, 5}}));
    // A pair met reversed is still followed.
    EXPECT_EQ(chainEdgePairs({{4, 8}, {0, 8}, {0, 4}}), (std::vector<CubePolygon>{{4, 8, 0}}));
    EXPECT_TRUE(chainEdgePairs({}).empty());
}

TEST(IsoTablesTest, ConcurrentFirstUsesShareOneBuild) {
    std::vector<const IsoTables *> seen(4, nullptr);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it, and each thread writes only its
    // own element.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&seen, t] { seen[t] = &isoTables(); });
    for (std::thread &thread : threads) thread.join();
    for (const IsoTables *tables : seen) {
        EXPECT_EQ(tables, seen[0]);
        EXPECT_EQ(tables->cubePolygonSets.size(), 656u);
    }
}

} // namespace
} // namespace isoOctree
