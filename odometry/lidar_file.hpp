#ifndef VEXOLAN_ODOMETRY_LIDAR_FILE_HPP
#define VEXOLAN_ODOMETRY_LIDAR_FILE_HPP

#include <string>
#include <vector>

#include "util/lidar_sample.hpp"

namespace odometry {

// Reads one recorded lidar scan: fixed-size little-endian records, laid out per
// sensor model, into `scan`, whose storage is reused. `scanTime` is the time of
// the recording line; `timeOffset` (seconds) shifts the scans of the one model
// whose clock needs it. False, with `scan` untouched, when the file does not
// open. Throws std::runtime_error for a model name the engine does not know.
// `buffer` holds the file's bytes between calls so that steady reading does
// not allocate.
bool readLidarFile(const std::string &path, const std::string &modelName, double scanTime,
    double timeOffset, util::LidarSample &scan, std::vector<char> &buffer);

} // namespace odometry

#endif
