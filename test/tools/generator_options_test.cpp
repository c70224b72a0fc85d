#include "tools/synthetic/generator_options.hpp"

#include <gtest/gtest.h>

namespace {

using synthetic::GeneratorCommand;
using synthetic::LensModel;

TEST(GeneratorOptions, DefaultsAreAStereoRecordingOfTwentySeconds) {
    const GeneratorCommand command = synthetic::parseGeneratorArguments({"out"});
    EXPECT_EQ(command.folder, "out");
    EXPECT_FALSE(command.help);
    EXPECT_EQ(command.options.durationSeconds, 20.0);
    EXPECT_TRUE(command.options.stereo);
    EXPECT_EQ(command.options.lens, LensModel::RadialTangential);
    EXPECT_EQ(command.options.seed, 1u);
    EXPECT_TRUE(command.options.imuNoise);
    EXPECT_EQ(command.options.imuRate, 200.0);
    EXPECT_EQ(command.options.frameRate, 20.0);
    EXPECT_EQ(command.options.stillSeconds, 1.0);
    EXPECT_EQ(command.options.tremorMetres, 0.0);
    EXPECT_EQ(command.options.gravityOffset, 0.0);
    EXPECT_EQ(command.options.accBias, Eigen::Vector3d::Zero());
    EXPECT_EQ(command.options.gyroBias, Eigen::Vector3d::Zero());
    EXPECT_EQ(command.options.vibration.accelerationRms, 0.0);
    EXPECT_EQ(command.options.vibration.angularRateRms, 0.0);
    EXPECT_EQ(command.options.vibration.lowHertz, 5.0);
    EXPECT_EQ(command.options.vibration.highHertz, 100.0);
    EXPECT_EQ(command.options.imuSampling, synthetic::ImuSampling::PeriodMean);
}

TEST(GeneratorOptions, EveryOptionReachesTheRecording) {
    const GeneratorCommand command = synthetic::parseGeneratorArguments(
        {"--duration=10.5", "--mono", "--model=kannala-brandt4", "--seed=4294967295", "--no-noise", "--threads=3",
            "--still-seconds=4", "--tremor=0.5", "--gravity-offset=-0.01", "--acc-bias=-0.02,0.07,0.03",
            "--gyro-bias=-0.002,0.022,7.7e-2", "--vibration=0.5,0.03", "--vibration-band=10,80", "--instant-imu-samples", "rec"});
    EXPECT_EQ(command.folder, "rec");
    EXPECT_EQ(command.options.durationSeconds, 10.5);
    EXPECT_FALSE(command.options.stereo);
    EXPECT_EQ(command.options.lens, LensModel::KannalaBrandt);
    EXPECT_EQ(command.options.seed, 4294967295u);
    EXPECT_FALSE(command.options.imuNoise);
    EXPECT_EQ(command.options.threads, 3);
    EXPECT_EQ(command.options.stillSeconds, 4.0);
    EXPECT_EQ(command.options.tremorMetres, 0.5e-3);
    EXPECT_EQ(command.options.gravityOffset, -0.01);
    EXPECT_EQ(command.options.accBias, Eigen::Vector3d(-0.02, 0.07, 0.03));
    EXPECT_EQ(command.options.gyroBias, Eigen::Vector3d(-0.002, 0.022, 0.077));
    EXPECT_EQ(command.options.vibration.accelerationRms, 0.5);
    EXPECT_EQ(command.options.vibration.angularRateRms, 0.03);
    EXPECT_EQ(command.options.vibration.lowHertz, 10.0);
    EXPECT_EQ(command.options.vibration.highHertz, 80.0);
    EXPECT_EQ(command.options.imuSampling, synthetic::ImuSampling::Instant);
    EXPECT_TRUE(synthetic::parseGeneratorArguments({"--help"}).help);
}

TEST(GeneratorOptions, BadArgumentsAreRefusedWithTheirName) {
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{}, "no output folder"},
        {{"a", "b"}, "more than one output folder"},
        {{"--duration=0", "a"}, "--duration must be positive"},
        {{"--duration=abc", "a"}, "--duration needs a number"},
        {{"--duration", "a"}, "--duration needs a value"},
        {{"--still-seconds=-1", "a"}, "--still-seconds must not be negative"},
        {{"--still-seconds", "a"}, "--still-seconds needs a value"},
        {{"--tremor=-0.1", "a"}, "--tremor must not be negative"},
        {{"--tremor", "a"}, "--tremor needs a value"},
        {{"--gravity-offset=x", "a"}, "--gravity-offset needs a number"},
        {{"--gravity-offset", "a"}, "--gravity-offset needs a value"},
        {{"--gyro-bias=0.1,0.2", "a"}, "--gyro-bias needs three numbers X,Y,Z"},
        {{"--gyro-bias=0.1,0.2,0.3,0.4", "a"}, "--gyro-bias needs three numbers X,Y,Z"},
        {{"--acc-bias=0.1,,0.3", "a"}, "--acc-bias needs a number"},
        {{"--acc-bias", "a"}, "--acc-bias needs a value"},
        {{"--vibration=0.5", "a"}, "--vibration needs two numbers ACC,GYRO"},
        {{"--vibration=-0.5,0.02", "a"}, "--vibration must not be negative"},
        {{"--vibration", "a"}, "--vibration needs a value"},
        {{"--vibration-band=100,5", "a"}, "--vibration-band needs 0 < LOW <= HIGH"},
        {{"--vibration-band=0,100", "a"}, "--vibration-band needs 0 < LOW <= HIGH"},
        {{"--model=pinhole", "a"}, "unknown lens model 'pinhole'"},
        {{"--seed=-1", "a"}, "--seed needs a whole number"},
        {{"--seed=1.5", "a"}, "--seed needs a whole number"},
        {{"--threads=5000", "a"}, "--threads needs a whole number"},
        {{"--mono=yes", "a"}, "--mono takes no value"},
        {{"--stereo", "a"}, "unknown option '--stereo'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            synthetic::parseGeneratorArguments(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Biases beyond the readings the replay takes from an IMU would leave a
// recording whose samples it drops; up to that range they are a recording's own.
TEST(GeneratorOptions, BiasesBeyondTheReplaysImuRangeAreRefused) {
    const struct {
        const char *argument;
        bool accepted;
        const char *message;
    } cases[] = {
        {"--acc-bias=1e300,0,0", false, "--acc-bias=1e300,0,0 is beyond the 500 m/s² that the replay reads"},
        {"--acc-bias=300,300,300", false, "--acc-bias=300,300,300 is beyond the 500 m/s²"},
        {"--acc-bias=0,-500,0", true, ""},
        {"--gyro-bias=1e9,0,0", false, "--gyro-bias=1e9,0,0 is beyond the 50 rad/s that the replay reads"},
        {"--gyro-bias=0,30,-41", false, "is beyond the 50 rad/s that the replay reads (its length is 50.8"},
        {"--gyro-bias=0,30,-40", true, ""},
        {"--gyro-bias=0.0715,0.0215,0.03", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        try {
            synthetic::parseGeneratorArguments({c.argument, "a"});
            EXPECT_TRUE(c.accepted);
        } catch (const std::invalid_argument &error) {
            EXPECT_FALSE(c.accepted) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
