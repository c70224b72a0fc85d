#ifndef VEXOLAN_TOOLS_SYNTHETIC_GENERATOR_OPTIONS_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_GENERATOR_OPTIONS_HPP

#include "tools/synthetic/recording_writer.hpp"

#include <string>
#include <vector>

namespace synthetic {

// What the recording generator's command line asks for.
struct GeneratorCommand {
    // The recording to write.
    RecordingOptions options;
    // Output folder.
    std::string folder;
    // Only print the usage.
    bool help = false;
    // Arguments that were taken but do nothing, one sentence each, for the caller to print.
    std::vector<std::string> warnings;
};

// Parses the generator's arguments (without the program name). Throws
// std::invalid_argument with a message naming the bad argument, also for a
// vibration that the replay could not read whole or the generator cannot
// simulate faithfully.
GeneratorCommand parseGeneratorArguments(const std::vector<std::string> &arguments);

// The usage text.
std::string generatorUsage();

} // namespace synthetic

#endif
