#include "util/command_line_options.hpp"

#include "util/parameter_parser.hpp"
#include "util/parameter_readers.hpp"

using parameter_readers::readEnum;
using parameter_readers::readValue;

// kOptionDigests, kOptionValueDigests, applyOptionKeys and mainArguments.
#include "codegen/command_line_options_applier.inc"

void CommandLineOptions::parse(ParameterParser &parser) { applyOptionKeys(parser, *this); }
