#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "external_input_fixture.hpp"
#include "odometry/gnss_state.hpp"
#include "test/odometry/filter_orientation.hpp"

namespace {

using external_input_test::Rig;
using filter_orientation::imuToWorld;
using Eigen::Matrix3d;
using Eigen::Vector3d;

odometry::GnssSample fix(double time, const Vector3d &position, const Matrix3d &covariance = Matrix3d::Identity()) {
    odometry::GnssSample sample;
    sample.time = time;
    sample.position = position;
    sample.covariance = covariance;
    return sample;
}

std::vector<double> drain(odometry::GnssState &state) {
    std::vector<double> times;
    while (auto sample = state.getSample(-1000)) times.push_back(sample->time);
    return times;
}

// A rig whose odometry world is turned by 40 degrees about the vertical and
// shifted against east-north-up, with the antenna off the IMU.
struct GnssRig : Rig {
    Matrix3d enuFromWorld = Eigen::AngleAxisd(40 * M_PI / 180, Vector3d::UnitZ()).toRotationMatrix();
    Vector3d enuOffset = Vector3d(500, -200, 30);
    const Vector3d lever = Vector3d(0.3, -0.2, 0.5);

    static odometry::Parameters withLever(odometry::Parameters parameters) {
        parameters.imuToGnss = {0.3, -0.2, 0.5};
        return parameters;
    }
    explicit GnssRig(const odometry::Parameters &parameters = odometry::Parameters()) : Rig(withLever(parameters)) {
        addFrames(2);
    }

