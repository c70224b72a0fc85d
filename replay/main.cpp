#include <exception>
#include <memory>
#include <string>

#include "api/command_line_parameters.hpp"
#include "util/error.hpp"

// The main program: builds the run's parameter record from its arguments.
// Bad arguments are reported with the parser's message and a non-zero exit.
int main(int argc, char **argv) {
    try {
        auto commandLine = std::make_shared<CommandLineParameters>(argc, argv, true);
        (void)commandLine;
    } catch (const CommandLineParameters::HelpRequested &) {
        return 0;
    } catch (const std::exception &error) {
        util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
        return 1;
    }
    return 0;
}
