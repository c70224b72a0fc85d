#include "tools/synthetic/generator_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "odometry/recording_format.hpp"
#include "util/system.hpp"

namespace synthetic {
namespace {

double parseNumber(const std::string &name, const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) {
        throw std::invalid_argument("--" + name + " needs a number, got '" + text + "'");
    }
    return value;
}

// Comma-separated numbers, as many as `form` names (as in --gyro-bias=-0.002,0.022,0.077).
std::vector<double> parseNumbers(const std::string &name, const std::string &text, const std::string &form) {
    std::vector<std::string> pieces;
    util::split(text, pieces, ',');
    const std::size_t count = static_cast<std::size_t>(std::count(form.begin(), form.end(), ',')) + 1;
    // Splitting drops an empty last piece, which the comma still shows.
    if (pieces.size() != count || text.back() == ',') {
        const std::string words[] = {"", "one number", "two numbers", "three numbers"};
        throw std::invalid_argument("--" + name + " needs " + words[count] + " " + form + ", got '" + text + "'");
    }
    std::vector<double> numbers;
    for (const std::string &piece : pieces) numbers.push_back(parseNumber(name, piece));
    return numbers;
}

// A constant IMU bias, no larger than the readings the replay takes from the
// sensor: it drops samples beyond any IMU's range as glitches, so a recording
// with such a bias would replay without an IMU.
Eigen::Vector3d parseBias(const std::string &name, const std::string &text, double range, const char *unit) {
    const std::vector<double> numbers = parseNumbers(name, text, "X,Y,Z");
    const Eigen::Vector3d bias(numbers[0], numbers[1], numbers[2]);
    if (!(bias.norm() <= range)) {
        char message[200];
        std::snprintf(message, sizeof(message), "--%s=%s is beyond the %g %s that the replay reads (its length is %g %s)",
            name.c_str(), text.c_str(), range, unit, bias.norm(), unit);
        throw std::invalid_argument(message);
    }
    return bias;
}

// The vibration's synthesis spreads each axis over this many waves of equal
// amplitude √(2 / N) RMS, one in each of N equal slices of its band (trajectory.cpp).
constexpr int VIBRATION_WAVES_PER_AXIS = 24;

// What a vibration of an RMS per axis can add to the length of a reading. Its
// waves, at incommensurate frequencies, line up now and then: on one axis they
// add up to N √(2 / N) = √(2 N) = 6.9 times the RMS, and the three axes to
// √(6 N) = 12 times. A Gaussian of that RMS would pass 4 RMS on some axis about
// once in 5 000 samples, so a bound on the RMS itself would let a recording
// lose samples long before the RMS reached the range; this one never lets the
// vibration and the bias together leave it. The rig's own motion and gravity
// are left out, as for the biases alone: they read 11 m/s² and 1.3 rad/s at
// most, which only a near-complete line-up of all the waves could add to.
double vibrationPeakPerRms() { return std::sqrt(6.0 * VIBRATION_WAVES_PER_AXIS); }

// Refuses a vibration that, on the sensor's constant bias, could read beyond the
// range the replay takes from the sensor.
void checkVibrationRange(const char *sensor, double rms, const Eigen::Vector3d &bias, double range,
    const char *unit, const std::string &argument) {
    const double peak = vibrationPeakPerRms() * rms;
    if (peak + bias.norm() <= range) return;
    char message[600];
    std::snprintf(message, sizeof(message),
        "%s is beyond the %g %s that the replay reads from the %s: its waves can line up to %g times the "
        "RMS (%g %s), which on the bias (%g %s) must stay within that range, so the RMS can be %.4g %s at most",
        argument.c_str(), range, unit, sensor, vibrationPeakPerRms(), peak, unit, bias.norm(), unit,
        std::max(0.0, (range - bias.norm()) / vibrationPeakPerRms()), unit);
    throw std::invalid_argument(message);
}

// Fastest wave of a vibration sampled at instants: its phase ω t, in double
// precision, stays within 0.1 mrad over a day's recording (2π · 1e6 · 86 400 s
// · 1.1e-16). Far beyond it the waves stop being waves: at 1e300 Hz ω²
// overflows, and the accelerometer's waves, of amplitude a / ω², vanish while
// the gyroscope's, r / ω, stay.
constexpr double MAX_INSTANT_VIBRATION_HERTZ = 1e6;

// How far a mount's vibration may shake the rig on one axis, metres and radians
// (6°): in place, well inside the room's clearance around the motion (1.2 m to
// floor and ceiling). Slow waves of some RMS move it by a / ω² and turn it by
// r / ω: a band down at 0.01 Hz put the rig 100 m outside the room, and one at
// 1e-200 Hz gave positions that are not numbers.
constexpr double MAX_VIBRATION_METRES = 0.1;
constexpr double MAX_VIBRATION_RADIANS = 0.1;

// The most the waves of a unit RMS move (power 2, acceleration to metres) or
// turn (power 1, rate to radians) the rig on one axis: each at the slowest
// frequency of its slice, all lined up.
double vibrationExcursionPerRms(const Vibration &vibration, int power) {
    double sum = 0;
    for (int i = 0; i < VIBRATION_WAVES_PER_AXIS; ++i) {
        const double hertz =
            vibration.lowHertz + (vibration.highHertz - vibration.lowHertz) * i / VIBRATION_WAVES_PER_AXIS;
        sum += 1 / std::pow(2 * M_PI * hertz, power);
    }
    return std::sqrt(2.0 / VIBRATION_WAVES_PER_AXIS) * sum;
}

// Refuses a band the generator cannot simulate faithfully. A sample that is the
// mean over its period takes that mean by a four-point quadrature, which follows
// a wave of up to one cycle per period (the IMU rate) to 0.1% of its amplitude
// but misses one of twice the rate by 12% and faster ones by more than half:
// such samples would read a vibration that is not there.
void checkVibrationBand(const RecordingOptions &options, const std::string &argument) {
    const Vibration &vibration = options.vibration;
    const bool instant = options.imuSampling == ImuSampling::Instant;
    const double limit = instant ? MAX_INSTANT_VIBRATION_HERTZ : options.imuRate;
    char message[600];
    if (vibration.highHertz > limit) {
        if (instant) {
            std::snprintf(message, sizeof(message),
                "%s reaches above %g Hz, the fastest vibration the generator simulates: the phase of faster waves "
                "would blur with rounding over a long recording", argument.c_str(), limit);
        } else {
            std::snprintf(message, sizeof(message),
                "%s reaches above %g Hz, the IMU rate, up to which the mean each sample takes over its period "
                "follows the vibration; --instant-imu-samples takes faster vibration (up to %g Hz) at the samples' "
                "instants", argument.c_str(), limit, MAX_INSTANT_VIBRATION_HERTZ);
        }
        throw std::invalid_argument(message);
    }
    const double metresPerRms = vibrationExcursionPerRms(vibration, 2);
    const double radiansPerRms = vibrationExcursionPerRms(vibration, 1);
    if (!std::isfinite(metresPerRms) || !std::isfinite(radiansPerRms)) {
        // Even a sensor without vibration gets waves of amplitude 0 / 0 then.
        std::snprintf(message, sizeof(message),
            "%s is too slow for the generator: the amplitude a / ω² of its slowest waves overflows", argument.c_str());
        throw std::invalid_argument(message);
    }
    const double metres = metresPerRms * vibration.accelerationRms;
    const double radians = radiansPerRms * vibration.angularRateRms;
    if (metres > MAX_VIBRATION_METRES || radians > MAX_VIBRATION_RADIANS) {
        std::snprintf(message, sizeof(message),
            "%s is too slow for a vibration of %g m/s² and %g rad/s RMS: its waves could move the rig by %g m and "
            "turn it by %g rad on an axis, where a mount's vibration shakes it in place, by %g m and %g rad at most; "
            "raise LOW or lower the RMS", argument.c_str(), vibration.accelerationRms, vibration.angularRateRms,
            metres, radians, MAX_VIBRATION_METRES, MAX_VIBRATION_RADIANS);
        throw std::invalid_argument(message);
    }
}

} // namespace

