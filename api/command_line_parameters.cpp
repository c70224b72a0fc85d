#include "api/command_line_parameters.hpp"

#include <fstream>
#include <iomanip>
#include <iostream>

#include "util/parameter_parser.hpp"
#include "util/system.hpp"

namespace {

// Options only: engine keys in this file are refused by the unread-key check.
void applyOptionsFile(CommandLineOptions &options) {
    util::refuseNonFileInput("../data/cmd.json");
    std::ifstream file("../data/cmd.json");
    if (!file.is_open()) return;
    ParameterParser parser;
    parser.addJson(file);
    options.parse(parser);
    parser.checkAllUsed();
}

} // namespace

const char *CommandLineParameters::HelpRequested::what() const noexcept { return "help requested"; }

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool applyParameters) {
    applyOptionsFile(options);
    parseArguments(argc, argv, applyParameters);
}

void CommandLineParameters::parseArguments(int argc, char **argv, bool applyParameters) {
    ParameterParser parser;
    parser.addArguments(argc, argv);
    if (applyParameters) parameters.parse(parser);
    options.parse(parser);
    if (parser.has("h") || parser.has("help")) {
        printCommandLineHelp(std::cout);
        std::cout.flush();
        throw HelpRequested();
    }
    if (applyParameters) parser.checkAllUsed();
}

void printCommandLineHelp(std::ostream &out) {
    out << "Supported arguments\n";
    for (const MainArgument &argument : mainArguments) {
        const std::string &shown = argument.alias.empty() ? argument.name : argument.alias;
        out << std::setw(25) << std::right << ("-" + shown) << "   " << argument.help << " ["
            << argument.defaultText << "]\n";
    }
    out << "\n ... or any of the values in codegen/parameter_definitions\n"
        << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
        << "\n";
}
