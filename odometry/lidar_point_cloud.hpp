#ifndef VEXOLAN_ODOMETRY_LIDAR_POINT_CLOUD_HPP
#define VEXOLAN_ODOMETRY_LIDAR_POINT_CLOUD_HPP

#include <vector>

#include <Eigen/Core>

namespace util {
struct LidarSample;
struct PointCloud;
} // namespace util

namespace odometry {

struct LidarCalibration;
struct Parameters;
struct VioAdapter;

// One selected return of a scan, before motion compensation.
struct LidarScratchPoint {
    // Lidar frame, metres.
    float x = 0;
    float y = 0;
    float z = 0;
    // Seconds on the engine's clock.
    double time = 0;
    float intensity = 0;
    // Unit surface normal in the lidar frame; zero when normals are off.
    float nx = 0;
    float ny = 0;
    float nz = 0;
};

// Working storage of lidarToPointCloud, kept by its owner so that warm scans do not allocate.
struct LidarScratch {
    // The selected returns, sorted by time before they are placed.
    std::vector<LidarScratchPoint> points;
    // The grid neighbourhood of one point, the point first.
    std::vector<Eigen::Vector3f> neighbourhood;
};

// Turns one scan into a cloud in the target frame of worldToTarget: every
// lidarPointStride-th column of the scan grid, within the range limits and
// outside lidarIgnoreSector, each placed with the pose interpolated from the
// adapter's trail at the point's own time (one pose per 0.5 ms of scan). The
// calibration's imuToLidar is inverted to carry lidar points into the IMU frame.
// Normals on a model other than the 32-row one are fatal. Points older than the
// oldest trail pose are dropped; at the first point later than the current pose
// the scan is cut with a warning and the centroid is left unset.
void lidarToPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &worldToTarget,
    util::PointCloud &output, const LidarCalibration &calibration, const VioAdapter &adapter,
    const Parameters &parameters, LidarScratch &scratch);

// The normal of the surface through a neighbourhood (the point included, at
// least five points): the direction of least spread, from a Jacobi SVD of the
// scatter matrix, turned towards the sensor at the origin and normalised.
bool estimateLidarNormal(const Eigen::Vector3f &point, const std::vector<Eigen::Vector3f> &neighbourhood,
    Eigen::Vector3f &normal);

} // namespace odometry

#endif
