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

} // namespace

std::string generatorUsage() {
    return "Usage: vexolan-generate [options] OUTPUT_FOLDER\n"
           "Writes a synthetic recording (data.jsonl with IMU, frame and ground-truth lines, frames1/ and\n"
           "frames2/ PNG images, calibration.json, vio_config.yaml) that the main program replays.\n"
           "Existing files of a recording in the folder are replaced.\n"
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
           "                         less of the highest frequencies (default 0,0: none)\n"
           "  --vibration-band=LOW,HIGH\n"
           "                         frequency band of the vibration, Hz (default 5,100)\n"
           "  --instant-imu-samples  each IMU sample is the reading at its instant, as an IMU without an\n"
           "                         anti-alias filter takes it: vibration above half the IMU rate (100 Hz)\n"
           "                         then aliases into slow signals that no motion explains (default: each\n"
           "                         sample is the mean over its period)\n"
           "  --seed=N               seed of the room texture, the IMU noise and the sway (default 1)\n"
           "  --no-noise             IMU samples without noise or bias walk (the constant biases stay)\n"
           "  --threads=N            threads that render frames (default: one per core)\n"
           "  --help                 print this text\n";
}

GeneratorCommand parseGeneratorArguments(const std::vector<std::string> &arguments) {
    GeneratorCommand command;
    for (const std::string &argument : arguments) {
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
        } else if (name == "vibration-band") {
            const std::vector<double> band = parseNumbers(name, value, "LOW,HIGH");
            if (!(band[0] > 0 && band[1] >= band[0])) {
                throw std::invalid_argument("--vibration-band needs 0 < LOW <= HIGH, got '" + value + "'");
            }
            command.options.vibration.lowHertz = band[0];
            command.options.vibration.highHertz = band[1];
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
    return command;
}

} // namespace synthetic
