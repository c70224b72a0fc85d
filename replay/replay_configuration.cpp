#include "replay/replay_configuration.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "recorder/command_line_settings.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/parameter_parser.hpp"
#include "util/system.hpp"

namespace {

// Whether a YAML document gives the key.
bool setsKey(const std::string &yaml, const char *key) {
    if (yaml.empty()) return false;
    ParameterParser parser;
    std::istringstream stream(yaml);
    parser.addYaml(stream);
    return parser.has(key);
}

// Applies a YAML document or a JSON object of strings; every key must be read.
void applyConfiguration(const std::string &text, bool json, odometry::Parameters &parameters) {
    ParameterParser parser;
    std::istringstream stream(text);
    if (json) {
        parser.addJson(stream);
    } else {
        parser.addYaml(stream);
    }
    parameters.parse(parser);
    parser.checkAllUsed();
}

// The JSON parser's account of where and why a text is no JSON, without the
// library's error code: "Parse error at line 1, column 2: ...".
std::string jsonParseProblem(const std::string &text) {
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &error) {
        std::string problem = error.what();
        const std::size_t code = problem.find("] ");
        if (problem.rfind("[json.exception.", 0) == 0 && code != std::string::npos) problem.erase(0, code + 2);
        if (!problem.empty()) problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        return problem;
    }
    return "";
}

// Why a calibration document defines no camera, or empty when it defines one.
std::string noCamerasReason(const nlohmann::json &calibration) {
    if (!calibration.is_object()) {
        return util::format("Its document is %s, not an object with a \"cameras\" list.", calibration.type_name());
    }
    if (!calibration.contains("cameras")) return "It has no \"cameras\" list.";
    const nlohmann::json &cameras = calibration["cameras"];
    if (!cameras.is_array()) return util::format("Its \"cameras\" member is %s, not a list.", cameras.type_name());
    if (cameras.empty()) return "Its \"cameras\" list is empty.";
    return "";
}

} // namespace

api::BuilderData &vioBuilderData(ReplayBuilderData &data) {
    auto *settings = dynamic_cast<api::BuilderData *>(data.vioBuilder.data.get());
    if (!settings) throw std::logic_error("The replay's Vio builder carries no settings.");
    return *settings;
}

