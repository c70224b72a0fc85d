#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/signed_distance_octree.hpp"
#include "util/parameters.hpp"

namespace {

using reconstruction::OctreeCell;
using reconstruction::OctreeCellKey;
using reconstruction::ReconstructionSample;
using reconstruction::SignedDistanceOctree;

ReconstructionSample sampleAt(const Eigen::Vector3f &position, const Eigen::Vector3f &normal = Eigen::Vector3f::UnitZ()) {
    ReconstructionSample sample;
    sample.position = position;
    sample.normal = normal;
    sample.viewDirection = -normal;
    sample.distance = 1.0f;
    return sample;
}

// `count` samples spread over a cube of the given width around the origin, plus its two extreme
// corners so that the bounding cube is exactly that wide.
std::vector<ReconstructionSample> cubeSamples(int count, float width, unsigned seed = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-width / 2, width / 2);
    std::vector<ReconstructionSample> samples;
    samples.push_back(sampleAt(Eigen::Vector3f::Constant(-width / 2)));
    samples.push_back(sampleAt(Eigen::Vector3f::Constant(width / 2)));
    for (int i = 2; i < count; ++i) samples.push_back(sampleAt({uniform(engine), uniform(engine), uniform(engine)}));
    return samples;
}

class SignedDistanceOctreeTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    SignedDistanceOctree octree{parameters.slam};
};

TEST(MortonCode, InterleavesAndRoundTrips) {
    EXPECT_EQ(reconstruction::mortonCode(1, 0, 0), 1u);
    EXPECT_EQ(reconstruction::mortonCode(0, 1, 0), 2u);
    EXPECT_EQ(reconstruction::mortonCode(0, 0, 1), 4u);
    EXPECT_EQ(reconstruction::mortonCode(2, 0, 0), 8u);
    // A far-face corner uses bit 20 of each coordinate: bits 60..62.
    EXPECT_EQ(reconstruction::mortonCode(1u << 20, 1u << 20, 1u << 20), 7ull << 60);
    for (std::uint32_t v : {0u, 1u, 12345u, (1u << 20) - 1, 1u << 20}) {
        const auto decoded = reconstruction::mortonDecode(reconstruction::mortonCode(v, v / 3, v / 7));
        EXPECT_EQ(decoded[0], v);
        EXPECT_EQ(decoded[1], v / 3);
        EXPECT_EQ(decoded[2], v / 7);
    }
}

TEST_F(SignedDistanceOctreeTest, CubeBelowTwiceTheHalfCellStaysOneCell) {
    const auto small = cubeSamples(2000, 0.099f);
    octree.build(small);
    EXPECT_EQ(octree.cells().size(), 1u);
    EXPECT_EQ(octree.maxDepth(), 1);
    EXPECT_EQ(octree.findCell({0, 0})->hasChildren, 0);

    const auto large = cubeSamples(2000, 0.2f);
    octree.build(large);
    EXPECT_GT(octree.cells().size(), 1u);
    EXPECT_EQ(octree.findCell({0, 0})->hasChildren, 1);
}

TEST_F(SignedDistanceOctreeTest, StatisticsNeedMoreThanTheMinimumAndASplitNeedsTheSplitMinimum) {
    const Eigen::Vector3f normalSum(0.0f, 1.0f, 1.0f);
    for (int count : {10, 11, 49, 50}) {
        SCOPED_TRACE(count);
        auto samples = cubeSamples(count, 1.0f);
        for (auto &sample : samples) sample.normal = normalSum;
        octree.build(samples);
        const OctreeCell &root = *octree.findCell({0, 0});
        EXPECT_EQ(root.sampleCount(), static_cast<std::size_t>(count));
        EXPECT_EQ(root.noData, count <= 10 ? 1 : 0);
        EXPECT_EQ(root.hasChildren, count >= 50 ? 1 : 0);
        if (count <= 10) {
            EXPECT_EQ(root.normal, Eigen::Vector3f::Zero());
            EXPECT_EQ(root.meanPosition, octree.cellCenter({0, 0}));
        } else {
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (const auto &sample : samples) mean += sample.position / static_cast<float>(count);
            EXPECT_LT((root.meanPosition - mean).norm(), 1e-5f);
            EXPECT_LT((root.normal - normalSum.normalized()).norm(), 1e-6f);
        }
        // Samples set the starting value; only empty cells start at half their width.
        EXPECT_EQ(root.value, 1.0f);
    }
}

