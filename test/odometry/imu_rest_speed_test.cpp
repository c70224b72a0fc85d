#include "odometry/visual_stationarity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kImuRate = 200.0, kFrameRate = 20.0;
constexpr int kSamplesPerFrame = 10;

// Feeds one frame interval of samples of `specificForce(t)` plus white noise,
// and ends the frame.
template <typename Force>
double feedFrame(odometry::ImuRestSpeed &speed, int frame, bool imagesStill, Force specificForce,
    std::mt19937 &random, double noise) {
    std::normal_distribution<double> normal(0.0, noise);
    for (int k = 1; k <= kSamplesPerFrame; ++k) {
        const double t = (frame - 1) / kFrameRate + k / kImuRate;
        const Eigen::Vector3d reading = specificForce(t) + Eigen::Vector3d(normal(random), normal(random), normal(random));
        speed.addAccelerometer(reading);
    }
    return speed.endFrame(1.0 / kFrameRate, imagesStill);
}

// At rest the IMU reads a constant level, whatever gravity's direction and the
// accelerometer bias make of it, plus noise, and the sway of a held rig: waves
// of 0.3, 0.15 and 0.05 mm at 0.35, 1.6 and 5.2 Hz. None of it is motion beyond
// the rest, however large the bias.
TEST(ImuRestSpeedTest, ARestingImuShowsNoSpeedWhateverItsLevelAndSway) {
    const Eigen::Vector3d levels[] = {Eigen::Vector3d(0, 0, 9.81), Eigen::Vector3d(-0.02 + 1.2, 0.07 - 0.8, 0.03 + 9.7),
        Eigen::Vector3d(9.81, 0.5, -0.3)};
    for (const double sway : {0.0, 0.5e-3}) {
        for (const Eigen::Vector3d &level : levels) {
            SCOPED_TRACE(testing::Message() << "sway " << sway << " level " << level.transpose());
            // Acceleration of the waves x = A sin(2 pi f t + phase) on each axis.
            const auto force = [&](double t) -> Eigen::Vector3d {
                Eigen::Vector3d a = level;
                const double frequencies[] = {0.35, 1.6, 5.2}, shares[] = {0.6, 0.3, 0.1};
                for (int axis = 0; axis < 3; ++axis) {
                    for (int i = 0; i < 3; ++i) {
                        const double w = 2 * M_PI * frequencies[i];
                        a(axis) -= shares[i] * sway * w * w * std::sin(w * t + axis + i);
                    }
                }
                return a;
            };
            odometry::ImuRestSpeed speed;
            std::mt19937 random(5);
            double largest = 0;
            // A real IMU's sample noise, 0.03 m/s² at 200 Hz, over ten seconds.
            for (int frame = 1; frame <= 200; ++frame) {
                largest = std::max(largest, feedFrame(speed, frame, true, force, random, 0.03));
            }
            EXPECT_LT(largest, 0.005);
        }
    }
}

// A mount that vibrates as a real IMU's does at rest (0.42, 0.58 and 0.21 m/s²
// RMS on x, y and z, spread over a band of frequencies), with rests that the
// images restart every second, so that each is young again: none of it is
// motion beyond the rest, however young. A spread learned from the speed of a
// rest's first few intervals took its slower waves for motion.
TEST(ImuRestSpeedTest, AVibratingImuShowsNoSpeedInYoungRests) {
    const Eigen::Vector3d level(0.3, -0.2, 9.8), rms(0.42, 0.58, 0.21);
    constexpr int kWaves = 24;
    const struct {
        double lowHertz, highHertz;
    } bands[] = {{5, 100}, {1, 100}, {2, 20}};
    for (const auto &band : bands) {
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "band " << band.lowHertz << "-" << band.highHertz << " Hz, seed " << seed);
            std::mt19937 random(seed);
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            // Waves of equal amplitude, one in each equal slice of the band.
            struct Wave {
                double amplitude, angularFrequency, phase;
            };
            std::vector<Wave> waves[3];
            for (int axis = 0; axis < 3; ++axis) {
                for (int i = 0; i < kWaves; ++i) {
                    const double hertz =
                        band.lowHertz + (band.highHertz - band.lowHertz) * (i + uniform(random)) / kWaves;
                    waves[axis].push_back(
                        {rms(axis) * std::sqrt(2.0 / kWaves), 2 * M_PI * hertz, 2 * M_PI * uniform(random)});
                }
            }
            const auto force = [&](double t) -> Eigen::Vector3d {
                Eigen::Vector3d a = level;
                for (int axis = 0; axis < 3; ++axis) {
                    for (const Wave &w : waves[axis]) a(axis) += w.amplitude * std::sin(w.angularFrequency * t + w.phase);
                }
                return a;
            };
            odometry::ImuRestSpeed speed;
            double largest = 0;
            for (int frame = 1; frame <= 100; ++frame) {
                largest = std::max(largest, feedFrame(speed, frame, frame % 20 != 0, force, random, 0.03));
            }
            EXPECT_LT(largest, 1e-3);
        }
    }
}

// A rig that rests for a second and then creeps off, accelerating at up to
// 0.8 m/s² along a tilted axis while the images still look at rest: the speed
// follows the true one.
TEST(ImuRestSpeedTest, ACreepOffShowsItsSpeed) {
    const Eigen::Vector3d level(0.3, -0.2, 9.8);
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 0.5, 0.2).normalized();
    // Acceleration growing linearly from rest at t = 1 s: a(t) = 4 (t - 1) m/s², speed 2 (t - 1)².
    const auto force = [&](double t) -> Eigen::Vector3d { return level + (t > 1 ? 4.0 * (t - 1) : 0.0) * axis; };
    odometry::ImuRestSpeed speed;
    std::mt19937 random(7);
    double s = 0;
    int frame = 1;
    for (; frame <= 20; ++frame) s = feedFrame(speed, frame, true, force, random, 0.003);
    EXPECT_LT(s, 1e-3);
    for (; frame <= 24; ++frame) {
        s = feedFrame(speed, frame, true, force, random, 0.003);
        const double t = (frame - 1) / kFrameRate + kSamplesPerFrame / kImuRate;
        const double truth = 2.0 * (t - 1) * (t - 1);
        EXPECT_NEAR(s, truth, 0.15 * truth + 0.002) << t;
    }
    EXPECT_GT(s, 0.05);
}

// Images that move restart the rest level: a rig that turned while they moved
// reads another level afterwards, which is its new rest, not a speed.
TEST(ImuRestSpeedTest, MovingImagesTakeTheRestLevelAnew) {
    const Eigen::Vector3d before(0, 0, 9.81), after(0, 1.7, 9.66);
    odometry::ImuRestSpeed speed;
    std::mt19937 random(3);
    int frame = 1;
    for (; frame <= 20; ++frame) feedFrame(speed, frame, true, [&](double) { return before; }, random, 0.003);
    EXPECT_EQ(feedFrame(speed, frame++, false, [&](double) { return after; }, random, 0.003), 0.0);
    double largest = 0;
    for (int end = frame + 40; frame < end; ++frame) {
        largest = std::max(largest, feedFrame(speed, frame, true, [&](double) { return after; }, random, 0.003));
    }
    EXPECT_LT(largest, 1e-3);
    // A frame without IMU samples tells nothing new.
    EXPECT_EQ(speed.endFrame(1.0 / kFrameRate, true), speed.endFrame(1.0 / kFrameRate, true));
}

} // namespace
