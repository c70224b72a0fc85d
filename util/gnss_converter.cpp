#include "util/gnss_converter.hpp"

#include <cmath>
#include <mutex>

#include "util/error.hpp"

namespace util {
namespace {

constexpr double METERS_PER_DEGREE_LATITUDE = 111132.95277777778;
// Equatorial circumference in metres.
constexpr double EARTH_CIRCUMFERENCE = 40075017;

double metersPerDegreeLongitudeAt(double latitudeDegrees) {
    return std::cos(latitudeDegrees * 3.141592653589793 / 180) * EARTH_CIRCUMFERENCE / 360;
}

class GnssConverterImplementation : public GnssConverter {
public:
    Eigen::Vector3d wgsToEnu(const vexolan::WgsCoordinates &fix, double value, double limit) final {
        std::lock_guard<std::mutex> lock(mutex);
        if (limit > 0 && (value > limit || value < 0)) return lastEnu;
        if (!originSet) {
            originLatitude = fix.latitude;
            originLongitude = fix.longitude;
            originAltitude = fix.altitude;
            lonScale = metersPerDegreeLongitudeAt(originLatitude);
            originSet = true;
        }
        lastEnu = Eigen::Vector3d((fix.longitude - originLongitude) * lonScale,
            (fix.latitude - originLatitude) * METERS_PER_DEGREE_LATITUDE,
            fix.altitude - originAltitude);
        return lastEnu;
    }

    vexolan::WgsCoordinates enuToWgs(const Eigen::Vector3d &enu) const final {
        std::lock_guard<std::mutex> lock(mutex);
        vexolan::WgsCoordinates wgs;
        wgs.latitude = enu.y() / METERS_PER_DEGREE_LATITUDE + originLatitude;
        wgs.longitude = enu.x() / lonScale + originLongitude;
        wgs.altitude = enu.z() + originAltitude;
        return wgs;
    }

    double metersPerDegreeLatitude() const final { return METERS_PER_DEGREE_LATITUDE; }
    double metersPerDegreeLongitude() const final {
        std::lock_guard<std::mutex> lock(mutex);
        return lonScale;
    }

private:
    // The GNSS input converts on the input thread, the pose history on the output thread.
    mutable std::mutex mutex;
    // False until the first accepted fix.
    bool originSet = false;
    // Degrees. Until the first fix the origin is (0, 0, 0) at the equator, so
    // that the conversions stay finite.
    double originLatitude = 0;
    // Degrees.
    double originLongitude = 0;
    // Metres.
    double originAltitude = 0;
    // Metres per degree of longitude at the origin.
    double lonScale = metersPerDegreeLongitudeAt(0);
    // The last result of wgsToEnu: east, north, up in metres.
    Eigen::Vector3d lastEnu = Eigen::Vector3d::Zero();
};

} // namespace

GnssConverter::~GnssConverter() = default;

std::unique_ptr<GnssConverter> GnssConverter::build() {
    return std::make_unique<GnssConverterImplementation>();
}

double horizontalUncertainty(const Eigen::Matrix3d &covariance) {
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

namespace {

// In the order of the models' codes.
const char *const LIDAR_MODEL_NAMES[] = {"Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1",
    "RoboSense M1 XYZIRT"};
constexpr int LIDAR_MODEL_COUNT = sizeof(LIDAR_MODEL_NAMES) / sizeof(LIDAR_MODEL_NAMES[0]);

} // namespace

LidarModel lidarModelFromName(const std::string &name) {
    for (int i = 0; i < LIDAR_MODEL_COUNT; ++i) {
        if (name == LIDAR_MODEL_NAMES[i]) return static_cast<LidarModel>(i);
    }
    fatal("Unknown lidar model `%s`.", name.c_str());
}

std::string lidarModelName(LidarModel model) {
    const int code = static_cast<int>(model);
    return code >= 0 && code < LIDAR_MODEL_COUNT ? LIDAR_MODEL_NAMES[code] : "lidar model " + std::to_string(code);
}

} // namespace util
