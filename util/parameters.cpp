#include "util/parameters.hpp"

#include <stdexcept>
#include <string>

#include "util/parameter_parser.hpp"
#include "util/parameter_readers.hpp"

using parameter_readers::readEnum;
using parameter_readers::readInRange;
using parameter_readers::readName;
using parameter_readers::readValue;

// kKeyDigests, kEnumValueDigests, kPresetDigests, applyPreset and applyKeys.
#include "codegen/parameter_applier.inc"

namespace odometry {

void Parameters::parse(ParameterParser &parser) {
    // The only key besides the deprecated ones that the applier names in plain text.
    const std::string presetKey = "parameterSets";
    if (parser.has(presetKey)) {
        for (const std::string &name : parser.get<std::vector<std::string>>(presetKey)) {
            bool matched = name == "none";
            // Presets are recognised by digest and tested in lookup order.
            for (int i = 0; i < kPresetCount; ++i) {
                if (digestMatches(kPresetDigests[i], name)) {
                    applyPreset(i, *this);
                    matched = true;
                }
            }
            if (!matched) throw std::invalid_argument("Unknown parameter set: " + name);
        }
    }
    applyKeys(parser, *this);
}

} // namespace odometry
