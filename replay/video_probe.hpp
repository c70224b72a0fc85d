#ifndef VEXOLAN_REPLAY_VIDEO_PROBE_HPP
#define VEXOLAN_REPLAY_VIDEO_PROBE_HPP

#include <string>
#include <vector>

// Questions about a video file answered by the external ffprobe program. The
// path is handed over as one argument, never through a shell. A missing ffprobe
// is fatal; output that cannot be read warns, with what ffprobe said on its
// error output, and gives 0 or false.

// Everything the program writes to standard output; fatal when it cannot be
// started. Its error output is never printed: it goes to `errors` when given
// (as one line, util::ChildProcess::errorOutput), and is dropped otherwise.
std::string runCommand(const std::vector<std::string> &arguments, std::string *errors = nullptr);

// The average frame rate of the video streams (the first one when there are
// several); 0 when it cannot be read or is undefined (0/0).
double probeFps(const std::string &path);

// The pixel format of the first video stream as ffprobe names it ("yuv420p", "gray", ...).
bool probePixelFormat(const std::string &path, std::string &pixelFormat);

// The size of the first video stream.
bool probeResolution(const std::string &path, int &width, int &height);

#endif
