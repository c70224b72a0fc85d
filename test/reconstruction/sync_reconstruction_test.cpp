#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "test/reconstruction/room_key_frames.hpp"
#include "util/parameters.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstruction;
using reconstruction_test::RoomKeyFrames;

Mesh reconstructed(const odometry::SlamParameters &parameters, const std::vector<vexolan::mapping::KeyFrame> &keyFrames) {
    Mesh mesh;
    SyncReconstruction::build(parameters)->reconstruct(keyFrames, mesh);
    return mesh;
}

// The camera-to-point distances exactly as the pipeline computes them.
std::pair<float, float> distanceRange(const std::vector<vexolan::mapping::KeyFrame> &keyFrames) {
    float lowest = INFINITY, highest = 0;
    for (const auto &keyFrame : keyFrames) {
        const vexolan::CameraPose &pose = keyFrame.frameSet->primaryFrame->cameraPose;
        const auto rows = pose.getCameraToWorldMatrix();
        Eigen::Matrix4f M;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) M(r, c) = static_cast<float>(rows[r][c]);
        }
        const vexolan::Vector3d centre = pose.getPosition();
        const Eigen::Vector3f o(float(centre.x), float(centre.y), float(centre.z));
        for (std::size_t i = 0; i < keyFrame.pointCloud->size(); ++i) {
            const auto p = keyFrame.pointCloud->getPosition(i);
            const Eigen::Vector4f h = M * Eigen::Vector4f(p[0], p[1], p[2], 1.0f);
            const float d = (Eigen::Vector3f(h.head<3>() / h[3]) - o).norm();
            lowest = std::min(lowest, d);
            highest = std::max(highest, d);
        }
    }
    return {lowest, highest};
}

class SyncReconstructionTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    RoomKeyFrames room;
};

TEST_F(SyncReconstructionTest, DepthCloudsOfARoomGiveVerticesOnItsFaces) {
    const auto keyFrames = room.keyFrames(12, 20000, true);
    const Mesh mesh = reconstructed(parameters.slam, keyFrames);
    ASSERT_GT(mesh.faces.size(), 10000u);
    ASSERT_EQ(mesh.colors.size(), mesh.positions.size());
    // Without texturing every face enters: no weight is negative and the threshold is -1.
    ASSERT_EQ(mesh.faceWeights.size(), mesh.faces.size());
    ASSERT_EQ(mesh.faceNormals.size(), mesh.faces.size());
    EXPECT_EQ(mesh.normals.size(), mesh.faces.size());
    for (float weight : mesh.faceWeights) EXPECT_GE(weight, 0.0f);
    EXPECT_TRUE(mesh.uvs.empty());
    EXPECT_TRUE(mesh.textures.empty());

    // The field is negative only a truncation distance behind the walls, so the surface closes
    // there in a second layer that faces away from the cameras, with weight 0. The faces the
    // cameras see lie on the room's faces, up to the rounding of its edges by the coarser cells.
    parameters.slam.meshMinFaceWeight = 0.0f;
    const Mesh seen = reconstructed(parameters.slam, keyFrames);
    std::vector<bool> used(seen.positions.size(), false);
    for (const auto &face : seen.faces) {
        for (std::uint32_t v : face) used[v] = true;
    }
    std::vector<double> distances;
    for (std::size_t v = 0; v < used.size(); ++v) {
        if (used[v]) distances.push_back(room.distanceToFaces(seen.positions[v].cast<double>()));
    }
    ASSERT_GT(distances.size(), 5000u);
    std::sort(distances.begin(), distances.end());
    auto quantile = [&](double q) { return distances[static_cast<std::size_t>(q * (distances.size() - 1))]; };
    EXPECT_LT(quantile(0.5), 0.005);
    EXPECT_LT(quantile(0.85), 0.02);
    EXPECT_LT(quantile(0.99), 0.15);
}

TEST_F(SyncReconstructionTest, AnEmptyListGivesAnEmptyMesh) {
    Mesh mesh;
    auto pipeline = SyncReconstruction::build(parameters.slam);
    pipeline->reconstruct(room.keyFrames(4, 3000), mesh);
    ASSERT_FALSE(mesh.empty());
    pipeline->reconstruct({}, mesh);
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.faces.empty());
}

TEST_F(SyncReconstructionTest, PointsAtExactlyTheDistanceLimitsStay) {
    const auto keyFrames = room.keyFrames(4, 3000);
    const auto [lowest, highest] = distanceRange(keyFrames);
    parameters.slam.meshMinDepth = 0.0f;
    parameters.slam.meshMaxDepth = 100.0f;
    const Mesh all = reconstructed(parameters.slam, keyFrames);
    parameters.slam.meshMinDepth = lowest;
    parameters.slam.meshMaxDepth = highest;
    const Mesh limited = reconstructed(parameters.slam, keyFrames);
    EXPECT_EQ(limited.positions, all.positions);
    EXPECT_EQ(limited.faces, all.faces);
    parameters.slam.meshMinDepth = std::nextafter(lowest, INFINITY);
    EXPECT_NE(reconstructed(parameters.slam, keyFrames).positions, all.positions);
    parameters.slam.meshMinDepth = lowest;
    parameters.slam.meshMaxDepth = std::nextafter(highest, 0.0f);
    EXPECT_NE(reconstructed(parameters.slam, keyFrames).positions, all.positions);
}

TEST_F(SyncReconstructionTest, ACloudlessKeyFrameAddsNoSamples) {
    auto keyFrames = room.keyFrames(4, 3000);
    const Mesh expected = reconstructed(parameters.slam, keyFrames);
    auto cloudless = room.keyFrame(9, RoomKeyFrames::cameraToWorld(1, 7), 100);
    cloudless.pointCloud = nullptr;
    keyFrames.insert(keyFrames.begin() + 2, cloudless);
    const Mesh mesh = reconstructed(parameters.slam, keyFrames);
    EXPECT_EQ(mesh.positions, expected.positions);
    EXPECT_EQ(mesh.faces, expected.faces);
}

TEST_F(SyncReconstructionTest, RandomPlacementIsRepeatableAndFaceThresholdFilters) {
    const auto keyFrames = room.keyFrames(4, 3000);
    parameters.slam.meshRandomSamples = true;
    const Mesh first = reconstructed(parameters.slam, keyFrames);
    const Mesh second = reconstructed(parameters.slam, keyFrames);
    ASSERT_FALSE(first.faces.empty());
    EXPECT_EQ(first.positions, second.positions);
    parameters.slam.meshRandomSamples = false;
    EXPECT_NE(reconstructed(parameters.slam, keyFrames).positions, first.positions);

    parameters.slam.meshMinFaceWeight = 0.3f;
    const Mesh filtered = reconstructed(parameters.slam, keyFrames);
    EXPECT_LT(filtered.faces.size(), first.faces.size());
    for (float weight : filtered.faceWeights) EXPECT_GT(weight, 0.3f);
    // Vertices of dropped faces stay.
    EXPECT_EQ(filtered.positions.size(), filtered.colors.size());
}

} // namespace
