/*
 * Checks which image, if any, textures each face of a small flat square, and where that face's
 * triangle ends up in the atlas. The scene is synthetic: a fake octree dictates which key frames
 * saw a cell and how vertex normals point, and one-coloured pinhole views are added by the
 * fixture. Tests that select sources register their views and fill the octree before calling
 * selectSources, then read sources() or let textureFace append texture coordinates to a Mesh. The
 * expected numbers come from a focal length of 50 pixels and a square 2 m from a camera at the
 * origin, so 1 m covers 25 pixels.
 */
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "reconstruction/iso_mesh.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_selection.hpp"
#include "util/parameters.hpp"
#include "vexolan/bitmap.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/mapping.hpp"

namespace reconstruction {
namespace {

constexpr int IMAGE_WIDTH = 128;
constexpr int IMAGE_HEIGHT = 96;
// Given in RGB order, while the atlas is read back as BGR, so this colour is expected there as
// (10, 40, 200).
const cv::Scalar IMAGE_RGB(200, 40, 10);

// An octree of width 2 whose cells at the listed depths were seen by the listed key frames,
// under a surface whose vertex normals point towards -z.
class FakeOctree : public TextureSurface {
public:
    int maxDepth() const override { return 3; }
    float cellWidth(int depth) const override { return 2.0f / static_cast<float>(1 << depth); }
    // The queried position is ignored, so a listed depth counts as seen everywhere. For an
    // unlisted depth the result is false and ids keeps its earlier content; otherwise ids is
    // cleared first, so that key frames of a previous query do not mix in.
    bool visibleKeyFrames(const Eigen::Vector3f &, int depth, absl::flat_hash_set<std::int32_t> &ids) const override {
        const auto it = seenAt.find(depth);
        if (it == seenAt.end()) return false;
        ids.clear();
        ids.insert(it->second.begin(), it->second.end());
        return true;
    }
    Eigen::Vector3f vertexNormal(std::size_t vertex) const override {
        // A flipped vertex reports the opposite of the side its faces are wound towards, which
        // lets a test contradict the geometry at chosen vertices.
        return flipped.count(vertex) != 0 ? Eigen::Vector3f(0, 0, 1) : Eigen::Vector3f(0, 0, -1);
    }
    std::array<std::uint8_t, 3> vertexColor(std::size_t vertex) const override {
        // The vertex index serves as the red value, so a test can tell which corner a colour came
        // from. The square's 81 vertices fit in a byte.
        return {static_cast<std::uint8_t>(vertex), 20, 30};
    }

    std::map<int, std::set<std::int32_t>> seenAt;
    std::set<std::size_t> flipped;
};

// A 1 m square of 8 x 8 cells in the plane z = 2, its faces turned towards -z.
isoOctree::IsoMesh square() {
    isoOctree::IsoMesh mesh;
    const int side = 9;
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) mesh.vertices.emplace_back(-0.5f + 0.125f * i, -0.5f + 0.125f * j, 2.0f);
    }
    for (int j = 0; j + 1 < side; ++j) {
        for (int i = 0; i + 1 < side; ++i) {
            // Vertices are numbered row by row, 9 to a row, and each cell adds two faces. The
            // first cell gives (0, 9, 1) and (1, 9, 10). For the first, the edges +y and then +x
            // have a cross product along -z, towards a camera at the origin; swapping two corners
            // would turn the face away.
            const std::uint64_t v = static_cast<std::uint64_t>(j * side + i);
            mesh.triangles.push_back({v, v + side, v + 1});
            mesh.triangles.push_back({v + 1, v + side, v + side + 1});
        }
    }
    return mesh;
}

// Centroids lie a third or two thirds of the way across a cell, and x = 0 is a cell border, so no
// centroid falls on zero and the sign always names one half of the square.
float centroidX(const isoOctree::IsoMesh &mesh, std::size_t face) {
    float x = 0;
    for (const std::uint64_t v : mesh.triangles[face]) x += mesh.vertices[v].x() / 3;
    return x;
}

// A camera looking along +z from `position`, or along -z when `backwards`.
struct View {
    std::int32_t id;
    Eigen::Vector3f position;
    bool backwards = false;
};

class TextureSelectionTest : public ::testing::Test {
protected:
    // Blending and the flat colour fallback are separate switches, and they have to be set before
    // the build because the selection is made from these parameters.
    std::unique_ptr<TextureSelection> build(bool blending, bool flatFallback) {
        odometry::Parameters parameters;
        parameters.slam.meshMaxTextureSize = 512;
        parameters.slam.meshTextureFaces = blending;
        parameters.slam.meshVertexColors = flatFallback;
        return TextureSelection::build(parameters.slam);
    }

