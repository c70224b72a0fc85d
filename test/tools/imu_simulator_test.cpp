#include "imu_integration.hpp"
#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/recording_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double gravity = 9.81;

// Exact readings of 20 s of hand-held motion, dead-reckoned by an independent
// integrator, land where the trajectory says: any error in the frames, the
// sign of gravity or the rotation direction would drift by metres.
TEST(ImuSimulator, ExactReadingsIntegrateToTheTrajectory) {
    synthetic::RecordingOptions swaying;
    swaying.tremorMetres = 0.5e-3;
    // The plain motion, and the same with the rig's sway, whose IMU signal must be exactly the sway's.
    for (const auto &trajectory : {synthetic::createRecordingTrajectory(), synthetic::createRecordingTrajectory(swaying)}) {
        const double dt = 1.0 / 200;
        std::vector<test_tools::Reading> readings;
        for (int k = 0; k <= 4000; ++k) {
            test_tools::Reading reading;
            synthetic::ImuSimulator::exactReading(trajectory->at(k * dt), gravity, reading.acc, reading.gyro);
            readings.push_back(reading);
        }
        const synthetic::MotionState start = trajectory->at(0);
        test_tools::InertialState state;
        state.imuToWorld = Eigen::Quaterniond(start.imuToWorld);
        state.position = start.position;
        state.velocity = start.velocity;
        const test_tools::InertialState end = test_tools::integrate(state, readings, dt, gravity);
        const synthetic::MotionState truth = trajectory->at(test_tools::integratedSpan(readings.size(), dt));
        ASSERT_DOUBLE_EQ(truth.time, 20.0);
        EXPECT_LT((end.position - truth.position).norm(), 1e-4);
        EXPECT_LT((end.velocity - truth.velocity).norm(), 1e-5);
        EXPECT_LT(Eigen::AngleAxisd(end.imuToWorld.toRotationMatrix().transpose() * truth.imuToWorld).angle(), 1e-7);
    }
}

// A noise-free sample is the mean of the exact readings over the interval it
// ends, as an independent fine trapezoid sum gives it, and the first sample is
// the reading at its instant: a sample taken at the interval's end would lag
// the motion by half an interval for a filter that holds it over the interval.
TEST(ImuSimulator, NoiseFreeSamplesAreMeansOverTheirIntervals) {
    const auto trajectory = synthetic::createRecordingTrajectory();
    synthetic::ImuSimulator imu(*trajectory, gravity, synthetic::ImuNoise(), 7);
    const double dt = 1.0 / 200;
    Eigen::Vector3d acc, gyro;
    synthetic::ImuSimulator::exactReading(trajectory->at(0), gravity, acc, gyro);
    const synthetic::ImuSample first = imu.sample(0);
    EXPECT_EQ(first.acc, acc);
    EXPECT_EQ(first.gyro, gyro);
    double largestLag = 0;
    for (int k = 1; k <= 4000; ++k) {
        const synthetic::ImuSample sample = imu.sample(k * dt);
        if (k % 97 != 0) continue;
        const int steps = 2000;
        Eigen::Vector3d meanAcc = Eigen::Vector3d::Zero(), meanGyro = Eigen::Vector3d::Zero();
        for (int i = 0; i <= steps; ++i) {
            synthetic::ImuSimulator::exactReading(
                trajectory->at((k - 1) * dt + i * dt / steps), gravity, acc, gyro);
            const double weight = (i == 0 || i == steps ? 0.5 : 1.0) / steps;
            meanAcc += weight * acc;
            meanGyro += weight * gyro;
        }
        SCOPED_TRACE(k);
        EXPECT_LT((sample.acc - meanAcc).norm(), 1e-7);
        EXPECT_LT((sample.gyro - meanGyro).norm(), 1e-8);
        largestLag = std::max(largestLag, (gyro - meanGyro).norm());
    }
    // The end-point reading differs from the mean by far more than the tolerances above.
    EXPECT_GT(largestLag, 1e-3);
}

