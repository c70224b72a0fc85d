#ifndef VEXOLAN_REPLAY_VIDEO_PROBE_HPP
#define VEXOLAN_REPLAY_VIDEO_PROBE_HPP

#include <string>
#include <vector>

// Questions about a video file answered by the external ffprobe program. The
// path is handed over as one argument, never through a shell. A missing ffprobe
// is fatal; output that cannot be read warns, with what ffprobe said on its
// error output, and gives 0 or false.

// Marks the calling thread, while it lives, as opening the videos of a replay
// that is starting: a request to stop (util::markStopRequest) then ends the
// opening before its next probe or decoder start with util::RunStopped, as does
// a probe that the request cut short. Elsewhere (a video restarted for a new
// pass during a run) a probe and a decoder start go on, and the run ends as a
// stopped run does.
class VideoOpening {
public:
    VideoOpening();
    ~VideoOpening();
    VideoOpening(const VideoOpening &) = delete;
    VideoOpening &operator=(const VideoOpening &) = delete;
};

// Throws util::RunStopped when a request to stop came while the calling thread
// opens videos (VideoOpening).
void checkStopWhileOpening();

// Everything the program writes to standard output; fatal when it cannot be
// started. Its error output is never printed: it goes to `errors` when given
// (as one line, util::ChildProcess::errorOutput), and is dropped otherwise. A
// request to stop ends the wait for it a few seconds on (the program is
// killed), and what it wrote by then is given, unless videos are being opened
// (checkStopWhileOpening).
std::string runCommand(const std::vector<std::string> &arguments, std::string *errors = nullptr);

// The average frame rate of the video streams (the first one when there are
// several); 0 when it cannot be read or is undefined (0/0).
double probeFps(const std::string &path);

// The pixel format of the first video stream as ffprobe names it ("yuv420p", "gray", ...).
bool probePixelFormat(const std::string &path, std::string &pixelFormat);

// The size of the first video stream.
bool probeResolution(const std::string &path, int &width, int &height);

#endif
