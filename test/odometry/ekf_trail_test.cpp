/*
 * Exercises the operations that rearrange or overwrite the filter state: adding and removing trail
 * poses, moving the whole trajectory onto a target pose, the setters and the status text. Many of
 * the tests fill a filter with seeded random values, copy its state and covariance, make a call
 * and compare with those copies. Trail moves are compared exactly, because entries are copied and
 * not recomputed, while alignment allows for rounding. Time stamps are counted separately from the
 * pose slots in the state, so both are checked, and augmentation needs the filter time to be set
 * first.
 */
#include "test/odometry/ekf_fixture.hpp"

#include "util/quaternion_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using ekf_test::Filter;
using ekf_test::kVarianceScale;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// Entries ahead of the trail with the default optional blocks: 3 position, 3 velocity, 4
// orientation, 3 + 3 biases and 1 time offset. Trail pose i starts at N + 7 * i, so a test that
// uses N must leave those blocks as they are.
constexpr int N = 17;

// A filter whose every state entry and covariance entry is distinct, so that a move
// that sends an entry to the wrong place shows.
void scramble(Filter &f, unsigned seed) {
    // The same seed repeats the same values. The orientations written here are not unit
    // quaternions; posed() normalises them for the tests that rotate.
    std::srand(seed);
    const int n = f.ekf->getStateSize();
    f.impl.x = VectorXd::Random(n);
    const MatrixXd B = MatrixXd::Random(n, n);
    // The product of B and its transpose is symmetric and positive semidefinite, as a covariance
    // has to be.
    f.impl.writableCovariance() = B * B.transpose();
}

// Entry (i, j) of the state after moving every trail pose: `source(k)` is the index
// an entry k takes its value from, -1 for zero.
template <class Source>
void expectMoved(const Filter &f, const VectorXd &x0, const MatrixXd &P0, Source source, double noise = 0) {
    const int n = f.ekf->getStateSize();
    for (int i = 0; i < n; ++i) {
        const int si = source(i);
        EXPECT_EQ(f.impl.x(i), si < 0 ? 0.0 : x0(si)) << i;
        for (int j = 0; j < n; ++j) {
            const int sj = source(j);
            double expected = si < 0 || sj < 0 ? 0.0 : P0(si, sj);
            // Noise is expected only on the diagonal of the newest trail pose, entries 17 to 23;
            // its covariances with other entries are plain copies.
            if (i == j && i >= N && i < N + 7) expected += noise;
            // ASSERT leaves the helper at the first wrong covariance entry, which avoids tens of
            // thousands of reports when a whole block is misplaced.
            ASSERT_EQ(f.impl.P(i, j), expected) << i << ", " << j;
        }
    }
}

TEST(EkfTrailTest, AugmentCopiesTheCurrentPoseAndDropsOne) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 1;
    const int n = 157 + 3;
    struct Case {
        int dropIndex;
        int dropped; // the trail pose that is lost
    };
    // -1 asks for the oldest pose to go, so it must give the same result as index 19.
    for (const Case c : {Case{-1, 19}, Case{0, 0}, Case{2, 2}, Case{19, 19}}) {
        Filter f(parameters);
        scramble(f, 3);
        f.ekf->setTime(1.5);
        const VectorXd x0 = f.impl.x;
        const MatrixXd P0 = f.impl.P;
        f.ekf->augmentPoseTrail(c.dropIndex);
        // With pose 2 dropped, entries 17 to 23 come from 0 to 2 and 6 to 9, entries 24 to 37 take
        // the value 7 places before them, and everything from 38 on stays. Poses older than the
        // dropped one must not move.
        expectMoved(f, x0, P0, [&](int k) {
            if (k < N || k >= N + 7 * (c.dropped + 1)) return k;   // inertial, older poses, points
            if (k < N + 7) return k < N + 3 ? k - N : 6 + k - N - 3; // the current pose
            return k - 7;                                           // one place older
        }, 1e-12 * kVarianceScale);
        // The size counts the current pose beside the stamped ones, hence 2 after one
        // augmentation, although the state has all 20 slots from the start.
        EXPECT_EQ(f.ekf->getTrailSize(), 2) << c.dropIndex;
        EXPECT_EQ(f.ekf->getTrailTime(0), 1.5);
        EXPECT_EQ(f.ekf->getStateSize(), n);
    }
}

