/*
 * Gives the base output an empty JSON form, and lets the engine's record answer camera pose and
 * JSON queries by handing its stored fields to free helper functions.
 */
#include "api/output_record.hpp"

#include "api/output_camera_pose.hpp"
#include "api/output_json.hpp"

namespace vexolan {

VioOutput::~VioOutput() = default;

std::string VioOutput::asJson() const { return {}; }

GnssVioOutput::~GnssVioOutput() = default;

} // namespace vexolan

namespace api {

vexolan::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    return outputCameraPose(pose, cameraToOutput, outputCameras, cameraIndex);
}

std::string InternalAPI::Output::asJson() const { return outputToJson(*this); }

} // namespace api
