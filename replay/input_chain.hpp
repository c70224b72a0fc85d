#ifndef VEXOLAN_REPLAY_INPUT_CHAIN_HPP
#define VEXOLAN_REPLAY_INPUT_CHAIN_HPP

#include <memory>
#include <string>
#include <vector>

#include "odometry/input_filter.hpp"
#include "replay/replay_video_inputs.hpp"
#include "util/command_line_options.hpp"
#include "util/parameters.hpp"

// The replay's input chain over the recording reader, bottom to top: repeat
// (replayRepeat other than 1), image reading (always; it takes the video
// inputs), the consecutive-frame check (replayRepeat 1), frame thinning (a
// video frame step above 1), IMU thinning (replayImuStride above 1), simulated
// outages (replayPauseData not empty), skipping the start (replaySkipUntil
// above 0), the frame limit (the maxFrames option at least 0), temporal
// intensity matching (replayIntensityMatching above 0), stereo intensity
// matching (replayMatchSecondCamera with stereo and two cameras), and the
// recorded FREAK descriptors of dataFolder (recordedFreakDescriptors) and those
// of an external detector run (computeFreakDescriptors). cameraIndices belongs
// to the replay and must outlive the chain. Throws what the filters throw while
// being built (a malformed outage or descriptor layout).
std::shared_ptr<odometry::InputFilter> buildReplayInputChain(std::shared_ptr<odometry::InputFilter> reader,
    const odometry::Parameters &parameters, const CommandLineOptions &options, const std::string &dataFolder,
    std::vector<int> *cameraIndices, std::unique_ptr<ReplayVideoInputs> videoInputs);

#endif
