/*
 * Tests the steps that finish an extracted surface: looking up cells and field values in an octree
 * of samples, giving vertices colour, weight and normal, listing their neighbours and smoothing
 * them. Tests that query the octree first build it from synthetic samples, whose generators have
 * fixed seeds so that the positions repeat from run to run. Smoothing brings the parts together,
 * as it takes the octree, the mesh and an adjacency object.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh_finishing.hpp"
#include "util/parameters.hpp"

namespace {

using reconstruction::ReconstructionSample;
using reconstruction::SignedDistanceOctree;

std::vector<ReconstructionSample> coloredCube(int count, float width, const Eigen::Vector3f &color) {
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> uniform(-width / 2, width / 2);
    std::vector<ReconstructionSample> samples(count);
    for (int i = 0; i < count; ++i) {
        // The first two samples pin opposite corners, so with a count of at least 2 the samples
        // span exactly the given width, however the random ones fall.
        samples[i].position = i == 0 ? Eigen::Vector3f::Constant(-width / 2)
                              : i == 1 ? Eigen::Vector3f::Constant(width / 2)
                                       : Eigen::Vector3f(uniform(engine), uniform(engine), uniform(engine));
        samples[i].normal = -Eigen::Vector3f::UnitZ();
        samples[i].color = color;
        samples[i].distance = 1.0f;
    }
    return samples;
}

class MeshFinishingTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    // Members are initialised in the order of their declaration, so parameters must stay above the
    // octree that is built from it.
    SignedDistanceOctree octree{parameters.slam};
};

TEST_F(MeshFinishingTest, MissingCellsAndCornersWarnAndGetSafeAnswers) {
    const auto samples = coloredCube(30, 1.0f, Eigen::Vector3f::Ones());
    octree.build(samples);
    ::testing::internal::CaptureStderr();
    // The root is not divided for 30 samples, so no cell below it exists and the query has to
    // answer false with a warning.
    EXPECT_FALSE(reconstruction::isRefinedCell(octree, {1, 1, 1, 5}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vexolan WARN: should not happen\n");

    ::testing::internal::CaptureStderr();
    // This point is not a cell corner, so there is no stored value. The fallback 1.0 is positive,
    // which counts as outside at level 0.
    EXPECT_EQ(reconstruction::fieldValue(octree, Eigen::Vector3f(0.1234f, -0.2f, 0.01f)), 1.0f);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vexolan WARN: should not happen (vertex not found)\n");

    // The root exists and, with 30 samples, is a leaf; a corner of it has a value and no warning.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(reconstruction::isRefinedCell(octree, {0, 0, 0, 0}));
    // The samples reach down to exactly -0.5, while the cube is slightly wider, so the lookup must
    // still match the point to the lowest corner of the root.
    EXPECT_EQ(reconstruction::fieldValue(octree, Eigen::Vector3f::Constant(-0.5f)),
        octree.cornerValue(reconstruction::mortonCode(0, 0, 0), 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MeshFinishingTest, ColourWeightFollowsTheCellWidth) {
    const Eigen::Vector3f red(1.0f, 0.0f, 0.0f);
    // The rows fit 0.125 / width, limited to 1: 0.25 gives 0.5, 0.125 gives 1, and 0.08 would give
    // 1.56 but stays at 1.
    const struct {
        float width;
        float weight;
    } cases[] = {{0.25f, 0.5f}, {0.125f, 1.0f}, {0.08f, 1.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        const auto samples = coloredCube(40, c.width, red);
        // The same octree is built again for each width, so a build must leave nothing of the
        // previous samples behind.
        octree.build(samples);
        const reconstruction::VertexAttributes attributes =
            reconstruction::computeVertexAttributes(octree, Eigen::Vector3f(0.01f, 0.0f, 0.0f));
        // The bounding cube is 1e-6 wider than the samples.
        EXPECT_NEAR(attributes.weight, c.weight, 1e-4f);
        EXPECT_EQ(attributes.rgb, (std::array<std::uint8_t, 3>{255, 0, 0}));
        // The cell's samples face -z, so the normal towards the free side is +z.
        EXPECT_NEAR(attributes.normal.z(), 1.0f, 1e-6f);
    }
    // Black samples are no colour source at all.
    const auto black = coloredCube(40, 0.25f, Eigen::Vector3f::Zero());
    octree.build(black);
    const reconstruction::VertexAttributes attributes = reconstruction::computeVertexAttributes(octree, Eigen::Vector3f::Zero());
    EXPECT_EQ(attributes.weight, 0.0f);
    EXPECT_EQ(attributes.rgb, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST_F(MeshFinishingTest, AdjacencyListsDistinctPartnersInAscendingOrder) {
    isoOctree::IsoMesh mesh;
    mesh.vertices.resize(5, Eigen::Vector3f::Zero());
    // The third triangle repeats the first, and vertices 1 and 2 share two different triangles,
    // yet each partner may be listed once only. Vertex 4 is in no triangle.
    mesh.triangles = {{0, 1, 2}, {2, 1, 3}, {0, 1, 2}};
    reconstruction::VertexAdjacency adjacency;
    reconstruction::buildVertexAdjacency(mesh, adjacency);
    auto neighboursOf = [&](std::size_t v) {
        // All lists lie in one shared array; a range is the half-open pair of first and
        // one-past-last positions, and equal ends mean no neighbours.
        const auto range = adjacency.ranges[v];
        return std::vector<std::size_t>(adjacency.neighbours.begin() + range.first, adjacency.neighbours.begin() + range.second);
    };
    EXPECT_EQ(neighboursOf(0), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(neighboursOf(1), (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(neighboursOf(2), (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(neighboursOf(3), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(neighboursOf(4).empty());
}

TEST_F(MeshFinishingTest, SmoothingPullsAWavyGridOntoTheSampledWallAndKeepsLoneVertices) {
    // A wall of samples at z = 0 facing -z, and a grid of vertices that zigzags 3 cm around it.
    std::vector<ReconstructionSample> samples;
    std::mt19937 engine(9);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        ReconstructionSample sample;
        sample.position = Eigen::Vector3f(uniform(engine), uniform(engine), 0.0f);
        sample.normal = -Eigen::Vector3f::UnitZ();
        sample.distance = 1.0f;
        samples.push_back(sample);
    }
    // One sample is lifted off the wall to give the cloud an extent in z; without it all samples
    // would lie in one plane.
    samples.push_back(samples.back());
    samples.back().position.z() = 0.5f;
    octree.build(samples);
    isoOctree::IsoMesh mesh;
    const int n = 11;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // Neighbours along a row or column lie on opposite sides of the wall, 6 cm apart in z.
            mesh.vertices.emplace_back(-0.5f + 0.1f * i, -0.5f + 0.1f * j, ((i + j) % 2 ? 0.03f : -0.03f));
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            // a is the lowest corner of a grid square, and both triangles share the diagonal to a
            // + n + 1. For a = 0 they are {0, 1, 12} and {0, 12, 11}.
            const std::uint64_t a = j * n + i;
            mesh.triangles.push_back({a, a + 1, a + n + 1});
            mesh.triangles.push_back({a, a + n + 1, a + n});
        }
    }
    // This vertex joins no triangle, so it has no neighbours to be averaged with and must keep its
    // exact position.
    const Eigen::Vector3f lone(0.2f, 0.3f, 0.25f);
    mesh.vertices.push_back(lone);
    reconstruction::VertexAdjacency adjacency;
    reconstruction::smoothMesh(octree, mesh, adjacency);
    EXPECT_EQ(mesh.vertices.back(), lone);
    // The bound v + 1 leaves out the lone vertex at the end. The others start 0.03 from the wall
    // and must end within 0.01.
    for (std::size_t v = 0; v + 1 < mesh.vertices.size(); ++v) EXPECT_LT(std::abs(mesh.vertices[v].z()), 0.01f) << v;
}

} // namespace
