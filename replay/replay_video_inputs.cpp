#include "replay/replay_video_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "odometry/recording_format.hpp"
#include "recorder/recording_pipe.hpp"
#include "replay/internal_replay.hpp"
#include "replay/video_probe.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace {

// Entry i of a per-camera list; cameras beyond its end take the first entry.
int perCamera(const std::vector<int> &values, int cameraIndex) {
    if (values.empty()) return -1;
    if (cameraIndex < static_cast<int>(values.size())) return values[cameraIndex];
    return values.front();
}

void refuseRawFrames(const std::string &dataFolder, int cameraIndex) {
    const std::string base = util::joinPath(dataFolder, "data");
    const std::string raw = recorder::videoStreamPath(base, cameraIndex, "bin");
    if (!util::fileExists(raw)) return;
    throw std::runtime_error(util::format("%s holds raw video frames, which a replay cannot read: encode them into %s "
                                          "(ffmpeg -f rawvideo with the pixel format, size and rate of %s.json), "
                                          "or record without rawVideoRecording.",
        raw.c_str(), recorder::videoStreamPath(base, cameraIndex, "mkv").c_str(), raw.c_str()));
}

// Video files of two containers for one camera come from two recordings made
// into one folder: the preferred one is read, but which one must not go unsaid.
void warnAboutOtherVideos(const std::string &dataFolder, int cameraIndex, const std::string &path) {
    const std::vector<std::string> videos = recordedVideoFiles(dataFolder, cameraIndex);
    if (videos.size() < 2 || videos.front() != path) return;
    std::string others;
    for (std::size_t k = 1; k < videos.size(); ++k) {
        if (k > 1) others += k + 1 == videos.size() ? " and " : ", ";
        others += videos[k];
    }
    util::warn("Camera %d has more than one video in %s: the replay reads %s (of mov, avi, mp4 and mkv the first "
               "found) and leaves %s. Remove the video that is not of this recording.",
        cameraIndex, dataFolder.c_str(), path.c_str(), others.c_str());
}

} // namespace

std::unique_ptr<ReplayVideoInputs> openVideoInputs(const std::string &dataFolder, bool ffmpegAllowed,
    const odometry::Parameters &parameters, const CommandLineOptions &options, const odometry::InputI &input,
    std::vector<int> &cameraIndices, std::unique_ptr<VideoInput> &auxiliaryVideo) {
    const odometry::TrackerParameters &tracker = parameters.tracker;
    auto result = std::make_unique<ReplayVideoInputs>();
    // Each video costs probes and a decoder start, which a request to stop skips.
    VideoOpening opening;

    // The frame limit counts recorded frames, so a frame stride stretches it.
    int maxFrames = options.maxFrames;
    if (maxFrames > 0 && tracker.replayFrameStride > 0) maxFrames *= tracker.replayFrameStride;

    const int videoCount = input.getVideoCount();
    // The first camera without a readable source (all of them after camera 0
    // only with stereo) must not have been recorded as raw frames: replay would
    // otherwise go on without its pictures.
    if (videoCount == 0 || tracker.useStereo) refuseRawFrames(dataFolder, videoCount);
    cameraIndices.clear();
    if (tracker.useStereo || videoCount < 1) {
        for (int i = 0; i < videoCount; ++i) cameraIndices.push_back(i);
    } else {
        cameraIndices.push_back(0);
    }

    for (int cameraIndex : cameraIndices) {
        VideoInputOptions video;
        video.path = input.findVideo(cameraIndex, video.isImageFolder);
        warnAboutOtherVideos(dataFolder, cameraIndex, video.path);
        video.convertToGray = tracker.replayGrayVideo;
        video.readAhead = tracker.replayVideoReadAhead;
        video.ffmpegAllowed = ffmpegAllowed;
        video.videoFilter = tracker.replayVideoFilter;
        video.preload = parameters.odometry.replayPreloadVideo;
        video.maxFrames = maxFrames;
        result->inputs[cameraIndex] = createVideoInput(video);
        result->cameras[cameraIndex] = CameraVideoInfo();
    }

    if (result->inputs.count(0)) {
        double fps = 0;
        bool known = input.estimateFps(fps);
        if (!known) known = result->inputs[0]->getFps(fps);
        if (tracker.replayFrameStride > 1) {
            result->frameStep = tracker.replayFrameStride;
        } else if (tracker.targetFrameRate > 0 && known) {
            result->frameStep = std::max(1, static_cast<int>(std::round(fps / tracker.targetFrameRate)));
        }
    }

    for (auto &[cameraIndex, camera] : result->cameras) {
        VideoInput &video = *result->inputs.at(cameraIndex);
        video.getResolution(camera.sourceWidth, camera.sourceHeight);
        camera.width = camera.sourceWidth;
        camera.height = camera.sourceHeight;
        const int target = perCamera(options.targetFrameWidthUpsample, cameraIndex);
        const int maximum = perCamera(tracker.replayTargetWidths, cameraIndex);
        // A target width scales either way; a maximum width only shrinks.
        double factor = 1;
        if (target > 0) {
            factor = static_cast<double>(target) / camera.sourceWidth;
        } else if (maximum > 0) {
            factor = std::min(static_cast<double>(maximum) / camera.sourceWidth, 1.0);
        }
        if (factor != 1) {
            // The size cv::resize gives for these scale factors.
            camera.width = cv::saturate_cast<int>(camera.sourceWidth * factor);
            camera.height = cv::saturate_cast<int>(camera.sourceHeight * factor);
            camera.scale = factor;
            video.configure(camera.width, camera.height);
        }
        checkStopWhileOpening();
        video.preload();
    }

    const std::string colourVideo = util::joinPath(dataFolder, "rgb_video.mp4");
    if (util::fileExists(colourVideo)) {
        VideoInputOptions video;
        video.path = colourVideo;
        video.convertToGray = false;
        video.readAhead = false;
        video.ffmpegAllowed = ffmpegAllowed;
        video.preload = parameters.odometry.replayPreloadVideo;
        video.maxFrames = options.maxFrames;
        auxiliaryVideo = createVideoInput(video);
    }
    return result;
}

std::unique_ptr<ReplayVideoInputs> openVideoInputs(const ReplayBuilderData &data,
    const CommandLineParameters &parameters, const odometry::InputI &input, std::vector<int> &cameraIndices,
    std::unique_ptr<VideoInput> &auxiliaryVideo) {
    return openVideoInputs(data.dataFolder, data.ffmpeg, parameters.parameters, parameters.options, input,
        cameraIndices, auxiliaryVideo);
}
