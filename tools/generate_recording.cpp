/*
 * Parses the command line, prints any warnings, then either prints the usage or writes the
 * recording and reports its size and the time taken. The exit status is 2 for rejected arguments,
 * 1 for an exception while writing and 0 otherwise. Errors and warnings go to stderr, the
 * requested usage and the summary to stdout.
 */
#include "tools/synthetic/generator_options.hpp"
#include "tools/synthetic/recording_writer.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// Writes a synthetic recording with ground truth for the main program to replay.
int main(int argc, char **argv) {
    synthetic::GeneratorCommand command;
    try {
        command = synthetic::parseGeneratorArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexolan-generate: %s\n\n%s", error.what(), synthetic::generatorUsage().c_str());
        return 2;
    }
    for (const std::string &warning : command.warnings) {
        std::fprintf(stderr, "vexolan-generate: warning: %s\n", warning.c_str());
    }
    // Has to return before the writing step, because the parser accepts a missing output folder
    // when help is requested.
    if (command.help) {
        std::printf("%s", synthetic::generatorUsage().c_str());
        return 0;
    }
    try {
        // A steady clock keeps system time adjustments out of the elapsed time.
        const auto start = std::chrono::steady_clock::now();
        const synthetic::RecordingSummary summary = synthetic::writeRecording(command.options, command.folder);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Wrote %s: %.1f s, %d frames from %d camera%s, %d IMU samples, in %.2f s\n",
            command.folder.c_str(), command.options.durationSeconds, summary.frameCount, summary.cameraCount,
            summary.cameraCount == 1 ? "" : "s", summary.imuSampleCount, seconds);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexolan-generate: %s\n", error.what());
        return 1;
    }
    return 0;
}
