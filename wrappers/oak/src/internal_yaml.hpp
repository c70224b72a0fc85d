#ifndef VEXOLAN_DAI_PLUGIN_INTERNAL_YAML_HPP
#define VEXOLAN_DAI_PLUGIN_INTERNAL_YAML_HPP

// The two texts a pipeline makes from its configuration: the program of the Script
// nodes that run on the device, and the configuration YAML the session's Vio is
// built from.

#include <cstdint>
#include <string>

#include "wrappers/oak/src/configuration.hpp"

namespace vexolan::daiPlugin {

// The device program that passes frames 0, N, 2N, ... unchanged from its input
// "in" to its output "out" and, for every other frame, an empty image frame with
// that frame's sequence number and device timestamp: the host gets one message per
// camera frame and image data only on key-frame candidates. N >= 1.
std::string frameSubsamplingScript(std::int32_t everyNthFrame);

// The presets and keys that follow from the configuration, one "key: value" line
// each, the internal parameters (but "isRae" and "useRaeBackCameras") in key order,
// and "parameterSets: [...]" last. Paths and internal parameter values are written
// as quoted scalars, so that each reads back as its own text ("#", ": ", quotes
// and "~" included); a parameter written as a flow sequence ("[1, 2]") stays a
// sequence, of quoted items. Throws std::runtime_error "Vexolan SDK:  error: ..."
// when SLAM is on with a key-frame interval below 1, and when a path or an
// internal parameter holds a line break.
std::string buildInternalYaml(const Configuration &configuration);

} // namespace vexolan::daiPlugin

#endif
