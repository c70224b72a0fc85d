#include "api/vio_builder.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/calibration_loading.hpp"
#include "api/command_line_parameters.hpp"
#include "api/internal_api_implementation.hpp"
#include "recorder/recorder.hpp"
#include "util/error.hpp"
#include "util/error_scope.hpp"
#include "util/parameter_parser.hpp"

namespace vexolan {

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
    api::builderData(*this).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
    api::builderData(*this).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
    api::builderData(*this).calibrationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int) {
    // The scale is taken from the width alone.
    api::BuilderData &settings = api::builderData(*this);
    settings.calibrationJson = json;
    settings.scaledImageWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback) {
    api::builderData(*this).mapperCallback = callback;
    return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() { return api::buildVio(*this); }

Vio::Builder Vio::Builder::setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback) {
    api::builderData(*this).autoExposureCallback = callback;
    return *this;
}

} // namespace vexolan

namespace api {
namespace {

// Applies one configuration text and rejects keys that nothing read.
template <class Add>
void applyConfiguration(odometry::Parameters &parameters, const std::string &text, Add add) {
    ParameterParser parser;
    std::istringstream stream(text);
    (parser.*add)(stream);
    parameters.parse(parser);
    parser.checkAllUsed();
}

// The record an engine is configured from: the preset one, or a fresh one with
// the configuration text applied.
std::shared_ptr<CommandLineParameters> configuredParameters(const BuilderData &settings) {
    if (settings.presetParameters) return settings.presetParameters;
    auto record = std::make_shared<CommandLineParameters>();
    if (!settings.configurationYaml.empty()) {
        applyConfiguration(record->parameters, settings.configurationYaml, &ParameterParser::addYaml);
        if (!settings.configurationJson.empty()) util::fatal("must have either calibration YAML or JSON");
    } else if (!settings.configurationJson.empty()) {
        applyConfiguration(record->parameters, settings.configurationJson, &ParameterParser::addJson);
    }
    return record;
}

// A mapper callback asks for the map, so it runs SLAM whatever the configuration
// says. A back end reset on lost tracking would start a new map under the one
// the caller is reading, so it is switched off.
void adjustForMapping(odometry::Parameters &parameters) {
    parameters.slam.useSlam = true;
    parameters.odometry.resetWhenLost = false;
}

} // namespace

BuilderData &builderData(const vexolan::Vio::Builder &builder) {
    auto *settings = dynamic_cast<BuilderData *>(builder.data.get());
    if (!settings) throw std::logic_error("Vio builder without settings");
    return *settings;
}

std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder, const BackEndFactoryMaker &backEnds) {
    // Configuration and calibration are the caller's: their errors are exceptions here.
    util::FatalErrorsThrow refusalsThrow;
    BuilderData &settings = builderData(builder);
    std::unique_ptr<vexolan::Frontend> frontend = std::move(settings.frontend);

    const std::shared_ptr<CommandLineParameters> record = configuredParameters(settings);
    if (frontend) {
        if (!settings.configurationYaml.empty()) {
            frontend->configure(settings.configurationYaml);
        } else if (!settings.configurationJson.empty()) {
            util::fatal("must use YAML config with frontend");
        }
    }

    loadCalibration(*record, settings.calibrationJson);
    if (!settings.recordingFolder.empty()) {
        // The side files are written now; the engine's own recorder writes the data stream.
        std::unique_ptr<recorder::Recorder> sideFiles =
            recorder::Recorder::build(settings.recordingFolder, record->parameters);
        sideFiles->recordCalibration(settings.calibrationJson);
        if (!settings.configurationYaml.empty()) sideFiles->recordVioConfig(settings.configurationYaml);
        if (!settings.configurationJson.empty()) sideFiles->recordConfiguration(settings.configurationJson);
    }

    InternalAPI::DebugParameters debugParameters;
    debugParameters.parameters = record->parameters;
    debugParameters.cameraScales = cameraScaleFactors(
        record->cameras, settings.scaledImageWidth, settings.cameraScales, settings.cameraImageWidths);
    debugParameters.autoExposureCallback = settings.autoExposureCallback;
    debugParameters.recordingOnly = settings.recordingOnly;
    debugParameters.recordingFolder = settings.recordingFolder;
    debugParameters.mapperCallback = settings.mapperCallback;
    if (settings.mapperCallback) adjustForMapping(debugParameters.parameters);
    return std::make_unique<InternalAPIImplementation>(
        debugParameters, std::move(frontend), record->cameras, backEnds);
}

odometry::Control::BackEndFactory filterSessionBackEnds(const odometry::Parameters &parameters,
    OutputProcessor &outputProcessor) {
    // The engine destroys its control, and with it the last back end, before
    // its parameter record and output processor.
    odometry::Control::BackEndFactory factory;
    factory.build = [&parameters, &outputProcessor] { return odometry::BackEnd::build(parameters, &outputProcessor); };
    factory.rebuild = [&parameters](std::unique_ptr<odometry::BackEnd> old) {
        return odometry::BackEnd::rebuild(parameters, std::move(old));
    };
    return factory;
}

std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder) {
    return buildVio(builder, filterSessionBackEnds);
}

} // namespace api
