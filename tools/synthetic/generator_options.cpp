#include "tools/synthetic/generator_options.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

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

// Three comma-separated numbers, as in --gyro-bias=-0.002,0.022,0.077.
Eigen::Vector3d parseVector(const std::string &name, const std::string &text) {
    std::vector<std::string> pieces;
    util::split(text, pieces, ',');
    // Splitting drops an empty last piece, which the comma still shows.
    if (pieces.size() != 3 || text.back() == ',') {
        throw std::invalid_argument("--" + name + " needs three numbers X,Y,Z, got '" + text + "'");
    }
    return {parseNumber(name, pieces[0]), parseNumber(name, pieces[1]), parseNumber(name, pieces[2])};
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
           "  --gyro-bias=X,Y,Z      constant gyroscope bias, rad/s in the IMU frame (default 0,0,0)\n"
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
        const bool isFlag = name == "mono" || name == "no-noise" || name == "help";
        if (isFlag && hasValue) throw std::invalid_argument("--" + name + " takes no value");
        if (!isFlag && !hasValue && (name == "duration" || name == "still-seconds" || name == "model" || name == "seed" ||
                                        name == "threads" || name == "tremor" || name == "gravity-offset" ||
                                        name == "acc-bias" || name == "gyro-bias")) {
            throw std::invalid_argument("--" + name + " needs a value (--" + name + "=...)");
        }
        if (name == "help") {
            command.help = true;
        } else if (name == "mono") {
            command.options.stereo = false;
        } else if (name == "no-noise") {
            command.options.imuNoise = false;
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
            command.options.accBias = parseVector(name, value);
        } else if (name == "gyro-bias") {
            command.options.gyroBias = parseVector(name, value);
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