    void addView(TextureSelection &selection, const View &view) {
        vexolan::mapping::Frame frame;
        // Focal length 50 and the principal point (64, 48), the middle of the 128 x 96 image. A
        // point (x, y, z) in camera coordinates lands on pixel (64 + 50 x / z, 48 + 50 y / z).
        const std::array<std::array<double, 3>, 3> k = {{{50, 0, 64}, {0, 50, 48}, {0, 0, 1}}};
        frame.cameraPose.camera = vexolan::Camera::buildPinhole(k, IMAGE_WIDTH, IMAGE_HEIGHT);
        auto image = vexolan::Bitmap::create(IMAGE_WIDTH, IMAGE_HEIGHT, vexolan::ColorFormat::RGB);
        image->asOpenCV().setTo(IMAGE_RGB);
        frame.image = std::move(image);
        selection.registerImage(view.id, frame);
        Eigen::Matrix4f cameraToWorld = Eigen::Matrix4f::Identity();
        // A half turn about the y axis. Negating both x and z keeps the determinant at +1, so this
        // stays a rotation and does not mirror the image.
        if (view.backwards) cameraToWorld.topLeftCorner<3, 3>() = Eigen::Vector3f(-1, 1, -1).asDiagonal();
        cameraToWorld.topRightCorner<3, 1>() = view.position;
        // The pose is composed as camera to world, where the translation is simply the camera's
        // position, and then inverted because the selection takes world to camera.
        selection.setWorldToCamera(view.id, cameraToWorld.inverse());
    }

    // Faces with sources, each with its image ids in order.
    std::map<std::uint64_t, std::vector<FaceTextureAssignment>> byFace(const TextureSelection &selection) const {
        std::map<std::uint64_t, std::vector<FaceTextureAssignment>> faces;
        // Appending keeps the order in which sources() lists a face's entries, which the blending
        // test relies on when it takes the first one as the best.
        for (const FaceTextureAssignment &a : selection.sources()) faces[a.faceIndex].push_back(a);
        return faces;
    }

    const isoOctree::IsoMesh surface = square();
    FakeOctree octree;
};

TEST_F(TextureSelectionTest, FacesSeenByOneImageGetItsTriangleInTheAtlas) {
    auto selection = build(true, false);
    addView(*selection, {5, Eigen::Vector3f(0, 0, 0)});
    octree.seenAt[3] = {5};
    selection->selectSources(surface, octree);
    // One view and no fallback leave exactly one source for each face.
    ASSERT_EQ(selection->sources().size(), surface.triangles.size());

    Mesh mesh;
    for (std::size_t f = 0; f < surface.triangles.size(); ++f) ASSERT_TRUE(selection->textureFace(f, mesh));
    selection->finishMesh(mesh);
    ASSERT_EQ(mesh.faceUvs.size(), surface.triangles.size());
    EXPECT_EQ(mesh.faceTextureIds, std::vector<std::int32_t>(surface.triangles.size(), 1));
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_TRUE(mesh.textures[0].empty());
    const cv::Mat &atlas = mesh.textures[1];
    // 512 / 128 = 4 tiles a side; the image is in tile (0, 0).
    ASSERT_EQ(atlas.rows, 4 * IMAGE_HEIGHT);
    ASSERT_EQ(atlas.cols, 4 * IMAGE_WIDTH);
    // Row 48, column 64 is the middle of the image's own tile.
    EXPECT_EQ(atlas.at<cv::Vec3b>(48, 64), cv::Vec3b(10, 40, 200));

    // Face 0 has corners (-0.5, -0.5), (-0.5, -0.375), (-0.375, -0.5) at 2 m: pixels
    // 64 + 25 x and 48 + 25 y, as (x / width, 1 - y / height) inside the first of 4 x 4 tiles.
    const FaceTextureSource &source = selection->sources()[0].source;
    EXPECT_EQ(source.imageId, 5);
    EXPECT_FLOAT_EQ(source.weight, 1.0f);
    EXPECT_NEAR(source.uv[1].x(), 51.5f / 128, 1e-5f);
    EXPECT_NEAR(source.uv[1].y(), 1 - 38.625f / 96, 1e-5f);
    // Corner 1 of face 0. Its tile is the leftmost and topmost, so x is divided by 4, while y is
    // measured from the top: 1 - (38.625 / 96) / 4, not (1 - 38.625 / 96) / 4.
    const Eigen::Vector2f atlasUv = mesh.uvs[mesh.faceUvs[0][1]];
    EXPECT_NEAR(atlasUv.x(), 51.5f / 128 / 4, 1e-5f);
    EXPECT_NEAR(atlasUv.y(), 1 - 38.625f / 96 / 4, 1e-5f);
}