std::string generatorUsage() {
    return "Usage: vexolan-generate [options] OUTPUT_FOLDER\n"
           "Writes a synthetic recording (data.jsonl with IMU, frame and ground-truth lines, frames1/ and\n"
           "frames2/ PNG images, calibration.json, vio_config.yaml) that the main program replays.\n"
           "Existing files of a recording in the folder are replaced. A folder whose name begins with '-'\n"
           "is given as ./-name; any other argument that begins with '-' is an option.\n"
           "  --duration=SECONDS     length of the recording (default 20)\n"
           "  --mono                 one camera instead of a stereo pair\n"
           "  --model=NAME           lens model: brown-conrady (pinhole with radial-tangential\n"
           "                         distortion, default) or kannala-brandt4\n"
           "  --still-seconds=SECONDS\n"
           "                         time the rig stands still before its motion fades in (default 1)\n"
           "  --tremor=MILLIMETRES   sway of the rig, as a held or standing rig has even at rest: waves of\n"
           "                         0.3 to 6 Hz up to this amplitude, with turns of as many milliradians,\n"
           "                         and the IMU signal they give (default 0: exactly still at rest)\n"
           "  --gravity-offset=M/S2  the IMU senses gravity this much stronger than the gravity setting\n"
           "                         in vio_config.yaml (default 0), as a real IMU's scale error does\n"
           "  --acc-bias=X,Y,Z       constant accelerometer bias, m/s² in the IMU frame (default 0,0,0), as\n"
           "                         a real IMU carries after its factory calibration\n"
           "  --gyro-bias=X,Y,Z      constant gyroscope bias, rad/s in the IMU frame (default 0,0,0); the\n"
           "                         biases may reach the replay's IMU range (500 m/s², 50 rad/s) at most\n"
           "  --vibration=ACC,GYRO   vibration of the rig's mount, as motors or fans shake a real IMU even at\n"
           "                         rest: RMS of the acceleration on each axis (m/s²) and of the angular\n"
           "                         rate about each axis (rad/s) of the motion, spread evenly over the\n"
           "                         band below; the samples, each a mean over its period, read a little\n"
           "                         less of the highest frequencies (default 0,0: none). Its waves can\n"
           "                         line up to 12 times the RMS, which with the bias must stay within the\n"
           "                         replay's IMU range\n"
           "  --vibration-band=LOW,HIGH\n"
           "                         frequency band of the vibration, Hz (default 5,100), up to the IMU\n"
           "                         rate (200 Hz), or 1e6 Hz with --instant-imu-samples\n"
           "  --instant-imu-samples  each IMU sample is the reading at its instant, as an IMU without an\n"
           "                         anti-alias filter takes it: vibration above half the IMU rate (100 Hz)\n"
           "                         then aliases into slow signals that no motion explains (default: each\n"
           "                         sample is the mean over its period)\n"
           "  --seed=N               seed of the room texture, the IMU noise and the sway (default 1)\n"
           "  --no-noise             IMU samples without noise or bias walk (the constant biases stay)\n"
           "  --threads=N            threads that render frames (default: one per core)\n"
           "  -h, --help             print this text\n";
}

