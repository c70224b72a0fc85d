/*
 * Runs the whole reconstruction on key frames of a synthetic textured room and compares the mesh
 * with the known room. One helper correlates the atlas colours with the room's own intensity, and
 * the other checks that faces look inwards and vertices lie near the walls. The tests cover
 * repeated rebuilds with one pipeline, views that partly lack colour images, and views without
 * any. The room is shared by the whole suite, while the parameters are set afresh for each test.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "test/reconstruction/textured_room.hpp"
#include "util/parameters.hpp"

namespace reconstruction {
namespace {

using reconstruction_test::TexturedRoom;

constexpr int KEY_FRAMES = 12;
constexpr int POINTS = 4000;

class TexturedReconstructionTest : public ::testing::Test {
protected:
    // Built once for the suite and handed to the helpers as const. It is a raw pointer, so
    // TearDownTestSuite has to delete it.
    static void SetUpTestSuite() { room = new TexturedRoom(); }
    static void TearDownTestSuite() {
        delete room;
        room = nullptr;
    }

    void SetUp() override {
        // The fixture object is new for each test, so switches that a test changes later do not
        // reach the others.
        parameters.slam.meshTextures = true;
        // 2048 / 640 = 3 tiles a side: the twelve images make the atlas grow once.
        parameters.slam.meshMaxTextureSize = 2048;
    }

    static TexturedRoom *room;
    odometry::Parameters parameters;
};

TexturedRoom *TexturedReconstructionTest::room = nullptr;

// The atlas intensity at the centre of each face's texture triangle against the room's own
// intensity at the face's centre.
double textureCorrelation(const Mesh &mesh, const TexturedRoom &room) {
    // Index 1 is the atlas, as index 0 holds an empty texture. at() throws if the mesh has no
    // atlas.
    const cv::Mat &atlas = mesh.textures.at(1);
    std::vector<double> seen, truth;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        Eigen::Vector2f uv = Eigen::Vector2f::Zero();
        Eigen::Vector3f centre = Eigen::Vector3f::Zero();
        for (int k = 0; k < 3; ++k) {
            uv += mesh.uvs[mesh.faceUvs[f][k]] / 3;
            centre += mesh.positions[mesh.faces[f][k]] / 3;
        }
        // A coordinate of exactly 1 would give the index cols, one past the end, hence the clamp.
        // Rows count from the top while the texture's y axis points up, so y is flipped below.
        const int x = std::min(atlas.cols - 1, static_cast<int>(uv.x() * atlas.cols));
        const int y = std::min(atlas.rows - 1, static_cast<int>((1 - uv.y()) * atlas.rows));
        double distance;
        const double expected = room.intensityNear(centre.cast<double>(), distance);
        // Faces at the room's edges blend two walls.
        if (distance > 0.02) continue;
        // Channel 1 is green in the BGR atlas and stands for the intensity here.
        seen.push_back(atlas.at<cv::Vec3b>(y, x)[1]);
        truth.push_back(expected);
    }
    const double n = static_cast<double>(seen.size());
    double ms = 0, mt = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ms += seen[i] / n;
        mt += truth[i] / n;
    }
    double cov = 0, vs = 0, vt = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        cov += (seen[i] - ms) * (truth[i] - mt);
        vs += (seen[i] - ms) * (seen[i] - ms);
        vt += (truth[i] - mt) * (truth[i] - mt);
    }
    // The Pearson correlation, which ignores a constant gain or offset between atlas and room. The
    // sums are not divided by n because it cancels out. A uniform atlas, or no usable face, gives
    // 0 / 0, and the resulting NaN fails the caller's comparison.
    return cov / std::sqrt(vs * vt);
}

// The share of the faces whose normal points out of the room, and that of the vertices farther
// than 10 cm from its faces; every vertex must be a corner of some face.
void expectTheMeshLooksIntoTheRoom(const Mesh &mesh, const TexturedRoom &room) {
    std::vector<bool> used(mesh.positions.size(), false);
    std::size_t away = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (std::uint32_t v : mesh.faces[f]) {
            // at() throws on an index beyond the positions, before the unchecked access on the
            // next line.
            used.at(v) = true;
            centre += mesh.positions[v].cast<double>() / 3;
        }
        double distance;
        const Eigen::Vector3d into = room.faceNormalNear(centre, distance);
        // Each face is judged by the normal of its first corner. The negated comparison also
        // counts a zero or NaN normal as looking away.
        if (!(mesh.normals[mesh.faceNormals[f][0]].cast<double>().dot(into) > 0)) ++away;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
    // Up to 2 % may fail, for example 20 of 1000 faces. Zero faces would meet this limit too, so
    // it says nothing about the size of the mesh.
    EXPECT_LE(static_cast<double>(away), 0.02 * static_cast<double>(mesh.faces.size()));
    std::size_t far = 0;
    for (const Eigen::Vector3f &p : mesh.positions) {
        double distance;
        // Called for the distance it writes; the returned normal is not needed here.
        room.faceNormalNear(p.cast<double>(), distance);
        if (distance > 0.1) ++far;
    }
    EXPECT_LE(static_cast<double>(far), 0.02 * static_cast<double>(mesh.positions.size()));
    std::printf("%zu faces, %.1f %% of them looking away from the room, %.1f %% of %zu vertices within 10 cm\n",
        mesh.faces.size(), 100.0 * static_cast<double>(away) / static_cast<double>(mesh.faces.size()),
        100.0 - 100.0 * static_cast<double>(far) / static_cast<double>(mesh.positions.size()), mesh.positions.size());
}

TEST_F(TexturedReconstructionTest, FacesGetAtlasCoordinatesThatShowTheRoomWhereTheyLie) {
    auto pipeline = SyncReconstruction::build(parameters.slam);
    const auto keyFrames = room->keyFrames(KEY_FRAMES, POINTS);
    Mesh mesh;
    // The second rebuild registers again the images the first one released beyond the budget.
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        pipeline->reconstruct(keyFrames, mesh);
        // Stops the test early, since the checks below would mean little on a tiny mesh.
        ASSERT_GT(mesh.faces.size(), 1000u);
        ASSERT_EQ(mesh.faceUvs.size(), mesh.faces.size());
        EXPECT_EQ(mesh.faceTextureIds, std::vector<std::int32_t>(mesh.faces.size(), 1));
        ASSERT_EQ(mesh.textures.size(), 2u);
        EXPECT_TRUE(mesh.textures[0].empty());
        EXPECT_EQ(mesh.textures[1].type(), CV_8UC3);
        // The atlas keeps its 3 x 3 image size even after growing, because growth halves the
        // tiles: 6 x 6 tiles hold the twelve images that nine could not.
        EXPECT_EQ(mesh.textures[1].cols, 3 * TexturedRoom::WIDTH);
        EXPECT_EQ(mesh.textures[1].rows, 3 * TexturedRoom::HEIGHT);
        for (const Eigen::Vector2f &uv : mesh.uvs) {
            EXPECT_TRUE(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1) << uv.transpose();
        }
        EXPECT_GT(textureCorrelation(mesh, *room), 0.9) << rebuild;
        expectTheMeshLooksIntoTheRoom(mesh, *room);
    }
}

TEST_F(TexturedReconstructionTest, FlatColourFallbackKeepsEveryFaceOfTheUntexturedMesh) {
    // Only the first half of the views has a colour image.
    const auto keyFrames = room->keyFrames(KEY_FRAMES, POINTS, KEY_FRAMES / 2);
    // Each variant is built by a fresh pipeline from the same key frames, so no images or surface
    // carry over and the face counts can be compared directly. The switches add up: the last run
    // has both textures and vertex colours on.
    Mesh untextured, textured, fallback;
    parameters.slam.meshTextures = false;
    SyncReconstruction::build(parameters.slam)->reconstruct(keyFrames, untextured);
    parameters.slam.meshTextures = true;
    SyncReconstruction::build(parameters.slam)->reconstruct(keyFrames, textured);
    parameters.slam.meshVertexColors = true;
    SyncReconstruction::build(parameters.slam)->reconstruct(keyFrames, fallback);

    ASSERT_GT(untextured.faces.size(), 1000u);
    EXPECT_TRUE(untextured.textures.empty());
    EXPECT_TRUE(untextured.faceUvs.empty());
    // Faces that no colour image sees leave a textured mesh unless they take their vertex colours.
    EXPECT_LT(textured.faces.size(), untextured.faces.size() * 9 / 10);
    EXPECT_EQ(fallback.faces.size(), untextured.faces.size());
    // An exact comparison: texturing with the fallback may neither move, drop nor reorder a
    // vertex.
    EXPECT_EQ(fallback.positions, untextured.positions);
    EXPECT_EQ(fallback.faceUvs.size(), fallback.faces.size());
    for (const Mesh *mesh : {&untextured, &textured, &fallback}) expectTheMeshLooksIntoTheRoom(*mesh, *room);
}

TEST_F(TexturedReconstructionTest, WithoutAnyColourImageTheMeshStaysEmpty) {
    auto pipeline = SyncReconstruction::build(parameters.slam);
    Mesh mesh;
    // Capturing must start before the reconstruction and ends when the text is fetched. The check
    // looks for the warning anywhere in it, so other messages do not matter.
    testing::internal::CaptureStderr();
    // The last argument is the number of views with a colour image, here none of the two.
    pipeline->reconstruct(room->keyFrames(2, 500, 0), mesh);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Vexolan WARN: no color data for texturization\n"), std::string::npos) << errors;
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.textures.empty());
}

} // namespace
} // namespace reconstruction
