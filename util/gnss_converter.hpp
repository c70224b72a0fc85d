#ifndef VEXOLAN_UTIL_GNSS_CONVERTER_HPP
#define VEXOLAN_UTIL_GNSS_CONVERTER_HPP

#include <memory>
#include <string>

#include <Eigen/Core>

#include "vexolan/types.hpp"

namespace util {

// Converts WGS-84 fixes to metres east, north and up of a local origin and
// back, with a flat-earth (equirectangular) approximation around the first
// accepted fix. Locked: inputs and the pose history convert on different threads.
struct GnssConverter {
    virtual ~GnssConverter();
    // East, north, up in metres. A fix whose value lies outside [0, limit] when
    // limit > 0 is rejected and the previous result is returned, (0, 0, 0)
    // before any fix was accepted. The first accepted fix becomes the origin.
    virtual Eigen::Vector3d wgsToEnu(const vexolan::WgsCoordinates &fix, double value, double limit) = 0;
    // Before any fix was accepted the origin is (0, 0, 0) at the equator.
    virtual vexolan::WgsCoordinates enuToWgs(const Eigen::Vector3d &enu) const = 0;
    // The same everywhere: 111132.95277777778.
    virtual double metersPerDegreeLatitude() const = 0;
    // At the origin; that of the equator before any fix was accepted.
    virtual double metersPerDegreeLongitude() const = 0;

    static std::unique_ptr<GnssConverter> build();
};

// The square root of the Frobenius norm of the east-north block of a position
// covariance: an accuracy in metres from square metres, never negative.
double horizontalUncertainty(const Eigen::Matrix3d &covariance);

// The supported lidar sensors.
enum class LidarModel : int {
    LIVOX_MID_70 = 0,
    OUSTER_OS0_64 = 1,
    HESAI_PANDAR_XT_32 = 2,
    ROBOSENSE_M1 = 3,
    ROBOSENSE_M1_XYZIRT = 4,
};

// Exact, case-sensitive lookup of the model name; an unknown name is fatal.
LidarModel lidarModelFromName(const std::string &name);
// The calibration's name of the model, as lidarModelFromName reads it.
std::string lidarModelName(LidarModel model);

} // namespace util

#endif
