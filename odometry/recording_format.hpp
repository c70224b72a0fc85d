#ifndef VEXOLAN_ODOMETRY_RECORDING_FORMAT_HPP
#define VEXOLAN_ODOMETRY_RECORDING_FORMAT_HPP

#include <string>
#include <vector>

#include "vexolan/bitmap.hpp"

// Names and files of the recording folder format, shared by the recorder that
// writes recordings and the reader that replays them.

// The name a frame line gives a pixel format. The writers first map RGBA, BGR
// and BGRA to RGB; a format without a name (FLOAT32, for example) is fatal.
std::string colorFormatToJsonl(vexolan::ColorFormat colorFormat);

// The pixel format of a name written by colorFormatToJsonl; "rgba" reads as RGB.
// Throws std::runtime_error "Unsupported recorder color format <name>" for any
// other text: a recording is outside input.
vexolan::ColorFormat colorFormatFromJsonl(const std::string &name);

// The containers a recording's video may have, in the order a replay prefers them.
inline constexpr const char *RECORDED_VIDEO_EXTENSIONS[] = {"mov", "avi", "mp4", "mkv"};

// The camera's video in the recording folder: "data" (camera 0) or "data<N+1>",
// with the first of the extensions mov, avi, mp4, mkv that opens; otherwise the
// numbered image folder "frames<N+1>" when its first image exists, which sets
// isImageFolder; otherwise empty.
std::string findRecordedVideo(const std::string &folder, int cameraIndex, bool &isImageFolder);

// Every video file of the camera in the recording folder, in the order of
// preference of findRecordedVideo: more than one means that recordings of
// different containers share the folder.
std::vector<std::string> recordedVideoFiles(const std::string &folder, int cameraIndex);

#endif
