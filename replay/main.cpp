#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "api/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/output.hpp"

namespace {

// The output file of -o: one JSON line per output, written on the engine's
// output thread.
class OutputWriter {
public:
    explicit OutputWriter(const std::string &path) : path(path), file(path, std::ios::binary | std::ios::trunc) {
        if (!file) throw std::runtime_error(util::format("Could not open %s for writing.", path.c_str()));
    }

    void write(const vexolan::VioOutput &output) {
        util::StageTimer timing("output JSON");
        const std::string line = output.asJson();
        std::lock_guard<std::mutex> lock(mutex);
        file << line << '\n';
    }

    // Throws when a line could not be written.
    void close() {
        file.close();
        if (!file) throw std::runtime_error(util::format("Could not write %s.", path.c_str()));
    }

private:
    const std::string path;
    std::mutex mutex;
    std::ofstream file;
};

// Settings that the replay's configuration steps cannot express, taken from the
// main program's options; every argument also reaches the replay's own command
// line, so engine parameters given here override the recording's configuration.
ReplayBuilderData replaySettings(const std::shared_ptr<CommandLineParameters> &commandLine, int argc, char **argv) {
    const CommandLineOptions &options = commandLine->options;
    vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder();
    // Refused by the engine while it has no recorder, with a message that says so.
    if (!options.recordingPath.empty())
        vioBuilder.setRecordingFolder(options.recordingPath).setRecordingOnly(options.recordingOnly);
    // The replay turns the threaded processing off; the builder's JSON comes after
    // that. The replay runs unpaced, so frame input waits for the thread rather
    // than dropping the frames it has not reached. Both keys on the command line
    // still win.
    if (options.vioThreadMain) {
        vioBuilder.setConfigurationJSON("{\"vioThread\": \"true\", \"blockingReplay\": \"true\"}");
    }

    ReplayBuilderData data(options.inputPath, vioBuilder);
    data.customParametersPath = options.parametersPath;
    data.parameters = commandLine;
    data.argc = argc;
    data.argv = argv;
    return data;
}

// Replays the folder of -i as fast as the engine takes it, writing -o when given.
int replayMain(const std::shared_ptr<CommandLineParameters> &commandLine, int argc, char **argv) {
    const CommandLineOptions &options = commandLine->options;
    if (!options.cpuAffinityMain.empty()) util::setCpuAffinity(options.cpuAffinityMain);

    std::unique_ptr<OutputWriter> writer;
    if (!options.outputPath.empty()) writer = std::make_unique<OutputWriter>(options.outputPath);

    ReplayBuilderData data = replaySettings(commandLine, argc, argv);
    std::unique_ptr<InternalReplay> replay = buildInternalReplay(data);
    replay->setPlaybackSpeed(0.0);
    if (writer) {
        OutputWriter *target = writer.get();
        replay->setOutputCallback(
            [target](std::shared_ptr<const vexolan::VioOutput> output) { target->write(*output); });
    }
    try {
        replay->runReplay();
    } catch (...) {
        // The replay has printed the error once already.
        return 1;
    }
    // The engine is gone and every output it made has been written.
    replay.reset();
    if (writer) writer->close();
    return 0;
}

} // namespace

// The main program. Bad arguments, folders and files are reported with a
// message and a non-zero exit status.
int main(int argc, char **argv) {
    try {
        auto commandLine = std::make_shared<CommandLineParameters>(argc, argv, true);
        return replayMain(commandLine, argc, argv);
    } catch (const CommandLineParameters::HelpRequested &) {
        return 0;
    } catch (const std::exception &error) {
        util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
        return 1;
    }
}
