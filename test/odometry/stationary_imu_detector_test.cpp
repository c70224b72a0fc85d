/*
 * Checks a detector that regresses each accelerometer axis's increments on the levels before them
 * and calls the sensor stationary from the result. The first test pins the regression to
 * hand-computed numbers; the others push resting or disturbed signals and watch the answer as the
 * window fills and slides. Parameters are changed after construction in one test and still take
 * effect, so they have to outlive the detector.
 */
#include "odometry/stationary_imu_detector.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

using odometry::StationaryImuDetector;
using Eigen::Vector3d;

// A resting accelerometer: gravity on z plus white noise of 0.01 m/s^2.
struct Resting {
    // A fixed seed gives every new Resting the same noise sequence, so the cases start alike.
    std::mt19937 engine{42};
    std::normal_distribution<double> noise{0.0, 0.01};
    Vector3d operator()() { return Vector3d(0.1, -0.2, 9.81) + Vector3d(noise(engine), noise(engine), noise(engine)); }
};

TEST(StationaryImuDetectorTest, RegressionOfTheIncrementsOnTheLevels) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityWindow = 3.9; // truncated to 3
    StationaryImuDetector detector(parameters.odometry);
    // Three increments need four samples, as each level is paired with the step to the next
    // sample.
    for (double v : {0.0, 1.0, 0.0, 2.0}) detector.push(Vector3d(v, v, v));
    // Levels (0, 1, 0), increments (1, -1, 2): slope -2.5, intercept 1.5, residuals
    // (-0.5, 0, 0.5) over one degree of freedom.
    const StationaryImuDetector::AxisWindow &w = detector.getWindows()[0];
    EXPECT_EQ(w.windowLength, 3);
    EXPECT_DOUBLE_EQ(w.slope, -2.5);
    EXPECT_DOUBLE_EQ(w.slopeStandardError, std::sqrt(0.75));
    EXPECT_DOUBLE_EQ(w.standardDeviation, std::sqrt(1.0 / 3));
    // One more sample moves the ring: levels (1, 0, 2), increments (-1, 2, -2).
    detector.push(Vector3d::Zero());
    // About the mean level 1 the squares sum to 2 and the cross products to -4, hence the slope
    // -2.
    EXPECT_DOUBLE_EQ(detector.getWindows()[1].slope, -2.0);
}

TEST(StationaryImuDetectorTest, RestingSensorAfterAFullWindow) {
    odometry::Parameters parameters;
    StationaryImuDetector detector(parameters.odometry);
    Resting resting;
    for (int k = 0; k < 50; ++k) {
        detector.push(resting());
        EXPECT_FALSE(detector.isStationary()) << k;
    }
    detector.push(resting()); // the 51st sample fills the 50 increments
    EXPECT_TRUE(detector.isStationary());
    // For white noise the next step on average undoes the current deviation, which gives a slope
    // near -1; a slowly drifting signal would give one nearer 0.
    for (const auto &w : detector.getWindows()) EXPECT_NEAR(w.slope, -1.0, 0.35);

    // The thresholds are read at each test.
    parameters.odometry.stationarityStdThreshold = 0.005;
    // The noise of 0.01 now exceeds the spread allowed.
    EXPECT_FALSE(detector.isStationary());
    parameters.odometry.stationarityStdThreshold = 0.05;
    // With the spread limit back above the noise, only this slope limit, far below what the
    // regression yields, can refuse.
    parameters.odometry.stationaritySlopeThreshold = -1e6;
    EXPECT_FALSE(detector.isStationary());
}

TEST(StationaryImuDetectorTest, SignalsThatAreNotAtRest) {
    struct Case {
        const char *name;
        std::function<Vector3d(int, Resting &)> sample;
    };
    // Each case disturbs a single axis, so one bad axis has to be enough to refuse. The ramp
    // climbs 0.1 over 50 samples, ten times the noise.
    const Case cases[] = {
        // A saturated axis: no spread, so no regression at all.
        {"constant axis", [](int, Resting &r) { Vector3d v = r(); v.y() = 16.0; return v; }},
        {"noisy ramp", [](int k, Resting &r) { return Vector3d(r() + Vector3d(0.002 * k, 0, 0)); }},
        {"large noise", [](int, Resting &r) { return Vector3d(r() + Vector3d(0, 0, 10 * r.noise(r.engine))); }},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        StationaryImuDetector detector(parameters.odometry);
        Resting resting;
        for (int k = 0; k < 200; ++k) {
            detector.push(c.sample(k, resting));
            EXPECT_FALSE(detector.isStationary()) << c.name << " " << k;
        }
    }
}

TEST(StationaryImuDetectorTest, AnswerFollowsTheLastWindow) {
    odometry::Parameters parameters;
    StationaryImuDetector detector(parameters.odometry);
    Resting resting;
    // The ramp ends 0.99 above rest, so its last sample stands far outside the noise while it
    // remains in the window.
    for (int k = 0; k < 100; ++k) detector.push(resting() + Vector3d(0.01 * k, 0, 0));
    EXPECT_FALSE(detector.isStationary());
    for (int k = 0; k < 50; ++k) detector.push(resting());
    // 49 increments at rest and the one from the ramp's end.
    EXPECT_FALSE(detector.isStationary());
    detector.push(resting());
    EXPECT_TRUE(detector.isStationary());
}

TEST(StationaryImuDetectorTest, UnusableWindowLengthsNeverAnswerStationary) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Length 2 leaves a line fit no degree of freedom for its residuals, 0.99 truncates to 0, and
    // the last three cannot serve as a count.
    for (double length : {2.0, 1.0, 0.99, 0.0, -3.0, nan, inf, 1e300}) {
        odometry::Parameters parameters;
        parameters.odometry.stationarityWindow = length;
        StationaryImuDetector detector(parameters.odometry);
        Resting resting;
        for (int k = 0; k < 100; ++k) detector.push(resting());
        EXPECT_FALSE(detector.isStationary()) << length;
        // Below 1 nothing is stored at all.
        if (!(length >= 1) || length > 1e9) {
            // The condition is written as a negation so that NaN, which fails every comparison, is
            // included; infinity and 1e300 come in through the upper bound.
            EXPECT_EQ(detector.getWindows()[2].filled, 0) << length;
            EXPECT_TRUE(detector.getWindows()[2].levels.empty()) << length;
        }
    }
}

} // namespace
