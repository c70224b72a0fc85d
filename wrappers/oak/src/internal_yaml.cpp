#include "wrappers/oak/src/internal_yaml.hpp"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "util/parameter_parser.hpp"
#include "wrappers/oak/python/configuration_text.hpp"
#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin {

namespace {

// YAML ends a line at a line feed and at a carriage return.
void refuseLineBreak(const std::string &key, const std::string &value) {
    if (key.find_first_of("\n\r") != std::string::npos || value.find_first_of("\n\r") != std::string::npos) {
        binding::throwSdkError("line break in `%s`", key.c_str());
    }
}

// A path, read back as exactly its text.
std::string keyLine(const std::string &key, const std::string &value) {
    refuseLineBreak(key, value);
    return key + ": " + quotedYamlScalar(value) + "\n";
}

// The items of a value written as a YAML flow sequence of plain items ("[1, 2]"),
// which a key taking a list reads; none for any other value.
std::optional<std::vector<std::string>> sequenceItems(const std::string &value) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos || value[first] != '[') return std::nullopt;
    try {
        ParameterParser parser;
        std::istringstream text("value: " + value);
        parser.addYaml(text);
        return parser.get<std::vector<std::string>>("value");
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// An internal parameter: its value as a quoted scalar, which keys of every type
// read as they read the plain text, or a list as a sequence of quoted items.
std::string parameterLine(const std::string &key, const std::string &value) {
    refuseLineBreak(key, value);
    std::string written;
    if (const std::optional<std::vector<std::string>> items = sequenceItems(value)) {
        written = "[";
        for (std::size_t i = 0; i < items->size(); ++i) written += (i ? ", " : "") + quotedYamlScalar((*items)[i]);
        written += "]";
    } else {
        written = quotedYamlScalar(value);
    }
    return binding::yamlKey(key) + ": " + written + "\n";
}

} // namespace

std::string frameSubsamplingScript(std::int32_t everyNthFrame) {
    return "counter = 0\n"
           "emptyFrame = ImgFrame(0)\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
           std::to_string(everyNthFrame) +
           " == 0: node.io['out'].send(frame)\n"
           "    else:\n"
           "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
           "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
           "        if callable(s): s(frame.getTimestampDevice())\n"
           "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
           "        node.io['out'].send(emptyFrame)\n"
           "    counter = counter + 1\n";
}

std::string buildInternalYaml(const Configuration &c) {
    std::vector<std::string> presets = {"wrapper-base", "oak-d", "live"};
    if (c.fastVio) presets.push_back("fast-vio");
    std::string yaml;
    if (!c.useStereo) yaml += "useStereo: False\n";
    if (c.useFeatureTracker) yaml += "depthErrorScale: 0.1\n";
    if (c.useSlam) {
        yaml += "useSlam: True\n";
        if (c.keyframeCandidateEveryNthFrame < 1) {
            binding::throwSdkError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the device's feature tracker the Script nodes already thin out the
        // key-frame images, so the engine takes every one it gets.
        yaml += "keyframeCandidateInterval: " +
                std::to_string(c.useFeatureTracker ? 0 : c.keyframeCandidateEveryNthFrame) + "\n";
        if (!c.mapLoadPath.empty()) {
            yaml += keyLine("mapLoadPath", c.mapLoadPath);
            yaml += "fixedMap: True\n";
        } else if (!c.aprilTagPath.empty()) {
            yaml += keyLine("aprilTagPath", c.aprilTagPath);
            presets.push_back("april-tags");
        }
        if (!c.mapSavePath.empty()) {
            yaml += keyLine("mapSavePath", c.mapSavePath);
            yaml += "computeStereoPointCloud: True\n";
            yaml += "stereoPointCloudMaxDepth: 3.0\n";
            if (c.inputResolution == "800p") yaml += "stereoPointCloudStride: 10\n";
        }
    }
    if (c.useVioAutoExposure) yaml += "aeEnabled: True\n";
    for (const auto &[key, value] : c.internalParameters) {
        if (key == "isRae" || key == "useRaeBackCameras") continue;
        yaml += parameterLine(key, value);
    }
    yaml += "parameterSets: [";
    for (std::size_t i = 0; i < presets.size(); ++i) yaml += (i ? "," : "") + presets[i];
    return yaml + "]\n";
}

} // namespace vexolan::daiPlugin