TEST(EkfTrailTest, TimeStampsFillThenDropByIndex) {
    Filter f;
    for (int k = 0; k < 21; ++k) {
        f.ekf->setTime(k);
        f.ekf->augmentPoseTrail(-1);
    }
    // 21 augmentations at times 0 to 20 overfill the 20 slots, so stamp 0 is gone and pose i
    // carries 20 - i.
    ASSERT_EQ(f.ekf->getTrailSize(), 21);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f.ekf->getTrailTime(i), 20 - i);
    // Dropping pose 2 of a full trail loses its stamp and puts the new one in front.
    f.ekf->setTime(30);
    f.ekf->augmentPoseTrail(2);
    // The stamps were 20, 19, 18, 17 and so on; index 2 refers to this order before the new one is
    // inserted, so 18 is lost.
    const double expected[] = {30, 20, 19, 17, 16};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.ekf->getTrailTime(i), expected[i]);
    EXPECT_EQ(f.ekf->getTrailSize(), 21);
    // While the trail fills, a drop index past the stamps erases none.
    Filter g;
    g.ekf->setTime(1);
    g.ekf->augmentPoseTrail(5);
    g.ekf->setTime(2);
    g.ekf->augmentPoseTrail(5);
    // Index 5 is valid for the 20 slots, but at most one stamp existed at either call, so stamps 2
    // and 1 both remain and make 3 with the current pose.
    EXPECT_EQ(g.ekf->getTrailSize(), 3);
    EXPECT_EQ(g.ekf->getTrailTime(1), 1);
}

TEST(EkfTrailTest, BadDropIndexThrowsBeforeAnyChange) {
    // 20 is the first index past the last slot, and -2 the first below the -1 that selects the
    // oldest pose.
    for (int index : {20, -2, 1000}) {
        Filter f;
        scramble(f, 4);
        f.ekf->setTime(1);
        f.ekf->augmentPoseTrail(-1);
        const VectorXd x0 = f.impl.x;
        const MatrixXd P0 = f.impl.P;
        try {
            f.ekf->augmentPoseTrail(index);
            // Reports a call that returns normally, which the catch clause alone would not notice.
            ADD_FAILURE() << index << " was accepted";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
        EXPECT_EQ(f.impl.x, x0);
        EXPECT_EQ(f.impl.P, P0);
        EXPECT_EQ(f.ekf->getTrailSize(), 2);
    }
}

TEST(EkfTrailDeathTest, AugmentingWithoutTimeIsFatal) {
    Filter f;
    // Neither setTime() nor predict() has run, so there is no time to stamp the new pose with.
    EXPECT_DEATH(f.ekf->augmentPoseTrail(-1), "^Vexolan ERROR: x:1275\n");
}

TEST(EkfTrailTest, RemoveNewestShiftsEveryPoseOnePlaceNewer) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 2;
    // Without stamps the slots still hold values, and removal must shift them just the same while
    // the size stays at 1 for the current pose.
    for (bool withStamps : {true, false}) {
        Filter f(parameters);
        scramble(f, 5);
        if (withStamps) {
            for (int k = 0; k < 3; ++k) {
                f.ekf->setTime(k);
                f.ekf->augmentPoseTrail(-1);
            }
        }
        const VectorXd x0 = f.impl.x;
        const MatrixXd P0 = f.impl.P;
        f.ekf->removeNewestTrailPose();
        const int oldest = N + 7 * 19;
        // Entries 17 to 149 take the value 7 places further on, the oldest slot, 150 to 156,
        // becomes zero in state and covariance, and the points behind it stay put.
        expectMoved(f, x0, P0, [&](int k) {
            if (k < N || k >= oldest + 7) return k;
            return k < oldest ? k + 7 : -1;
        });
        EXPECT_EQ(f.ekf->getTrailSize(), withStamps ? 3 : 1);
        if (withStamps) {
            // The stamps were 2, 1, 0 from newest to oldest, so losing the newest leaves 1 in
            // front.
            EXPECT_EQ(f.ekf->getTrailTime(0), 1);
        }
    }
}

