#include "util/command_line_options.hpp"

#include <stdexcept>

#include "util/parameter_parser.hpp"
#include "util/parameter_readers.hpp"
#include "util/system.hpp"

using parameter_readers::readEnum;
using parameter_readers::readInRange;
using parameter_readers::readName;
using parameter_readers::readValue;

// kOptionDigests, kOptionValueDigests, applyOptionKeys and mainArguments.
#include "codegen/command_line_options_applier.inc"

void CommandLineOptions::parse(ParameterParser &parser) {
    applyOptionKeys(parser, *this);
    // The main program binds its thread to these cores once the run is set up;
    // a list that cannot bind is refused with the other option values.
    const std::string problem = util::coreListProblem(cpuAffinityMain);
    if (!problem.empty()) throw std::invalid_argument("cpuAffinityMain: " + problem);
}
