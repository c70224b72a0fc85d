/*
 * Checks how polygons are cut into triangles, first one polygon at a time, then a list of polygons
 * over shared vertices. triangulatePolygon answers with positions within its polygon;
 * triangulatePolygons gives indices into the shared vertex list. Small polygons are compared with
 * exact triangle lists, larger ones by triangle count, winding and total area.
 */
#include <gtest/gtest.h>

#include "reconstruction/iso_mesh.hpp"

namespace isoOctree {
namespace {

using Triangles = std::vector<std::array<int, 3>>;

struct TriangulationCase {
    const char *name;
    std::vector<Eigen::Vector3f> points;
    Triangles triangles;
};

TEST(TriangulationTest, MinimalAreaSplits) {
    // The costs quoted below are summed cross product lengths, so twice the area: the folded quad
    // gives 1.414 + 1.414 = 2.83 when split along 0-2 and 1 + 1.732 = 2.73 along 1-3.
    const std::vector<TriangulationCase> cases{
        {"two points", {{0, 0, 0}, {1, 0, 0}}, {}},
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}},
        // Both splits cost the same: the first wins.
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 3, 0}}},
        // About 2.83 against 2.73.
        {"folded quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}}, {{0, 1, 3}, {3, 1, 2}}},
        // The fan from vertex 4 (about 3.113) beats the fan from vertex 2 (about 3.118).
        {"pentagon",
         {{0, 0, 0}, {1, 0, 0}, {1, 1, 0.4f}, {0.5f, 1.5f, 1}, {0, 1, 0}},
         {{0, 1, 4}, {4, 1, 2}, {4, 2, 3}}},
    };
    for (const TriangulationCase &c : cases) {
        Triangles triangles;
        triangulatePolygon(c.points, triangles);
        EXPECT_EQ(triangles, c.triangles) << c.name;
    }
}

// A planar convex polygon splits into n - 2 triangles that keep its winding and cover its area.
TEST(TriangulationTest, LargePolygonsKeepOrientationAndArea) {
    for (int n = 5; n <= 12; ++n) {
        std::vector<Eigen::Vector3f> points;
        for (int k = 0; k < n; ++k) {
            const float angle = 2.0f * 3.14159265f * static_cast<float>(k) / static_cast<float>(n);
            points.emplace_back(std::cos(angle), 0.7f * std::sin(angle), 0.0f);
        }
        Triangles triangles;
        triangulatePolygon(points, triangles);
        ASSERT_EQ(triangles.size(), static_cast<std::size_t>(n - 2)) << n;
        float area = 0.0f;
        for (const auto &t : triangles) {
            const Eigen::Vector3f normal = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
            // The points run counter-clockwise seen from +z, so a flipped triangle would have a
            // negative z here and a collapsed one zero.
            EXPECT_GT(normal.z(), 0.0f) << n;
            area += 0.5f * normal.norm();
        }
        // The polygon is n equal slices of the unit circle, squeezed by 0.7 in y: for n = 6, 0.5 *
        // 6 * 0.7 * 0.866 = 1.819.
        const float expected = 0.5f * static_cast<float>(n) * 0.7f * std::sin(2.0f * 3.14159265f / static_cast<float>(n));
        EXPECT_NEAR(area, expected, 1e-4f) << n;
    }
}

TEST(TriangulationTest, PolygonsBecomeTrianglesOfTheirVertexIndices) {
    const std::vector<Eigen::Vector3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
    const std::vector<IsoPolygon> polygons{{4, 1, 2}, {3, 0, 1, 2}, {0, 1}};
    // The triangle already in the list must be gone afterwards: the output is replaced, not
    // extended.
    std::vector<std::array<std::uint64_t, 3>> triangles{{9, 9, 9}};
    triangulatePolygons(vertices, polygons, triangles);
    // The square {3, 0, 1, 2} is a tie, so positions {0, 1, 2} and {2, 3, 0} become {3, 0, 1} and
    // {1, 2, 3}; the two-vertex polygon adds nothing.
    const std::vector<std::array<std::uint64_t, 3>> expected{{4, 1, 2}, {3, 0, 1}, {1, 2, 3}};
    EXPECT_EQ(triangles, expected);
}

} // namespace
} // namespace isoOctree
