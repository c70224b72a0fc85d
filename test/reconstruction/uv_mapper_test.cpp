#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/uv_mapper.hpp"

namespace reconstruction {
namespace {

// A flat grid of side x side vertices, two triangles per cell; the triangles of cell (i, j) are
// faces 2 (j (side - 1) + i) and the one after it.
class Grid {
public:
    explicit Grid(int side) : side(side) {
        for (int j = 0; j + 1 < side; ++j) {
            for (int i = 0; i + 1 < side; ++i) {
                const std::uint64_t v = vertex(i, j);
                triangles.push_back({v, v + 1, v + side});
                triangles.push_back({v + 1, v + side + 1, v + side});
            }
        }
    }

    std::uint64_t vertex(int i, int j) const { return static_cast<std::uint64_t>(j * side + i); }
    std::uint32_t face(int i, int j, int half = 0) const {
        return static_cast<std::uint32_t>(2 * (j * (side - 1) + i) + half);
    }
    std::uint32_t faceCount() const { return static_cast<std::uint32_t>(triangles.size()); }

    const int side;
    std::vector<UVMapper::Triangle> triangles;
};

FaceTextureSource source(std::int32_t imageId, float weight) {
    FaceTextureSource s;
    s.imageId = imageId;
    s.weight = weight;
    return s;
}

std::vector<FaceTextureSource> facesOf(const UVMapper &mapper, std::uint32_t face) {
    std::vector<FaceTextureSource> sources = {source(99, 1.0f)};
    mapper.getFaces(face, sources);
    return sources;
}

TEST(UVMapperTest, LoneFaceOfAnImageLosesItsSource) {
    const Grid grid(8);
    auto mapper = UVMapper::build();
    for (std::uint32_t f = 0; f < grid.faceCount(); ++f) mapper->addFace(f, source(3, 1.0f));
    const std::uint32_t lone = grid.face(3, 3);
    mapper->addFace(lone, source(7, 5.0f));
    mapper->computeWeights(grid.triangles);

    // Its corners all border faces without image 7, so they get level 0.
    for (const FaceTextureSource &s : facesOf(*mapper, lone)) EXPECT_NE(s.imageId, 7);
    EXPECT_TRUE(facesOf(*mapper, 12345).empty());
}

TEST(UVMapperTest, ImageFadesInOverFiveRingsFromTheBorderOfItsRegion) {
    // Image 4 covers the cells 2..19 of a larger grid, so its region has a border.
    const Grid grid(24);
    auto mapper = UVMapper::build();
    for (int j = 2; j < 20; ++j) {
        for (int i = 2; i < 20; ++i) {
            for (int half = 0; half < 2; ++half) mapper->addFace(grid.face(i, j, half), source(4, 2.0f));
        }
    }
    mapper->computeWeights(grid.triangles);

    // A vertex r steps inside the border is on ring r and has level r / 5 (at most 1).
    struct Case {
        int i, j, half;
        float weight;
    };
    const std::vector<Case> cases = {
        {2, 2, 0, 0.0f},                             // corners on rings 0, 0, 0
        {3, 3, 0, 2.0f * (0.2f + 0.2f + 0.2f) / 3},  // rings 1, 1, 1
        {4, 3, 1, 2.0f * (0.2f + 0.4f + 0.4f) / 3},  // rings 1, 2, 2
        {5, 6, 0, 2.0f * (0.6f + 0.8f + 0.6f) / 3},  // rings 3, 4, 3
        {7, 7, 0, 2.0f},                             // rings 5
        {10, 11, 1, 2.0f},
        {0, 0, 0, 0.0f},                             // outside the region
    };
    for (const Case &c : cases) {
        const std::vector<FaceTextureSource> sources = facesOf(*mapper, grid.face(c.i, c.j, c.half));
        if (c.weight == 0.0f) {
            EXPECT_TRUE(sources.empty()) << c.i << " " << c.j;
            continue;
        }
        ASSERT_EQ(sources.size(), 1u) << c.i << " " << c.j;
        EXPECT_EQ(sources[0].imageId, 4);
        EXPECT_NEAR(sources[0].weight, c.weight, 1e-6f) << c.i << " " << c.j;
    }
}

TEST(UVMapperTest, SourcesFadeOutAwayFromTheFacesTheirImageIsBestFor) {
    // Both images cover the whole grid; image 1 is the stronger one on the left half, image 2 on
    // the right half.
    const Grid grid(24);
    auto mapper = UVMapper::build();
    for (int j = 0; j + 1 < grid.side; ++j) {
        for (int i = 0; i + 1 < grid.side; ++i) {
            const bool left = i < 11;
            for (int half = 0; half < 2; ++half) {
                mapper->addFace(grid.face(i, j, half), source(1, left ? 1.0f : 0.5f));
                mapper->addFace(grid.face(i, j, half), source(2, left ? 0.5f : 1.0f));
            }
        }
    }
    mapper->computeWeights(grid.triangles);

    // Deep inside each half only its best image is left.
    for (const int i : {7, 15}) {
        const std::vector<FaceTextureSource> sources = facesOf(*mapper, grid.face(i, 11));
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].imageId, i < 11 ? 1 : 2);
        EXPECT_FLOAT_EQ(sources[0].weight, 1.0f);
    }
    // At the seam both stay, the stronger one first, the weaker faded by the second ring.
    const std::vector<FaceTextureSource> seam = facesOf(*mapper, grid.face(11, 11));
    ASSERT_EQ(seam.size(), 2u);
    EXPECT_EQ(seam[0].imageId, 2);
    EXPECT_FLOAT_EQ(seam[0].weight, 1.0f);
    EXPECT_EQ(seam[1].imageId, 1);
    EXPECT_GT(seam[1].weight, 0.0f);
    EXPECT_LT(seam[1].weight, 0.5f);
}