TEST_F(SignedDistanceOctreeTest, EmptyCellsStartAtHalfTheirWidthAndBalancingCompletesChildren) {
    // Dense samples in one corner only: most cells around them are empty.
    std::vector<ReconstructionSample> samples = cubeSamples(400, 0.1f);
    samples.push_back(sampleAt(Eigen::Vector3f::Constant(1.55f)));
    octree.build(samples);
    int emptyCells = 0;
    for (const auto &[key, cell] : octree.cells()) {
        if (cell.hasChildren) {
            for (std::uint64_t a = 0; a < 8; ++a) {
                const int shift = 3 * (reconstruction::kFinestDepth - key.depth - 1);
                EXPECT_NE(octree.findCell({key.code | (a << shift), key.depth + 1}), nullptr);
            }
        }
        if (cell.sampleCount() != 0) continue;
        ++emptyCells;
        EXPECT_FLOAT_EQ(cell.value, octree.cellWidth(key.depth) / 2);
        EXPECT_EQ(cell.weight, 1e-6f);
        EXPECT_EQ(cell.noData, 1);
    }
    EXPECT_GT(emptyCells, 8);
}

TEST_F(SignedDistanceOctreeTest, FarFaceFallsIntoTheLastCellAndItsCornerBeyond) {
    const auto samples = cubeSamples(100, 1.0f);
    octree.build(samples);
    const Eigen::Vector3f farFace = samples[1].position + Eigen::Vector3f::Constant(1e-6f);
    for (int depth : {1, 3, 20}) {
        const std::uint32_t cells = 1u << depth;
        for (std::uint32_t index : octree.cellIndices(farFace, depth)) EXPECT_EQ(index, cells - 1);
        for (std::uint32_t index : octree.cornerIndices(farFace, depth)) EXPECT_EQ(index, cells);
        // Positions outside the cube clamp into the border cells.
        for (std::uint32_t index : octree.cellIndices(Eigen::Vector3f::Constant(-5.0f), depth)) EXPECT_EQ(index, 0u);
    }
    // The cube holds every sample, those on its faces included, and nothing beyond a face.
    for (const ReconstructionSample &sample : samples) EXPECT_TRUE(octree.contains(sample.position));
    for (int axis = 0; axis < 3; ++axis) {
        for (float side : {-1.0f, 1.0f}) {
            Eigen::Vector3f beyond = Eigen::Vector3f::Zero();
            beyond[axis] = side * 0.51f;
            EXPECT_FALSE(octree.contains(beyond)) << axis << " " << side;
            beyond[axis] = side * 0.49f;
            EXPECT_TRUE(octree.contains(beyond)) << axis << " " << side;
        }
    }
}

TEST_F(SignedDistanceOctreeTest, AddSampleTruncatesAndAveragesByWeight) {
    const auto samples = cubeSamples(20, 1.0f);
    octree.build(samples);
    const Eigen::Vector3f p = samples[5].position;
    // 20 samples do not split the root, so the root takes the insertions although maxDepth is 1.
    const OctreeCellKey key{0, 0};
    ASSERT_EQ(octree.findCell(octree.cellKey(p, 1)), nullptr);
    const OctreeCell before = *octree.findCell(key);
    const float truncation = octree.cellWidth(key.depth) * parameters.slam.meshSurfaceSampleExtent;
    octree.addSample(p, -100.0f, 2.0f);
    const OctreeCell &after = *octree.findCell(key);
    EXPECT_FLOAT_EQ(after.value, (-truncation * 2.0f + before.weight * before.value) / (before.weight + 2.0f));
    EXPECT_FLOAT_EQ(after.weight, before.weight + 2.0f);
    const float valueBefore = after.value;
    octree.addSample(p, 0.0f, 2.0f);
    EXPECT_FLOAT_EQ(octree.findCell(key)->value, valueBefore * (before.weight + 2.0f) / (before.weight + 4.0f));
}

