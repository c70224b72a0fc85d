#ifndef VEXOLAN_ODOMETRY_RECORDING_FORMAT_HPP
#define VEXOLAN_ODOMETRY_RECORDING_FORMAT_HPP

#include <cstddef>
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

// The largest camera index that a recording's frame lines may give: cameras 0 to 4,
// whose videos are "data" to "data5" and descriptor folders "freak1" to "freak5".
inline constexpr int MAX_CAMERA_INDEX = 4;

// Beyond what any IMU measures: the replay drops samples past these as glitches,
// not motion. Angular rate, rad/s, and specific force, m/s².
inline constexpr double MAX_IMU_ANGULAR_RATE = 50.0;
inline constexpr double MAX_IMU_ACCELERATION = 500.0;

// The containers a recording's video may have, in the order a replay prefers them.
inline constexpr const char *RECORDED_VIDEO_EXTENSIONS[] = {"mov", "avi", "mp4", "mkv"};

// The camera's video in the recording folder: "data" (camera 0) or "data<N+1>",
// with the first of the extensions mov, avi, mp4, mkv that opens; otherwise the
// numbered image folder "frames<N+1>" when its first image exists, which sets
// isImageFolder; otherwise empty.
std::string findRecordedVideo(const std::string &folder, int cameraIndex, bool &isImageFolder);

// The picture of frame `index` in a camera's picture folder: "<folder>/00000012.png".
std::string recordedPicturePath(const std::string &folder, std::size_t index);

// Every video file of the camera in the recording folder, in the order of
// preference of findRecordedVideo: more than one means that recordings of
// different containers share the folder.
std::vector<std::string> recordedVideoFiles(const std::string &folder, int cameraIndex);

#endif
