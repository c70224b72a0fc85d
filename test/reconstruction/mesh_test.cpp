/*
 * Pins down how Mesh resolves its per-face index lists into corner data, groups faces by texture
 * page and empties itself. Most tests start from a new fullMesh(), then change one list and check
 * what a lookup or a grouping makes of it. groups() copies the grouping into plain pairs, so a
 * whole result can be compared at once. The tests share no state and can run in any order.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh.hpp"

namespace reconstruction {
namespace {

// Two faces over four positions, with every per-face list filled.
Mesh fullMesh() {
    Mesh mesh;
    mesh.positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
    mesh.normals = {{0, 0, 1}, {1, 0, 0}};
    mesh.uvs = {{0.25f, 0.5f}, {1.0f, 0.0f}};
    // Read back as floats in 0 to 1: 51 / 255 gives the 0.2 expected in FaceGathersItsCorners.
    mesh.colors.addRgb(255, 0, 51);
    mesh.colors.addRgb(0, 255, 0);
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    // These triples index normals, not positions: corner 2 of face 0 takes normals[1], which is
    // (1, 0, 0).
    mesh.faceNormals = {{0, 0, 1}, {1, 1, 1}};
    mesh.faceColors = {{0, 1, 0}, {1, 1, 1}};
    mesh.faceUvs = {{0, 1, 1}, {1, 0, 0}};
    mesh.faceWeights = {0.5f, 2.0f};
    // Page order is the reverse of face order, so mixing up the two indices shows in the grouping.
    mesh.faceTextureIds = {1, 0};
    mesh.textures = {cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), cv::Mat(2, 2, CV_8UC1, cv::Scalar(2))};
    return mesh;
}

std::vector<std::pair<int, std::vector<std::size_t>>> groups(const Mesh &mesh) {
    std::vector<std::pair<int, std::vector<std::size_t>>> out;
    for (const Mesh::TextureGroup &group : mesh.getFacesGroupedByTextureId()) {
        std::vector<std::size_t> faces;
        for (const std::size_t f : group.second) faces.push_back(f);
        // Added even when no face was found, so empty pages stay visible to the comparisons.
        out.emplace_back(group.first, faces);
    }
    return out;
}

TEST(MeshTest, EmptyLooksAtPositionsOnly) {
    Mesh mesh;
    EXPECT_TRUE(mesh.empty());
    // The face refers to positions that do not exist, yet the mesh still counts as empty.
    mesh.faces.push_back({0, 1, 2});
    EXPECT_TRUE(mesh.empty());
    mesh.positions.emplace_back(1, 2, 3);
    EXPECT_FALSE(mesh.empty());
}

TEST(MeshTest, FaceOfABareMeshHasDefaults) {
    Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{2, 0, 1}};
    // This triangle has an area, with (0, 0, 1) as its geometric normal, but a mesh without
    // normals reports zero whether or not flat is asked for.
    for (const bool flat : {false, true}) {
        const Mesh::Face face = mesh.getFace(0, flat);
        EXPECT_EQ(face.positions[0], Eigen::Vector3f(0, 1, 0));
        EXPECT_EQ(face.positions[1], Eigen::Vector3f(0, 0, 0));
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(face.normals[k], Eigen::Vector3f::Zero());
            EXPECT_EQ(face.colors[k], Eigen::Vector3f::Zero());
            EXPECT_EQ(face.uvs[k], Eigen::Vector2f::Zero());
        }
        EXPECT_EQ(face.weight, 1.0f);
        EXPECT_EQ(face.textureId, -1);
    }
    EXPECT_THROW(mesh.getFace(1), std::out_of_range);
}

TEST(MeshTest, FaceGathersItsCorners) {
    const Mesh mesh = fullMesh();
    const Mesh::Face face = mesh.getFace(0);
    EXPECT_EQ(face.normals[2], Eigen::Vector3f(1, 0, 0));
    EXPECT_TRUE(face.colors[0].isApprox(Eigen::Vector3f(1.0f, 0.0f, 0.2f)));
    EXPECT_EQ(face.colors[1], Eigen::Vector3f(0, 1, 0));
    EXPECT_EQ(face.uvs[0], Eigen::Vector2f(0.25f, 0.5f));
    EXPECT_EQ(face.uvs[2], Eigen::Vector2f(1.0f, 0.0f));
    EXPECT_EQ(face.weight, 0.5f);
    EXPECT_EQ(face.textureId, 1);
    // The flat normal replaces every corner's: (0,2,0) x (0,0,2) points along +x.
    const Mesh::Face flat = mesh.getFace(1, true);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(flat.normals[k].isApprox(Eigen::Vector3f(1, 0, 0)));
    EXPECT_EQ(flat.textureId, 0);
}

TEST(MeshTest, FlatNormalOfACollapsedFaceIsZero) {
    Mesh mesh = fullMesh();
    // With all corners on one point both edges are zero and so is their cross product; the result
    // must be zero, not the NaN of a division by zero length.
    mesh.faces[0] = {3, 3, 3};
    const Mesh::Face face = mesh.getFace(0, true);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(face.normals[k], Eigen::Vector3f::Zero());
}

TEST(MeshTest, IndicesOutOfRangeThrow) {
    struct Fault {
        const char *name;
        std::function<void(Mesh &)> apply;
    };
    // Every change hits face 1 only. Index 4 is the first past four positions, 2 the first past
    // two normals or colours. A popped list keeps one entry, so it is too short rather than
    // absent.
    const std::vector<Fault> faults{
        {"position", [](Mesh &m) { m.faces[1][2] = 4; }},
        {"normal", [](Mesh &m) { m.faceNormals[1][0] = 2; }},
        {"colour", [](Mesh &m) { m.faceColors[1][1] = 2; }},
        {"uv", [](Mesh &m) { m.faceUvs[1][2] = 7; }},
        {"short normal list", [](Mesh &m) { m.faceNormals.pop_back(); }},
        {"short uv list", [](Mesh &m) { m.faceUvs.pop_back(); }},
    };
    for (const Fault &fault : faults) {
        Mesh mesh = fullMesh();
        fault.apply(mesh);
        // Indices are checked for the requested face alone, so damage to face 1 leaves face 0
        // readable.
        EXPECT_NO_THROW(mesh.getFace(0)) << fault.name;
        EXPECT_THROW(mesh.getFace(1), std::out_of_range) << fault.name;
    }
    EXPECT_THROW(fullMesh().getFace(2), std::out_of_range);
}

TEST(MeshTest, FacesGroupByTexturePage) {
    Mesh mesh = fullMesh();
    using Groups = std::vector<std::pair<int, std::vector<std::size_t>>>;
    EXPECT_EQ(groups(mesh), (Groups{{0, {1}}, {1, {0}}}));
    // All faces on page 1: group 0 is empty and face 0 is listed once.
    mesh.faceTextureIds = {1, 1};
    EXPECT_EQ(groups(mesh), (Groups{{0, {}}, {1, {0, 1}}}));
    // Faces without a page belong to no group.
    mesh.faceTextureIds = {-1, 1};
    EXPECT_EQ(groups(mesh), (Groups{{0, {}}, {1, {1}}}));
    // Without pages one group holds every face.
    mesh.textures.clear();
    // The ids are still {-1, 1} but no longer count: face 0, left out above, is back in the single
    // group.
    EXPECT_EQ(groups(mesh), (Groups{{0, {0, 1}}}));
    mesh.faces.clear();
    EXPECT_EQ(groups(mesh), (Groups{{0, {}}}));
}

TEST(MeshTest, ClearEmptiesEveryListAndKeepsStorage) {
    Mesh mesh = fullMesh();
    // Taken before clear() so that the comparison below shows the allocation survived.
    const std::size_t positionCapacity = mesh.positions.capacity();
    const std::size_t faceCapacity = mesh.faces.capacity();
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.normals.empty());
    EXPECT_TRUE(mesh.uvs.empty());
    EXPECT_TRUE(mesh.colors.empty());
    EXPECT_EQ(mesh.colors.size(), 0u);
    EXPECT_TRUE(mesh.faces.empty());
    EXPECT_TRUE(mesh.faceNormals.empty());
    EXPECT_TRUE(mesh.faceColors.empty());
    EXPECT_TRUE(mesh.faceUvs.empty());
    EXPECT_TRUE(mesh.faceWeights.empty());
    EXPECT_TRUE(mesh.faceTextureIds.empty());
    EXPECT_TRUE(mesh.textures.empty());
    EXPECT_EQ(mesh.positions.capacity(), positionCapacity);
    EXPECT_EQ(mesh.faces.capacity(), faceCapacity);
    // The channel count is unset again: a grey colour now makes a grey store.
    mesh.colors.addGray(10);
    // The store held RGB before clear(); now the one grey value 10 fills all three channels.
    EXPECT_EQ(mesh.colors.getRgbFloat(0), Eigen::Vector3f::Constant(10.0f / 255.0f));
}

} // namespace
} // namespace reconstruction
