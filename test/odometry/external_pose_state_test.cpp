/*
 * Checks how external pose samples are gated, stored and applied to the filter, and how one sample
 * becomes a pose prior. The filter tests build a Rig, add frames so that there are trail poses to
 * match, then call addSample and compare the filter's state before and after. The store tests pass
 * null for filter and trail and read samples back through getSample, which removes what it
 * returns. The prior tests call makePosePrior over StubTrail, whose motion is known in closed
 * form, or over an adapter on the filter. Sample orientations map IMU to world; filter and trail
 * orientations map world to IMU.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "external_input_fixture.hpp"
#include "odometry/external_pose_state.hpp"
#include "odometry/vio_adapter.hpp"
#include "test/odometry/filter_orientation.hpp"
#include "test/odometry/stub_vio_adapter.hpp"
#include "test/odometry/track_scene.hpp"

namespace {

using external_input_test::fromWFirst;
using filter_orientation::imuToWorld;
using external_input_test::Rig;
using external_input_test::wFirst;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using odometry::SampleSync;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The defaults give a sample that passes the gates: unit orientation with w first, and a position
// variance of 1 on each axis, well under the 36 that the gate test uses as its limit.
SampleSync::PoseSample poseSample(double time, const Vector3d &position = Vector3d::Zero(),
    const Vector4d &orientation = Vector4d(1, 0, 0, 0), const Matrix3d &covariance = Matrix3d::Identity()) {
    SampleSync::PoseSample sample;
    sample.time = time;
    sample.position = position;
    sample.orientation = orientation;
    sample.positionCovariance = covariance;
    sample.orientationVariance = 0.01;
    return sample;
}

// The same rotation, q and -q alike.
bool sameRotation(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b, double tolerance = 1e-9) {
    // angularDistance uses the absolute w of the relative rotation, so the sign of either
    // quaternion drops out. A NaN distance compares false and counts as different.
    return a.angularDistance(b) < tolerance;
}

// Times of the samples left in the store, oldest first; drains it.
std::vector<double> drain(odometry::ExternalPoseState &state) {
    // Asking for time -1000, older than the samples used here, makes the oldest sample the nearest
    // one. getSample removes it, so the loop walks the store from old to new and ends at the null
    // returned by an empty store.
    std::vector<double> times;
    while (auto sample = state.getSample(-1000)) times.push_back(sample->time);
    return times;
}

const Eigen::Quaterniond kYaw40(Eigen::AngleAxisd(40 * M_PI / 180, Vector3d::UnitZ()));

// The first accepted sample moves the filter's world instead of being weighed against it: position
// and heading come from the sample, roll and pitch stay with the filter. The sample at 0.19 s is
// matched to the pose at 0.2 s.
TEST(ExternalPoseStateTest, FirstSampleAnchorsTheNearestPoseExactlyWithTheFilterTilt) {
    for (const bool extraTilt : {false, true}) {
        Rig rig;
        rig.addFrames(3);
        auto state = odometry::ExternalPoseState::build(rig.parameters);
        // Frame-trail element 2 (0.2 s) is filter trail pose 1.
        const Vector4d filterOrientation = rig.filter->getTrailOrientation(1);
        // The extra 0.2 rad is multiplied on the right, so it tilts the IMU itself. The 40 degree
        // yaw on the left turns about the world's vertical and leaves the direction of gravity in
        // the IMU frame alone.
        const Eigen::Quaterniond tilt(Eigen::AngleAxisd(extraTilt ? 0.2 : 0.0, Vector3d::UnitX()));
        const Eigen::Quaterniond external = kYaw40 * Eigen::Quaterniond(imuToWorld(filterOrientation)) * tilt;
        const Vector3d position(100, -50, 2);
        // Below the horizontal limit of 6 m, yet far looser than the filter.
        const Matrix3d loose = Vector3d(25, 25, 1000).asDiagonal();
        // The vertical variance of 1000 is far above 6 squared = 36 and the sample still passes,
        // so the gate must look at the horizontal part alone.
        state->addSample(poseSample(0.19, position, wFirst(external), loose), rig.filter.get(), rig.trail.get());

        EXPECT_TRUE(state->hasAnchored());
        EXPECT_TRUE(rig.filter->getTrailPosition(1).isApprox(position, 1e-12)) << extraTilt;
        const Vector4d anchored = rig.filter->getTrailOrientation(1);
        // The filter keeps its own tilt: gravity points the same way in the IMU frame.
        EXPECT_TRUE((fromWFirst(anchored) * Vector3d::UnitZ()).isApprox(fromWFirst(filterOrientation) * Vector3d::UnitZ(),
            1e-12));
        if (!extraTilt) {
            // Same tilt: only the heading differed, so the pose takes the external orientation exactly.
            EXPECT_TRUE(sameRotation(Eigen::Quaterniond(imuToWorld(anchored)), external)) << extraTilt;
        }
    }
}

// Once anchored, a sample acts as an ordinary Kalman measurement of one trail position. The
// expected step and covariance are worked out here by hand from the 3x3 block of that pose.
TEST(ExternalPoseStateTest, LaterSamplesUpdateTheNearestPoseWithTheScaledCovariance) {
    Rig rig;
    rig.addFrames(3);
    auto state = odometry::ExternalPoseState::build(rig.parameters);
    // The return value tells whether the sample anchored the filter, not whether it was accepted:
    // true here, false for the accepted update further down.
    EXPECT_TRUE(state->addSample(poseSample(0.2, Vector3d(1, 2, 3)), rig.filter.get(), rig.trail.get()));

    const int index = rig.filter->getLayout().positionIndex(1);
    // P and the position must be read between the two calls: after the anchoring, which changes
    // the state, and before the update, which overwrites both.
    const Matrix3d P = rig.filter->getCovariance().block<3, 3>(index, index);
    const Vector3d before = rig.filter->getTrailPosition(1);
    const Vector3d measured = before + Vector3d(0.3, -0.2, 0.1);
    const Matrix3d C = Vector3d(4, 9, 16).asDiagonal();
    // An update, not an anchoring: the filter's world stays where it was.
    EXPECT_FALSE(
        state->addSample(poseSample(0.21, measured, Vector4d(1, 0, 0, 0), C), rig.filter.get(), rig.trail.get()));

    // The float 0.01f widened to double differs from the double 0.01 by about 2 parts in 10^8. The
    // expected value has to use the same widened number to agree within tight tolerances.
    const double f = static_cast<double>(0.01f);
    // The scale is about (0.01 * 500) squared = 25, so the variances 4, 9 and 16 become roughly
    // 100, 225 and 400.
    const Matrix3d R = C * f * f * 500.0 * 500.0;
    // The measurement sees the position directly, so its Jacobian picks out this block and the
    // gain for the block reduces to P (P + R)^-1. Correlations with the rest of the state do not
    // enter the block's own result.
    const Matrix3d gain = P * (P + R).inverse();
    // Compared as steps: the step is small beside the position itself.
    EXPECT_TRUE((rig.filter->getTrailPosition(1) - before).isApprox(gain * (measured - before), 1e-6));
    const Matrix3d after = rig.filter->getCovariance().block<3, 3>(index, index);
    EXPECT_TRUE(after.isApprox(P - gain * P, 1e-9));
}

// Each case is the first sample for a new rig, so an accepted one must anchor. Return value,
// anchor flag, state change and store size therefore all follow the one accepted flag.
TEST(ExternalPoseStateTest, SamplesFailingTheGatesLeaveStoreAndFilterUntouched) {
    const Matrix3d overLimit = Vector3d(49, 49, 1).asDiagonal();
    // 36 is exactly 6 squared, so this case pins the comparison: a value equal to the limit
    // passes, while 49 = 7 squared does not.
    Matrix3d atLimit = Matrix3d::Zero();
    atLimit(0, 0) = 36;
    Matrix3d nanCovariance = Matrix3d::Identity();
    // The NaN sits off the diagonal and its case has the gate switched off, so the check for
    // finite values must cover the whole matrix and run independently of the limit.
    nanCovariance(1, 0) = kNaN;
    struct Case {
        std::string name;
        Vector3d position;
        Vector4d orientation;
        Matrix3d covariance;
        double limit;
        bool accepted;
    };
    const Vector4d identity(1, 0, 0, 0);
    const std::vector<Case> cases = {
        {"over the limit", Vector3d(1, 1, 1), identity, overLimit, 6.0, false},
        {"at the limit", Vector3d(1, 1, 1), identity, atLimit, 6.0, true},
        {"gate off", Vector3d(1, 1, 1), identity, overLimit * 100, 0.0, true},
        {"NaN covariance, gate off", Vector3d(1, 1, 1), identity, nanCovariance, 0.0, false},
        {"infinite position", Vector3d(kInfinity, 1, 1), identity, Matrix3d::Identity(), 6.0, false},
        {"NaN orientation", Vector3d(1, 1, 1), Vector4d(kNaN, 0, 0, 1), Matrix3d::Identity(), 6.0, false},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        // In these tests this field acts as the limit on horizontal position uncertainty, compared
        // with the covariance, and 0 turns that comparison off.
        parameters.odometry.externalPoseMaxDelay = c.limit;
        Rig rig(parameters);
        rig.addFrames(2);
        auto state = odometry::ExternalPoseState::build(rig.parameters);
        const Eigen::VectorXd stateBefore = rig.filter->getState();
        const bool anchored = state->addSample(
            poseSample(0.2, c.position, c.orientation, c.covariance), rig.filter.get(), rig.trail.get());
        EXPECT_EQ(anchored, c.accepted) << c.name;
        EXPECT_EQ(state->hasAnchored(), c.accepted) << c.name;
        EXPECT_EQ(rig.filter->getState() == stateBefore, !c.accepted) << c.name;
        EXPECT_TRUE(rig.filter->getState().allFinite()) << c.name;
        // A sample that has anchored the filter also stays in the store, where getSample can still
        // find it.
        EXPECT_EQ(drain(*state).size(), c.accepted ? 1u : 0u) << c.name;
    }
}

TEST(ExternalPoseStateTest, StoreKeepsTheTenNewestAndRefusesOlderSamples) {
    odometry::Parameters parameters;
    auto state = odometry::ExternalPoseState::build(parameters);
    // Null filter and trail make addSample a pure store operation. The eleventh sample pushes out
    // the oldest, time 1, leaving 2 to 11.
    for (int i = 1; i <= 11; ++i) state->addSample(poseSample(i), nullptr, nullptr);
    EXPECT_EQ(drain(*state), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // The drain above emptied the store, so these three samples start afresh. The distinct x
    // values 1, 2 and 3 tell them apart afterwards, since two share the same time.
    state->addSample(poseSample(5.0, Vector3d(1, 0, 0)), nullptr, nullptr);
    state->addSample(poseSample(4.999, Vector3d(2, 0, 0)), nullptr, nullptr);
    state->addSample(poseSample(5.0, Vector3d(3, 0, 0)), nullptr, nullptr);
    auto nearest = state->getSample(5.0);
    ASSERT_NE(nearest, nullptr);
    // The 1 ms older sample was refused; of the two equal times the newer wins.
    EXPECT_EQ(nearest->position, Vector3d(3, 0, 0));
    // Taking the newer of the equal times also removed the earlier one, so nothing is left to
    // return.
    EXPECT_EQ(state->getSample(5.0), nullptr);
}

TEST(ExternalPoseStateTest, GetSampleTakesTheNearestAndDrainsEveryOlderOne) {
    struct Case {
        double t;
        double taken;
        std::vector<double> left;
    };
    // Ties go to the newer sample: 1.5 is 0.5 away from both 1.0 and 2.0 and takes 2.0. Requests
    // outside the stored range get the nearest end, and samples newer than the one taken remain.
    // The store is rebuilt for every case because getSample consumes it.
    for (const Case &c : std::vector<Case>{
             {2.2, 2.0, {3.0}}, {1.5, 2.0, {3.0}}, {0.0, 1.0, {2.0, 3.0}}, {10.0, 3.0, {}}, {2.5, 3.0, {}}}) {
        odometry::Parameters parameters;
        auto state = odometry::ExternalPoseState::build(parameters);
        for (double time : {1.0, 2.0, 3.0}) state->addSample(poseSample(time), nullptr, nullptr);
        auto taken = state->getSample(c.t);
        ASSERT_NE(taken, nullptr) << c.t;
        EXPECT_EQ(taken->time, c.taken) << c.t;
        EXPECT_EQ(drain(*state), c.left) << c.t;
    }
}

// With align-only set, the anchor flag decides whether a sample is used: the second sample must
// leave the state bit for bit the same, although its position is 1 m off on each axis.
TEST(ExternalPoseStateTest, AlignOnlyIgnoresSamplesAfterTheAnchorUntilCleared) {
    odometry::Parameters parameters;
    parameters.odometry.externalPoseAlignOnly = true;
    Rig rig(parameters);
    rig.addFrames(2);
    auto state = odometry::ExternalPoseState::build(rig.parameters);
    state->addSample(poseSample(0.2, Vector3d(5, 5, 5)), rig.filter.get(), rig.trail.get());
    const Eigen::VectorXd anchoredState = rig.filter->getState();
    EXPECT_FALSE(state->addSample(poseSample(0.2, Vector3d(6, 6, 6)), rig.filter.get(), rig.trail.get()));
    EXPECT_EQ(rig.filter->getState(), anchoredState);

    // clear() resets the anchor flag and empties the store together. Forgetting the flag is what
    // lets the next sample anchor again.
    state->clear();
    EXPECT_FALSE(state->hasAnchored());
    EXPECT_EQ(state->getSample(0.2), nullptr);
    EXPECT_TRUE(state->addSample(poseSample(0.2, Vector3d(7, 7, 7)), rig.filter.get(), rig.trail.get()));
    EXPECT_TRUE(state->hasAnchored());
    EXPECT_TRUE(rig.filter->getPosition().isApprox(Vector3d(7, 7, 7), 1e-12));
}

// Each block changes one switch from its default: the first makes later samples anchor again, the
// second keeps samples away from the filter.
TEST(ExternalPoseStateTest, SwitchesForAlwaysAligningAndForNotTouchingTheFilter) {
    {
        odometry::Parameters parameters;
        parameters.odometry.externalPoseAlignAlways = true;
        Rig rig(parameters);
        rig.addFrames(2);
        auto state = odometry::ExternalPoseState::build(rig.parameters);
        state->addSample(poseSample(0.2, Vector3d(5, 5, 5)), rig.filter.get(), rig.trail.get());
        EXPECT_TRUE(state->addSample(poseSample(0.2, Vector3d(-3, 1, 0)), rig.filter.get(), rig.trail.get()));
        // Re-anchored exactly, where a position update would have moved only part of the way.
        EXPECT_TRUE(rig.filter->getPosition().isApprox(Vector3d(-3, 1, 0), 1e-12));
    }
    {
        odometry::Parameters parameters;
        parameters.odometry.externalPoseUpdates = false;
        Rig rig(parameters);
        rig.addFrames(2);
        auto state = odometry::ExternalPoseState::build(rig.parameters);
        const Eigen::VectorXd before = rig.filter->getState();
        EXPECT_FALSE(state->addSample(poseSample(0.2, Vector3d(5, 5, 5)), rig.filter.get(), rig.trail.get()));
        EXPECT_EQ(rig.filter->getState(), before);
        EXPECT_FALSE(state->hasAnchored());
        // With updates off the sample is still gated and stored; just the step into the filter is
        // left out.
        EXPECT_EQ(drain(*state), (std::vector<double>{0.2}));
    }
}

TEST(ExternalPoseStateTest, SampleNearestToTheElementPastTheFilterTrailIsIgnored) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 5;
    Rig rig(parameters);
    rig.addFrames(8);
    // A full frame trail has cameraTrailLength + 1 elements. Element k belongs to filter trail
    // pose k - 1, and the last element, 5, has no pose the sample could be applied to.
    ASSERT_EQ(rig.trail->size(), 6u);
    auto state = odometry::ExternalPoseState::build(rig.parameters);
    const Eigen::VectorXd before = rig.filter->getState();
    state->addSample(poseSample(rig.trail->getTime(5)), rig.filter.get(), rig.trail.get());
    EXPECT_EQ(rig.filter->getState(), before);
    // The sample is left out of the store as well, not just kept from the filter.
    EXPECT_EQ(state->getSample(0), nullptr);
    // The ignored sample set no anchor, so this one is still the first and places its pose,
    // element 4 or trail pose 3, exactly.
    state->addSample(poseSample(rig.trail->getTime(4), Vector3d(1, 1, 1)), rig.filter.get(), rig.trail.get());
    EXPECT_TRUE(rig.filter->getTrailPosition(3).isApprox(Vector3d(1, 1, 1), 1e-12));
}

// A VIO adapter over a given trail: entry 0 the current pose (index -1), entry k trail pose k - 1.
struct StubTrail : stub_adapter::StubAdapter {
    // The three vectors run in parallel, newest first, and must have equal length. With times 1.0,
    // 0.9, 0.7 and 0.4 the trail size is 3, index -1 gives 1.0 and index 1 gives 0.7. An index
    // outside that range throws through at().
    std::vector<double> times;
    std::vector<Vector3d> positions;
    std::vector<Vector4d> orientations;

    int getTrailSize() const override { return static_cast<int>(times.size()) - 1; }
    double getTrailTime(int i) const override { return times.at(static_cast<std::size_t>(i + 1)); }
    Vector3d getTrailPosition(int i) const override { return positions.at(static_cast<std::size_t>(i + 1)); }
    Vector4d getTrailOrientation(int i) const override { return orientations.at(static_cast<std::size_t>(i + 1)); }
};

// A rig moving at constant velocity and turning at a constant rate about the
// vertical, so that linear interpolation and slerp between two poses are exact.
Vector3d truePosition(double t) { return Vector3d(2 * t, t, 0.5 * t); }
// IMU-to-world rotation: a yaw of 0.8 rad/s over a constant tilt of 0.1 rad. The relative rotation
// between two times has a fixed axis, which keeps slerp exact although the pose is not level.
Eigen::Quaterniond trueLocalToWorld(double t) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(0.8 * t, Vector3d::UnitZ())) *
           Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Vector3d::UnitX()));
}

// The times must run from newest to oldest, with the current pose first.
StubTrail movingTrail(const std::vector<double> &times) {
    StubTrail trail;
    for (double t : times) {
        trail.times.push_back(t);
        trail.positions.push_back(truePosition(t));
        // The odometry's orientation maps world into IMU.
        trail.orientations.push_back(wFirst(trueLocalToWorld(t).conjugate()));
    }
    return trail;
}

// The prior is built by comparing the sample with the odometry pose interpolated at its time, then
// carrying the newer bracketing pose into the external frame. The result can be checked against
// the closed-form motion.
TEST(ExternalPoseStateTest, PosePriorRefersTheSampleToTheNewerBracketPose) {
    // Uneven spacing: the weight of t must come from the bracket's own times.
    // t lies off the bracket's middle, so a weight taken from the wrong end moves the pose.
    const StubTrail trail = movingTrail({1.0, 0.9, 0.7, 0.4});
    // The external frame differs from the odometry's world.
    const Eigen::Isometry3d externalFromWorld =
        Eigen::Translation3d(100, -50, 2) * Eigen::AngleAxisd(0.7, Vector3d::UnitZ());
    // This falls between 0.7 and 0.4, where the newer pose weighs (0.625 - 0.4) / 0.3 = 0.75 and
    // the older 0.25.
    const double t = 0.625;
    const Eigen::Isometry3d truth = Eigen::Translation3d(truePosition(t)) * trueLocalToWorld(t);
    const Eigen::Isometry3d external = externalFromWorld * truth;
    SampleSync::PoseSample sample = poseSample(t, external.translation(),
        wFirst(Eigen::Quaterniond(external.rotation())), Vector3d(1, 2, 3).asDiagonal());
    sample.orientationVariance = 0.5;

    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // A rotated and shifted camera makes a swapped inverse, or a camera pose used in place of the
    // IMU's, visible in the result.
    imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.2, Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    imuToCamera.topRightCorner<3, 1>() = Vector3d(0.05, -0.02, 0.1);
    const track_scene::CameraMatrixFrame frame(imuToCamera);
    const std::vector<const tracker::Frame *> frames = {&frame};

    const odometry::Parameters parameters;
    const double a = static_cast<double>(0.01f) * static_cast<double>(0.01f);
    const Eigen::Isometry3d newer = Eigen::Translation3d(truePosition(0.7)) * trueLocalToWorld(0.7);
    for (const bool usePoseTimes : {true, false}) {
        const slam::PosePrior prior =
            odometry::makePosePrior(odometry::PosePriorRequest{sample, trail, usePoseTimes, false, frames,
                parameters});
        // Either the IMU pose (pose times) or the first camera's, at trail pose 1, in the external frame.
        const Eigen::Isometry3d expected = externalFromWorld * newer *
            (usePoseTimes ? Eigen::Isometry3d::Identity() : Eigen::Isometry3d(imuToCamera.inverse()));
        EXPECT_EQ(prior.kind, 1);
        // With pose times the prior carries the time of the newer bracket pose, 0.7. Without them
        // it carries the current pose's time, 1.0, although the pose itself still belongs to 0.7.
        EXPECT_EQ(prior.time, usePoseTimes ? 0.7 : 1.0);
        EXPECT_TRUE(prior.position.isApprox(expected.translation(), 1e-9)) << usePoseTimes;
        EXPECT_TRUE(prior.hasOrientation);
        // Eigen reads a 4-vector as x, y, z, w, so the prior's orientation has w last, unlike the
        // samples and the trail.
        EXPECT_TRUE(sameRotation(Eigen::Quaterniond(prior.orientation), Eigen::Quaterniond(expected.rotation())))
            << usePoseTimes;
        // Priors scale the covariance by 0.01 squared alone; the factor 500 squared of the filter
        // update does not appear here.
        EXPECT_TRUE(prior.positionCovariance.isApprox(sample.positionCovariance * a, 1e-15));
        EXPECT_TRUE(prior.orientationCovariance.isApprox(Matrix3d::Identity() * 0.5 * a, 1e-15));
        EXPECT_EQ(prior.matrix, Eigen::Matrix4f::Identity());
    }
    // The camera is needed, and a missing one is a caller's error.
    EXPECT_THROW(odometry::makePosePrior(odometry::PosePriorRequest{sample, trail, false, false, {},
                     parameters}),
        std::out_of_range);
}

// Without an orientation the sample cannot be referred to another pose, so its position passes
// through unchanged. This happens for GNSS samples and when orientation is switched off in the
// parameters.
TEST(ExternalPoseStateTest, PosePriorsWithoutOrientationAndOutsideTheTrail) {
    const StubTrail trail = movingTrail({1.0, 0.9, 0.7, 0.4});
    const track_scene::CameraMatrixFrame frame(Eigen::Matrix4d::Identity());
    const std::vector<const tracker::Frame *> frames = {&frame};
    odometry::Parameters parameters;
    parameters.odometry.gnssAccuracyScale = 2.0;
    const SampleSync::PoseSample sample = poseSample(0.8, Vector3d(3, 4, 5), Vector4d(0.5, 0.5, 0.5, 0.5),
        Vector3d(1, 2, 3).asDiagonal());

    odometry::Parameters noOrientation;
    noOrientation.slam.posePriorWithOrientation = false;
    // The parameters are held by reference, so both objects must outlive the list of cases.
    struct Case {
        std::string name;
        bool fromGnss;
        const odometry::Parameters &parameters;
        double scale;
    };
    const double f = static_cast<double>(0.01f);
    for (const Case &c : std::vector<Case>{
             {"GNSS", true, parameters, 4.0}, {"orientation switched off", false, noOrientation, f * f}}) {
        const slam::PosePrior prior = odometry::makePosePrior(
            odometry::PosePriorRequest{sample, trail, false, c.fromGnss, frames, c.parameters});
        EXPECT_EQ(prior.kind, 1) << c.name;
        EXPECT_EQ(prior.time, 1.0) << c.name;
        EXPECT_FALSE(prior.hasOrientation) << c.name;
        EXPECT_EQ(prior.position, sample.position) << c.name;
        EXPECT_EQ(prior.orientation, Vector4d(0, 0, 0, 1)) << c.name;
        EXPECT_TRUE(prior.positionCovariance.isApprox(sample.positionCovariance * c.scale, 1e-15)) << c.name;
        // Infinite variance marks the orientation as unknown, while the off-diagonal zeros keep
        // the matrix free of NaN. The GNSS position scale is 2 squared = 4.
        EXPECT_EQ(prior.orientationCovariance.diagonal(), Vector3d::Constant(kInfinity)) << c.name;
        EXPECT_EQ(prior.orientationCovariance(0, 1), 0.0) << c.name;
    }

    // Newer than the current pose, or not newer than the oldest trail pose: no prior.
    for (double t : {1.01, 0.4, 0.3, kNaN}) {
        // The lower end is exclusive: 0.4 equals the oldest time and yields no prior. NaN compares
        // false with every time, so the range check must be phrased to refuse it.
        SampleSync::PoseSample outside = sample;
        outside.time = t;
        for (const bool usePoseTimes : {true, false}) {
            EXPECT_EQ(odometry::makePosePrior(odometry::PosePriorRequest{outside, trail, usePoseTimes, true,
                          frames, parameters})
                          .kind,
                0)
                << t;
        }
    }
}

TEST(ExternalPoseStateTest, GnssPriorsOverTheFilterTrail) {
    Rig rig;
    rig.addFrames(5);
    const auto adapter = odometry::EKFVioAdapter::build(*rig.filter, *rig.trail, rig.parameters);
    const track_scene::CameraMatrixFrame frame(Eigen::Matrix4d::Identity());
    const std::vector<const tracker::Frame *> frames = {&frame};
    // Newer than the filter, or not newer than its oldest trail pose: no prior.
    const double oldest = rig.filter->getTrailTime(adapter->getTrailSize() - 1);
    for (double t : {rig.time + 0.001, oldest, oldest - 1}) {
        const SampleSync::PoseSample sample = poseSample(t, Vector3d(1, 2, 3));
        EXPECT_EQ(odometry::makePosePrior({sample, *adapter, false, true, frames, rig.parameters}).kind, 0) << t;
    }
    // A quarter of a second back lies between the frames 0.2 s and 0.3 s before the current one.
    const SampleSync::PoseSample sample = poseSample(rig.time - 0.25, Vector3d(1, 2, 3));
    const slam::PosePrior prior = odometry::makePosePrior({sample, *adapter, true, true, frames, rig.parameters});
    EXPECT_EQ(prior.kind, 1);
    // The newer of the two frames around the sample.
    EXPECT_DOUBLE_EQ(prior.time, rig.time - 0.2);
    EXPECT_EQ(prior.position, Vector3d(1, 2, 3));
    EXPECT_FALSE(prior.hasOrientation);
}

} // namespace
