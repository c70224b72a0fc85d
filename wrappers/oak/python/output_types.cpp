// Outputs and frames as callbacks deliver them. Delivered records may still be
// read by engine threads and by other callbacks, so every property returns a
// copy that Python owns, never a view that a script could write through. None of
// these classes has a constructor.

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vexolan/frame.hpp"
#include "vexolan/output.hpp"
#include "wrappers/oak/python/conversions.hpp"
#include "wrappers/oak/python/registration.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::Frame;
using vexolan::GnssVioOutput;
using vexolan::VioOutput;

// The getters are lambdas without a declared return type, so they return by value and pybind11
// moves the result into a new Python object. A def_readonly on the same members would use
// reference_internal and expose the record itself. The holder has to be a shared_ptr because
// VioOutput's globalPose returns one that shares ownership with the enclosing output.
void registerGnssVioOutput(py::module_ &module) {
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(module, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput &output) { return output.coordinates; },
            "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput &output) { return output.orientation; },
            "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput &output) { return output.velocity; }, "current :class:`.Vector3d`")
        .def_property_readonly(
            "enuPositionCovariance", [](const GnssVioOutput &output) { return output.enuPositionCovariance; },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const GnssVioOutput &output) { return output.velocityCovariance; },
            "velocity uncertainty, 3x3 covariance matrix")
        .def(
            "getEnuCameraPose",
            [](const GnssVioOutput &output, int cameraIndex, const vexolan::WgsCoordinates &origin) {
                // Reads more than this object's own fields, so it depends on the enclosing output
                // still being alive; the ownership set up by globalPose sees to that. The index is
                // passed on as given, without a range check here.
                return output.getEnuCameraPose(cameraIndex, origin);
            },
            "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
            "East-North-Up system, whose origin is at the given WGS84 coordinates.");
}

// The shared_ptr holder matches what the session's getOutput and waitForOutput and the output
// callbacks hand over, so a script can keep an output after the callback returns. Each property
// read converts again: a loop that indexes output.poseTrail[i] over 20 poses copies the whole
// trail 20 times, 400 poses in all, so read it once into a variable. Changing the returned list
// leaves the output as it was.
void registerVioOutput(py::module_ &module) {
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
        .def_property_readonly(
            "status", [](const VioOutput &output) { return output.status; }, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "pose", [](const VioOutput &output) { return output.pose; }, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance", [](const VioOutput &output) { return matrixToArray(output.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const VioOutput &output) { return matrixToArray(output.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput &output) { return output.velocity; },
            "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput &output) { return output.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "poseTrail", [](const VioOutput &output) { return output.poseTrail; },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_property_readonly(
            "tag", [](const VioOutput &output) { return output.tag; },
            "input tag from ``addTrigger``. Set to 0 for other outputs.")
        // The GNSS output's camera poses read the output record, so the object
        // handed out shares ownership of the whole output.
        .def_property_readonly(
            "globalPose",
            [](const std::shared_ptr<VioOutput> &output) -> std::shared_ptr<GnssVioOutput> {
                // pybind11 turns a null shared_ptr into None, which is what a script sees for an
                // output without GNSS data.
                if (!output->globalPose) return nullptr;
                // The aliasing constructor: the result points at the GNSS record but counts as a
                // reference to the VioOutput. The pointer from shareWithPython's temporary stays
                // valid because the output keeps its globalPose. So after g = output.globalPose
                // and del output, g.getEnuCameraPose(0, origin) still has the whole output to
                // read. The getter takes the holder instead of a plain reference because it needs
                // that ownership to share.
                return std::shared_ptr<GnssVioOutput>(output, shareWithPython(output->globalPose).get());
            },
            "Global pose, only returned if GNSS information is provided via :class:`.Session`.addGnss(...)")
        .def("getCameraPose", &VioOutput::getCameraPose,
            ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
            "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

// Frames reach Python as shared_ptr elements of the list that forwardExtendedOutputs builds, hence
// the shared_ptr holder: a frame a script keeps outlives both the list and the callback. The index
// and cameraPose are copied on each read, while the image goes through shareWithPython, as the
// outputs do.
void registerFrame(py::module_ &module) {
    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_property_readonly(
            "index", [](const Frame &frame) { return frame.index; }, "Camera index")
        .def_property_readonly(
            "cameraPose", [](const Frame &frame) { return frame.cameraPose; },
            ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly(
            "image", [](const Frame &frame) { return shareWithPython(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace binding
