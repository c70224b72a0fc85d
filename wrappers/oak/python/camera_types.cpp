// Cameras and camera poses as outputs hand them out. Neither has a constructor.

#include <memory>

#include <pybind11/pybind11.h>

#include "vexolan/camera.hpp"
#include "wrappers/oak/python/conversions.hpp"
#include "wrappers/oak/python/registration.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::Camera;
using vexolan::CameraPose;

// Shared with the outputs that carry it; immutable, so Python sees no setter.
void registerCamera(py::module_ &module) {
    py::class_<Camera, std::shared_ptr<Camera>>(module, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, "
        "the camera and projection matrices correspond to the undistorted / rectified image. ")
        .def(
            "getIntrinsicMatrix", [](const Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        // The clipping distances pass through single precision, so a script gets
        // the same matrix as callers that store them as floats.
        .def(
            "getProjectionMatrixOpenGL",
            [](const Camera &camera, float nearPlane, float farPlane) {
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearPlane, farPlane));
            },
            "4x4 projection matrix for OpenGL (undistorted)");
}

// A Python CameraPose owns its copy, so its pose is a view into that copy alone.
void registerCameraPose(py::module_ &module) {
    py::class_<CameraPose>(module, "CameraPose",
        "Represents the pose (position & orientation) and other parameters of a particular camera.")
        .def_readonly("pose", &CameraPose::pose, "latest :class:`.Pose`")
        .def_property_readonly(
            "camera", [](const CameraPose &cameraPose) { return shareWithPython(cameraPose.camera); },
            ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix",
            [](const CameraPose &cameraPose) { return matrixToArray(cameraPose.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix",
            [](const CameraPose &cameraPose) { return matrixToArray(cameraPose.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera");
}

} // namespace binding
