/*
 * Checks how parseGeneratorArguments turns a list of command line arguments into a
 * GeneratorCommand, or refuses it with std::invalid_argument. Two tests compare the parsed fields
 * one by one, and the others walk tables of argument lists, each row with its expected outcome.
 * Refusals are matched by a part of the message, so a row names only the words that matter to it.
 * The expectations inside the loops are mostly non-fatal, so one failing row does not hide the
 * rows after it.
 */
#include "tools/synthetic/generator_options.hpp"

#include <gtest/gtest.h>

namespace {

using synthetic::GeneratorCommand;
using synthetic::LensModel;

// Only the folder is given, so a changed default fails here. Later tests rest on some of these
// values: the 200 Hz IMU rate is the limit for a vibration band, and the band of 5 to 100 Hz is
// quoted in a refusal.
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
    // The vibration is off because both RMS values are zero; the band below has a default all the
    // same, which takes effect once an RMS is given.
    EXPECT_EQ(command.options.vibration.accelerationRms, 0.0);
    EXPECT_EQ(command.options.vibration.angularRateRms, 0.0);
    EXPECT_EQ(command.options.vibration.lowHertz, 5.0);
    EXPECT_EQ(command.options.vibration.highHertz, 100.0);
    EXPECT_EQ(command.options.imuSampling, synthetic::ImuSampling::PeriodMean);
}

// Where the test above pins a default, the value given here differs from it, so an option that is
// parsed but not stored cannot pass unnoticed.
TEST(GeneratorOptions, EveryOptionReachesTheRecording) {
    const GeneratorCommand command = synthetic::parseGeneratorArguments(
        {"--duration=10.5", "--mono", "--model=kannala-brandt4", "--seed=4294967295", "--no-noise", "--threads=3",
            "--still-seconds=4", "--tremor=0.5", "--gravity-offset=-0.01", "--acc-bias=-0.02,0.07,0.03",
            "--gyro-bias=-0.002,0.022,7.7e-2", "--vibration=0.5,0.03", "--vibration-band=10,80", "--instant-imu-samples", "rec"});
    EXPECT_EQ(command.folder, "rec");
    EXPECT_EQ(command.options.durationSeconds, 10.5);
    EXPECT_FALSE(command.options.stereo);
    EXPECT_EQ(command.options.lens, LensModel::KannalaBrandt);
    // The largest 32-bit unsigned value: parsing the seed through a signed 32-bit integer would
    // lose it.
    EXPECT_EQ(command.options.seed, 4294967295u);
    EXPECT_FALSE(command.options.imuNoise);
    EXPECT_EQ(command.options.threads, 3);
    EXPECT_EQ(command.options.stillSeconds, 4.0);
    // The option is in millimetres and the field in metres, so 0.5 becomes 0.0005.
    EXPECT_EQ(command.options.tremorMetres, 0.5e-3);
    EXPECT_EQ(command.options.gravityOffset, -0.01);
    EXPECT_EQ(command.options.accBias, Eigen::Vector3d(-0.02, 0.07, 0.03));
    // The last component was written as 7.7e-2, so exponent notation has to be read as well, and
    // to exactly the same double as 0.077.
    EXPECT_EQ(command.options.gyroBias, Eigen::Vector3d(-0.002, 0.022, 0.077));
    EXPECT_EQ(command.options.vibration.accelerationRms, 0.5);
    EXPECT_EQ(command.options.vibration.angularRateRms, 0.03);
    EXPECT_EQ(command.options.vibration.lowHertz, 10.0);
    EXPECT_EQ(command.options.vibration.highHertz, 80.0);
    EXPECT_EQ(command.options.imuSampling, synthetic::ImuSampling::Instant);
    // A request for help needs no output folder; without help the same list would be refused for
    // lacking one.
    EXPECT_TRUE(synthetic::parseGeneratorArguments({"--help"}).help);
}