    Vector3d antenna() const {
        return filter->getPosition() + imuToWorld(filter->getOrientation()) * lever;
    }
    // The noise-free fix of the antenna with the IMU at its current position.
    Vector3d fixHere() const { return enuFromWorld * antenna() + enuOffset; }
    // Moves the IMU (and the trail) by a step given in east-north-up coordinates.
    void moveEnu(const Vector3d &enuStep) { filter->setPosition(filter->getPosition() + enuFromWorld.transpose() * enuStep); }
    // Re-anchors the filter as an external pose does: its world turns by `yaw`
    // about the vertical and shifts by `shift`, the rig staying where it is.
    // Returns the move, new world coordinates from old.
    Eigen::Matrix4d reanchor(double yaw, const Vector3d &shift) {
        const Matrix3d turn = Eigen::AngleAxisd(yaw, Vector3d::UnitZ()).toRotationMatrix();
        // The filter's rotation maps world into IMU coordinates.
        const Matrix3d worldToImu = external_input_test::fromWFirst(filter->getOrientation()).toRotationMatrix();
        filter->alignToPose(turn * filter->getPosition() + shift,
            external_input_test::wFirst(Eigen::Quaterniond(worldToImu * turn.transpose())), -1);
        enuOffset -= enuFromWorld * turn.transpose() * shift;
        enuFromWorld = enuFromWorld * turn.transpose();
        Eigen::Matrix4d newFromOld = Eigen::Matrix4d::Identity();
        newFromOld.topLeftCorner<3, 3>() = turn;
        newFromOld.topRightCorner<3, 1>() = shift;
        return newFromOld;
    }
};

TEST(GnssStateTest, AlignsOnlyAfterMoreThanTheAlignmentDistanceHorizontally) {
    struct Case {
        std::string name;
        Vector3d step;
        bool aligns;
    };
    for (const Case &c : std::vector<Case>{{"30.00 m east", Vector3d(30, 0, 0), false},
             {"30.01 m east", Vector3d(30.01, 0, 0), true}, {"30.01 m north", Vector3d(0, 30.01, 0), true},
             {"30.01 m straight up", Vector3d(0, 0, 30.01), false},
             {"29 m east and 20 m up", Vector3d(29, 0, 20), false}}) {
        GnssRig rig;
        auto state = odometry::GnssState::build(rig.parameters);
        state->addSample(fix(0.2, rig.fixHere()), rig.filter.get());
        rig.moveEnu(c.step);
        const Eigen::VectorXd before = rig.filter->getState();
        const Vector3d aligning = rig.fixHere();
        state->addSample(fix(0.3, aligning), rig.filter.get());
        // The fix that aligns (or does not) never updates the filter.
        EXPECT_EQ(rig.filter->getState(), before) << c.name;
        auto enu = state->getEnuOutput(*rig.filter);
        ASSERT_EQ(enu != nullptr, c.aligns) << c.name;
        if (!c.aligns) continue;
        // The antenna lies exactly on the aligning fix, and the frames differ by the 40 degree turn.
        const Matrix3d enuLocalToWorld = imuToWorld(enu->orientation);
        EXPECT_TRUE((enu->position + enuLocalToWorld * rig.lever).isApprox(aligning, 1e-12)) << c.name;
        EXPECT_TRUE(enuLocalToWorld.isApprox(rig.enuFromWorld * imuToWorld(rig.filter->getOrientation()), 1e-12))
            << c.name;
    }
}

TEST(GnssStateTest, FirstFixWithAFilterIsTheReference) {
    GnssRig rig;
    auto state = odometry::GnssState::build(rig.parameters);
    // Stored, but without a filter it cannot be a reference.
    state->addSample(fix(0.1, rig.fixHere() + Vector3d(1000, 0, 0)), nullptr);
    state->addSample(fix(0.2, rig.fixHere()), rig.filter.get());
    rig.moveEnu(Vector3d(20, 0, 0));
    state->addSample(fix(0.3, rig.fixHere()), rig.filter.get());
    EXPECT_EQ(state->getEnuOutput(*rig.filter), nullptr);
    rig.moveEnu(Vector3d(10.5, 0, 0));
    state->addSample(fix(0.4, rig.fixHere()), rig.filter.get());
    EXPECT_NE(state->getEnuOutput(*rig.filter), nullptr);
    EXPECT_EQ(drain(*state), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
}

// Aligns the rig's state, leaving the IMU 31 m east of where it started.
void align(GnssRig &rig, odometry::GnssState &state) {
    state.addSample(fix(0.2, rig.fixHere()), rig.filter.get());
    rig.moveEnu(Vector3d(31, 0, 0));
    state.addSample(fix(0.3, rig.fixHere()), rig.filter.get());
    ASSERT_NE(state.getEnuOutput(*rig.filter), nullptr);
}

// An anchoring pose moves the filter's world after the first fix, or after
// the alignment: the reference and the alignment move with it, so the fixes
// taken before still name the same places.
TEST(GnssStateTest, ReferenceAndAlignmentFollowAnAnchoringMove) {
    for (const bool alignedBefore : {false, true}) {
        const std::string name = alignedBefore ? "aligned before" : "reference before";
        GnssRig rig;
        auto state = odometry::GnssState::build(rig.parameters);
        if (alignedBefore) {
            align(rig, *state);
        } else {
            state->addSample(fix(0.2, rig.fixHere()), rig.filter.get());
        }
        std::shared_ptr<odometry::EnuVioOutput> before = state->getEnuOutput(*rig.filter);
        state->moveWorld(rig.reanchor(-1.1, Vector3d(80, 35, -4)));
        if (alignedBefore) {
            // The same rig in the same place: the same east-north-up pose.
            std::shared_ptr<odometry::EnuVioOutput> after = state->getEnuOutput(*rig.filter);
            ASSERT_NE(after, nullptr);
            EXPECT_TRUE(after->position.isApprox(before->position, 1e-12)) << name;
            EXPECT_LT((imuToWorld(after->orientation) - imuToWorld(before->orientation)).norm(), 1e-12) << name;
        } else {
            rig.moveEnu(Vector3d(0, 31, 0));
        }
        // A fix where the antenna is leaves the filter where it is, or aligns
        // with the antenna on it and the frames turned as the rig's are.
        const Eigen::VectorXd stateBefore = rig.filter->getState();
        const Vector3d here = rig.fixHere();
        state->addSample(fix(0.4, here), rig.filter.get());
        EXPECT_LT((rig.filter->getState() - stateBefore).norm(), 1e-9) << name;
        std::shared_ptr<odometry::EnuVioOutput> enu = state->getEnuOutput(*rig.filter);
        ASSERT_NE(enu, nullptr) << name;
        const Matrix3d enuLocalToWorld = imuToWorld(enu->orientation);
        EXPECT_LT((enu->position + enuLocalToWorld * rig.lever - here).norm(), 1e-9) << name;
        EXPECT_LT((enuLocalToWorld - rig.enuFromWorld * imuToWorld(rig.filter->getOrientation())).norm(), 1e-12)
            << name;
    }
}

TEST(GnssStateTest, AlignedFixesUpdateTheImuPositionWithTheirHorizontalUncertainty) {
    Matrix3d sevenMetres = Matrix3d::Zero();
    sevenMetres(0, 0) = 49;
    sevenMetres(2, 2) = 400;
    Matrix3d nan = Matrix3d::Identity();
    nan(0, 1) = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        Matrix3d covariance;
        double limit;
        double scale;
        double variance;
    };
    for (const Case &c : std::vector<Case>{{"7 m at the default limit", sevenMetres, 6.0, 1.0, -1},
             {"7 m without a limit", sevenMetres, 0.0, 1.0, 49.0}, {"scaled twice", sevenMetres, 0.0, 2.0, 196.0},
             {"NaN without a limit", nan, 0.0, 1.0, -1}}) {
        odometry::Parameters parameters;
        parameters.odometry.gnssMaxDelay = c.limit;
        parameters.odometry.gnssAccuracyScale = c.scale;
        // Position as uncertain as the fix, so that the gain shows the variance used.
        parameters.odometry.initialPositionStd = 7;
        GnssRig rig(parameters);
        auto state = odometry::GnssState::build(rig.parameters);
        align(rig, *state);

        const Matrix3d P = rig.filter->getPositionCovariance();
        const Vector3d before = rig.filter->getPosition();
        // The fix of an antenna whose IMU would be at before + offset, with the current orientation.
        const Vector3d offset(1.5, -2.0, 0.7);
        rig.moveEnu(rig.enuFromWorld * offset);
        const Vector3d measured = rig.fixHere();
        rig.filter->setPosition(before);
        const Eigen::VectorXd stateBefore = rig.filter->getState();
        const Vector3d start = rig.filter->getPosition();
        state->addSample(fix(0.4, measured, c.covariance), rig.filter.get());

        const Vector3d step = rig.filter->getPosition() - start;
        if (c.variance < 0) {
            EXPECT_EQ(rig.filter->getState(), stateBefore) << c.name;
            EXPECT_EQ(drain(*state), (std::vector<double>{0.2, 0.3})) << c.name;
            continue;
        }
        const Matrix3d R = Matrix3d::Identity() * c.variance * 500.0 * 500.0;
        EXPECT_TRUE(step.isApprox(P * (P + R).inverse() * offset, 1e-9)) << c.name;
    }
}

TEST(GnssStateTest, PositionUpdatesCanBeSwitchedOff) {
    odometry::Parameters parameters;
    parameters.odometry.gnssPositionUpdates = false;
    GnssRig rig(parameters);
    auto state = odometry::GnssState::build(rig.parameters);
    align(rig, *state);
    const Eigen::VectorXd before = rig.filter->getState();
    state->addSample(fix(0.4, rig.fixHere() + Vector3d(3, 3, 3)), rig.filter.get());
    EXPECT_EQ(rig.filter->getState(), before);
}

TEST(GnssStateTest, EnuOutputRotatesVelocityAndCovariances) {
    GnssRig rig;
    auto state = odometry::GnssState::build(rig.parameters);
    EXPECT_EQ(state->getEnuOutput(*rig.filter), nullptr);
    align(rig, *state);
    rig.filter->velocityUpdate(Vector3d(1, -2, 0.5), 1e-6);
    auto enu = state->getEnuOutput(*rig.filter);
    ASSERT_NE(enu, nullptr);
    const Matrix3d &R = rig.enuFromWorld;
    EXPECT_TRUE(enu->velocity.isApprox(R * rig.filter->getVelocity(), 1e-12));
    EXPECT_TRUE(enu->positionCovariance.isApprox(R * rig.filter->getPositionCovariance() * R.transpose(), 1e-12));
    EXPECT_TRUE(enu->velocityCovariance.isApprox(R * rig.filter->getVelocityCovariance() * R.transpose(), 1e-12));
    EXPECT_TRUE(enu->position.isApprox(R * rig.filter->getPosition() + rig.enuOffset, 1e-12));

    // Records come from the pool and are handed out again once released.
    const odometry::EnuVioOutput *first = enu.get();
    auto second = state->getEnuOutput(*rig.filter);
    EXPECT_NE(second.get(), first);
    enu.reset();
    second.reset();
    std::vector<std::shared_ptr<odometry::EnuVioOutput>> held;
    for (int i = 0; i < 5; ++i) held.push_back(state->getEnuOutput(*rig.filter));
    EXPECT_NE(std::find_if(held.begin(), held.end(), [&](const auto &e) { return e.get() == first; }), held.end());
}

TEST(GnssStateTest, StoreKeepsTheTenLatestFixesInArrivalOrder) {
    odometry::Parameters parameters;
    auto state = odometry::GnssState::build(parameters);
    for (int i = 1; i <= 11; ++i) state->addSample(fix(i, Vector3d::Zero()), nullptr);
    EXPECT_EQ(drain(*state), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Times are not compared: an earlier fix after a later one is kept.
    state->addSample(fix(5, Vector3d::Zero()), nullptr);
    state->addSample(fix(4, Vector3d::Zero()), nullptr);
    auto nearest = state->getSample(4.4);
    ASSERT_NE(nearest, nullptr);
    EXPECT_EQ(nearest->time, 4.0);
    EXPECT_EQ(state->getSample(4.4), nullptr);
}

} // namespace