TEST_F(TextureSelectionTest, CandidatesThatCannotTextureAFaceContributeNothing) {
    struct Case {
        const char *name;
        View view;
    };
    // The second camera stands at z = 4 and has the square 2 m in front of it, so the direction of
    // the faces is what rules it out. From x = 3 the rightmost vertices still land inside, at 64 -
    // 25 * 2.5 = 1.5, but the next column falls at 64 - 25 * 2.625 = -1.6. Every face has a corner
    // in that column or farther left, so one corner outside must be enough to reject a view.
    const std::vector<Case> cases = {
        {"centroid behind the camera", {7, Eigen::Vector3f(0, 0, 0), true}},
        {"face seen from its back", {7, Eigen::Vector3f(0, 0, 4), true}},
        {"corners outside the image", {7, Eigen::Vector3f(3, 0, 0)}},
    };
    for (const Case &c : cases) {
        for (const bool fallback : {false, true}) {
            auto selection = build(true, fallback);
            addView(*selection, c.view);
            // The view is offered at both the fine and the coarse depth, so a missing octree entry
            // cannot be the reason for its rejection.
            octree.seenAt = {{3, {7}}, {2, {7}}};
            selection->selectSources(surface, octree);
            for (const FaceTextureAssignment &a : selection->sources()) {
                EXPECT_TRUE(a.source.flat) << c.name;
                EXPECT_EQ(a.source.imageId, 0) << c.name;
            }
            // With the fallback each face gets exactly one flat source; without it the list stays
            // empty and textureFace reports failure.
            EXPECT_EQ(selection->sources().size(), fallback ? surface.triangles.size() : 0u) << c.name;
            Mesh mesh;
            EXPECT_EQ(selection->textureFace(0, mesh), fallback) << c.name;
        }
    }
}

TEST_F(TextureSelectionTest, FaceTurnedAgainstItsNormalEstimateTakesItsVertexColours) {
    // Faces 0 and 1 of the first cell start at vertices 0 and 1.
    octree.flipped = {0};
    // Face 1 has corners 1, 9 and 10 and does not touch the flipped vertex 0, so it must keep its
    // image while face 0 loses it.
    octree.seenAt[3] = {5};
    for (const bool fallback : {false, true}) {
        auto selection = build(true, fallback);
        addView(*selection, {5, Eigen::Vector3f(0, 0, 0)});
        selection->selectSources(surface, octree);
        const auto faces = byFace(*selection);
        EXPECT_EQ(faces.count(0), fallback ? 1u : 0u);
        ASSERT_EQ(faces.count(1), 1u);
        EXPECT_EQ(faces.at(1)[0].source.imageId, 5);
        Mesh mesh;
        EXPECT_EQ(selection->textureFace(0, mesh), fallback);
        // Without the fallback face 0 has no entry, and faces.at(0) below would throw.
        if (!fallback) continue;
        const FaceTextureSource &flat = faces.at(0)[0].source;
        EXPECT_TRUE(flat.flat);
        EXPECT_EQ(flat.weight, 1.0f);
        const std::uint8_t corners[3] = {0, 9, 1};
        for (int k = 0; k < 3; ++k) EXPECT_EQ(flat.rgb[k], (std::array<std::uint8_t, 3>{corners[k], 20, 30}));
        // Its block lies in a tile without image: the second tile of the first row.
        ASSERT_EQ(mesh.uvs.size(), 3u);
        EXPECT_GT(mesh.uvs[0].x(), 0.25f);
        EXPECT_LT(mesh.uvs[0].x(), 0.5f);
    }
}

TEST_F(TextureSelectionTest, FallbackPaintsFacesSeenOnlyInCoarseCells) {
    // Cells of depth 2 are 0.5 m wide, above 8 x 0.05 m.
    octree.seenAt[2] = {5};
    // Depth 3 has no entry, so visibility can come just from the wide cells. They are good enough
    // when the alternative is no texture, but give way to the vertex colours when the fallback is
    // on.
    for (const bool fallback : {false, true}) {
        auto selection = build(true, fallback);
        addView(*selection, {5, Eigen::Vector3f(0, 0, 0)});
        selection->selectSources(surface, octree);
        ASSERT_EQ(selection->sources().size(), surface.triangles.size());
        for (const FaceTextureAssignment &a : selection->sources()) {
            EXPECT_EQ(a.source.flat, fallback);
            EXPECT_EQ(a.source.imageId, fallback ? 0 : 5);
        }
    }
}

