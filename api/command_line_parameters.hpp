#ifndef VEXOLAN_API_COMMAND_LINE_PARAMETERS_HPP
#define VEXOLAN_API_COMMAND_LINE_PARAMETERS_HPP

#include <exception>
#include <iosfwd>
#include <vector>

#include "api/camera_calibration.hpp"
#include "util/command_line_options.hpp"
#include "util/parameters.hpp"

// The parameter record of a whole run: the engine's parameters, the main
// program's options and the cameras of the calibration, built from defaults,
// "../data/cmd.json" and a command line. Shared through std::shared_ptr by the
// replay and the Vio builder.
struct CommandLineParameters {
    // First, so the record can stand wherever the engine parameters are expected.
    odometry::Parameters parameters;
    // The main program's options.
    CommandLineOptions options;
    // The calibrated cameras in index order; empty until the calibration JSON is parsed.
    std::vector<api::CameraCalibration> cameras;

    // Thrown by parseArguments once it has printed the help for -h or -help:
    // the caller ends the program (exit status 0) instead of the library.
    struct HelpRequested : std::exception {
        const char *what() const noexcept override;
    };

    // Defaults, then the options file "../data/cmd.json" relative to the working
    // directory when it opens (options only), then parseArguments. The file's
    // refusals (empty, not a JSON object of strings, a value an option does not
    // take, a key that is no option) begin with its name.
    explicit CommandLineParameters(int argc = 0, char **argv = nullptr, bool applyParameters = true);

    // Applies the arguments (after the program name) to the engine parameters
    // when applyParameters is set, then to the options; prints the help and throws
    // HelpRequested for -h or -help; otherwise, with applyParameters, rejects
    // arguments that neither applier read.
    void parseArguments(int argc, char **argv, bool applyParameters);
};

// Writes the command-line help: one row per entry of mainArguments.
void printCommandLineHelp(std::ostream &out);

#endif