GeneratorCommand parseGeneratorArguments(const std::vector<std::string> &arguments) {
    GeneratorCommand command;
    // The vibration is checked once every option is known: its range against the
    // biases, its band against the way the IMU samples.
    std::string vibrationArgument, bandArgument;
    for (const std::string &argument : arguments) {
        if (argument == "-h") {
            command.help = true;
            continue;
        }
        // A folder that begins with a dash is given as ./-name: a mistyped option
        // must not become a folder, and a 20 s recording written into it.
        if (argument.rfind("-", 0) == 0 && argument.rfind("--", 0) != 0) {
            throw std::invalid_argument("unknown option '" + argument + "'");
        }
        if (argument.rfind("--", 0) != 0) {
            if (!command.folder.empty()) throw std::invalid_argument("more than one output folder: '" + argument + "'");
            command.folder = argument;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const bool hasValue = equals != std::string::npos;
        const std::string value = hasValue ? argument.substr(equals + 1) : "";
        const bool isFlag = name == "mono" || name == "no-noise" || name == "instant-imu-samples" || name == "help";
        if (isFlag && hasValue) throw std::invalid_argument("--" + name + " takes no value");
        if (!isFlag && !hasValue && (name == "duration" || name == "still-seconds" || name == "model" || name == "seed" ||
                                        name == "threads" || name == "tremor" || name == "gravity-offset" ||
                                        name == "acc-bias" || name == "gyro-bias" || name == "vibration" ||
                                        name == "vibration-band")) {
            throw std::invalid_argument("--" + name + " needs a value (--" + name + "=...)");
        }
        if (name == "help") {
            command.help = true;
        } else if (name == "mono") {
            command.options.stereo = false;
        } else if (name == "no-noise") {
            command.options.imuNoise = false;
        } else if (name == "instant-imu-samples") {
            command.options.imuSampling = ImuSampling::Instant;
        } else if (name == "duration") {
            command.options.durationSeconds = parseNumber(name, value);
            if (!(command.options.durationSeconds > 0)) throw std::invalid_argument("--duration must be positive");
        } else if (name == "still-seconds") {
            command.options.stillSeconds = parseNumber(name, value);
            if (!(command.options.stillSeconds >= 0)) throw std::invalid_argument("--still-seconds must not be negative");
        } else if (name == "tremor") {
            const double millimetres = parseNumber(name, value);
            if (!(millimetres >= 0)) throw std::invalid_argument("--tremor must not be negative");
            command.options.tremorMetres = millimetres * 1e-3;
        } else if (name == "gravity-offset") {
            command.options.gravityOffset = parseNumber(name, value);
        } else if (name == "acc-bias") {
            command.options.accBias = parseBias(name, value, MAX_IMU_ACCELERATION, "m/s²");
        } else if (name == "gyro-bias") {
            command.options.gyroBias = parseBias(name, value, MAX_IMU_ANGULAR_RATE, "rad/s");
        } else if (name == "vibration") {
            const std::vector<double> rms = parseNumbers(name, value, "ACC,GYRO");
            if (!(rms[0] >= 0 && rms[1] >= 0)) throw std::invalid_argument("--vibration must not be negative");
            command.options.vibration.accelerationRms = rms[0];
            command.options.vibration.angularRateRms = rms[1];
            vibrationArgument = argument;
        } else if (name == "vibration-band") {
            const std::vector<double> band = parseNumbers(name, value, "LOW,HIGH");
            if (!(band[0] > 0 && band[1] >= band[0])) {
                throw std::invalid_argument("--vibration-band needs 0 < LOW <= HIGH, got '" + value + "'");
            }
            command.options.vibration.lowHertz = band[0];
            command.options.vibration.highHertz = band[1];
            bandArgument = argument;
        } else if (name == "model") {
            if (value == "brown-conrady") {
                command.options.lens = LensModel::RadialTangential;
            } else if (value == "kannala-brandt4") {
                command.options.lens = LensModel::KannalaBrandt;
            } else {
                throw std::invalid_argument("unknown lens model '" + value + "' (brown-conrady or kannala-brandt4)");
            }
        } else if (name == "seed" || name == "threads") {
            const double number = parseNumber(name, value);
            const double limit = name == "seed" ? 4294967295.0 : 1024.0;
            if (number < 0 || number > limit || number != std::floor(number)) {
                throw std::invalid_argument("--" + name + " needs a whole number from 0 to " +
                    std::to_string(static_cast<long long>(limit)) + ", got '" + value + "'");
            }
            if (name == "seed") {
                command.options.seed = static_cast<std::uint32_t>(number);
            } else {
                command.options.threads = static_cast<int>(number);
            }
        } else {
            throw std::invalid_argument("unknown option '" + argument + "'");
        }
    }
    if (!command.help && command.folder.empty()) throw std::invalid_argument("no output folder given");
    const Vibration &vibration = command.options.vibration;
    if (!vibrationArgument.empty()) {
        checkVibrationRange("accelerometer", vibration.accelerationRms, command.options.accBias,
            MAX_IMU_ACCELERATION, "m/s²", vibrationArgument);
        checkVibrationRange("gyroscope", vibration.angularRateRms, command.options.gyroBias, MAX_IMU_ANGULAR_RATE,
            "rad/s", vibrationArgument);
    }
    const bool vibrating = vibration.accelerationRms > 0 || vibration.angularRateRms > 0;
    if (vibrating || !bandArgument.empty()) {
        checkVibrationBand(command.options, bandArgument.empty() ? "the default --vibration-band=5,100" : bandArgument);
    }
    if (!bandArgument.empty() && !vibrating) {
        command.warnings.push_back(bandArgument + " does nothing without a vibration (--vibration=ACC,GYRO)");
    }
    return command;
}

} // namespace synthetic