TEST_F(TextureSelectionTest, BlendedWeightsOfAFaceAddUpToOneAndWithoutBlendingOnlyTheBestStays) {
    // Two cameras 2 m apart both see the whole square; each is nearer to one half of it.
    octree.seenAt[3] = {3, 8};
    for (const bool blending : {true, false}) {
        auto selection = build(blending, false);
        addView(*selection, {3, Eigen::Vector3f(-1, 0, 0)});
        addView(*selection, {8, Eigen::Vector3f(1, 0, 0)});
        selection->selectSources(surface, octree);
        const auto faces = byFace(*selection);
        ASSERT_EQ(faces.size(), surface.triangles.size());
        // Counts faces with two sources, so that the blending run cannot pass by giving every face
        // a single image.
        int blended = 0;
        for (const auto &face : faces) {
            const std::vector<FaceTextureAssignment> &sources = face.second;
            EXPECT_EQ(sources[0].source.imageId, centroidX(surface, face.first) < 0 ? 3 : 8);
            float sum = 0;
            for (const FaceTextureAssignment &a : sources) sum += a.source.weight;
            EXPECT_NEAR(sum, 1.0f, 1e-6f);
            // Each image fades out within two cells of the faces it is the best source of.
            if (!blending || std::abs(centroidX(surface, face.first)) > 0.25f) {
                EXPECT_EQ(sources.size(), 1u);
            }
            if (sources.size() == 2) {
                ++blended;
                EXPECT_GT(sources[0].source.weight, sources[1].source.weight);
            }
        }
        if (blending) {
            EXPECT_GT(blended, 0);
        }

        Mesh mesh;
        for (const auto &face : faces) EXPECT_TRUE(selection->textureFace(face.first, mesh));
        // A face with two sources still gets one texture triangle, since the mix is painted into
        // the atlas.
        EXPECT_EQ(mesh.faceUvs.size(), surface.triangles.size());
    }
}

TEST_F(TextureSelectionTest, ReleaseForgetsGoneKeyFramesAndImagesBeyondTheBudget) {
    auto selection = build(true, false);
    // Image 5 looks from far behind the other two and is the best source of no face.
    addView(*selection, {3, Eigen::Vector3f(-1, 0, 0)});
    addView(*selection, {5, Eigen::Vector3f(0, 0, -3)});
    addView(*selection, {9, Eigen::Vector3f(1, 0, 0)});
    // The selection has to run before the release, because it establishes which images are the
    // best source of a face.
    octree.seenAt[3] = {3, 5, 9};
    selection->selectSources(surface, octree);

    const auto keyFrame = [](std::int64_t id) {
        vexolan::mapping::KeyFrame k;
        k.id = id;
        return k;
    };
    // Three key frames with the budget 0.5 keep at most one image: 5 goes, while the oldest and
    // the newest stay.
    selection->releaseUnusedImages({keyFrame(3), keyFrame(5), keyFrame(9)});
    // A null camera is how the tests see that an image was released.
    EXPECT_NE(selection->textureCamera(3), nullptr);
    EXPECT_EQ(selection->textureCamera(5), nullptr);
    EXPECT_NE(selection->textureCamera(9), nullptr);

    // A key frame that left the map loses its image; registering it again brings it back.
    selection->releaseUnusedImages({keyFrame(3), keyFrame(5)});
    EXPECT_EQ(selection->textureCamera(9), nullptr);
    EXPECT_TRUE(selection->hasImages());
    addView(*selection, {9, Eigen::Vector3f(1, 0, 0)});
    EXPECT_NE(selection->textureCamera(9), nullptr);
    // An empty map drops every image, including 9, which was registered after the last selection.
    selection->releaseUnusedImages({});
    EXPECT_FALSE(selection->hasImages());
}

TEST_F(TextureSelectionTest, SeesPointOnlyInsideTheImage) {
    auto selection = build(true, false);
    addView(*selection, {4, Eigen::Vector3f(0, 0, 0)});
    const vexolan::Camera *camera = selection->textureCamera(4);
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(selection->seesPoint(*camera, Eigen::Vector3f(0, 0, 1)));
    // Lands on pixel (64 + 63, 48 + 45) = (127, 93), still within 128 x 96.
    EXPECT_TRUE(selection->seesPoint(*camera, Eigen::Vector3f(1.26f, 0.9f, 1)));
    // Pixel x = 64 + 50 * 1.3 = 129, beyond the last column.
    EXPECT_FALSE(selection->seesPoint(*camera, Eigen::Vector3f(1.3f, 0, 1)));
    // Dividing by the negative depth would put this point on the image centre (64, 48), so the
    // sign of the depth must be checked as well as the pixel.
    EXPECT_FALSE(selection->seesPoint(*camera, Eigen::Vector3f(0, 0, -1)));
    EXPECT_EQ(selection->textureCamera(5), nullptr);
}

} // namespace
} // namespace reconstruction
