#ifndef VEXOLAN_UTIL_LIDAR_SAMPLE_HPP
#define VEXOLAN_UTIL_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace util {

// One return of a lidar scan, as the sensor delivered it.
struct LidarPoint {
    // Position in the lidar's frame, metres.
    float x = 0;
    float y = 0;
    float z = 0;
    // Time of the return, seconds, on the clock of the IMU samples.
    double time = 0;
    // The sensor's own 16-bit tag of the return (the laser ring on multi-row sensors); not read.
    std::uint16_t ring = 0;
    // Return strength in the sensor's units.
    float intensity = 0;
    // 0 when the laser saw no return.
    std::uint8_t valid = 0;
};

// One lidar scan. A default record is all zero, the state the scan pool hands out.
struct LidarSample {
    // A util::LidarModel value; it selects the scan grid and the calibration entry.
    std::uint32_t model = 0;
    // Time of the scan, seconds; the synchroniser orders and ages scans by it.
    double time = 0;
    // Time of the latest return in the scan, seconds.
    double lastPointTime = 0;
    // The returns, column by column of the scan grid.
    std::vector<LidarPoint> points;
};

} // namespace util

#endif
