#include "replay/video_probe.hpp"

#include <cstdio>
#include <sstream>

#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/process.hpp"
#include "util/system.hpp"

namespace {

// How many VideoOpening scopes the thread is in.
thread_local int openingDepth = 0;

// ffprobe's first arguments for one stream entry in a bare format; the path follows.
std::vector<std::string> probeCommand(const std::string &streams, const std::string &entries,
    const std::string &format, const std::string &path) {
    // Looked for once, at first use: starting the program only to ask is slow.
    static const bool found = util::commandExists("ffprobe");
    if (!found) util::fatal("`ffmpeg` must be installed.");
    // The path is a file whatever its first characters: no option, no protocol.
    return {"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries", entries, "-of", format, "-i",
        util::fileArgument(path)};
}

// The end of a warning: the output that could not be read, without its line
// end so that the warning stays one line, then what ffprobe said about it.
std::string shown(const std::string &output, const std::string &errors) {
    const std::size_t end = output.find_last_not_of(" \t\r\n");
    std::string text = end == std::string::npos ? "" : output.substr(0, end + 1);
    if (!errors.empty()) text += (text.empty() ? "(ffprobe: " : " (ffprobe: ") + errors + ")";
    return text;
}

} // namespace

VideoOpening::VideoOpening() { ++openingDepth; }

VideoOpening::~VideoOpening() { --openingDepth; }

void checkStopWhileOpening() {
    if (openingDepth > 0 && util::stopRequested()) throw util::RunStopped();
}

std::string runCommand(const std::vector<std::string> &arguments, std::string *errors) {
    checkStopWhileOpening();
    auto process = util::ChildProcess::start(arguments);
    if (!process) util::fatal("popen() failed");
    std::string text;
    if (!process->readAllUnlessStopped(text)) checkStopWhileOpening();
    process->wait();
    if (errors) *errors = process->errorOutput();
    return text;
}

double probeFps(const std::string &path) {
    std::string errors;
    const std::string text = runCommand(probeCommand(
        "v", "stream=avg_frame_rate", "default=noprint_wrappers=1:nokey=1", path), &errors);
    int numerator = 0, denominator = 0;
    // 0/0 is what ffprobe reports for a stream without a rate.
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2 || denominator == 0) {
        util::warn("Failed to extract fps information from video. fpsText: %s", shown(text, errors).c_str());
        return 0;
    }
    return static_cast<double>(numerator) / denominator;
}

bool probePixelFormat(const std::string &path, std::string &pixelFormat) {
    std::string errors;
    std::istringstream text(runCommand(probeCommand("v:0", "stream=pix_fmt", "csv=s=x:p=0", path), &errors));
    std::string word;
    if (!(text >> word)) {
        util::warn("Failed to extract pixel format information from video.%s",
            errors.empty() ? "" : (" " + shown("", errors)).c_str());
        return false;
    }
    pixelFormat = word;
    return true;
}

bool probeResolution(const std::string &path, int &width, int &height) {
    std::string errors;
    const std::string text =
        runCommand(probeCommand("v:0", "stream=width,height", "csv=s=x:p=0", path), &errors);
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) != 2) {
        util::warn("Failed to extract resolution information from video. resolutionText: %s",
            shown(text, errors).c_str());
        return false;
    }
    return true;
}
