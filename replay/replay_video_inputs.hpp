#ifndef VEXOLAN_REPLAY_REPLAY_VIDEO_INPUTS_HPP
#define VEXOLAN_REPLAY_REPLAY_VIDEO_INPUTS_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odometry/input_filter.hpp"
#include "replay/video_input.hpp"
#include "util/command_line_options.hpp"
#include "util/parameters.hpp"

// Video geometry of one replayed camera.
struct CameraVideoInfo {
    // Picture size after rescaling.
    int width = 0;
    int height = 0;
    // Size the video reports.
    int sourceWidth = 0;
    int sourceHeight = 0;
    // Output size over source size; 1 when not rescaled.
    double scale = 1;
};

// The opened video inputs of a replay and how their frames are thinned and scaled.
struct ReplayVideoInputs {
    // Keep every frameStep-th frame; -1 for all.
    int frameStep = -1;
    // By camera index.
    std::map<int, CameraVideoInfo> cameras;
    std::map<int, std::unique_ptr<VideoInput>> inputs;
};

// Opens one video input per camera of the recording (only camera 0 without
// stereo), chooses the frame step from the frame rate and the target rate, and
// rescales cameras by the target or maximum widths. Fills `cameraIndices` with
// the cameras that got an input and, when the folder has "rgb_video.mp4",
// replaces `auxiliaryVideo` with its input. The errors of createVideoInput apply;
// a camera whose pictures the folder holds only as raw frames ("data.bin",
// "data2.bin", ...) throws std::runtime_error naming that file.
std::unique_ptr<ReplayVideoInputs> openVideoInputs(const std::string &dataFolder, bool ffmpegAllowed,
    const odometry::Parameters &parameters, const CommandLineOptions &options, const odometry::InputI &input,
    std::vector<int> &cameraIndices, std::unique_ptr<VideoInput> &auxiliaryVideo);

struct CommandLineParameters;
struct ReplayBuilderData;

// The same for a replay being built: its folder and ffmpeg switch, and its record.
std::unique_ptr<ReplayVideoInputs> openVideoInputs(const ReplayBuilderData &data,
    const CommandLineParameters &parameters, const odometry::InputI &input, std::vector<int> &cameraIndices,
    std::unique_ptr<VideoInput> &auxiliaryVideo);

#endif