// -h asks for the usage like --help, and a folder that begins with a dash is
// given by a path: no mistyped option becomes a folder with a recording in it.
TEST(GeneratorOptions, DashArgumentsAreOptionsAndOthersFolders) {
    // Help may follow a folder, which is then still stored. The rows with ./ begin with a dot, so
    // they count as folders although a dash comes later in the name.
    const struct {
        std::vector<std::string> arguments;
        bool help;
        const char *folder;
    } cases[] = {
        {{"-h"}, true, ""},
        {{"--help"}, true, ""},
        {{"rec", "-h"}, true, "rec"},
        {{"./-h"}, false, "./-h"},
        {{"--mono", "./-rec"}, false, "./-rec"},
    };
    for (const auto &c : cases) {
        // Taking the front needs a list with at least one argument, which holds for every row of
        // this table.
        SCOPED_TRACE(c.arguments.front());
        const GeneratorCommand command = synthetic::parseGeneratorArguments(c.arguments);
        EXPECT_EQ(command.help, c.help);
        EXPECT_EQ(command.folder, c.folder);
    }
}

// Apart from the rows about the folder itself, each list has one folder and one faulty option, so
// the refusal can only come from that option. A value must be joined by an equals sign: in
// "--duration", "a" the second argument is not taken as the duration. A whole number can still be
// refused for its size, as 5000 threads are, with the same message as a malformed one.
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
        {{"-x", "a"}, "unknown option '-x'"},
        {{"a", "-help"}, "unknown option '-help'"},
        {{"-mono", "a"}, "unknown option '-mono'"},
        {{"-", "a"}, "unknown option '-'"},
    };
    for (const auto &c : cases) {
        // The message labels the row because the first argument list is empty and has no front
        // element to show.
        SCOPED_TRACE(c.message);
        try {
            synthetic::parseGeneratorArguments(c.arguments);
            // Reached only when the parser returned without throwing. The failure is non-fatal, so
            // the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Biases beyond the readings the replay takes from an IMU would leave a
// recording whose samples it drops; up to that range they are a recording's own.
TEST(GeneratorOptions, BiasesBeyondTheReplaysImuRangeAreRefused) {
    // The limit applies to the length of the bias vector, not to each component: 300,300,300 has
    // the length 519.6 and is refused although no component reaches 500. The limit itself is still
    // accepted: 0,30,-40 has a length of exactly 50, while 0,30,-41 comes to 50.8.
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
            // Fails a row that should have been refused but was parsed; the handler below covers
            // the opposite case.
            EXPECT_TRUE(c.accepted);
        } catch (const std::invalid_argument &error) {
            EXPECT_FALSE(c.accepted) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A vibration's waves line up now and then to 12 times its RMS, on the bias:
// beyond the replay's IMU range the replay would drop those samples. Its band
// must be one the IMU's sampling follows, period means up to the IMU rate and
// instants up to 1 MHz (at 1e300 Hz the accelerometer's waves vanished), and
// fast enough for the waves to shake the rig in place.
TEST(GeneratorOptions, VibrationBeyondTheReplaysImuRangeOrItsSimulatedBandIsRefused) {
    // Twelve times the RMS plus the length of the bias must stay within the range. An RMS of 42
    // m/s² peaks at 504 and is refused, 41 peaks at 492 and passes, and the limit quoted is 500 /
    // 12 = 41.67. With a gyroscope bias of 49.9 rad/s only 0.1 is left, so the RMS may be 0.1 / 12
    // = 0.008333.
    const struct {
        // The options of a row come in varying order, bias before or after vibration and sampling
        // mode before or after band. The outcome must not depend on it, so these limits have to be
        // judged on the complete set of options and not while each one is read.
        std::vector<std::string> arguments;
        // Accepted rows sit on or close to a limit, such as a band ending at exactly 200 Hz beside
        // a refused one ending at 201 Hz, so a limit that shifts slightly is noticed.
        bool accepted;
        // The slow-band messages follow from a / ω²: for 1 m/s² it is about 0.025 m at 1 Hz but
        // about 253 m at 0.01 Hz, since a hundredth of the frequency gives ten thousand times the
        // travel.
        const char *message;
    } cases[] = {
        {{"--vibration=1e9,1e9"}, false,
            "--vibration=1e9,1e9 is beyond the 500 m/s² that the replay reads from the accelerometer: its waves "
            "can line up to 12 times the RMS (1.2e+10 m/s²)"},
        {{"--vibration=42,0"}, false, "so the RMS can be 41.67 m/s² at most"},
        {{"--vibration=0,4.2"}, false,
            "--vibration=0,4.2 is beyond the 50 rad/s that the replay reads from the gyroscope"},
        {{"--vibration=41,0"}, true, ""},
        {{"--vibration=0,4.1", "--vibration-band=50,200"}, true, ""},
        // Together with the bias, in either order.
        {{"--vibration=9,0", "--acc-bias=0,0,400"}, false, "on the bias (400 m/s²)"},
        {{"--gyro-bias=0,0,49.9", "--vibration=0.5,0.03"}, false, "so the RMS can be 0.008333 rad/s at most"},
        {{"--gyro-bias=0,0,49.9", "--vibration=0.5,0.008"}, true, ""},
        {{"--vibration=0.5,0.03", "--vibration-band=5,1e300"}, false,
            "--vibration-band=5,1e300 reaches above 200 Hz, the IMU rate"},
        {{"--vibration=0.5,0.03", "--vibration-band=5,201"}, false, "--instant-imu-samples takes faster vibration"},
        {{"--vibration=0.5,0.03", "--vibration-band=5,200"}, true, ""},
        {{"--vibration=0.5,0.03", "--vibration-band=5,1000", "--instant-imu-samples"}, true, ""},
        {{"--instant-imu-samples", "--vibration=0.5,0.03", "--vibration-band=5,1e6"}, true, ""},
        {{"--vibration=0.5,0.03", "--vibration-band=5,1e300", "--instant-imu-samples"}, false,
            "--vibration-band=5,1e300 reaches above 1e+06 Hz, the fastest vibration the generator simulates"},
        // A band that could not be simulated is refused even while unused.
        {{"--vibration-band=5,1e300"}, false, "reaches above 200 Hz"},
        {{"--vibration-band=1e-200,1e-200"}, false,
            "--vibration-band=1e-200,1e-200 is too slow for the generator: the amplitude a / ω² of its slowest "
            "waves overflows"},
        // Slow waves shake the rig by a / ω² and r / ω: a vibration stays in place.
        {{"--vibration=1,0", "--vibration-band=0.01,0.02"}, false,
            "--vibration-band=0.01,0.02 is too slow for a vibration of 1 m/s² and 0 rad/s RMS: its waves could move "
            "the rig by 905"},
        {{"--vibration=0,3"}, false, "the default --vibration-band=5,100 is too slow for a vibration of 0 m/s² and "
            "3 rad/s RMS: its waves could move the rig by 0 m and turn it by 0.119"},
        {{"--vibration=1,0.1", "--vibration-band=1,2"}, true, ""},
    };
    for (const auto &c : cases) {
        // The rows are const, so the folder is appended to a copy.
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("a");
        // With the folder appended, a size above two means at least two options. For a single
        // option the second element would be the folder, which is left out of the label.
        SCOPED_TRACE(arguments[0] + (arguments.size() > 2 ? " " + arguments[1] : ""));
        try {
            const GeneratorCommand command = synthetic::parseGeneratorArguments(arguments);
            EXPECT_TRUE(c.accepted);
            // Every accepted row sets a vibration with a non-zero RMS, so the warning about an
            // unused band must not appear.
            EXPECT_TRUE(command.warnings.empty());
        } catch (const std::invalid_argument &error) {
            EXPECT_FALSE(c.accepted) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The warning needs both a band given explicitly and an RMS of zero for both sensors. One non-zero
// RMS is enough to silence it, as 0,0.01 shows, and the default band never triggers it. Such a
// command is still parsed and returned, not refused.
TEST(GeneratorOptions, AVibrationBandWithoutAVibrationIsWarnedAbout) {
    const struct {
        std::vector<std::string> arguments;
        bool warned;
    } cases[] = {
        {{"--vibration-band=5,50"}, true},
        {{"--vibration-band=5,50", "--vibration=0,0"}, true},
        {{"--vibration-band=5,50", "--vibration=0,0.01"}, false},
        {{"--vibration=0.5,0"}, false},
        {{}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("a");
        // The folder has to be appended before this line: the last row has no arguments of its
        // own, and its first element is then the folder.
        SCOPED_TRACE(arguments[0]);
        const GeneratorCommand command = synthetic::parseGeneratorArguments(arguments);
        if (c.warned) {
            // Fatal on purpose, since the next check reads the first element, which an empty list
            // does not have.
            ASSERT_EQ(command.warnings.size(), 1u);
            // The whole text is compared here, not a part of it. It quotes the band as given, so
            // both warned rows use the same band of 5,50.
            EXPECT_EQ(command.warnings[0],
                "--vibration-band=5,50 does nothing without a vibration (--vibration=ACC,GYRO)");
        } else {
            EXPECT_TRUE(command.warnings.empty());
        }
    }
}

} // namespace
