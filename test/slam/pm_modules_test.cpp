/*
 * Tests the point cloud registration modules one by one on small synthetic clouds, then together
 * as a full ICP run. Helpers build clouds, rigid motions and index-to-index matches, and the tests
 * create modules by name with text parameters and compare results with hand-worked values or a
 * brute-force search. In the chain under test, filters prepare a cloud, a matcher pairs reading
 * points with reference points, outlier filters weight the pairs, a minimizer turns them into a
 * motion and checkers decide whether to iterate again. Matchers and checkers get init before use,
 * and a minimizer's covariance is read after compute.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "slam/pm/data_points.hpp"
#include "slam/pm/data_points_filters.hpp"
#include "slam/pm/errors.hpp"
#include "slam/pm/icp.hpp"
#include "slam/pm/modules.hpp"

namespace slam::pm {
namespace {

// Column i of the cloud is points[i], so tests can address a point by its place in the list. An
// empty list gives a 3 x 0 matrix and so a cloud without points, which the octree cases use.
DataPoints cloudOf(const std::vector<Eigen::Vector3f> &points) {
    Eigen::Matrix3Xf positions(3, points.size());
    for (std::size_t i = 0; i < points.size(); ++i) positions.col(i) = points[i];
    return DataPoints::fromPositions(positions);
}

// A fixed seed repeats the cloud within one build, but C++ leaves open the order in which the
// three arguments are drawn. Tests should therefore compare with computed results or bounds, not
// with fixed coordinates.
DataPoints randomCloud(int count, float extent, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-extent, extent);
    std::vector<Eigen::Vector3f> points;
    for (int i = 0; i < count; ++i) points.emplace_back(uniform(engine), uniform(engine), uniform(engine));
    return cloudOf(points);
}

// Points on the three faces x = 0, y = 0, z = 0 of a corner, with their normals.
DataPoints cornerCloud(int perFace) {
    // Each face gets perFace² points, one face after the other, so perFace = 12 gives 3 * 144 =
    // 432 points.
    std::vector<Eigen::Vector3f> points, normals;
    for (int axis = 0; axis < 3; ++axis) {
        for (int i = 0; i < perFace; ++i) {
            for (int j = 0; j < perFace; ++j) {
                Eigen::Vector3f p = Eigen::Vector3f::Zero();
                // Starting at 0.1 keeps points off the edges shared by two faces, where the normal
                // would be ambiguous. With perFace = 12 the coordinates run from 0.1 to 1.475 in
                // steps of 0.125. The product with 1.5f comes first, so the division is not an
                // integer one.
                p[(axis + 1) % 3] = 0.1f + 1.5f * i / perFace;
                p[(axis + 2) % 3] = 0.1f + 1.5f * j / perFace;
                points.push_back(p);
                normals.push_back(Eigen::Vector3f::Unit(axis));
            }
        }
    }
    DataPoints cloud = cloudOf(points);
    Eigen::Matrix3Xf n(3, normals.size());
    for (std::size_t i = 0; i < normals.size(); ++i) n.col(i) = normals[i];
    cloud.addDescriptor("normals", n);
    return cloud;
}

// Applied to a point, pitch about y acts first, then yaw about z, then the translation.
Eigen::Matrix4f motion(float yaw, float pitch, const Eigen::Vector3f &translation) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = (Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitZ()) *
        Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitY())).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// Pairs reading point i with reference point i at distance zero. This fits only clouds that hold
// corresponding points in the same order, and it keeps the matcher out of the tests of weights and
// minimizers.
Matches identityMatches(int count) {
    Matches matches{Eigen::VectorXf::Zero(count), Eigen::VectorXi(count)};
    for (int i = 0; i < count; ++i) matches.ids[i] = i;
    return matches;
}

TEST(PmDataPoints, ConcatenatesCloudsWithEqualLabelsOnly) {
    DataPoints a = cloudOf({{1, 2, 3}});
    a.addDescriptor("normals", Eigen::Vector3f(0, 0, 1));
    DataPoints b = cloudOf({{4, 5, 6}, {7, 8, 9}});
    b.addDescriptor("normals", Eigen::Matrix<float, 3, 2>::Ones());
    // The columns of b go behind those of a, in the features and the descriptors alike: a's single
    // point stays column 0 and b's second point becomes column 2. The fourth feature row is the
    // homogeneous 1.
    a.concatenate(b);
    ASSERT_EQ(a.getNbPoints(), 3);
    EXPECT_EQ(a.features.col(2), Eigen::Vector4f(7, 8, 9, 1));
    EXPECT_EQ(a.getDescriptorViewByName("normals").col(0), Eigen::Vector3f(0, 0, 1));
    EXPECT_EQ(a.getDescriptorViewByName("normals").col(2), Eigen::Vector3f::Ones());

    const DataPoints bare = cloudOf({{0, 0, 0}});
    // The labels must agree: a carries normals and bare does not, so a joined cloud would hold a
    // point without a normal. Looking up an absent label raises the same error.
    EXPECT_THROW(a.concatenate(bare), InvalidField);
    EXPECT_THROW(bare.getDescriptorViewByName("normals"), InvalidField);
}

TEST(PmRegistrar, RefusesUnknownNamesParametersAndTexts) {
    EXPECT_THROW(createDataPointsFilter("NoSuchFilter"), InvalidElement);
    // Names are looked up per kind of module: this one exists as a data points filter but is
    // unknown as a matcher.
    EXPECT_THROW(createMatcher("OctreeGridDataPointsFilter"), InvalidElement);
    // A misspelt parameter must raise an error, otherwise the filter would silently run with its
    // default ratio.
    EXPECT_THROW(createOutlierFilter("TrimmedDistOutlierFilter", {{"ratioo", "0.5"}}), InvalidElement);
    // A text must fit its parameter's type as a whole: "0,15" may not pass as 0, a switch may not
    // be 2, and an iteration count may not be 2.5.
    EXPECT_THROW(createMatcher("KDTreeMatcher", {{"maxDist", "0,15"}}), InvalidElement);
    EXPECT_THROW(createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "2"}}), InvalidElement);
    EXPECT_THROW(createTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "2.5"}}),
        InvalidElement);
    EXPECT_NO_THROW(createInspector("PerformanceInspector", {{"dumpPerfOnExit", "0"}, {"dumpStats", "0"}}));
    EXPECT_NO_THROW(createTransformation("RigidTransformation"));
}

TEST(PmOctreeGrid, KeepsTheFirstPointOfEachLeaf) {
    struct Case {
        const char *what;
        std::vector<Eigen::Vector3f> points;
        const char *cellSize;
        // Indices into points, in the order in which the output has to list them.
        std::vector<int> kept;
    };
    // In the third case the cube is 0.5 wide, which exceeds 0.3, so it splits into octants of
    // 0.25, which do not split again. Points 1 and 2 fall into the same octant and the earlier one
    // stands for both, which leaves 0, 1 and 3.
    const std::vector<Case> cases = {
        {"one point stays", {{5, 5, 5}}, "0.1", {0}},
        {"duplicates collapse to the first", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, "0.1", {0}},
        // The cube over [0, 0.5] is wider than 0.1 and splits once: two points
        // share the lower octant, each other point gets its own.
        {"split down to the cell size", {{0.5f, 0, 0}, {0, 0, 0}, {0.01f, 0.01f, 0}, {0, 0.5f, 0}}, "0.3",
            {0, 1, 3}},
        // A cube no wider than the cell size does not split.
        {"a node as wide as the cell stays whole", {{0.25f, 0, 0}, {0, 0, 0}}, "0.25", {0}},
        {"a node wider than the cell splits", {{0.25f, 0, 0}, {0, 0, 0}}, "0.24", {0, 1}},
        {"empty cloud", {}, "0.1", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DataPoints input = cloudOf(c.points);
        // Parallel building is switched off here, while the random cloud test below leaves that
        // parameter at its default.
        const DataPoints output =
            createDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", c.cellSize}, {"buildParallel", "0"}})
                ->filter(input);
        // A wrong count ends the whole test here, so the loop below cannot read a column that the
        // output lacks.
        ASSERT_EQ(output.getNbPoints(), static_cast<int>(c.kept.size()));
        for (std::size_t k = 0; k < c.kept.size(); ++k)
            EXPECT_EQ(output.features.col(k), input.features.col(c.kept[k]));
    }
}

TEST(PmOctreeGrid, LeavesAtMostOnePointPerCellOfARandomCloud) {
    const DataPoints input = randomCloud(5000, 1, 3);
    const DataPoints output =
        createDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.25"}})->filter(input);
    // The root cube is at most 2 m wide, so leaves are at least 2 / 16 wide and
    // at most 0.25: between 8³ and 16³ leaves can hold points.
    EXPECT_LE(output.getNbPoints(), 16 * 16 * 16);
    // With 8 leaves per side, 5000 points average almost ten per leaf, so this bound asks that
    // practically no leaf stays empty.
    EXPECT_GE(output.getNbPoints(), 8 * 8 * 8);
    EXPECT_LT(output.getNbPoints(), input.getNbPoints());
}

TEST(PmMatcher, FindsTheExactNearestPointWithinReach) {
    const DataPoints reference = randomCloud(2000, 1, 5);
    // The reading spreads to 1.2 while the reference ends at 1, so some reading points lie outside
    // the reference and have no neighbour within reach.
    const DataPoints reading = randomCloud(300, 1.2f, 6);
    // Must stay equal to the maxDist text given to the matcher, since the expected result is
    // worked out from this value.
    const float maxDist = 0.08f;
    auto matcher = createMatcher("KDTreeMatcher", {{"maxDist", "0.08"}});
    matcher->init(reference);
    const Matches matches = matcher->findClosests(reading);
    int matched = 0;
    for (int i = 0; i < reading.getNbPoints(); ++i) {
        int best = -1;
        float bestDistance = std::numeric_limits<float>::infinity();
        for (int j = 0; j < reference.getNbPoints(); ++j) {
            const float d = (reference.features.col(j).head<3>() - reading.features.col(i).head<3>()).squaredNorm();
            if (d < bestDistance) {
                bestDistance = d;
                best = j;
            }
        }
        // Distances are squared here and in matches.dists, so the limit is squared as well: 0.08
        // becomes 0.0064.
        if (bestDistance <= maxDist * maxDist) {
            ++matched;
            EXPECT_EQ(matches.ids[i], best);
            EXPECT_FLOAT_EQ(matches.dists[i], bestDistance);
        } else {
            // An unmatched point keeps its column and is marked by id -1 and an infinite distance,
            // so column i of the matches still belongs to reading point i.
            EXPECT_EQ(matches.ids[i], -1);
            EXPECT_TRUE(std::isinf(matches.dists[i]));
        }
    }
    // Guards against a vacuous pass: both branches above must have run for a fair number of
    // points.
    EXPECT_GT(matched, 50);
    EXPECT_LT(matched, 300);
}

TEST(PmOutlierFilters, TrimKeepsTheClosestShareAndTheAngleDropsTurnedNormals) {
    Matches matches{Eigen::VectorXf(5), Eigen::VectorXi(5)};
    // Pair 2 is unmatched. The matched distances in order are 0.01, 0.02, 0.03 and 0.04, held by
    // pairs 1, 4, 3 and 0.
    matches.dists << 0.04f, 0.01f, std::numeric_limits<float>::infinity(), 0.03f, 0.02f;
    matches.ids << 0, 1, -1, 3, 4;
    // Trimming is decided by the match distances, so empty clouds are enough for it.
    const DataPoints none;
    const OutlierWeights half =
        createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.5"}})->compute(none, none, matches);
    // Four matched pairs, half of them kept: the two closest.
    EXPECT_EQ(half, (OutlierWeights(5) << 0, 1, 0, 0, 1).finished());
    // Even a ratio of 1 gives the unmatched pair no weight, because the share is taken of the
    // matched pairs.
    const OutlierWeights all =
        createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1"}})->compute(none, none, matches);
    EXPECT_EQ(all, (OutlierWeights(5) << 1, 1, 0, 1, 1).finished());

    DataPoints reading = cloudOf({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    DataPoints reference = reading;
    Eigen::Matrix3f readingNormals, referenceNormals;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The comma initialiser fills row by row, so each normal is a column: (1, 0, 0) twice, then
    // one with a NaN.
    readingNormals << 1, 1, nan, 0, 0, 0, 0, 0, 0;
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    referenceNormals << c, std::cos(0.3f), 1, s, std::sin(0.3f), 0, 0, 0, 0;
    reading.addDescriptor("normals", readingNormals);
    reference.addDescriptor("normals", referenceNormals);
    // The normals of pair 0 differ by 0.5 rad, above the limit of 0.4, and get weight 0, while
    // those of pair 1 differ by 0.3 and pass. Pair 2 has a NaN normal, so its angle cannot be
    // judged and it keeps its weight.
    const OutlierWeights angle = createOutlierFilter("SurfaceNormalOutlierFilter", {{"maxAngle", "0.4"}})
                                     ->compute(reading, reference, identityMatches(3));
    EXPECT_EQ(angle, (OutlierWeights(3) << 0, 1, 1).finished());
}

TEST(PmErrorMinimizers, RecoverAMotionOfMatchedCornerPoints) {
    const DataPoints reference = cornerCloud(12);
    const Eigen::Matrix4f truth = motion(0.02f, 0.01f, {0.03f, -0.02f, 0.01f});
    // The reading is the reference moved by the inverse, matched point for point.
    const auto rigid = createTransformation("RigidTransformation");
    const DataPoints reading = rigid->compute(reference, truth.inverse());
    const Matches matches = identityMatches(reading.getNbPoints());
    const OutlierWeights weights = OutlierWeights::Ones(reading.getNbPoints());

    // The minimizer returns the motion that takes the reading onto the reference, so undoing
    // truth.inverse() must give truth itself.
    const Eigen::Matrix4f pointToPoint =
        createErrorMinimizer("PointToPointWithCovErrorMinimizer")->compute(reading, reference, weights, matches);
    EXPECT_LT((pointToPoint - truth).cwiseAbs().maxCoeff(), 1e-5f);

    // Point to plane is linearised: one step comes close, a few converge.
    auto plane = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
    Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
    for (int step = 0; step < 4; ++step) {
        const DataPoints moved = rigid->compute(reading, estimate);
        // Each step is solved for the cloud already moved by the estimate, so it is applied after
        // it and multiplies from the left. Starting again from reading each round keeps rounding
        // from piling up in the points.
        estimate = plane->compute(moved, reference, weights, matches) * estimate;
    }
    EXPECT_LT((estimate - truth).cwiseAbs().maxCoeff(), 1e-5f);
    // The covariance belongs to the last compute call. The three faces of the corner constrain all
    // six degrees of freedom, so each variance must be above zero.
    const Eigen::Matrix<double, 6, 6> covariance = plane->getCovariance();
    EXPECT_LT((covariance - covariance.transpose()).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_GT(covariance.diagonal().minCoeff(), 0);
}

TEST(PmErrorMinimizers, FourDofMovesOnlyYawAndTranslation) {
    const DataPoints reference = cornerCloud(12);
    const auto rigid = createTransformation("RigidTransformation");
    // The offset contains pitch as well as yaw. The solver is thus tempted to tilt, and must leave
    // that part of the error standing.
    const DataPoints reading = rigid->compute(reference, motion(0.02f, 0.02f, {0.03f, 0, 0}).inverse());
    const Eigen::Matrix4f step = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}})
        ->compute(reading, reference, OutlierWeights::Ones(reading.getNbPoints()), identityMatches(reading.getNbPoints()));
    // The rotation is about z only: the z axis stays put.
    EXPECT_LT((step.topLeftCorner<3, 3>() * Eigen::Vector3f::UnitZ() - Eigen::Vector3f::UnitZ()).norm(), 1e-6f);
    // Entry (0, 1) of a rotation about z is -sin(yaw), about -0.02 for the full yaw. The check
    // rules out a step that passes the z axis test by not rotating at all.
    EXPECT_GT(std::abs(step(0, 1)), 1e-3f);
}

TEST(PmErrorMinimizers, ASingularProblemMovesOnlyAlongWhatIsConstrained) {
    // A plane z = 0 constrains z, roll and pitch only: the least-norm step
    // leaves x, y and yaw alone and its covariance gives them no variance.
    std::vector<Eigen::Vector3f> points;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) points.emplace_back(0.1f * i, 0.1f * j, 0);
    DataPoints reference = cloudOf(points);
    reference.addDescriptor("normals", Eigen::Matrix3Xf(Eigen::Vector3f::UnitZ().replicate(1, 100)));
    DataPoints reading = reference;
    // The shift in x slides the points within their plane and leaves the distances to it
    // unchanged, so it cannot be seen. The shift of 0.02 in z can, and the step must undo it with
    // -0.02.
    reading.features.row(0).array() += 0.05f;
    reading.features.row(2).array() += 0.02f;
    auto minimizer = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
    const Eigen::Matrix4f step =
        minimizer->compute(reading, reference, OutlierWeights::Ones(100), identityMatches(100));
    EXPECT_NEAR(step(2, 3), -0.02f, 1e-6f);
    EXPECT_NEAR(step(0, 3), 0, 1e-6f);
    EXPECT_NEAR(step(1, 3), 0, 1e-6f);
    EXPECT_TRUE((step.topLeftCorner<3, 3>().isIdentity(1e-6f)));
    const Eigen::Matrix<double, 6, 6> covariance = minimizer->getCovariance();
    // Rotations come first in the covariance: index 3 is the translation in x, which is
    // unconstrained here, and index 5 the one in z.
    EXPECT_EQ(covariance(3, 3), 0);
    EXPECT_GT(covariance(5, 5), 0);
}

TEST(PmErrorMinimizers, NoWeightedPairIsAConvergenceError) {
    const DataPoints cloud = cornerCloud(3);
    const int n = cloud.getNbPoints();
    Matches unmatched = identityMatches(n);
    unmatched.ids.setConstant(-1);
    for (const char *name : {"PointToPlaneWithCovErrorMinimizer", "PointToPointWithCovErrorMinimizer"}) {
        SCOPED_TRACE(name);
        auto minimizer = createErrorMinimizer(name);
        // A pair counts only when it has both a weight and a match. This call takes away the
        // weights and the next one the matches; in both cases nothing is left to solve.
        EXPECT_THROW(minimizer->compute(cloud, cloud, OutlierWeights::Zero(n), identityMatches(n)), ConvergenceError);
        EXPECT_THROW(minimizer->compute(cloud, cloud, OutlierWeights::Ones(n), unmatched), ConvergenceError);
    }
}

TEST(PmCheckers, CountDifferAndBound) {
    auto counter = createTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "3"}});
    const Eigen::Matrix4f identity = Eigen::Matrix4f::Identity();
    counter->init(identity);
    // True means that another iteration may follow. With a maximum of 3 the third check is the one
    // that stops.
    EXPECT_TRUE(counter->check(identity));
    EXPECT_TRUE(counter->check(identity));
    EXPECT_FALSE(counter->check(identity));

    auto differential = createTransformationChecker("DifferentialTransformationChecker",
        {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
    differential->init(identity);
    // Each check compares with the transformation of the check before it, starting from the one
    // given to init, so the order of these calls matters. First the translation changes by 0.01,
    // then the rotation by 0.002 with only 0.0005 of translation: one change above its limit is
    // enough to go on. Last, both change by 0.0005, below 0.001, and the iteration ends.
    EXPECT_TRUE(differential->check(motion(0, 0, {0.01f, 0, 0})));
    EXPECT_TRUE(differential->check(motion(0.002f, 0, {0.0105f, 0, 0})));
    EXPECT_FALSE(differential->check(motion(0.0025f, 0, {0.011f, 0, 0})));

    auto bound = createTransformationChecker("BoundTransformationChecker",
        {{"maxRotationNorm", "0.1"}, {"maxTranslationNorm", "0.35"}});
    bound->init(identity);
    // Both values are just inside their limits. The two calls after it break one limit each, and a
    // broken bound throws where the other checkers would return false.
    EXPECT_TRUE(bound->check(motion(0.09f, 0, {0.34f, 0, 0})));
    EXPECT_THROW(bound->check(motion(0, 0, {0, 0.36f, 0})), ConvergenceError);
    EXPECT_THROW(bound->check(motion(0.11f, 0, {0, 0, 0})), ConvergenceError);
}

TEST(PmRigidTransformation, ChecksCorrectsAndMovesNormals) {
    auto rigid = createTransformation("RigidTransformation");
    const Eigen::Matrix4f valid = motion(0.5f, 0.2f, {1, 2, 3});
    EXPECT_TRUE(rigid->checkParameters(valid));
    Eigen::Matrix4f skewed = valid;
    // The three bad matrices fail for different reasons: this one is no longer orthogonal, the
    // mirrored one is orthogonal but has determinant -1, and the last has a sound rotation but an
    // infinite translation.
    skewed(0, 1) += 0.01f;
    Eigen::Matrix4f mirrored = valid;
    mirrored.col(2) *= -1;
    Eigen::Matrix4f infinite = valid;
    infinite(1, 3) = std::numeric_limits<float>::infinity();
    for (const Eigen::Matrix4f &bad : {skewed, mirrored, infinite}) EXPECT_FALSE(rigid->checkParameters(bad));

    // The correction must land on a true rotation close to the input, with determinant 1, so that
    // compute accepts it.
    const Eigen::Matrix4f corrected = rigid->correctParameters(skewed);
    EXPECT_TRUE(rigid->checkParameters(corrected));
    EXPECT_LT((corrected - valid).cwiseAbs().maxCoeff(), 0.01f);
    EXPECT_NEAR((corrected.topLeftCorner<3, 3>().determinant()), 1, 1e-5);

    DataPoints cloud = cloudOf({{1, 0, 0}});
    cloud.addDescriptor("normals", Eigen::Vector3f(0, 1, 0));
    // A quarter turn about z takes (1, 0, 0) to (0, 1, 0), and the translation lifts it to (0, 1,
    // 1). The normal (0, 1, 0) turns to (-1, 0, 0) and must not be translated, because it is a
    // direction.
    const DataPoints moved = rigid->compute(cloud, motion(float(M_PI / 2), 0, {0, 0, 1}));
    EXPECT_LT((moved.features.col(0) - Eigen::Vector4f(0, 1, 1, 1)).norm(), 1e-6f);
    EXPECT_LT((moved.getDescriptorViewByName("normals").col(0) - Eigen::Vector3f(-1, 0, 0)).norm(), 1e-6f);
    EXPECT_THROW(rigid->compute(cloud, skewed), TransformationError);
}

TEST(PmNormals, PrincipalComponentsWithinReachFacingTheOrigin) {
    // A plane z = 2 seen from the origin, one lone point far from it.
    std::vector<Eigen::Vector3f> points;
    // The grid step of 0.05 leaves even a corner of the patch three neighbours within 0.1, the
    // diagonal one at about 0.071.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) points.emplace_back(0.05f * i, 0.05f * j, 2.0f);
    points.emplace_back(5, 5, 5);
    const DataPoints cloud = cloudOf(points);
    const DataPoints output =
        createDataPointsFilter("SurfaceNormalDataPointsFilter", {{"knn", "7"}, {"maxDist", "0.1"}})->filter(cloud);
    const auto normals = output.getDescriptorViewByName("normals");
    // The sign matters: from a point at z = 2 the origin lies towards -z. The lone point, at index
    // 25, has no neighbour within reach and gets a zero normal instead of being removed.
    for (int i = 0; i < 25; ++i) EXPECT_LT((normals.col(i) - Eigen::Vector3f(0, 0, -1)).norm(), 1e-5f) << i;
    EXPECT_EQ(normals.col(25), Eigen::Vector3f::Zero());

    // Two neighbours are too few for a plane.
    const Eigen::Matrix3Xf pair = estimateNormals(cloudOf({{0, 0, 1}, {0.01f, 0, 1}}), 7, 0.1f);
    EXPECT_EQ(pair, Eigen::Matrix3Xf::Zero(3, 2));
}

TEST(PmNormals, ObservationDirectionsOrientNormalsAndSpectralFilter) {
    DataPoints cloud = cloudOf({{0, 0, 2}, {1, 0, -2}});
    // Filled row by row, so both normals are (0, 0, 1).
    cloud.addDescriptor("normals", Eigen::Matrix<float, 3, 2>((Eigen::Matrix<float, 3, 2>() << 0, 0, 0, 0, 1, 1).finished()));
    // The directions lead from each point to the origin, so (1, 0, -2) gives (-1, 0, 2). They have
    // to be in the cloud before the orienting filter runs. The first normal points against its
    // direction (0, 0, -2) and is flipped, while the second already agrees and stays.
    cloud = createDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(cloud);
    EXPECT_EQ(cloud.getDescriptorViewByName("observationDirections").col(1), Eigen::Vector3f(-1, 0, 2));
    cloud = createDataPointsFilter("OrientNormalsDataPointsFilter")->filter(cloud);
    EXPECT_EQ(cloud.getDescriptorViewByName("normals").col(0), Eigen::Vector3f(0, 0, -1));
    EXPECT_EQ(cloud.getDescriptorViewByName("normals").col(1), Eigen::Vector3f(0, 0, 1));

    // Ten points on a plane get normals; a cloud of two gets none and is emptied.
    std::vector<Eigen::Vector3f> plane;
    // Remainder and integer division by 4 lay the points out as a grid of 4 by 3 at z = 3.
    for (int i = 0; i < 12; ++i) plane.emplace_back(0.1f * (i % 4), 0.1f * (i / 4), 3.0f);
    auto spectral = createDataPointsFilter("SpectralDecompositionDataPointsFilter",
        {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
    const DataPoints withNormals = spectral->filter(cloudOf(plane));
    ASSERT_EQ(withNormals.getNbPoints(), 12);
    EXPECT_LT((withNormals.getDescriptorViewByName("normals").col(5) - Eigen::Vector3f(0, 0, -1)).norm(), 1e-5f);
    EXPECT_EQ(spectral->filter(cloudOf({{0, 0, 1}, {1, 0, 1}})).getNbPoints(), 0);
}

TEST(PmIcp, AlignsAMovedCornerAndReportsStageTimes) {
    const DataPoints reference = cornerCloud(20);
    const Eigen::Matrix4f truth = motion(0.03f, -0.02f, {0.05f, 0.04f, -0.03f});
    const DataPoints reading = createTransformation("RigidTransformation")->compute(reference, truth.inverse());
    ICP icp;
    // The defaults come first, so that the matcher and inspector assigned below are the ones in
    // use.
    icp.setDefault();
    // The motion shifts the points by about 0.07 and its rotation adds less than 0.08 at the far
    // corners, so a reach of 0.3 covers the true partner of each point from the first iteration.
    icp.matcher = createMatcher("KDTreeMatcher", {{"maxDist", "0.3"}});
    icp.inspector = createInspector("PerformanceInspector", {{"dumpStats", "1"}});
    // Capturing must start before the run and is read while icp still exists, so the report has to
    // be printed by the run itself and not by a destructor.
    testing::internal::CaptureStderr();
    const Eigen::Matrix4f found = icp(reading, reference);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_LT((found - truth).cwiseAbs().maxCoeff(), 1e-3f);
    EXPECT_NE(printed.find("ICP stage times:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("matching"), std::string::npos) << printed;

    // The checker is added to those already present. The motion holds a shift of about 0.07, far
    // beyond the limit of 0.01, while its rotation stays well below 1.
    icp.transformationCheckers.push_back(createTransformationChecker("BoundTransformationChecker",
        {{"maxRotationNorm", "1"}, {"maxTranslationNorm", "0.01"}}));
    EXPECT_THROW(icp(reading, reference), ConvergenceError);
    EXPECT_THROW(icp(DataPoints::fromPositions(Eigen::Matrix3Xf(3, 0)), reference), ConvergenceError);
}

} // namespace
} // namespace slam::pm
