#ifndef VEXOLAN_TEST_RECORDER_RECORDER_FIXTURES_HPP
#define VEXOLAN_TEST_RECORDER_RECORDER_FIXTURES_HPP

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test/support/temporary_folder.hpp"
#include "util/parameters.hpp"

namespace test_support {

inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

inline std::string readBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline odometry::Parameters recorderParameters(bool raw, const std::string &encoder = "libx264 -crf 15") {
    odometry::Parameters parameters;
    parameters.odometry.rawVideoRecording = raw;
    parameters.odometry.videoEncoderOptions = encoder;
    return parameters;
}

// A stand-in `ffmpeg` first on the PATH while the object lives: each run
// writes its arguments, one a line, to a log file of its own beside it and
// copies its input into the file of its last argument. With exitAtOnce it
// reads nothing, says why on its error output, as the real one does, and
// exits with status 3; with a Script it does what that says.
class StandInEncoder {
public:
    explicit StandInEncoder(bool exitAtOnce = false)
        : StandInEncoder(Script{exitAtOnce ? "echo '[stand-in] Unknown encoder' >&2\n"
                                             "echo '[stand-in] giving up' >&2\nexit 3\n"
                                           : "cat > \"$last\"\n"}) {}

    // Shell commands the stand-in runs after logging its arguments; "$last"
    // holds its output file.
    struct Script {
        std::string body;
    };
    explicit StandInEncoder(const Script &script) : folder("vexolan_encoder") {
        const std::string text = "#!/bin/sh\n"
                                 "if [ \"$1\" = \"-version\" ]; then exit 0; fi\n"
                                 "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"" +
                                 folder.path() + "/run.$$.log\"\nfor last in \"$@\"; do :; done\n" + script.body;
        const std::string path = folder.write("ffmpeg", text);
        ::chmod(path.c_str(), 0755);
        const char *old = std::getenv("PATH");
        oldPath = old ? old : "";
        ::setenv("PATH", (folder.path() + ":" + oldPath).c_str(), 1);
    }
    ~StandInEncoder() { ::setenv("PATH", oldPath.c_str(), 1); }

    // The arguments of each run, program name left out, by output file (the last argument).
    std::map<std::string, std::vector<std::string>> runs() const {
        std::map<std::string, std::vector<std::string>> result;
        for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("run.", 0) != 0) continue;
            const std::vector<std::string> arguments = readLines(entry.path().string());
            if (!arguments.empty()) result[arguments.back()] = arguments;
        }
        return result;
    }

private:
    TemporaryFolder folder;
    std::string oldPath;
};

// A PATH with no `ffmpeg` on it while the object lives.
class NoEncoderOnPath {
public:
    NoEncoderOnPath() : folder("vexolan_empty_path") {
        const char *old = std::getenv("PATH");
        oldPath = old ? old : "";
        ::setenv("PATH", folder.path().c_str(), 1);
    }
    ~NoEncoderOnPath() { ::setenv("PATH", oldPath.c_str(), 1); }

private:
    TemporaryFolder folder;
    std::string oldPath;
};

} // namespace test_support

#endif