std::shared_ptr<CommandLineParameters> configureReplayParameters(ReplayBuilderData &data) {
    api::BuilderData &vio = vioBuilderData(data);
    std::shared_ptr<CommandLineParameters> record =
        data.parameters ? data.parameters : std::make_shared<CommandLineParameters>();
    odometry::Parameters &parameters = record->parameters;

    // Before the configuration, which may override them.
    if (data.targetFps > 0) parameters.tracker.targetFrameRate = data.targetFps;
    if (!data.maxFrameWidths.empty()) parameters.tracker.replayTargetWidths = data.maxFrameWidths;

    const std::string path = replayConfigurationPath(data);
    const bool fromRecording = !path.empty() && data.customParametersPath.empty();
    std::string text = path.empty() ? "" : util::readFile(path);
    // The file's keys, read alone first, so that a mistake in the file names the file.
    ParameterParser fileKeys;
    if (!path.empty()) {
        std::istringstream stream(text);
        fileKeys.addYamlFrom(stream, path);
    }
    // Keys that act on the machine replaying, not on how the recording was made:
    // a recording's own value could overwrite a file or read one anywhere.
    struct RecordingOnlyKey {
        const char *name;
        std::string &(*field)(odometry::Parameters &);
        bool ignored;
        std::string callerValue;
    };
    RecordingOnlyKey ignoredKeys[] = {
        {"replayVideoFilter", [](odometry::Parameters &p) -> std::string & { return p.tracker.replayVideoFilter; },
            false, ""},
        {"mapSavePath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapSavePath; }, false, ""},
        {"keyFrameOutputPath", [](odometry::Parameters &p) -> std::string & { return p.slam.keyFrameOutputPath; },
            false, ""},
        {"meshOutputPath", [](odometry::Parameters &p) -> std::string & { return p.slam.meshOutputPath; }, false, ""},
    };
    for (RecordingOnlyKey &key : ignoredKeys) {
        key.ignored = fromRecording && fileKeys.has(key.name) && !setsKey(vio.configurationYaml, key.name);
        key.callerValue = key.field(parameters);
    }
    if (!vio.configurationYaml.empty()) text += "\n" + vio.configurationYaml;
    // The engine records the configuration that was really applied.
    vio.configurationYaml = text;

    applyConfiguration(text, false, parameters);
    for (RecordingOnlyKey &key : ignoredKeys) {
        if (!key.ignored) continue;
        util::warn("Ignoring %s of the recording's vio_config.yaml; give it on the command line "
                   "or in the replay's own configuration.",
            key.name);
        key.field(parameters) = key.callerValue;
    }

    // Inputs are processed on the queue worker, and no output may be dropped;
    // the JSON configuration and the command line come later and may undo both.
    parameters.odometry.vioThread = false;
    parameters.odometry.dropOldestOutputs = false;

    if (!vio.configurationJson.empty()) applyConfiguration(vio.configurationJson, true, parameters);
    if (data.argc > 0) {
        record->parseArguments(data.argc, data.argv, true);
        // A recording made by this run replays under the settings it was given.
        const std::string given = recorder::engineSettingsYaml(data.argc, data.argv);
        if (!given.empty()) vio.configurationYaml += "\n" + given;
    }

    if (record->options.logLevel >= 2) parameters.level = 2;
    if (record->options.logLevel >= 3) parameters.level = 3;

    vio.presetParameters = record;
    return record;
}

namespace {

// A settings file the replay reads: the one given, which must be there, or else
// the one found in the recording's folder or the folder above it (empty when
// there is none). Neither is read when it is no file.
std::string replayInputPath(const ReplayBuilderData &data, const char *name, const std::string &given,
    const char *what) {
    if (!given.empty() && !util::fileExists(given)) {
        throw std::runtime_error(util::format("Custom %s not found at %s.", what, given.c_str()));
    }
    const std::string path = given.empty() ? util::findFileUpwards(util::joinPath(data.dataFolder, name), 1) : given;
    util::refuseNonFileInput(path);
    return path;
}

} // namespace

std::string replayConfigurationPath(const ReplayBuilderData &data) {
    return replayInputPath(data, "vio_config.yaml", data.customParametersPath, "parameters");
}

std::string replayCalibrationPath(const ReplayBuilderData &data, const CommandLineOptions &options) {
    return replayInputPath(data, "calibration.json", options.calibrationPath, "calibration");
}

nlohmann::json loadReplayCalibration(ReplayBuilderData &data, const CommandLineOptions &options) {
    api::BuilderData &vio = vioBuilderData(data);
    const std::string path = replayCalibrationPath(data, options);
    std::string text = vio.calibrationJson;
    if (text.empty() && !path.empty()) {
        text = util::readFile(path);
        // A copy cut short is no missing calibration: the file is named.
        if (text.empty()) throw std::runtime_error("Could not read " + path + ": it is empty.");
        // A calibration given by its path is named by it.
        if (!options.calibrationPath.empty()) vio.calibrationName = path;
    }
    if (text.empty()) throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder.");
    // A calibration read from a file is named by it; the caller's own text is not.
    const std::string file = vio.calibrationJson.empty() ? path + ": " : "";
    nlohmann::json calibration = nlohmann::json::parse(text, nullptr, false);
    if (calibration.is_discarded()) {
        throw std::runtime_error(file + "The calibration is not valid JSON. " + jsonParseProblem(text) + ".");
    }
    // The engine's calibration parser treats a calibration without cameras as a
    // broken invariant and aborts; a recording is outside input, so it is refused here.
    const std::string noCameras = noCamerasReason(calibration);
    if (!noCameras.empty()) throw std::runtime_error(file + "No cameras defined in calibration file. " + noCameras);
    vio.calibrationJson = text;
    return calibration;
}