// A vibration above half the sample rate: period means integrate to the rig's
// true velocity, which such a vibration hardly changes, while instant readings
// alias it into a slow swing that dead reckoning takes for centimetres per second.
TEST(ImuSimulator, InstantSamplesAliasAVibrationThatPeriodMeansIntegrateAway) {
    synthetic::RecordingOptions options;
    options.stillSeconds = 10;
    options.vibration.accelerationRms = 0.5;
    options.vibration.lowHertz = 190;
    options.vibration.highHertz = 210;
    const auto trajectory = synthetic::createRecordingTrajectory(options);
    synthetic::ImuSimulator means(*trajectory, gravity, synthetic::ImuNoise(), 5);
    synthetic::ImuSimulator instants(*trajectory, gravity, synthetic::ImuNoise(), 5, synthetic::ImuSampling::Instant);
    const double dt = 1.0 / 200;
    const Eigen::Matrix3d imuToWorld = trajectory->at(0).imuToWorld;
    const Eigen::Vector3d atRest = imuToWorld.transpose() * Eigen::Vector3d(0, 0, gravity);
    Eigen::Vector3d meanVelocity = Eigen::Vector3d::Zero(), instantVelocity = Eigen::Vector3d::Zero();
    double meanError = 0, largestInstantSpeed = 0;
    means.sample(0);
    instants.sample(0);
    for (int k = 1; k <= 600; ++k) {
        const synthetic::ImuSample mean = means.sample(k * dt);
        const synthetic::ImuSample instant = instants.sample(k * dt);
        Eigen::Vector3d acc, gyro;
        synthetic::ImuSimulator::exactReading(trajectory->at(k * dt), gravity, acc, gyro);
        ASSERT_EQ(instant.acc, acc) << k;
        ASSERT_EQ(instant.gyro, gyro) << k;
        // The vibration turns the rig by microradians only, so the rest reading stands for gravity.
        meanVelocity += dt * (mean.acc - atRest);
        instantVelocity += dt * (instant.acc - atRest);
        const Eigen::Vector3d truth = trajectory->at(k * dt).velocity - trajectory->at(0).velocity;
        meanError = std::max(meanError, (imuToWorld * meanVelocity - truth).norm());
        largestInstantSpeed = std::max(largestInstantSpeed, instantVelocity.norm());
    }
    EXPECT_LT(meanError, 1e-3);
    EXPECT_GT(largestInstantSpeed, 0.01);
}

// The generator takes a vibration sampled by period means up to the IMU rate
// only: up to one cycle per period the mean each sample takes follows the waves
// to a fraction of a percent of their RMS, while at two to three cycles it
// reads a vibration that the motion does not have.
TEST(ImuSimulator, PeriodMeansFollowAVibrationUpToTheImuRateOnly) {
    const struct {
        double lowHertz, highHertz;
        bool followed;
    } cases[] = {{150, 200, true}, {5, 200, true}, {400, 600, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.highHertz);
        synthetic::RecordingOptions options;
        options.stillSeconds = 10;
        options.vibration = {0.5, 0.03, c.lowHertz, c.highHertz};
        ASSERT_EQ(options.imuRate, 200.0);
        const auto trajectory = synthetic::createRecordingTrajectory(options);
        synthetic::ImuSimulator imu(*trajectory, gravity, synthetic::ImuNoise(), 5);
        const double dt = 1.0 / options.imuRate;
        imu.sample(0);
        double accError = 0, gyroError = 0;
        for (int k = 1; k <= 200; ++k) {
            const synthetic::ImuSample sample = imu.sample(k * dt);
            if (k % 7 != 0) continue;
            // A fine trapezoid sum, some 130 steps to a cycle of the fastest wave.
            const int steps = 400;
            Eigen::Vector3d meanAcc = Eigen::Vector3d::Zero(), meanGyro = Eigen::Vector3d::Zero(), acc, gyro;
            for (int i = 0; i <= steps; ++i) {
                const double time = (k - 1) * dt + i * dt / steps;
                synthetic::ImuSimulator::exactReading(trajectory->at(time), gravity, acc, gyro);
                const double weight = (i == 0 || i == steps ? 0.5 : 1.0) / steps;
                meanAcc += weight * acc;
                meanGyro += weight * gyro;
            }
            accError = std::max(accError, (sample.acc - meanAcc).norm() / options.vibration.accelerationRms);
            gyroError = std::max(gyroError, (sample.gyro - meanGyro).norm() / options.vibration.angularRateRms);
        }
        if (c.followed) {
            EXPECT_LT(accError, 0.01);
            EXPECT_LT(gyroError, 0.01);
        } else {
            EXPECT_GT(accError, 0.1);
            EXPECT_GT(gyroError, 0.1);
        }
    }
}

