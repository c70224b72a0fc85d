#ifndef VEXOLAN_API_BUILDER_DATA_HPP
#define VEXOLAN_API_BUILDER_DATA_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexolan/frontend.hpp"
#include "vexolan/vio.hpp"

struct CommandLineParameters;

namespace api {

// The settings behind every vexolan::Vio::Builder.
struct BuilderData : vexolan::Vio::Builder::Data {
    // Configuration texts; at most one of the two may be given.
    std::string configurationYaml;
    std::string configurationJson;
    // The rig's calibration JSON.
    std::string calibrationJson;
    // How messages about the calibration name it: the file it was read from.
    std::string calibrationName = "calibration.json";
    // Empty: no recording.
    std::string recordingFolder;
    // The caller's feature tracking; moved into the first engine built.
    std::unique_ptr<vexolan::Frontend> frontend;
    // A record configured by the caller (the replay); when set, no configuration text is parsed.
    std::shared_ptr<CommandLineParameters> presetParameters;
    // Width the calibration is rescaled to; -1: none.
    int scaledImageWidth = -1;
    // Per camera: an intrinsics scale factor; negative: none.
    std::vector<double> cameraScales;
    // Per camera: the width of the images that will really arrive; 0 or less: not known.
    std::vector<int> cameraImageWidths;
    // Record the inputs without running the odometry.
    bool recordingOnly = false;
    // Receives the mapping outputs.
    std::function<void(std::shared_ptr<const vexolan::mapping::MapperOutput>)> mapperCallback;
    // Receives the exposure requests of the auto-exposure controller.
    std::function<void(const vexolan::AutoExposureOutput &)> autoExposureCallback;

    // What the input will hold, when it is known before the engine exists (a
    // replay reads it from its recording). Settings that such an input cannot
    // serve are refused at build; with live input nothing is assumed.
    struct KnownInput {
        // The first camera's pictures are in colour (not grey, and not missing).
        bool colourImages = false;
        // The frames come with depth images.
        bool depthImages = false;
    };
    std::optional<KnownInput> knownInput;
};

} // namespace api

#endif
