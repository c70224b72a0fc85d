#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "reconstruction/texture_renderer.hpp"
#include "util/parameters.hpp"
#include "vexolan/bitmap.hpp"

namespace reconstruction {
namespace {

// An RGB bitmap of one colour.
std::unique_ptr<vexolan::Bitmap> solidImage(int width, int height, const cv::Scalar &rgb) {
    auto bitmap = vexolan::Bitmap::create(width, height, vexolan::ColorFormat::RGB);
    bitmap->asOpenCV().setTo(rgb);
    return bitmap;
}

cv::Vec3b bgrOf(const cv::Scalar &rgb) {
    return cv::Vec3b(static_cast<uchar>(rgb[2]), static_cast<uchar>(rgb[1]), static_cast<uchar>(rgb[0]));
}

std::unique_ptr<TextureRenderer> rendererWithMaximum(std::uint32_t maxTextureSize) {
    odometry::Parameters parameters;
    parameters.slam.meshMaxTextureSize = maxTextureSize;
    return TextureRenderer::build(parameters.slam);
}

// The atlas point of an image's top-left corner gives its tile (column, row).
Eigen::Vector2f tileOf(const TextureRenderer &renderer, int imageId, int tilesPerSide) {
    const Eigen::Vector2f uv = renderer.toAtlasUv(imageId, Eigen::Vector2f(0, 1));
    return {std::round(uv.x() * tilesPerSide), std::round((1 - uv.y()) * tilesPerSide)};
}

FaceTextureSource imageSource(int imageId, std::array<Eigen::Vector2f, 3> uv, float weight) {
    FaceTextureSource s;
    s.imageId = imageId;
    s.uv = uv;
    s.weight = weight;
    return s;
}

TEST(TextureRendererTest, FirstImageFixesTheAtlasAndGrowthHalvesTheTiles) {
    auto renderer = rendererWithMaximum(8192);
    const cv::Scalar colours[] = {{200, 10, 20}, {30, 180, 40}, {50, 60, 170}};
    for (int id = 1; id <= 37; ++id) {
        renderer->addImage(id, *solidImage(1280, 720, colours[id % 3]));
        if (id == 36) {
            // 8192 / 1280 = 6 tiles a side.
            EXPECT_EQ(renderer->getAtlas().rows, 4320);
            EXPECT_EQ(renderer->getAtlas().cols, 7680);
            EXPECT_EQ(renderer->toAtlasUv(36, Eigen::Vector2f(1, 0)), Eigen::Vector2f(1, 0));
            EXPECT_EQ(tileOf(*renderer, 2, 6), Eigen::Vector2f(1, 0));
            EXPECT_EQ(tileOf(*renderer, 7, 6), Eigen::Vector2f(0, 1));
        }
    }
    renderer->beginRendering();
    const cv::Mat &atlas = renderer->getAtlas();
    ASSERT_EQ(atlas.rows, 4320);
    ASSERT_EQ(atlas.cols, 7680);
    // 12 tiles a side of 360 rows and 640 columns: the old content fills the top-left quarter and
    // the 37th image opens the next block of 6 x 6 tiles to its right.
    EXPECT_EQ(tileOf(*renderer, 1, 12), Eigen::Vector2f(0, 0));
    EXPECT_EQ(tileOf(*renderer, 8, 12), Eigen::Vector2f(1, 1));
    EXPECT_EQ(tileOf(*renderer, 37, 12), Eigen::Vector2f(6, 0));
    EXPECT_EQ(atlas.at<cv::Vec3b>(359, 639), bgrOf(colours[1]));
    EXPECT_EQ(atlas.at<cv::Vec3b>(360, 639), bgrOf(colours[7 % 3]));
    EXPECT_EQ(atlas.at<cv::Vec3b>(5, 640), bgrOf(colours[2]));
    EXPECT_EQ(atlas.at<cv::Vec3b>(359, 6 * 640 + 639), bgrOf(colours[37 % 3]));
    EXPECT_EQ(atlas.at<cv::Vec3b>(0, 7 * 640), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(atlas.at<cv::Vec3b>(2160, 100), cv::Vec3b(0, 0, 0));
}

TEST(TextureRendererTest, LaterBlocksFollowInZOrderAndReleasedTilesAreReused) {
    // 64 / 30 = 2 tiles a side, 60 x 60 pixels.
    auto renderer = rendererWithMaximum(64);
    for (int id = 1; id <= 12; ++id) renderer->addImage(id, *solidImage(30, 30, cv::Scalar(id, id, id)));
    const std::vector<Eigen::Vector2f> tiles = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0},
                                                {2, 1}, {3, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
    for (int id = 1; id <= 12; ++id) {
        EXPECT_EQ(tileOf(*renderer, id, 4), tiles[static_cast<std::size_t>(id - 1)]) << id;
    }
    EXPECT_EQ(renderer->toAtlasUv(0, Eigen::Vector2f(0.5f, 0.5f)), Eigen::Vector2f(0, 0));

    renderer->removeImage(6);
    renderer->removeImage(6);
    EXPECT_THROW(renderer->toAtlasUv(6, Eigen::Vector2f(0, 0)), std::out_of_range);
    EXPECT_THROW(renderer->toAtlasUv(13, Eigen::Vector2f(0, 0)), std::out_of_range);
    renderer->addImage(20, *solidImage(30, 30, cv::Scalar(20, 20, 20)));
    EXPECT_EQ(tileOf(*renderer, 20, 4), Eigen::Vector2f(3, 0));
    renderer->beginRendering();
    EXPECT_EQ(renderer->getAtlas().at<cv::Vec3b>(7, 52), cv::Vec3b(20, 20, 20));
}

TEST(TextureRendererTest, AtlasUvOfAnImagePointInTileOneZero) {
    auto renderer = rendererWithMaximum(64);
    renderer->addImage(5, *solidImage(30, 20, cv::Scalar(1, 2, 3)));
    renderer->addImage(9, *solidImage(30, 20, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(renderer->toAtlasUv(9, Eigen::Vector2f(0, 1)), Eigen::Vector2f(0.5f, 1.0f));
    EXPECT_EQ(renderer->toAtlasUv(9, Eigen::Vector2f(1, 0)), Eigen::Vector2f(1.0f, 0.5f));
    EXPECT_EQ(renderer->getAtlas().rows, 40);
    EXPECT_EQ(renderer->getAtlas().cols, 60);
}

TEST(TextureRendererDeathTest, FirstImageMustBeSmallerThanTheMaximumTextureSize) {
    auto renderer = rendererWithMaximum(64);
    EXPECT_DEATH(renderer->addImage(1, *solidImage(64, 10, cv::Scalar(0, 0, 0))), "Vexolan ERROR: x:47");
}

// Two 40 x 40 images in tiles (0, 0) and (1, 0) of an 80 x 80 atlas: a horizontal gradient and a
// solid colour.
class TextureRenderingTest : public ::testing::Test {
protected:
    void SetUp() override {
        renderer = rendererWithMaximum(100);
        auto gradient = vexolan::Bitmap::create(40, 40, vexolan::ColorFormat::RGB);
        cv::Mat pixels = gradient->asOpenCV();
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) pixels.at<cv::Vec3b>(y, x) = cv::Vec3b(4 * x, 100, 2 * y);
        }
        renderer->addImage(1, *gradient);
        renderer->addImage(2, *solidImage(40, 40, cv::Scalar(40, 80, 160)));
        renderer->beginRendering();
        before = renderer->getAtlas().clone();
    }

    // Atlas pixels that changed since SetUp.
    int changedPixels() const {
        cv::Mat difference;
        cv::absdiff(renderer->getAtlas(), before, difference);
        return cv::countNonZero(difference.reshape(1));
    }

    std::unique_ptr<TextureRenderer> renderer;
    cv::Mat before;
    // A triangle in the middle of an image.
    const std::array<Eigen::Vector2f, 3> triangle = {Eigen::Vector2f(0.2f, 0.8f), Eigen::Vector2f(0.8f, 0.8f),
                                                     Eigen::Vector2f(0.2f, 0.2f)};
};

TEST_F(TextureRenderingTest, TargetAsItsOwnSourceKeepsItsPixels) {
    const FaceTextureSource target = imageSource(1, triangle, 1.0f);
    renderer->renderTriangle(target, {target});
    EXPECT_EQ(changedPixels(), 0);
}

TEST_F(TextureRenderingTest, TwoHalfWeightSourcesGiveTheirAverage) {
    const FaceTextureSource target = imageSource(1, triangle, 0.5f);
    renderer->renderTriangle(target, {target, imageSource(2, triangle, 0.5f)});
    const cv::Mat &atlas = renderer->getAtlas();
    // Inside the triangle of tile (0, 0): pixel (12, 16) of the gradient is (B, G, R) =
    // (32, 100, 48); the solid image is (160, 80, 40).
    EXPECT_EQ(atlas.at<cv::Vec3b>(16, 12), cv::Vec3b(96, 90, 44));
    // The other tile and the pixels outside the triangle stay.
    EXPECT_EQ(atlas.at<cv::Vec3b>(20, 60), before.at<cv::Vec3b>(20, 60));
    EXPECT_EQ(atlas.at<cv::Vec3b>(30, 30), before.at<cv::Vec3b>(30, 30));
    EXPECT_EQ(atlas.at<cv::Vec3b>(2, 2), before.at<cv::Vec3b>(2, 2));
}

TEST_F(TextureRenderingTest, FlatSourcePaintsItsCornerColours) {
    FaceTextureSource flat;
    flat.flat = true;
    flat.weight = 1.0f;
    flat.rgb = {{{10, 20, 30}, {10, 20, 30}, {10, 20, 30}}};
    renderer->renderTriangle(imageSource(2, triangle, 1.0f), {flat});
    EXPECT_EQ(renderer->getAtlas().at<cv::Vec3b>(16, 52), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(renderer->getAtlas().at<cv::Vec3b>(16, 12), before.at<cv::Vec3b>(16, 12));
}

TEST_F(TextureRenderingTest, FlatFaceGetsABlockOfPixelCentresInAFreeTile) {
    FaceTextureSource flat;
    flat.flat = true;
    flat.rgb = {{{200, 100, 50}, {40, 60, 255}, {255, 255, 255}}};
    renderer->reserveFlatFaces(1);
    renderer->beginRendering();
    const auto corners = renderer->placeFlatFace(flat);
    ASSERT_TRUE(corners.has_value());
    // Tile 2, at (0, 1), is the first without image; its first block is skipped.
    const int x = 2;
    const int y = 40;
    const cv::Mat &atlas = renderer->getAtlas();
    EXPECT_EQ((*corners)[0], Eigen::Vector2f((x + 0.5f) / 80, 1 - (y + 0.5f) / 80));
    EXPECT_EQ((*corners)[1], Eigen::Vector2f((x + 1.5f) / 80, 1 - (y + 0.5f) / 80));
    EXPECT_EQ((*corners)[2], Eigen::Vector2f((x + 0.5f) / 80, 1 - (y + 1.5f) / 80));
    EXPECT_EQ(atlas.at<cv::Vec3b>(y, x), cv::Vec3b(50, 100, 200));
    EXPECT_EQ(atlas.at<cv::Vec3b>(y, x + 1), cv::Vec3b(255, 60, 40));
    EXPECT_EQ(atlas.at<cv::Vec3b>(y + 1, x), cv::Vec3b(255, 255, 255));
    // The rounded halves of the two neighbours, added with saturation.
    EXPECT_EQ(atlas.at<cv::Vec3b>(y + 1, x + 1), cv::Vec3b(255, 158, 148));
    // The next face takes the next block of the row.
    EXPECT_EQ((*renderer->placeFlatFace(flat))[0].x(), (x + 2.5f) / 80);
}

TEST(TextureRendererTest, FlatBlocksNeverOverwriteTheImageTiles) {
    // 16 / 6 = 2 tiles a side of 6 x 6 pixels, 9 blocks each; one tile holds an image.
    auto renderer = rendererWithMaximum(16);
    const cv::Scalar colour(11, 22, 33);
    renderer->addImage(1, *solidImage(6, 6, colour));
    FaceTextureSource flat;
    flat.flat = true;
    flat.rgb = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};

    // 3 free tiles hold 26 blocks (the first is skipped): no growth.
    renderer->reserveFlatFaces(26);
    EXPECT_EQ(renderer->toAtlasUv(1, Eigen::Vector2f(1, 0)), Eigen::Vector2f(0.5f, 0.5f));
    renderer->beginRendering();
    for (int i = 0; i < 26; ++i) ASSERT_TRUE(renderer->placeFlatFace(flat).has_value()) << i;
    EXPECT_FALSE(renderer->placeFlatFace(flat).has_value());

    // One more grows once to 3 x 3 pixel tiles of one block each; another growth would leave
    // tiles of 1 pixel, so the faces beyond the 14 blocks of the 15 free tiles find no room.
    renderer->reserveFlatFaces(27);
    EXPECT_EQ(renderer->toAtlasUv(1, Eigen::Vector2f(1, 0)), Eigen::Vector2f(0.25f, 0.75f));
    renderer->beginRendering();
    int placed = 0;
    for (int i = 0; i < 27; ++i) placed += renderer->placeFlatFace(flat).has_value() ? 1 : 0;
    EXPECT_EQ(placed, 14);
    const cv::Mat &atlas = renderer->getAtlas();
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) EXPECT_EQ(atlas.at<cv::Vec3b>(y, x), bgrOf(colour)) << x << " " << y;
    }
}

} // namespace
} // namespace reconstruction
