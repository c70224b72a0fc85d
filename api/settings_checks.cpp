#include "api/settings_checks.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/format.hpp"
#include "util/system.hpp"

namespace api {
namespace {

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// The drop rule of the frame trail indexes the trail with these settings.
void checkTrailThinning(const odometry::OdometryParameters &odometry) {
    const int levels = odometry.trailThinningLevels;
    const int offset = odometry.trailThinningOffset;
    const std::int64_t used = static_cast<std::int64_t>(levels) + offset;
    if (used > odometry.cameraTrailLength - 2) {
        refuse(util::format("trailThinningLevels (%d) + trailThinningOffset (%d) is %lld; with cameraTrailLength %d "
                            "it takes at most cameraTrailLength - 2 = %d",
            levels, offset, static_cast<long long>(used), odometry.cameraTrailLength, odometry.cameraTrailLength - 2));
    }
    if (offset > 0 && odometry.trailThinningStride < 1) {
        refuse(util::format("trailThinningStride: %d is out of range with trailThinningOffset %d; it takes a whole "
                            "number of at least 1 while trailThinningOffset is above 0",
            odometry.trailThinningStride, offset));
    }
}

// A key frame's result must come back while its frame is still in the camera
// trail; the SLAM bridge waits for it at most this many frames.
void checkSlamDelays(const odometry::Parameters &parameters) {
    if (!parameters.slam.useSlam) return;
    const std::int64_t needed =
        static_cast<std::int64_t>(parameters.slam.delayFrames) + parameters.slam.waitForResultsFrames + 1;
    if (parameters.odometry.cameraTrailLength > needed) return;
    refuse(util::format("cameraTrailLength: %d is out of range with SLAM on; it takes a whole number above "
                        "delayFrames (%u) + waitForResultsFrames (%u) + 1 = %lld",
        parameters.odometry.cameraTrailLength, parameters.slam.delayFrames, parameters.slam.waitForResultsFrames,
        static_cast<long long>(needed)));
}

// Whether the text starts with a number the replay's pause filter can read.
bool readsAsTime(const std::string &text) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    std::strtod(begin, &end);
    return end != begin && errno != ERANGE;
}

// The pause filter reads "kind,start,end,start,end,..." groups separated by
// colons; a group with an even number of pieces it skips with a warning.
void checkPauseData(const std::string &text) {
    std::vector<std::string> groups;
    util::split(text, groups, ':');
    for (const std::string &group : groups) {
        std::vector<std::string> pieces;
        util::split(group, pieces, ',');
        if (pieces.size() % 2 == 0) continue;
        for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
            const bool startIsTime = readsAsTime(pieces[i]);
            if (startIsTime && (pieces[i + 1] == "end" || readsAsTime(pieces[i + 1]))) continue;
            refuse(util::format("replayPauseData: %s is out of range; it takes groups kind,start,end,... separated "
                                "by colons, each time a number of seconds (the end time may be end)",
                (startIsTime ? pieces[i + 1] : pieces[i]).c_str()));
        }
    }
}

} // namespace

void checkSettingCombinations(const odometry::Parameters &parameters) {
    checkTrailThinning(parameters.odometry);
    checkSlamDelays(parameters);
    const std::string cores = util::coreListProblem(parameters.odometry.cpuAffinity);
    if (!cores.empty()) refuse("cpuAffinity: " + cores);
    checkPauseData(parameters.odometry.replayPauseData);
}

} // namespace api