TEST(UVMapperTest, ImageThatIsBestForNoFaceLosesAllItsSources) {
    const Grid grid(12);
    auto mapper = UVMapper::build();
    for (std::uint32_t f = 0; f < grid.faceCount(); ++f) {
        mapper->addFace(f, source(6, 0.5f));
        mapper->addFace(f, source(2, 1.0f));
    }
    mapper->computeWeights(grid.triangles);
    for (std::uint32_t f = 0; f < grid.faceCount(); ++f) {
        for (const FaceTextureSource &s : facesOf(*mapper, f)) EXPECT_EQ(s.imageId, 2);
    }
}

TEST(UVMapperTest, FaceWithoutTriangleIsOutOfRange) {
    const Grid grid(3);
    auto mapper = UVMapper::build();
    mapper->addFace(grid.faceCount(), source(1, 1.0f));
    EXPECT_THROW(mapper->computeWeights(grid.triangles), std::out_of_range);
}

// Images 3, 5 and 9 as sources of columns of a wide grid; `best` names the image that wins each
// column, every face also keeps the other images as weaker sources.
std::unique_ptr<UVMapper> columnsMapper(const Grid &grid, const std::vector<int> &best) {
    auto mapper = UVMapper::build();
    for (int j = 0; j + 1 < grid.side; ++j) {
        for (int i = 0; i + 1 < grid.side; ++i) {
            const int winner = best[static_cast<std::size_t>(i * best.size() / (grid.side - 1))];
            for (int half = 0; half < 2; ++half) {
                for (const int image : {3, 5, 9}) {
                    mapper->addFace(grid.face(i, j, half), source(image, image == winner ? 1.0f : 0.9f));
                }
            }
        }
    }
    mapper->computeWeights(grid.triangles);
    return mapper;
}

TEST(UVMapperTest, LimitImagesDropsTheWeakestInnerImage) {
    const Grid grid(31);
    struct Case {
        std::vector<int> best;
        int maximum;
        std::vector<int> removed;
    };
    const std::vector<Case> cases = {
        // The weakest image is the oldest one, which is always kept: nothing is removed.
        {{5, 9, 5, 9, 5, 9}, 2, {}},
        // At or above the number of images nothing is removed.
        {{3, 5, 9}, 3, {}},
        {{3, 5, 9}, 7, {}},
        // Image 5 wins the fewest faces.
        {{3, 3, 5, 9, 9, 9}, 2, {5}},
        // Only the oldest and the newest image can stay.
        {{3, 3, 5, 9, 9, 9}, 1, {5}},
    };
    for (const Case &c : cases) {
        auto mapper = columnsMapper(grid, c.best);
        std::vector<int> removed = {42};
        mapper->limitImages(c.maximum, removed);
        EXPECT_EQ(removed, c.removed) << c.maximum;
        for (std::uint32_t f = 0; f < grid.faceCount(); ++f) {
            for (const FaceTextureSource &s : facesOf(*mapper, f)) {
                for (const int gone : c.removed) EXPECT_NE(s.imageId, gone);
            }
        }
    }
}

TEST(UVMapperTest, ClearForgetsSourcesAndImages) {
    const Grid grid(12);
    auto mapper = columnsMapper(grid, {3, 5, 9});
    mapper->clear();
    EXPECT_TRUE(facesOf(*mapper, grid.face(5, 5)).empty());
    std::vector<int> removed;
    mapper->limitImages(0, removed);
    EXPECT_TRUE(removed.empty());
}

} // namespace
} // namespace reconstruction
