#ifndef VEXOLAN_REPLAY_TRACK_SCANS_HPP
#define VEXOLAN_REPLAY_TRACK_SCANS_HPP

#include <array>
#include <map>
#include <string>
#include <vector>

#include "vexolan/types.hpp"

// One GNSS fix of a reference track.
struct GnssTrackSample {
    // Degrees.
    double latitude = 0;
    double longitude = 0;
    // Metres.
    double altitude = 0;
    // Seconds.
    double time = 0;
    // East-north-up position covariance, m², row by row.
    std::array<double, 9> covariance = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// The reference poses of a recording's data.jsonl by track type, in file order:
// 1 ground truth, 5 ARKit, 12 arengine, 13 arcore, 14 realsense, 18 zed, 6 output,
// 17 robotArm, 11 externalPose, 15 varjo, 16 vive, 19 quest and unknownPose (the
// first of these keys a line holds), 8 "gnssEnu" means, 9 altitude readings after
// the first ground-truth pose (that pose with z replaced) and 10 VPS poses. A pose
// without a position is left out after its warning. IMU and frame lines (any line
// holding "gyro", "acce" or "frames") are not parsed. Lines malformed for their
// kind are skipped and counted in one warning; a line that is not JSON throws the
// JSON library's parse error. A file that does not open gives an empty map.
std::map<int, std::vector<vexolan::Pose>> scanPoseTracks(const std::string &dataJsonlPath);

// The GNSS fixes of a recording's data.jsonl by track type, in file order: 7
// "gps", 8 "rtkgps", 9 the last fix again at each altitude reading after it, with
// that reading as its altitude. Otherwise as scanPoseTracks.
std::map<int, std::vector<GnssTrackSample>> scanGnssTracks(const std::string &dataJsonlPath);

#endif
