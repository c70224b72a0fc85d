#ifndef VEXOLAN_UTIL_COMMAND_LINE_OPTIONS_HPP
#define VEXOLAN_UTIL_COMMAND_LINE_OPTIONS_HPP

#include <string>
#include <vector>

// CommandLineOptions, generated from codegen/parameter_definitions.py.
#include "codegen/command_line_options_record.hpp"

// One row of the command-line help.
struct MainArgument {
    // The option's key, which is also its field's name.
    std::string name;
    // Empty when the option has no alias.
    std::string alias;
    // The default as the help shows it.
    std::string defaultText;
    // One line of explanation; empty for options of the hosting application.
    std::string help;
};

// The 52 options of the main program in help order; read only by the help output.
extern const std::vector<MainArgument> mainArguments;

#endif
