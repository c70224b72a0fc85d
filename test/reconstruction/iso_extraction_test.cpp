#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "reconstruction/iso_cube.hpp"
#include "reconstruction/iso_mesh.hpp"
#include "test/reconstruction/iso_fields.hpp"

namespace reconstruction_test {
namespace {

using isoOctree::IsoMesh;
using Octree = isoOctree::Octree<float>;

constexpr float kPi = 3.14159265358979f;

struct ClosedSurfaceCase {
    std::string name;
    Field field;
    OctreeBounds bounds;
    int shallowDepth;
    int eulerCharacteristic;
    double volume;
    // Largest distance of a vertex from the exact surface, in world units.
    float surfaceTolerance;
};

void PrintTo(const ClosedSurfaceCase &c, std::ostream *os) {
    *os << c.name;
}

class ClosedSurfaceTest : public testing::TestWithParam<ClosedSurfaceCase> {};

TEST_P(ClosedSurfaceTest, UnevenTreeGivesClosedOrientedSurface) {
    const ClosedSurfaceCase &c = GetParam();
    FieldTraverser traverser(c.bounds, c.field, nearSurface(c.bounds.width, unevenDepths(c.shallowDepth)));
    IsoMesh mesh;
    testing::internal::CaptureStderr();
    Octree::extractMesh(traverser, mesh);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, "");