TEST(EkfTrailTest, RemoveAfterAugmentRestoresTheTrail) {
    Filter f;
    scramble(f, 6);
    f.ekf->setTime(1);
    f.ekf->augmentPoseTrail(-1);
    const VectorXd x0 = f.impl.x;
    f.ekf->setTime(2);
    f.ekf->augmentPoseTrail(-1);
    f.ekf->removeNewestTrailPose();
    // Poses 0 to 18 are back; the last slot, which the augmentation pushed out, is empty.
    EXPECT_EQ(f.impl.x.head(N + 7 * 19), x0.head(N + 7 * 19));
    // A tolerance of 0 demands exact zeros.
    EXPECT_TRUE(f.impl.x.tail(7).isZero(0));
    EXPECT_TRUE(f.impl.P.bottomRows(7).isZero(0));
    EXPECT_EQ(f.ekf->getTrailSize(), 2);
    EXPECT_EQ(f.ekf->getTrailTime(0), 1);
    // Normalisation skips the all-zero quaternion of the empty slot.
    f.ekf->normalizeQuaternions(false);
    // Dividing that quaternion by its zero norm would have put NaN into the state.
    EXPECT_TRUE(f.impl.x.allFinite());
}

Vector4d unit(const Vector4d &q) { return q.normalized(); }

// Hamilton product, w first.
Vector4d multiply(const Vector4d &a, const Vector4d &b) {
    // Eigen's constructor takes w first but its storage order is x, y, z, w, so the result is read
    // back by component name.
    const Eigen::Quaterniond p(a(0), a(1), a(2), a(3)), q(b(0), b(1), b(2), b(3));
    const Eigen::Quaterniond r = p * q;
    return Vector4d(r.w(), r.x(), r.y(), r.z());
}

// This is the inverse for unit quaternions only, so the alignment tests start from posed().
Vector4d conjugate(const Vector4d &q) { return Vector4d(q(0), -q(1), -q(2), -q(3)); }

// A filter with unit orientations everywhere, distinct poses and a correlated covariance.
void posed(Filter &f, unsigned seed) {
    scramble(f, seed);
    f.ekf->normalizeQuaternions(false);
}

TEST(EkfTrailTest, AlignToPoseTranslatesWithoutTouchingTheCovariance) {
    Filter f;
    posed(f, 8);
    const VectorXd x0 = f.impl.x;
    const MatrixXd P0 = f.impl.P;
    // Keeping the orientation makes the world rotation the identity, and a constant shift adds no
    // uncertainty, so the covariance has to come through unchanged.
    f.ekf->alignToPose(f.ekf->getPosition() + Vector3d(1, 0, 0), f.ekf->getOrientation(), -1);
    VectorXd expected = x0;
    expected.segment<3>(0) += Vector3d(1, 0, 0);
    for (int i = 0; i < 20; ++i) expected.segment<3>(N + 7 * i) += Vector3d(1, 0, 0);
    EXPECT_TRUE(f.impl.x.isApprox(expected, 1e-14));
    EXPECT_TRUE(f.impl.P.isApprox(P0, 1e-14));
}

