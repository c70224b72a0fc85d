// The enumerations and small value types. Data members are properties whose
// getters return the member itself, tied to its owner (pybind11's reference_internal),
// so that `pose.position.x = 1` moves the pose; setters copy.

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vexolan/bitmap.hpp"
#include "vexolan/types.hpp"
#include "wrappers/oak/python/conversions.hpp"
#include "wrappers/oak/python/registration.hpp"

namespace binding {

namespace py = pybind11;
using namespace vexolan;

// Enumerations are not arithmetic: a member equals only a member of its own type,
// has no ordering, and is reached only through its class.
void registerTrackingStatus(py::module_ &module) {
    py::enum_<TrackingStatus>(module, "TrackingStatus")
        .value("INIT", TrackingStatus::INIT)
        .value("TRACKING", TrackingStatus::TRACKING)
        .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);
}

// BGR, BGRA and FLOAT32 have no members: they never reach Python as pixel formats.
void registerColorFormat(py::module_ &module) {
    py::enum_<ColorFormat>(module, "ColorFormat")
        .value("NONE", ColorFormat::NONE)
        .value("GRAY", ColorFormat::GRAY)
        .value("RGB", ColorFormat::RGB)
        .value("RGBA", ColorFormat::RGBA)
        .value("GRAY16", ColorFormat::GRAY16);
}

void registerVector3d(py::module_ &module) {
    py::class_<Vector3d, std::shared_ptr<Vector3d>>(module, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
        "Each property is a ``float``.")
        .def(py::init<>())
        .def(py::init<double, double, double>())
        .def_readwrite("x", &Vector3d::x)
        .def_readwrite("y", &Vector3d::y)
        .def_readwrite("z", &Vector3d::z);
}

// Values are rounded to single precision on the way in.
void registerVector3f(py::module_ &module) {
    py::class_<Vector3f, std::shared_ptr<Vector3f>>(module, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init<>())
        .def(py::init<float, float, float>())
        .def_readwrite("x", &Vector3f::x)
        .def_readwrite("y", &Vector3f::y)
        .def_readwrite("z", &Vector3f::z);
}

// No constructor: quaternions come from outputs and from Pose.fromMatrix.
void registerQuaternion(py::module_ &module) {
    py::class_<Quaternion>(module, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.")
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z);
}

// No constructor: poses come from outputs and from fromMatrix.
void registerPose(py::module_ &module) {
    py::class_<Pose>(module, "Pose",
        "Represents the pose (position & orientation) of a device at a given time. This typically "
        "corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of "
        "the cameras. ")
        .def_readwrite("time", &Pose::time,
            "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_readwrite("position", &Pose::position, ":class:`.Vector3d` position of the IMU / camera")
        .def_readwrite("orientation", &Pose::orientation,
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose &pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        .def_static("fromMatrix", &Pose::fromMatrix,
            "Create a pose from a timestamp and 4x4 local-to-world matrix");
}

void registerWgsCoordinates(py::module_ &module) {
    py::class_<WgsCoordinates>(module, "WgsCoordinates",
        "Global position in WGS-84 coordinates: latitude and longitude in degrees, altitude in "
        "meters. Each property is a ``float``.")
        .def(py::init<>())
        .def_readwrite("latitude", &WgsCoordinates::latitude)
        .def_readwrite("longitude", &WgsCoordinates::longitude)
        .def_readwrite("altitude", &WgsCoordinates::altitude);
}

} // namespace binding
