#include <algorithm>
#include <cmath>
#include <functional>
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

// The vertices of the mesh's faces, each once.
std::vector<Eigen::Vector3f> verticesOfFaces(const Mesh &mesh) {
    std::vector<bool> used(mesh.positions.size(), false);
    for (const auto &face : mesh.faces) {
        for (std::uint32_t v : face) used[v] = true;
    }
    std::vector<Eigen::Vector3f> vertices;
    for (std::size_t v = 0; v < used.size(); ++v) {
        if (used[v]) vertices.push_back(mesh.positions[v]);
    }
    return vertices;
}

// The value below which `fraction` of the values lie.
double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Axis (0 x, 1 y, 2 z) of the box face nearest to p.
int nearestFaceAxis(const Eigen::Vector3d &p, const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    const Eigen::Vector3d distances = (p - lower).cwiseAbs().cwiseMin((upper - p).cwiseAbs());
    int axis = 0;
    distances.minCoeff(&axis);
    return axis;
}

// Distance of p from the nearest edge of the box, where two faces meet.
double distanceToEdges(const Eigen::Vector3d &p, const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    Eigen::Vector3d distances = (p - lower).cwiseAbs().cwiseMin((upper - p).cwiseAbs());
    std::sort(distances.data(), distances.data() + 3);
    return std::hypot(distances[0], distances[1]);
}

// How far inside the image, in pixels, the best of the room's `count` views sees p; negative when
// no view sees it.
double imageMargin(const Eigen::Vector3d &p, int count) {
    double best = -INFINITY;
    for (int k = 0; k < count; ++k) {
        const Eigen::Matrix4d cameraToWorld = RoomKeyFrames::cameraToWorld(k, count);
        const Eigen::Vector3d c =
            cameraToWorld.topLeftCorner<3, 3>().transpose() * (p - cameraToWorld.topRightCorner<3, 1>());
        if (c.z() <= 0) continue;
        const double x = RoomKeyFrames::kWidth / 2.0 + RoomKeyFrames::kFocal * c.x() / c.z();
        const double y = RoomKeyFrames::kHeight / 2.0 + RoomKeyFrames::kFocal * c.y() / c.z();
        best = std::max(best, std::min({x, RoomKeyFrames::kWidth - x, y, RoomKeyFrames::kHeight - y}));
    }
    return best;
}

class SyncReconstructionTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    RoomKeyFrames room;
};

// How far inside the box p lies; negative outside.
double depthInside(const Eigen::Vector3d &p, const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    return std::min((p - lower).minCoeff(), (upper - p).minCoeff());
}

// The field turns positive again a truncation distance behind every observed wall, where the
// surface closes in a second layer that faces away from the room; those faces, and their
// vertices, must stay out of the mesh, whether or not the clouds carry colours (without colours
// every face has weight 0, so the threshold alone could not tell them apart).
TEST_F(SyncReconstructionTest, DepthCloudsOfARoomGiveAMeshOnItsFacesLookingIntoIt) {
    const Eigen::Vector3d lower = room.room.minCorner(), upper = room.room.maxCorner();
    for (const bool colors : {true, false}) {
        SCOPED_TRACE(colors ? "coloured clouds" : "colourless clouds");
        const Mesh mesh = reconstructed(parameters.slam, room.keyFrames(12, 20000, colors));
        ASSERT_GT(mesh.faces.size(), 10000u);
        ASSERT_EQ(mesh.colors.size(), mesh.positions.size());
        ASSERT_EQ(mesh.faceWeights.size(), mesh.faces.size());
        ASSERT_EQ(mesh.faceNormals.size(), mesh.faces.size());
        ASSERT_EQ(mesh.faceColors, mesh.faces);
        EXPECT_EQ(mesh.normals.size(), mesh.faces.size());
        for (float weight : mesh.faceWeights) EXPECT_GE(weight, 0.0f);
        EXPECT_TRUE(mesh.uvs.empty());
        EXPECT_TRUE(mesh.textures.empty());
        // Every vertex is a corner of some face.
        EXPECT_EQ(verticesOfFaces(mesh).size(), mesh.positions.size());

        std::size_t away = 0;
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            Eigen::Vector3d centre = Eigen::Vector3d::Zero();
            for (std::uint32_t v : mesh.faces[f]) centre += mesh.positions[v].cast<double>() / 3;
            const Eigen::Vector3d n = mesh.normals[mesh.faceNormals[f][0]].cast<double>();
            if (depthInside(centre + 0.02 * n, lower, upper) <= depthInside(centre - 0.02 * n, lower, upper)) ++away;
        }
        EXPECT_LT(static_cast<double>(away), 0.02 * static_cast<double>(mesh.faces.size()));

        std::vector<double> distances;
        for (const Eigen::Vector3f &p : mesh.positions) distances.push_back(room.distanceToFaces(p.cast<double>()));
        EXPECT_LT(quantile(distances, 0.5), 0.004);
        EXPECT_LT(quantile(distances, 0.88), 0.02);
        EXPECT_LT(quantile(distances, 0.99), 0.12);
    }
}

