#include "wrappers/oak/src/internal_yaml.hpp"

#include <vector>

#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin {

namespace {

// YAML ends a line at a line feed and at a carriage return.
void refuseLineBreak(const std::string &key, const std::string &value) {
    if (key.find_first_of("\n\r") != std::string::npos || value.find_first_of("\n\r") != std::string::npos) {
        binding::throwSdkError("line break in `%s`", key.c_str());
    }
}

std::string keyLine(const std::string &key, const std::string &value) {
    refuseLineBreak(key, value);
    return key + ": " + value + "\n";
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
        yaml += keyLine(key, value);
    }
    yaml += "parameterSets: [";
    for (std::size_t i = 0; i < presets.size(); ++i) yaml += (i ? "," : "") + presets[i];
    return yaml + "]\n";
}

} // namespace vexolan::daiPlugin
