#include "api/command_line_parameters.hpp"

#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "util/parameter_parser.hpp"
#include "util/system.hpp"

namespace {

// Found by the working directory rather than given, so its refusals name it.
const char *const OPTIONS_FILE = "../data/cmd.json";

// Options only: engine keys in this file are refused by the unread-key check.
void applyOptionsFile(CommandLineOptions &options) {
    util::refuseNonFileInput(OPTIONS_FILE);
    std::ifstream file(OPTIONS_FILE);
    if (!file.is_open()) return;
    const std::string name = OPTIONS_FILE;
    if (file.peek() == std::ifstream::traits_type::eof()) {
        throw std::runtime_error("Could not read " + name + ": it is empty.");
    }
    // The refusals keep their kinds: a bad value is an invalid argument, an unread key a runtime error.
    try {
        ParameterParser parser;
        parser.addJson(file);
        options.parse(parser);
        parser.checkAllUsed();
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument(name + ": " + error.what());
    } catch (const std::runtime_error &error) {
        throw std::runtime_error(name + ": " + error.what());
    }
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
