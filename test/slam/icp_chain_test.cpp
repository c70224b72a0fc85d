/*
 * Pins down how the ICP chain turns key-frame point clouds into aligned poses, and where it
 * refuses. The first tests cover construction from the settings, the conversion of positions and
 * normals, the move into map coordinates and the cache of converted clouds. The ChainAlignment
 * tests then align scans of a simulated room and probe the limits on point count, overlap and
 * conditioning at their exact values. The remaining ones check what is printed: fallback warnings,
 * stage times and a warning that appears once per process, which therefore needs a child process
 * of its own.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Eigenvalues>

#include "slam/icp_chain.hpp"
#include "slam/pm/errors.hpp"
#include "test/slam/room_scans.hpp"

namespace slam {
namespace {

using test::poseFrom;
using test::scanRoom;
using test::ScanSettings;

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int occurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A cloud of `count` points spread over a 1 m cube, with upward normals.
std::shared_ptr<util::PointCloud> gridCloud(int count, float offset = 0) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < count; ++i) {
        // x runs fastest, then y every 5 points and z every 25, so 10 points make two rows of
        // five. The spacing of 0.2 m is wider than the default 0.1 m grid cell, so subsampling
        // keeps them all.
        cloud->positions.emplace_back(offset + 0.2f * (i % 5), 0.2f * ((i / 5) % 5), 0.2f * (i / 25));
        cloud->normals.emplace_back(0, 0, 1);
    }
    return cloud;
}

TEST(IcpChain, BuildsTheModulesTheSettingsAskFor) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing. It changes
        // default settings before the chain is built from them.
        void (*set)(odometry::SlamParameters &);
        bool grid, spectral, fourDof, normals;
        // Two filters by default; a maximum angle of 0 switches off the one that compares normals
        // and leaves one.
        std::size_t outlierFilters;
    };
    const std::vector<Case> cases = {
        {"defaults", [](odometry::SlamParameters &) {}, true, false, true, false, 2},
        {"cell 0.0009", [](odometry::SlamParameters &p) { p.icpVoxelSize = 0.0009f; }, false, false, true, false, 2},
        {"cell 0.001", [](odometry::SlamParameters &p) { p.icpVoxelSize = 0.001f; }, true, false, true, false, 2},
        {"angle 0", [](odometry::SlamParameters &p) { p.icpMaxCorrespondenceAngle = 0; }, true, false, true, false, 1},
        {"point to point", [](odometry::SlamParameters &p) { p.icpPointToPlane = false; }, true, false, false, false, 2},
        {"spectral", [](odometry::SlamParameters &p) { p.pointCloudSpectralDecomposition = true; }, true, true, true,
            false, 2},
        {"normal estimation", [](odometry::SlamParameters &p) { p.pointCloudNormalsEnabled = true; }, true, false,
            true, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        odometry::SlamParameters parameters;
        c.set(parameters);
        const IcpChain chain(parameters);
        EXPECT_EQ(chain.hasGridFilter(), c.grid);
        EXPECT_EQ(chain.hasSpectralFilter(), c.spectral);
        EXPECT_EQ(chain.hasFourDofMinimizer(), c.fourDof);
        EXPECT_EQ(chain.estimatesNormals(), c.normals);
        EXPECT_EQ(chain.icp().outlierFilters.size(), c.outlierFilters);
        EXPECT_EQ(chain.icp().transformationCheckers.size(), 3u);
        // The ICP object's own filter lists stay empty because clouds are thinned earlier, in
        // convertPointCloud. Filters here would process the converted clouds a second time.
        EXPECT_TRUE(chain.icp().readingDataPointsFilters.empty());
        EXPECT_TRUE(chain.icp().referenceDataPointsFilters.empty());
    }
}

TEST(IcpChain, GridSubsamplingStartsAtAMillimetre) {
    // 400 points 0.5 mm apart: a 1 mm cell thins them, a 0.9 mm one is no grid at all.
    util::PointCloud dense;
    for (int i = 0; i < 400; ++i) {
        // The points form a 20 by 20 sheet 9.5 mm wide, so a 1 mm cell covers about 2 by 2 of
        // them.
        dense.positions.emplace_back(0.0005f * (i % 20), 0.0005f * (i / 20), 1);
        dense.normals.emplace_back(0, 0, -1);
    }
    for (const float cell : {0.0009f, 0.001f}) {
        SCOPED_TRACE(cell);
        odometry::SlamParameters parameters;
        parameters.icpVoxelSize = cell;
        const IcpChain chain(parameters);
        const int kept = chain.convertPointCloud(dense).getNbPoints();
        if (cell < 0.001f) {
            EXPECT_EQ(kept, 400);
        } else {
            EXPECT_LT(kept, 400);
            EXPECT_GT(kept, 0);
        }
    }
}

TEST(IcpChain, ConvertsPositionsAndNormalsWithPad) {
    odometry::SlamParameters parameters;
    // A cell size of 0 turns the grid off, so the points keep their number and order and column 1
    // can be compared with the second input point.
    parameters.icpVoxelSize = 0;
    const IcpChain chain(parameters);
    util::PointCloud cloud;
    cloud.positions = {{1, 2, 3}, {4, 5, 6}};
    cloud.normals = {{0, 0, 1}, {0, 1, 0}};
    const pm::DataPoints converted = chain.convertPointCloud(cloud);
    ASSERT_EQ(converted.getNbPoints(), 2);
    // The fourth row is the homogeneous 1 that lets a 4 by 4 matrix move the points.
    EXPECT_EQ(converted.features.col(1), Eigen::Vector4f(4, 5, 6, 1));
    EXPECT_EQ(converted.getDescriptorViewByName("normals").col(1), Eigen::Vector3f(0, 1, 0));
}

TEST(IcpChainDeathTest, NormalsThatTheSettingsNeedMustBeThere) {
    util::PointCloud bare;
    bare.positions = {{1, 2, 3}};
    odometry::SlamParameters planes;
    // The default settings use point to plane, which is the first reason to demand normals. The
    // statement runs in a child process, since the error ends the process instead of throwing.
    EXPECT_DEATH(IcpChain(planes).convertPointCloud(bare),
        "Vexolan ERROR: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
    odometry::SlamParameters angles;
    // Point to point alone does not lift the demand: the default maximum angle is above 0 and
    // compares normals too.
    angles.icpPointToPlane = false;
    EXPECT_DEATH(IcpChain(angles).convertPointCloud(bare),
        "Vexolan ERROR: Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    pm::DataPoints noNormals = pm::DataPoints::fromPositions(Eigen::Vector3f(1, 2, 3));
    // Called directly, the filter makes its own check and ends the process when the descriptor is
    // missing.
    EXPECT_DEATH(RemovePointsWithoutNormalsDataPointsFilter().inPlaceFilter(noNormals),
        "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
}

TEST(IcpChain, PointToPointAlignmentNeedsNoNormals) {
    util::PointCloud bare;
    bare.positions = {{1, 2, 3}};
    odometry::SlamParameters parameters;
    parameters.icpPointToPlane = false;
    // Both users of normals must be off, the point to plane minimiser and the angle filter, before
    // a bare cloud is accepted.
    parameters.icpMaxCorrespondenceAngle = 0;
    EXPECT_EQ(IcpChain(parameters).convertPointCloud(bare).getNbPoints(), 1);
    // With normal estimation on, normals that are there but fewer than the
    // positions are copied, and the missing ones are an error the caller sees.
    odometry::SlamParameters planes;
    planes.pointCloudNormalsEnabled = true;
    util::PointCloud short_ = *gridCloud(3);
    short_.normals.pop_back();
    EXPECT_THROW(IcpChain(planes).convertPointCloud(short_), std::out_of_range);
}

TEST(IcpChain, DropsZeroNormalsAndKeepsNaNs) {
    pm::DataPoints cloud = pm::DataPoints::fromPositions(
        (Eigen::Matrix<float, 3, 4>() << 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0).finished());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The matrix is filled row by row, so the normals are the columns: zero, (0, NaN, 0), zero and
    // (1, 0, 0). NaN does not equal zero, so the points at x = 1 and x = 3 remain.
    cloud.addDescriptor("normals", (Eigen::Matrix<float, 3, 4>() << 0, 0, 0, 1, 0, nan, 0, 0, 0, 0, 0, 0).finished());
    RemovePointsWithoutNormalsDataPointsFilter().inPlaceFilter(cloud);
    ASSERT_EQ(cloud.getNbPoints(), 2);
    EXPECT_EQ(cloud.features(0, 0), 1);
    EXPECT_EQ(cloud.features(0, 1), 3);
}

TEST(IcpChain, MovesCloudsUnlessThePoseIsTheIdentity) {
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const auto source = gridCloud(10);
    // A shift of 1e-13 m still counts as the identity. The first point has x = 0, where a float
    // could hold such a shift, so the exact comparison below would notice any motion.
    const pm::DataPoints still = chain.keyFrameCloud(1, source, util::Pose(Eigen::Vector3d(1e-13, 0, 0),
        Eigen::Quaterniond::Identity()));
    const pm::DataPoints unmoved = chain.keyFrameCloud(1, source, util::Pose::identity());
    EXPECT_EQ(still.features, unmoved.features);
    // Same id and same source as before but another pose, and the result moves: the pose is
    // applied after the cached conversion and is not part of it.
    const pm::DataPoints moved = chain.keyFrameCloud(1, source, util::Pose(Eigen::Vector3d(1e-3, 0, 0),
        Eigen::Quaterniond::Identity()));
    EXPECT_FLOAT_EQ(moved.features(0, 0), unmoved.features(0, 0) + 1e-3f);

    // A pose that is not a number cannot move anything: warned, left as it was.
    pm::DataPoints cloud = unmoved;
    const util::Pose broken(Eigen::Vector3d(std::nan(""), 0, 0), Eigen::Quaterniond::Identity());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.applyTransformation(cloud, broken));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Vexolan WARN: ICP::applyTransformation() failed! Invalid transformation: "),
        std::string::npos) << printed;
    EXPECT_EQ(cloud.features, unmoved.features);
    testing::internal::CaptureStderr();
    // applyTransformation leaves its cloud as it was on a broken pose, but keyFrameCloud answers
    // with an empty cloud, so unmoved points never pass for map coordinates. A null source gives
    // an empty cloud too.
    EXPECT_EQ(chain.keyFrameCloud(1, source, broken).getNbPoints(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(chain.keyFrameCloud(1, nullptr, util::Pose::identity()).getNbPoints(), 0);
}

TEST(IcpChain, CacheHoldsTheNewestKeyFramesUpToTheCapacity) {
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const auto source = gridCloud(5);
    // The default settings allow 200 entries, so this loop fills the cache exactly without
    // evicting anything.
    for (int id = 1; id <= 200; ++id) chain.keyFrameCloud(id, source, util::Pose::identity());
    EXPECT_EQ(chain.cacheSize(), 200u);
    EXPECT_TRUE(chain.isCached(1));
    chain.keyFrameCloud(201, source, util::Pose::identity());
    EXPECT_EQ(chain.cacheSize(), 200u);
    // The lowest id is the one that leaves, whatever was used last.
    EXPECT_FALSE(chain.isCached(1));
    EXPECT_TRUE(chain.isCached(2));
    EXPECT_TRUE(chain.isCached(201));
    // An older key frame is converted, inserted and at once evicted.
    EXPECT_EQ(chain.keyFrameCloud(1, source, util::Pose::identity()).getNbPoints(), 5);
    EXPECT_FALSE(chain.isCached(1));
    EXPECT_EQ(chain.cacheSize(), 200u);

    odometry::SlamParameters unlimited;
    // A limit of 0 means no limit, so nothing is evicted.
    unlimited.maxKeyFrames = 0;
    IcpChain growing(unlimited);
    for (int id = 1; id <= 250; ++id) growing.keyFrameCloud(id, source, util::Pose::identity());
    EXPECT_EQ(growing.cacheSize(), 250u);

    odometry::SlamParameters off;
    off.icpCacheFilteredClouds = false;
    IcpChain uncached(off);
    EXPECT_EQ(uncached.keyFrameCloud(1, source, util::Pose::identity()).getNbPoints(), 5);
    // With caching off the cloud is still converted, but nothing is stored.
    EXPECT_EQ(uncached.cacheSize(), 0u);
}

TEST(IcpChain, ACacheEntryServesOnlyTheCloudItWasMadeFrom) {
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const auto first = gridCloud(5);
    EXPECT_EQ(chain.keyFrameCloud(7, first, util::Pose::identity()).features(0, 0), 0);
    // The same cloud changed afterwards keeps its first conversion.
    first->positions[0].x() = 9;
    // An entry is recognised by the cloud object and not by its contents. A cloud must therefore
    // not be changed after its first use, or the chain goes on serving the old points.
    EXPECT_EQ(chain.keyFrameCloud(7, first, util::Pose::identity()).features(0, 0), 0);
    // Another cloud under the same id is converted anew.
    const auto second = gridCloud(5, 3);
    EXPECT_EQ(chain.keyFrameCloud(7, second, util::Pose::identity()).features(0, 0), 3);
    // The new conversion replaced the entry for id 7 instead of adding a second one.
    EXPECT_EQ(chain.cacheSize(), 1u);
}

// Provides a room and two sensor poses about 0.32 m and 3 degrees apart. The tests place the scans
// at these true poses, so a good correction is close to the identity.
class ChainAlignment : public ::testing::Test {
protected:
    const synthetic::Room room{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 11};
    const util::Pose poseA = poseFrom({2.5, 2.4, 1.4}, 5);
    const util::Pose poseB = poseFrom({2.8, 2.5, 1.4}, 8);

    // The count must not exceed the size of the cloud, since the indices are not checked here.
    pm::DataPoints firstPoints(const pm::DataPoints &cloud, int count) {
        std::vector<int> indices(count);
        for (int i = 0; i < count; ++i) indices[i] = i;
        return cloud.select(indices);
    }
};

TEST_F(ChainAlignment, AtLeastTheMinimumPointCountInEachCloud) {
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const pm::DataPoints a = chain.keyFrameCloud(1, scanRoom(room, poseA), poseA);
    const pm::DataPoints b = chain.keyFrameCloud(2, scanRoom(room, poseB), poseB);
    // A marker no real correction comes near: the true one is almost zero, about 12 m from this
    // position. If the pose is still here after align, the ICP never ran.
    const util::Pose untouched(Eigen::Vector3d(7, 7, 7), Eigen::Quaterniond::Identity());
    struct Case {
        int countA, countB;
        bool runs;
    };
    for (const Case &c : {Case{99, 100, false}, Case{100, 99, false}, Case{100, 100, true}}) {
        SCOPED_TRACE(testing::Message() << c.countA << " and " << c.countB << " points");
        util::Pose correction = untouched;
        // The return value is ignored on purpose, because 100 points may run and still align
        // badly; only whether the pose was written matters.
        chain.align(firstPoints(a, c.countA), firstPoints(b, c.countB), correction, 0, 0, false, "compute");
        // The ICP writes the pose it found; a cloud too small stops before it.
        EXPECT_EQ((correction.position - untouched.position).norm() > 1, c.runs);
    }
}

TEST_F(ChainAlignment, TheMinimaThemselvesPass) {
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const pm::DataPoints a = chain.keyFrameCloud(1, scanRoom(room, poseA), poseA);
    const pm::DataPoints b = chain.keyFrameCloud(2, scanRoom(room, poseB), poseB);
    util::Pose correction;
    ASSERT_TRUE(chain.align(a, b, correction, 0, 0, false, "compute"));
    const float overlap = chain.overlapRatio(a, b, correction);
    // The covariance belongs to the latest alignment, so it has to be read before align is called
    // again.
    const Eigen::Matrix3d block = chain.icp().errorMinimizer->getCovariance().bottomRightCorner<3, 3>();
    // Eigenvectors are not needed, hence the false. The solver returns complex values even for a
    // symmetric matrix, of which only the real parts are used.
    const Eigen::Vector3d values = Eigen::EigenSolver<Eigen::Matrix3d>(block, false).eigenvalues().real();
    const float ratio = static_cast<float>(values.minCoeff() / values.maxCoeff());
    EXPECT_GT(overlap, 0.5f);
    EXPECT_GT(ratio, 0.1f);
    EXPECT_TRUE(chain.align(a, b, correction, overlap, 0, false, "compute"));
    // The next float above the measured value must already fail, while the value itself passes, so
    // the comparison includes the limit. This relies on repeated alignments of the same clouds
    // giving identical results.
    EXPECT_FALSE(chain.align(a, b, correction, std::nextafter(overlap, 1.0f), 0, false, "compute"));
    EXPECT_TRUE(chain.align(a, b, correction, 0, ratio, false, "compute"));
    EXPECT_FALSE(chain.align(a, b, correction, 0, std::nextafter(ratio, 1.0f), false, "compute"));
}

TEST_F(ChainAlignment, AConditioningRatioThatIsNotANumberFails) {
    // Normals of zero give the minimiser nothing to solve: no motion and a
    // covariance of zeros, whose eigenvalue ratio 0 / 0 says nothing.
    odometry::SlamParameters parameters;
    parameters.icpMaxCorrespondenceAngle = 0;
    IcpChain chain(parameters);
    auto flat = scanRoom(room, poseA);
    // The normals are cleared before the first conversion; later the cache would keep serving the
    // original ones.
    for (Eigen::Vector3f &normal : flat->normals) normal.setZero();
    const pm::DataPoints a = chain.keyFrameCloud(1, flat, poseA);
    util::Pose correction;
    // There is no minimiser until align runs and installs one, so code reading the covariance has
    // to align first.
    EXPECT_TRUE(chain.icp().errorMinimizer == nullptr);
    // Both minima are 0, which any real ratio would meet, so a ratio that is not a number has to
    // be refused explicitly or by a comparison it cannot satisfy.
    EXPECT_FALSE(chain.align(a, a, correction, 0, 0, false, "compute"));
    EXPECT_TRUE(chain.icp().errorMinimizer->getCovariance().isZero());
    // Even a cloud matched against itself reaches only 0.85, not 1. That is still above the
    // minimum of 0, so the overlap did not cause the refusal.
    EXPECT_NEAR(chain.overlapRatio(a, a, correction), 0.85f, 0.001f);
}

TEST(IcpChainOverlap, EqualSizesMatchTheFirstCloudAgainstTheSecond) {
    // A: 100 points within a centimetre of B's first point; B: that point and
    // 99 far away. Matched from A, 85 % of A finds a pair; from B only one point would.
    odometry::SlamParameters parameters;
    parameters.icpMaxCorrespondenceAngle = 0;
    IcpChain chain(parameters);
    Eigen::Matrix3Xf near(3, 100), far(3, 100);
    for (int i = 0; i < 100; ++i) {
        // The last point lies at 0.0099 m, so all hundred are within a centimetre of the origin.
        near.col(i) = Eigen::Vector3f(0.0001f * i, 0, 0);
        far.col(i) = Eigen::Vector3f(10.0f + i, 0, 0);
    }
    // Moves B's first point from x = 10 to the origin, next to A; the others stay between 11 m and
    // 109 m away.
    far.col(0).setZero();
    const pm::DataPoints a = pm::DataPoints::fromPositions(near), b = pm::DataPoints::fromPositions(far);
    EXPECT_FLOAT_EQ(chain.overlapRatio(a, b, util::Pose::identity()), 0.85f);
    // Seen from B, only the point at the origin has a partner, which gives 1 of 100. Swapping the
    // arguments changes the result, so their order matters for equal sizes.
    EXPECT_FLOAT_EQ(chain.overlapRatio(b, a, util::Pose::identity()), 0.01f);
    // With sizes that differ the smaller cloud is matched against the larger.
    EXPECT_FLOAT_EQ(chain.overlapRatio(pm::DataPoints::fromPositions(far.leftCols(99)), a, util::Pose::identity()), 1.0f / 99);
    // An empty cloud gives 0 rather than a division by its size.
    EXPECT_EQ(chain.overlapRatio(pm::DataPoints(), a, util::Pose::identity()), 0);
}

TEST_F(ChainAlignment, FourDofInPointToPointWarnsOnEveryCall) {
    odometry::SlamParameters parameters;
    parameters.icpPointToPlane = false;
    IcpChain chain(parameters);
    const pm::DataPoints a = chain.keyFrameCloud(1, scanRoom(room, poseA), poseA);
    const pm::DataPoints b = chain.keyFrameCloud(2, scanRoom(room, poseB), poseB);
    util::Pose correction;
    testing::internal::CaptureStderr();
    // The request for four degrees of freedom falls back to six and still succeeds, so the warning
    // is the only sign of the change.
    EXPECT_TRUE(chain.align(a, b, correction, 0.3f, 0.1f, true, "refineVioTransform"));
    EXPECT_TRUE(chain.align(a, b, correction, 0.3f, 0.1f, true, "refineVioTransform"));
    EXPECT_TRUE(chain.align(a, b, correction, 0.3f, 0.1f, false, "compute"));
    const std::string printed = testing::internal::GetCapturedStderr();
    // Two of the three calls asked for four degrees of freedom, and each printed its own warning.
    EXPECT_EQ(occurrences(printed, "Vexolan WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n"),
        2) << printed;
}

TEST_F(ChainAlignment, TheInspectorPrintsStageTimes) {
    odometry::SlamParameters parameters;
    parameters.icpDumpStatistics = true;
    testing::internal::CaptureStderr();
    {
        // The chain lives in an inner scope so that it is destroyed while standard error is still
        // captured, and whatever it prints at its end is counted too.
        IcpChain chain(parameters);
        const pm::DataPoints a = chain.keyFrameCloud(1, scanRoom(room, poseA), poseA);
        const pm::DataPoints b = chain.keyFrameCloud(2, scanRoom(room, poseB), poseB);
        util::Pose correction;
        EXPECT_TRUE(chain.align(a, b, correction, 0.3f, 0.1f, false, "compute"));
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(printed, "ICP stage times:"), 1) << printed;
    // The two headings differ after "times", so neither is counted as an occurrence of the other.
    EXPECT_EQ(occurrences(printed, "ICP stage times over 1 alignments:"), 1) << printed;
    EXPECT_NE(printed.find("minimisation"), std::string::npos);
}

// What the code prints on standard error while `run` runs (the death-test machinery holds the
// test framework's own capture).
template <class Run> std::string standardErrorOf(Run run) {
    // Text still buffered must reach the real standard error before the descriptor is redirected,
    // or it would end up in the file.
    std::fflush(stderr);
    std::FILE *file = std::tmpfile();
    // The duplicate keeps the original target open, so it can be put back after the run. The
    // callable must return normally, since an exception would skip the restoring and leave
    // standard error redirected.
    const int saved = dup(fileno(stderr));
    dup2(fileno(file), fileno(stderr));
    run();
    // Flushed before the descriptor is restored, so the last output lands in the file and not on
    // the console.
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string text;
    std::rewind(file);
    // The character is kept as an int so that a byte of 255 is not mistaken for the end of the
    // file.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// The warning is printed once per process, so the case runs in a child of its own: a dense
// cloud converts without it, then two sparse ones print it once between them (after the 0.1 m
// grid their points lie about 0.1 m apart, and only a third keep the three neighbours within
// the 0.1 m radius that a normal needs), and an alignment of the sparse clouds fails.
TEST_F(ChainAlignment, SparseCloudsWithTooFewNormalsToAlignWarnOnce) {
    // In this style the child starts the test program afresh and runs only this test, so a warning
    // printed by an earlier test cannot have used up the single one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this] {
        odometry::SlamParameters parameters;
        parameters.pointCloudNormalsEnabled = true;
        IcpChain chain(parameters);
        ScanSettings dense, sparse;
        dense.rays = 200000;
        // No scan brings normals, so the chain has to estimate them from neighbouring points.
        dense.normals = sparse.normals = false;
        sparse.rays = 8000;
        int densePoints = 0;
        // The dense cloud has to come first: after a sparse one the warning would be spent, and
        // silence here would prove nothing.
        const std::string afterDense = standardErrorOf(
            [&] { densePoints = chain.convertPointCloud(*scanRoom(room, poseA, dense)).getNbPoints(); });
        pm::DataPoints a, b;
        // Starts as true so that a false in the summary can only come from align itself.
        bool aligned = true;
        const std::string afterSparse = standardErrorOf([&] {
            a = chain.keyFrameCloud(1, scanRoom(room, poseA, sparse), poseA);
            b = chain.keyFrameCloud(2, scanRoom(room, poseB, sparse), poseB);
            util::Pose correction;
            aligned = chain.align(a, b, correction, 0.3f, 0.1f, false, "compute");
        });
        const std::string warning = "Vexolan WARN: ICP: normals could be estimated for only ";
        // The child sums up its findings in one text on standard error, followed by the captured
        // output, because that stream is what the parent matches against the pattern.
        std::fprintf(stderr, "dense %s; %d warning(s) after the sparse clouds of %d and %d points, aligned %d\n%s",
            densePoints >= 100 && occurrences(afterDense, warning) == 0 ? "quiet" : "wrong",
            occurrences(afterSparse, warning), a.getNbPoints(), b.getNbPoints(), aligned ? 1 : 0, afterSparse.c_str());
        std::fflush(stderr);
        // Ends the child at once with code 0, without destructors or exit handlers. Buffers are
        // not certain to be written on this path, which is why the flush comes first.
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0),
        "dense quiet; 1 warning\\(s\\) after the sparse clouds of [0-9]+ and [0-9]+ points, aligned 0\n"
        "Vexolan WARN: ICP: normals could be estimated for only [0-9]+ of the [0-9]+ points of a key-frame cloud, "
        "too few to align it: its points lie too far apart for pointCloudNormalsMaxDistance 0.1 \\(raise it, or "
        "lower icpVoxelSize\\)\n");
}


} // namespace
} // namespace slam