    ASSERT_GT(mesh.triangles.size(), 100u);
    const SurfaceCheck check = checkSurface(mesh);
    EXPECT_EQ(check.unmatchedEdges, 0);
    EXPECT_EQ(check.degenerateTriangles, 0);
    EXPECT_EQ(check.usedVertices, static_cast<int>(mesh.vertices.size()));
    EXPECT_EQ(check.eulerCharacteristic(), c.eulerCharacteristic);
    // Outward normals give the enclosed volume with a positive sign.
    EXPECT_NEAR(check.signedVolume, c.volume, 0.05 * c.volume);
    float worst = 0.0f;
    for (const Eigen::Vector3f &v : mesh.vertices) worst = std::max(worst, std::fabs(c.field(v)));
    EXPECT_LT(worst, c.surfaceTolerance);
}

OctreeBounds worldBounds(int maxDepth) {
    OctreeBounds bounds;
    bounds.center = {1.0f, -2.0f, 0.5f};
    bounds.width = 4.0f;
    bounds.maxDepth = maxDepth;
    return bounds;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClosedSurfaceTest,
    testing::Values(
        ClosedSurfaceCase{"sphere", sphereField(Eigen::Vector3f(0.52f, 0.47f, 0.51f), 0.3f), unitBounds(6), 3, 2,
                          4.0 / 3.0 * kPi * 0.027, 0.01f},
        ClosedSurfaceCase{"offCentreSphere", sphereField(Eigen::Vector3f(1.3f, -2.1f, 0.4f), 1.1f), worldBounds(6), 3,
                          2, 4.0 / 3.0 * kPi * 1.331, 0.05f},
        ClosedSurfaceCase{"torus", torusField(Eigen::Vector3f(0.49f, 0.52f, 0.5f), 0.28f, 0.1f), unitBounds(7), 4, 0,
                          2.0 * kPi * kPi * 0.28 * 0.01, 0.005f}),
    [](const testing::TestParamInfo<ClosedSurfaceCase> &info) { return info.param.name; });

// The corners and crossings of a tree whose leaves are all at one depth, found independently:
// vertex k is the k-th distinct crossing met by the leaves in depth-first order, edges 0..11,
// where the corner values interpolate linearly to 0.
std::vector<Eigen::Vector3f> expectedUniformVertices(const Field &field, int depth) {
    struct Cell {
        int x, y, z;
    };
    std::vector<Cell> order;
    std::function<void(int, int, int, int)> visit = [&](int d, int x, int y, int z) {
        if (d == depth) {
            order.push_back({x, y, z});
            return;
        }
        for (int j = 0; j < 8; ++j) visit(d + 1, 2 * x + (j & 1), 2 * y + ((j >> 1) & 1), 2 * z + ((j >> 2) & 1));
    };
    visit(0, 0, 0, 0);
    const float h = 1.0f / static_cast<float>(1 << depth);
    std::vector<Eigen::Vector3f> vertices;
    std::map<std::array<int, 6>, int> seen;
    for (const Cell &cell : order) {
        for (int e = 0; e < 12; ++e) {
            const std::array<int, 2> corners = isoOctree::edgeCorners(e);
            Eigen::Vector3i lattice[2];
            Eigen::Vector3f position[2];
            float value[2];
            for (int k = 0; k < 2; ++k) {
                const int c = corners[k];
                lattice[k] = Eigen::Vector3i(cell.x + (c & 1), cell.y + ((c >> 1) & 1), cell.z + ((c >> 2) & 1));
                position[k] = lattice[k].cast<float>() * h;
                value[k] = field(position[k]);
            }
            if ((value[0] < 0.0f) == (value[1] < 0.0f)) continue;
            const std::array<int, 6> segment{lattice[0].x(), lattice[0].y(), lattice[0].z(),
                                             lattice[1].x(), lattice[1].y(), lattice[1].z()};
            if (!seen.emplace(segment, static_cast<int>(vertices.size())).second) continue;
            const float t = value[0] / (value[0] - value[1]);
            vertices.push_back(position[0] + t * (position[1] - position[0]));
        }
    }
    return vertices;
}

TEST(IsoExtractionTest, UniformTreeVerticesInterpolateCornerValuesInLeafOrder) {
    const Field field = sphereField(Eigen::Vector3f(0.43f, 0.55f, 0.5f), 0.27f);
    FieldTraverser traverser(unitBounds(4), field, [](const CellIndex &, const std::array<float, 8> &) { return true; });
    IsoMesh mesh;
    Octree::extractMesh(traverser, mesh);
    const std::vector<Eigen::Vector3f> expected = expectedUniformVertices(field, 4);
    ASSERT_EQ(mesh.vertices.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(mesh.vertices[k].isApprox(expected[k], 1e-5f)) << k;
    }
    // Every distinct lattice corner, 17^3 of them, is evaluated exactly once.
    EXPECT_EQ(traverser.valueCalls, 17 * 17 * 17);
    EXPECT_EQ(checkSurface(mesh).unmatchedEdges, 0);
}

TEST(IsoExtractionTest, VerticesAreMappedIntoTheBounds) {
    // A plane x = 0.5 of the unit cube: its crossings lie on the cube's middle.
    const Field field = [](const Eigen::Vector3f &p) { return p.x() - 0.5f; };
    OctreeBounds bounds;
    bounds.center = {10.0f, 20.0f, 30.0f};
    bounds.width = 8.0f;
    bounds.maxDepth = 2;
    FieldTraverser traverser(bounds, [&](const Eigen::Vector3f &world) {
        return field((world - Eigen::Vector3f(10.0f, 20.0f, 30.0f)) / 8.0f + Eigen::Vector3f::Constant(0.5f));
    }, [](const CellIndex &, const std::array<float, 8> &) { return true; });
    IsoMesh mesh;
    Octree::extractMesh(traverser, mesh);
    ASSERT_FALSE(mesh.vertices.empty());
    for (const Eigen::Vector3f &v : mesh.vertices) {
        EXPECT_FLOAT_EQ(v.x(), 10.0f);
        EXPECT_GE(v.y(), 16.0f);
        EXPECT_LE(v.y(), 24.0f);
        EXPECT_GE(v.z(), 26.0f);
        EXPECT_LE(v.z(), 34.0f);
    }
    EXPECT_EQ(traverser.boundsCalls, 2 + 1 + 8 + 64);
}

TEST(IsoExtractionTest, PositiveFieldEmptiesTheMesh) {
    FieldTraverser traverser(unitBounds(3), [](const Eigen::Vector3f &) { return 1.0f; },
                             [](const CellIndex &, const std::array<float, 8> &) { return true; });
    IsoMesh mesh;
    mesh.triangles.push_back({0, 1, 2});
    mesh.vertices.assign(3, Eigen::Vector3f::Zero());
    Octree::extractMesh(traverser, mesh);
    EXPECT_TRUE(mesh.triangles.empty());
    EXPECT_TRUE(mesh.vertices.empty());
}

// Coarse leaves whose edges have both ends outside while the finer neighbours see the middle of
// those edges inside: the coarse leaves must close the gaps between the half-edge crossings.
TEST(IsoExtractionTest, CoarseEdgeWithoutSignChangeClosesAgainstFinerHalves) {
    // Centred on the middle of the y-edge at x = 0.5, z = 0.5 of the depth-1 cells; every corner
    // of the coarse cells on the side x > 0.5 is outside.
    const Field field = sphereField(Eigen::Vector3f(0.5f, 0.25f, 0.5f), 0.1f);
    // Cells with x < 0.5 go to depth 4, the others stay at depth 1.
    const RefineRule refine = [](const CellIndex &cell, const std::array<float, 8> &) {
        const bool leftHalf = 2 * cell.x + 1 < (std::int64_t{1} << cell.depth);
        return cell.depth == 0 || leftHalf;
    };
    FieldTraverser traverser(unitBounds(4), field, refine);
    IsoMesh mesh;
    testing::internal::CaptureStderr();
    Octree::extractMesh(traverser, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(mesh.triangles.empty());
    const SurfaceCheck check = checkSurface(mesh);
    EXPECT_EQ(check.unmatchedEdges, 0);
    EXPECT_EQ(check.eulerCharacteristic(), 2);
    EXPECT_GT(check.signedVolume, 0.0);
}

// Fields of two small spheres whose corners (at maxDepth 16) or crossing segments (at maxDepth
// 20) would share keys under a packing of 15 bits per corner axis or 20 bits per segment
// coordinate; with exact keys every corner is evaluated and every vertex is its own.
struct DeepTreeCase {
    std::string name;
    int maxDepth;
    Eigen::Vector3f firstCentre;
    Eigen::Vector3f secondCentre;
};

void PrintTo(const DeepTreeCase &c, std::ostream *os) {
    *os << c.name;
}

class DeepTreeTest : public testing::TestWithParam<DeepTreeCase> {};

TEST_P(DeepTreeTest, CollidingNarrowKeysStayApart) {
    const DeepTreeCase &c = GetParam();
    const float h = std::ldexp(1.0f, -c.maxDepth);
    const float radius = 2.6f * h;
    const Field first = sphereField(c.firstCentre, radius);
    const Field second = sphereField(c.secondCentre, radius);
    const Field field = [&](const Eigen::Vector3f &p) { return std::min(first(p), second(p)); };
    FieldTraverser traverser(unitBounds(c.maxDepth), field,
                             nearSurface(1.0f, [&](const CellIndex &) { return c.maxDepth; }));
    traverser.recordPositions = true;
    IsoMesh mesh;
    testing::internal::CaptureStderr();
    Octree::extractMesh(traverser, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // No corner is asked for twice, and the narrow corner packing would have merged some.
    std::set<std::array<float, 3>> distinct(traverser.positions.begin(), traverser.positions.end());
    EXPECT_EQ(distinct.size(), traverser.positions.size());
    std::set<std::uint64_t> narrowCornerKeys;
    for (const auto &p : traverser.positions) {
        std::uint64_t lattice[3];
        for (int axis = 0; axis < 3; ++axis) lattice[axis] = static_cast<std::uint64_t>(std::ldexp(p[axis], c.maxDepth + 1));
        narrowCornerKeys.insert(lattice[0] | (lattice[1] << 15) | (lattice[2] << 30));
    }
    if (c.maxDepth == 16) {
        EXPECT_LT(narrowCornerKeys.size(), distinct.size());
    }

    // Two separate spheres, each closed, each vertex on its own sphere's surface.
    const SurfaceCheck check = checkSurface(mesh);
    EXPECT_EQ(check.unmatchedEdges, 0);
    EXPECT_EQ(check.degenerateTriangles, 0);
    EXPECT_EQ(check.eulerCharacteristic(), 4);
    EXPECT_EQ(check.usedVertices, static_cast<int>(mesh.vertices.size()));
    int onFirst = 0;
    for (const Eigen::Vector3f &v : mesh.vertices) {
        EXPECT_LT(std::fabs(field(v)), 0.5f * h);
        onFirst += first(v) < second(v);
    }
    EXPECT_EQ(2 * onFirst, static_cast<int>(mesh.vertices.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DeepTreeTest,
    testing::Values(
        // (0.5 + x, y, z) and (x, y + 2^-16, z) pack alike with 15 bits per axis at maxDepth 16.
        DeepTreeCase{"depth16", 16, Eigen::Vector3f(std::ldexp(9.3f, -16), std::ldexp(10.4f, -16), std::ldexp(8.45f, -16)),
                     Eigen::Vector3f(0.5f + std::ldexp(9.3f, -16), std::ldexp(9.4f, -16), std::ldexp(8.45f, -16))},
        // Segments half a cube apart along x share a 19-bit heap index at maxDepth 20.
        DeepTreeCase{"depth20", 20, Eigen::Vector3f(0.25f + std::ldexp(0.3f, -20), 0.3f + std::ldexp(0.4f, -20), 0.7f + std::ldexp(0.45f, -20)),
                     Eigen::Vector3f(0.75f + std::ldexp(0.3f, -20), 0.3f + std::ldexp(0.4f, -20), 0.7f + std::ldexp(0.45f, -20))}),
    [](const testing::TestParamInfo<DeepTreeCase> &info) { return info.param.name; });

TEST(IsoExtractionTest, DeeperTreesAreClampedWithAWarning) {
    const Field field = sphereField(Eigen::Vector3f(0.3f, 0.3f, 0.3f), std::ldexp(3.3f, -20));
    FieldTraverser traverser(unitBounds(23), field, nearSurface(1.0f, [](const CellIndex &) { return 30; }));
    IsoMesh mesh;
    testing::internal::CaptureStderr();
    Octree::extractMesh(traverser, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IsoOctree WARNING: maxDepth 23 clamped to 20\n");
    EXPECT_EQ(traverser.deepestRefineQuery, 19);
    EXPECT_EQ(checkSurface(mesh).unmatchedEdges, 0);
    EXPECT_FALSE(mesh.triangles.empty());
}

} // namespace
} // namespace reconstruction_test