TEST_F(SignedDistanceOctreeTest, ACellIsObservedOnceAnInsertionReachesIt) {
    // Enough samples in one corner of the cube to split it there; the opposite corner's cells
    // hold none.
    std::vector<ReconstructionSample> samples = cubeSamples(2, 1.0f);
    for (int i = 0; i < 400; ++i) samples.push_back(sampleAt(Eigen::Vector3f(-0.4f + 0.0005f * i, -0.4f, -0.4f)));
    octree.build(samples);
    ASSERT_GT(octree.maxDepth(), 1);
    const Eigen::Vector3f near(-0.35f, -0.35f, -0.35f), far(0.3f, 0.3f, 0.3f);
    EXPECT_FALSE(octree.observed(near));
    EXPECT_FALSE(octree.observed(far));
    // Even a zero distance counts: the point itself was seen.
    octree.addSample(near, 0.0f, 0.1f);
    EXPECT_TRUE(octree.observed(near));
    EXPECT_FALSE(octree.observed(far));
    octree.addSample(far, -0.2f, 0.1f);
    EXPECT_TRUE(octree.observed(far));
    // Outside the cube a position falls into a border cell, as addSample would put it.
    EXPECT_TRUE(octree.observed(Eigen::Vector3f(5, 5, 5)));
}

TEST_F(SignedDistanceOctreeTest, CornerValueIsAPlaneFitWithDataElseTheWeightedMeanOfValues) {
    // A flat wall of samples at z = 0 whose normals point behind it (-z): the field is the
    // height above the wall.
    std::vector<ReconstructionSample> samples;
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) samples.push_back(sampleAt({uniform(engine), uniform(engine), 0.0f}, -Eigen::Vector3f::UnitZ()));
    samples.push_back(sampleAt({0.0f, 0.0f, 1.0f}, -Eigen::Vector3f::UnitZ()));
    octree.build(samples);
    Eigen::Vector3f normal, point;
    ASSERT_TRUE(octree.estimateSurface({0.1f, 0.2f, 0.04f}, normal, point));
    EXPECT_NEAR(normal.z(), 1.0f, 1e-4f);
    EXPECT_NEAR(point.z(), 0.0f, 1e-4f);
    int checked = 0;
    for (const auto &[code, depth] : octree.cornerDepths()) {
        const Eigen::Vector3f corner = octree.cornerPosition(code);
        int dataCells = 0;
        octree.forEachCellAroundCorner(code, depth, [&](const OctreeCellKey &, const OctreeCell &cell) { dataCells += !cell.noData; });
        if (dataCells >= 2) {
            EXPECT_NEAR(octree.cornerValue(code, depth), corner.z(), 1e-4f);
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);

    // Without data the corner value is the weight-averaged cell value, whatever the weights' scale.
    const auto sparse = cubeSamples(4, 1.0f);
    octree.build(sparse);
    const Eigen::Vector3f p = sparse[2].position;
    octree.addSample(p, 0.01f, 1000.0f);
    // Four samples leave the root unsplit: its corners see only the root.
    const std::uint64_t corner = octree.cornerCode(p, 0);
    ASSERT_EQ(octree.cornerDepth(corner), 0);
    const OctreeCell &root = *octree.findCell({0, 0});
    const double expected = (double(1.0f) * 1e-6f + 0.01 * 1000.0) / (1e-6f + 1000.0);
    EXPECT_NEAR(root.value, expected, 1e-6);
    // One cell: the weighted mean is its own value, not the value divided by its weight.
    EXPECT_FLOAT_EQ(octree.cornerValue(corner, 0), root.value);
}

} // namespace