TEST(EkfTrailTest, AlignToPosePutsTheChosenPoseOnTheTarget) {
    const Vector3d target(3, -2, 1);
    const Vector4d targetOrientation = unit(Vector4d(0.3, -0.5, 0.1, 0.8));
    // -5 must select the current pose just as -1 does.
    for (int index : {-1, -5, 0, 7}) {
        Filter f;
        posed(f, 9);
        const int reference = index < 0 ? -1 : index;
        const VectorXd x0 = f.impl.x;
        // The relation of another pose to the chosen one, in the chosen pose's IMU frame.
        const auto relation = [&](const VectorXd &x, int other) {
            const Vector3d p = x.segment<3>(f.impl.layout.positionIndex(reference));
            const Vector4d q = x.segment<4>(f.impl.layout.orientationIndex(reference));
            const Vector3d po = x.segment<3>(f.impl.layout.positionIndex(other));
            const Vector4d qo = x.segment<4>(f.impl.layout.orientationIndex(other));
            Eigen::Matrix<double, 7, 1> r;
            // Turning and shifting the world leaves this relation alone: the shift cancels in po -
            // p, and if both orientations are multiplied by d on the right, d cancels in the
            // product with the conjugate.
            r << util::quaternionToRotationMatrix(q) * (po - p), multiply(qo, conjugate(q));
            return r;
        };
        f.ekf->alignToPose(target, targetOrientation, index);
        EXPECT_TRUE(f.ekf->getTrailPosition(reference).isApprox(target, 1e-13)) << index;
        EXPECT_TRUE(f.ekf->getTrailOrientation(reference).isApprox(targetOrientation, 1e-13)) << index;
        for (int other : {-1, 3, 19}) {
            const auto before = relation(x0, other), after = relation(f.impl.x, other);
            // q and -q are one rotation.
            const double sign = before.tail<4>().dot(after.tail<4>()) < 0 ? -1 : 1;
            EXPECT_TRUE(before.head<3>().isApprox(after.head<3>(), 1e-12)) << index << " " << other;
            EXPECT_TRUE(before.tail<4>().isApprox(sign * after.tail<4>(), 1e-12)) << index << " " << other;
        }
        // Velocity turns with the world; biases, offset and stamps stay.
        const Vector4d d = multiply(conjugate(x0.segment<4>(f.impl.layout.orientationIndex(reference))),
            targetOrientation);
        // d solves q * d = target for the chosen pose. Orientations map world to IMU, so world
        // vectors turn by the transpose of d's matrix: then R(q * d) * D * v equals R(q) * v, and
        // the velocity seen by the IMU is unchanged.
        const Eigen::Matrix3d D = util::quaternionToRotationMatrix(d).transpose();
        EXPECT_TRUE(f.ekf->getVelocity().isApprox(D * x0.segment<3>(3), 1e-12));
        EXPECT_EQ(f.impl.x.segment<7>(10), x0.segment<7>(10));
        EXPECT_TRUE(f.impl.isPositiveSemiDefinite());
    }
}

TEST(EkfTrailTest, SettersOfPositionTimeAndInertialState) {
    Filter f;
    posed(f, 10);
    const VectorXd x0 = f.impl.x;
    const MatrixXd P0 = f.impl.P;
    f.ekf->setPosition(Vector3d(1, 2, 3));
    // Every trail position must move by the same shift as the current one, so that relative poses
    // survive, while entries 3 to 16 and the covariance stay exactly equal.
    const Vector3d shift = Vector3d(1, 2, 3) - x0.head<3>();
    EXPECT_TRUE(f.ekf->getPosition().isApprox(Vector3d(1, 2, 3), 1e-15));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(f.ekf->getTrailPosition(i).isApprox(x0.segment<3>(N + 7 * i) + shift, 1e-14));
    EXPECT_EQ(f.impl.x.segment<14>(3), x0.segment<14>(3));
    EXPECT_EQ(f.impl.P, P0);

    Filter g;
    g.ekf->setTime(5.0);
    double t;
    EXPECT_TRUE(g.ekf->getTime(t));
    EXPECT_EQ(t, 5.0);
    // A prediction then measures its step from that time.
    g.ekf->predict(5.01, Vector3d::Zero(), Vector3d(1, 0, 9.819));
    // The step is 5.01 - 5.0 = 0.01 s, so an acceleration of 1 along x gives a velocity of 0.01.
    // If setTime() had not started the clock, this first sample would only have started it and the
    // velocity would be 0.
    EXPECT_NEAR(g.ekf->getVelocity().x(), 0.01, 1e-12);

    // The inertial state arrives with any extra rows and columns, which are ignored.
    g.ekf->augmentPoseTrail(-1);
    // 20 entries are given where 17 are used; the last three would overwrite the position of trail
    // pose 0 if they were copied too.
    const VectorXd v = VectorXd::LinSpaced(20, 1, 20);
    const MatrixXd M = MatrixXd::Constant(20, 20, 0.5);
    const VectorXd gx = g.impl.x;
    const MatrixXd gP = g.impl.P;
    g.ekf->setInertialState(v, M);
    EXPECT_EQ(g.impl.x.head(N), v.head(N));
    EXPECT_EQ(g.impl.x.tail(140), gx.tail(140));
    EXPECT_EQ(MatrixXd(g.impl.P.topLeftCorner(N, N)), MatrixXd(M.topLeftCorner(N, N)));
    // These columns include the covariances between the inertial entries and the trail, which must
    // survive along with the trail's own block.
    EXPECT_EQ(MatrixXd(g.impl.P.rightCols(140)), MatrixXd(gP.rightCols(140)));
    // The augmentation above had made this 2, so the stamps are cleared although the poses remain
    // in the state vector.
    EXPECT_EQ(g.ekf->getTrailSize(), 1);

    const VectorXd x = VectorXd::Constant(157, 0.25);
    g.ekf->setState(x);
    EXPECT_EQ(g.impl.x, x);
    g.ekf->setCovariance(MatrixXd::Identity(157, 157));
    EXPECT_EQ(g.impl.P, MatrixXd::Identity(157, 157));
}

