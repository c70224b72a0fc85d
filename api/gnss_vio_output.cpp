#include "api/gnss_vio_output.hpp"

#include <vector>

#include "api/conversions.hpp"
#include "api/output_camera_pose.hpp"
#include "api/output_copy.hpp"
#include "odometry/gnss_state.hpp"
#include "util/gnss_converter.hpp"

namespace api {
namespace {

// Reads no record after construction, so a copy of a record can share it as it is.
class GnssVioOutputImpl : public RecordBoundGnssOutput {
public:
    GnssVioOutputImpl(const InternalAPI::Output &record, const vexolan::Pose &gnssPose,
        const odometry::EnuVioOutput &enu, const util::GnssConverter &converter)
        : time(record.pose.time), cameraToOutput(record.cameraToOutput), outputCameras(record.outputCameras),
          metersPerDegreeLatitude(converter.metersPerDegreeLatitude()),
          metersPerDegreeLongitude(converter.metersPerDegreeLongitude()) {
        const vexolan::Vector3d &p = gnssPose.position;
        coordinates = converter.enuToWgs(Eigen::Vector3d(p.x, p.y, p.z));
        orientation = gnssPose.orientation;
        velocity = toVector3d(enu.velocity);
        enuPositionCovariance = toArray3x3(enu.positionCovariance);
        velocityCovariance = toArray3x3(enu.velocityCovariance);
    }

    vexolan::CameraPose getEnuCameraPose(int cameraIndex, vexolan::WgsCoordinates origin) const override {
        // A flat-earth difference with the scales of the converter's origin, not of `origin`.
        vexolan::Pose pose;
        pose.time = time;
        pose.position = {(coordinates.longitude - origin.longitude) * metersPerDegreeLongitude,
            (coordinates.latitude - origin.latitude) * metersPerDegreeLatitude, coordinates.altitude - origin.altitude};
        pose.orientation = orientation;
        return outputCameraPose(pose, cameraToOutput, outputCameras, cameraIndex);
    }

    std::shared_ptr<const vexolan::GnssVioOutput> copyFor(const std::shared_ptr<const InternalAPI::Output> &) const override {
        return std::make_shared<GnssVioOutputImpl>(*this);
    }

private:
    // Copied from the record: seconds, and per camera the camera-to-output transform and the model.
    const double time;
    const std::vector<Array4x4> cameraToOutput;
    const std::vector<std::shared_ptr<const vexolan::Camera>> outputCameras;
    // At the converter's origin.
    const double metersPerDegreeLatitude;
    const double metersPerDegreeLongitude;
};

} // namespace

std::unique_ptr<vexolan::GnssVioOutput> buildGnssVioOutput(const InternalAPI::Output &record,
    const vexolan::Pose &gnssPose, const odometry::EnuVioOutput &enu, const util::GnssConverter &converter) {
    return std::make_unique<GnssVioOutputImpl>(record, gnssPose, enu, converter);
}

} // namespace api
