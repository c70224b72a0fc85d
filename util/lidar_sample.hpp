#ifndef VEXOLAN_UTIL_LIDAR_SAMPLE_HPP
#define VEXOLAN_UTIL_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace util {

// One lidar scan as the sensor delivered it, before any motion compensation.
struct LidarSample {
    // One return of the scan, in the lidar's own frame.
    struct Point {
        // Position, metres.
        float x = 0;
        float y = 0;
        float z = 0;
        // Absolute time of the return, seconds on the engine's clock.
        double time = 0;
        // Sensor-specific reflectivity; 0 when the sensor gives none.
        float reflectivity = 0;
        // Sensor-specific intensity; 0 when the sensor gives none.
        float intensity = 0;
        // False for a placeholder that keeps the scan grid regular where the sensor had no return.
        bool valid = true;
    };

    // A util::LidarModel value.
    std::uint32_t model = 0;
    // Start of the scan, seconds.
    double time = 0;
    // Time of the latest point, seconds.
    double lastPointTime = 0;
    // The returns in sensor order.
    std::vector<Point> points;
};

} // namespace util

#endif