// White noise has the configured deviation per sample, the biases walk with
// the configured density, and the seed fixes the draws.
TEST(ImuSimulator, NoiseAndBiasWalkHaveTheConfiguredLevels) {
    const auto trajectory = synthetic::createRecordingTrajectory();
    synthetic::ImuNoise noise;
    noise.accNoise = 0.02;
    noise.gyroNoise = 0.003;
    noise.accBiasNoise = 0.004;
    noise.gyroBiasNoise = 0.0002;
    synthetic::ImuSimulator imu(*trajectory, gravity, noise, 11);
    synthetic::ImuSimulator sameSeed(*trajectory, gravity, noise, 11);
    synthetic::ImuSimulator otherSeed(*trajectory, gravity, noise, 12);
    synthetic::ImuSimulator exact(*trajectory, gravity, synthetic::ImuNoise(), 11);

    const double dt = 1.0 / 200;
    const int count = 40000;
    Eigen::Array<double, 4, 1> sums = Eigen::Array<double, 4, 1>::Zero(), squares = sums;
    synthetic::ImuSample previous;
    bool differs = false;
    for (int k = 0; k < count; ++k) {
        const synthetic::ImuSample sample = imu.sample(k * dt);
        const synthetic::ImuSample same = sameSeed.sample(k * dt);
        ASSERT_EQ(sample.acc, same.acc);
        ASSERT_EQ(sample.gyro, same.gyro);
        differs = differs || otherSeed.sample(k * dt).acc != sample.acc;

        const synthetic::ImuSample clean = exact.sample(k * dt);
        const Eigen::Vector3d &exactAcc = clean.acc, &exactGyro = clean.gyro;
        // Per axis: white noise of both sensors, then bias increments scaled to a unit interval.
        const Eigen::Vector3d accNoise = sample.acc - exactAcc - sample.accBias;
        const Eigen::Vector3d gyroNoise = sample.gyro - exactGyro - sample.gyroBias;
        for (int axis = 0; axis < 3; ++axis) {
            Eigen::Array<double, 4, 1> values;
            values << accNoise[axis], gyroNoise[axis], 0, 0;
            if (k > 0) {
                values[2] = (sample.accBias[axis] - previous.accBias[axis]) / std::sqrt(dt);
                values[3] = (sample.gyroBias[axis] - previous.gyroBias[axis]) / std::sqrt(dt);
            }
            sums += values;
            squares += values * values;
        }
        previous = sample;
    }
    EXPECT_TRUE(differs);
    const double n = 3.0 * count;
    const Eigen::Array<double, 4, 1> mean = sums / n;
    const Eigen::Array<double, 4, 1> deviation = (squares / n - mean * mean).sqrt();
    const double expected[4] = {noise.accNoise, noise.gyroNoise, noise.accBiasNoise, noise.gyroBiasNoise};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(deviation[i], expected[i], 0.02 * expected[i]);
        EXPECT_LT(std::abs(mean[i]), 0.02 * expected[i]);
    }
}

// Constant biases offset every reading by exactly their value when nothing walks,
// and are where the walks start when something does.
TEST(ImuSimulator, StartingBiasesOffsetTheReadings) {
    const auto trajectory = synthetic::createRecordingTrajectory();
    synthetic::ImuNoise biased;
    biased.accBiasStart = Eigen::Vector3d(-0.02, 0.07, 0.03);
    biased.gyroBiasStart = Eigen::Vector3d(-0.002, 0.022, 0.077);
    synthetic::ImuSimulator imu(*trajectory, gravity, biased, 3);
    synthetic::ImuSimulator exact(*trajectory, gravity, synthetic::ImuNoise(), 3);
    for (int k = 0; k < 400; ++k) {
        const synthetic::ImuSample sample = imu.sample(k * 0.005);
        const synthetic::ImuSample clean = exact.sample(k * 0.005);
        ASSERT_TRUE((sample.acc - clean.acc).isApprox(biased.accBiasStart, 1e-12)) << k;
        ASSERT_TRUE((sample.gyro - clean.gyro).isApprox(biased.gyroBiasStart, 1e-12)) << k;
        ASSERT_EQ(sample.gyroBias, biased.gyroBiasStart);
    }

    biased.accBiasNoise = 0.004;
    biased.gyroBiasNoise = 0.0002;
    synthetic::ImuSimulator walking(*trajectory, gravity, biased, 3);
    EXPECT_EQ(walking.sample(0).accBias, biased.accBiasStart);
    const synthetic::ImuSample later = walking.sample(1.0);
    EXPECT_NE(later.gyroBias, biased.gyroBiasStart);
    EXPECT_LT((later.gyroBias - biased.gyroBiasStart).norm(), 10 * biased.gyroBiasNoise);
}

} // namespace
