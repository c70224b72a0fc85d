#ifndef VEXOLAN_API_OUTPUT_RECORD_HPP
#define VEXOLAN_API_OUTPUT_RECORD_HPP

#include <memory>
#include <string>
#include <vector>

#include "api/conversions.hpp"
#include "api/internal_api.hpp"
#include "odometry/output.hpp"
#include "vexolan/output.hpp"

namespace api {

// The engine's output record: the public fields plus what the camera poses, the
// JSON form and the visualisations need. Records live in the pool "API output
// store"; output assembly overwrites every field on reuse.
struct InternalAPI::Output : public vexolan::VioOutput {
    vexolan::CameraPose getCameraPose(int cameraIndex) const override;
    std::string asJson() const override;

    // Pixels; -1 when no tracked camera set it.
    float focalLength = 0;
    // The tracks show no motion.
    bool stationaryVisual = false;
    // The IMU stationarity detector reports rest.
    bool stationaryImu = false;
    // Metres travelled by the IMU before this output, in 3-D and horizontally.
    double travelledDistance = 0;
    double travelledDistanceXY = 0;
    // Additive biases and accelerometer scale factors, with the diagonals of their covariances.
    vexolan::Vector3d gyroscopeBias;
    vexolan::Vector3d accelerometerBias;
    vexolan::Vector3d accelerometerTransform;
    vexolan::Vector3d gyroscopeBiasVariance;
    vexolan::Vector3d accelerometerBiasVariance;
    vexolan::Vector3d accelerometerTransformVariance;
    // Shared with the odometry output: the frame's visualisation record and the latest SLAM result.
    decltype(odometry::Output::frameVisualization) frameVisualization;
    decltype(odometry::Output::slamResult) slamResult;
    // The extended JSON fields as one compact object; empty when they are off.
    std::string extendedJson;
    // Per camera: the camera-to-output transform, row-major, and the camera model.
    std::vector<Array4x4> cameraToOutput;
    std::vector<std::shared_ptr<const vexolan::Camera>> outputCameras;
};

} // namespace api

#endif