// Where the field can place the surface less well, each vertex counted in the first region that
// holds it, with the bounds the pipeline keeps there:
// - a cell that straddles a room edge holds samples of two faces, and its mean plane cuts the
//   edge off;
// - at the rim of what the cameras saw (the floor and the ceiling right above and below them
//   stay unseen), the field ends and the surface turns round to meet the layer behind the
//   faces;
// - a cloud without normals lends each sample its viewing ray as normal, so a cell's plane
//   tilts towards the camera the more obliquely the face is seen;
// - head-on, away from edges and from the rim, the vertices lie on the faces, also on the two
//   walls at the ends of the room's longest side, which bound the samples' cube.
TEST_F(SyncReconstructionTest, VerticesOffTheFacesLieAtEdgesAtTheRimOrOnObliqueViews) {
    const int count = 12;
    const auto keyFrames = room.keyFrames(count, 20000, true);
    parameters.slam.meshMinFaceWeight = 0.0f;
    const Mesh seen = reconstructed(parameters.slam, keyFrames);
    const Eigen::Vector3d lower = room.room.minCorner(), upper = room.room.maxCorner();
    const Eigen::Vector3d cameraCentre = RoomKeyFrames::cameraToWorld(0, count).topRightCorner<3, 1>();

    struct Bound {
        double fraction;
        double metres;
    };
    struct Region {
        const char *name;
        std::function<bool(const Eigen::Vector3d &)> holds;
        std::vector<Bound> bounds;
        std::vector<double> distances;
    };
    const auto degreesFromHeadOn = [&](const Eigen::Vector3d &p) {
        const Eigen::Vector3d ray = (p - cameraCentre).normalized();
        return std::acos(std::abs(ray[nearestFaceAxis(p, lower, upper)])) * 180 / M_PI;
    };
    std::vector<Region> regions = {
        {"within 15 cm of a room edge",
            [&](const Eigen::Vector3d &p) { return distanceToEdges(p, lower, upper) < 0.15; },
            {{0.5, 0.01}, {0.9, 0.02}, {0.99, 0.05}}},
        {"within 30 pixels of the rim of every view",
            [&](const Eigen::Vector3d &p) { return imageMargin(p, count) < 30; }, {{0.5, 0.01}, {0.99, 0.16}}},
        {"seen 60 degrees or more from head-on", [&](const Eigen::Vector3d &p) { return degreesFromHeadOn(p) >= 60; },
            {{0.5, 0.03}, {0.99, 0.06}}},
        {"seen 45 to 60 degrees from head-on", [&](const Eigen::Vector3d &p) { return degreesFromHeadOn(p) >= 45; },
            {{0.5, 0.005}, {0.9, 0.03}, {0.99, 0.13}}},
        {"on the walls that bound the samples' cube",
            [&](const Eigen::Vector3d &p) { return nearestFaceAxis(p, lower, upper) == 0; },
            {{0.5, 0.003}, {0.95, 0.01}, {0.99, 0.02}}},
        {"on the other faces", [](const Eigen::Vector3d &) { return true; },
            {{0.5, 0.003}, {0.95, 0.01}, {0.99, 0.03}}},
    };
    // The room's longest side is x: its end walls are the samples' extremes.
    ASSERT_GT(upper.x() - lower.x(), std::max(upper.y() - lower.y(), upper.z() - lower.z()));
    for (const Eigen::Vector3f &vertex : verticesOfFaces(seen)) {
        const Eigen::Vector3d p = vertex.cast<double>();
        for (Region &region : regions) {
            if (!region.holds(p)) continue;
            region.distances.push_back(room.distanceToFaces(p));
            break;
        }
    }
    for (Region &region : regions) {
        SCOPED_TRACE(region.name);
        ASSERT_GT(region.distances.size(), 200u);
        for (const Bound &bound : region.bounds) {
            EXPECT_LT(quantile(region.distances, bound.fraction), bound.metres) << "quantile " << bound.fraction;
        }
    }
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
    // Vertices of dropped faces leave with them.
    EXPECT_EQ(filtered.positions.size(), filtered.colors.size());
    EXPECT_EQ(verticesOfFaces(filtered).size(), filtered.positions.size());
}

} // namespace