TEST(EkfTrailDeathTest, SettersRefuseWrongSizesBeforeAnyChange) {
    Filter f;
    EXPECT_DEATH(f.ekf->setInertialState(VectorXd::Zero(16), MatrixXd::Zero(17, 17)),
        "^Vexolan ERROR: setInertialState needs at least 17 entries and 17x17 covariance, given 16 and 17x17\\.\n");
    // The vector is long enough here but the covariance lacks a column, so both dimensions have to
    // be checked. The pattern has no anchor and matches inside the message.
    EXPECT_DEATH(f.ekf->setInertialState(VectorXd::Zero(17), MatrixXd::Zero(17, 16)), "given 17 and 17x16");
    // 17 entries would do for setInertialState(), but setState() wants the full 17 + 20 * 7 = 157.
    EXPECT_DEATH(f.ekf->setState(VectorXd::Zero(17)), "^Vexolan ERROR: setState needs 157 entries, given 17\\.\n");
    EXPECT_DEATH(f.ekf->setCovariance(MatrixXd::Zero(157, 156)),
        "^Vexolan ERROR: setCovariance needs 157x157, given 157x156\\.\n");
}

TEST(EkfTrailTest, StatusText) {
    Filter f;
    f.impl.x.segment<3>(0) = Vector3d(0.5, -1.25, 3);
    f.impl.writableCovariance().diagonal().head<3>() = Vector3d(0.01, 0.04, 0.09);
    f.impl.elapsedTime = 12.345;
    f.ekf->setStationary(true);
    std::string text = f.ekf->getStatusString();
    // rfind() limited to position 0 tests for a prefix. The bracket shows 0.3, the root of the
    // largest variance 0.09 and not of the sum 0.14.
    EXPECT_EQ(text.rfind("POS 0.5 -1.25 3  [0.3], VEL ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 16), "t 12.345 [stat.]") << text;
    const std::size_t lineBreak = text.find('\n');
    ASSERT_NE(lineBreak, std::string::npos);
    EXPECT_EQ(text.substr(lineBreak, 6), "\n BGA ");
    EXPECT_NE(text.find("SFT 0  [0.005], t "), std::string::npos) << text;

    // A negative variance is flagged in its own block, and its root reads "nan".
    f.impl.writableCovariance()(1, 1) = -1;
    // All three variances end up negative, so even the largest, -1, has no real root. With one
    // positive variance left, the bracket could still show a number.
    f.impl.writableCovariance()(0, 0) = -2;
    f.impl.writableCovariance()(2, 2) = -3;
    f.ekf->setStationary(false);
    text = f.ekf->getStatusString();
    EXPECT_EQ(text.rfind("POS 0.5 -1.25 3  [NEGATIVE VARIANCE]  [nan], VEL ", 0), 0u) << text;
    // The first and the last match coincide, so the mark appears once for the block and not once
    // for each negative entry.
    EXPECT_EQ(text.find("NEGATIVE"), text.rfind("NEGATIVE"));
    EXPECT_EQ(text.substr(text.size() - 8), "t 12.345") << text;

    // Without the optional blocks the second line ends with the accelerometer bias.
    odometry::Parameters parameters;
    parameters.odometry.estimateTimeShift = false;
    Filter g(parameters);
    text = g.ekf->getStatusString();
    // The elapsed time keeps its three decimals even at zero.
    EXPECT_NE(text.find("BAA 0 0 0  [0.0005], t 0.000"), std::string::npos) << text;
    EXPECT_EQ(text.find("SFT"), std::string::npos);
}

} // namespace
