#ifndef VEXOLAN_PYTHON_REGISTRATION_HPP
#define VEXOLAN_PYTHON_REGISTRATION_HPP

#include <pybind11/pybind11.h>

namespace binding {

// The module body: every enumeration and class in its fixed order.
void registerModule(pybind11::module_ &module);

// One class or enumeration each, into the given module.
void registerTrackingStatus(pybind11::module_ &module);
void registerColorFormat(pybind11::module_ &module);
void registerVector3d(pybind11::module_ &module);
void registerVector3f(pybind11::module_ &module);
void registerQuaternion(pybind11::module_ &module);
void registerPose(pybind11::module_ &module);
void registerWgsCoordinates(pybind11::module_ &module);
void registerGnssVioOutput(pybind11::module_ &module);
void registerCamera(pybind11::module_ &module);
void registerCameraPose(pybind11::module_ &module);
void registerVioOutput(pybind11::module_ &module);
void registerBitmap(pybind11::module_ &module);
void registerFrame(pybind11::module_ &module);
void registerReplay(pybind11::module_ &module);

// The classes of the mapping submodule, each into the submodule given.
void registerMapperOutput(pybind11::module_ &module);
void registerMap(pybind11::module_ &module);
void registerKeyFrame(pybind11::module_ &module);
void registerMesh(pybind11::module_ &module);
void registerFrameSet(pybind11::module_ &module);
void registerMappingFrame(pybind11::module_ &module);
void registerPointCloud(pybind11::module_ &module);

// The classes of the depthai submodule.
void registerConfiguration(pybind11::module_ &module);
void registerHooks(pybind11::module_ &module);
void registerPipeline(pybind11::module_ &module);
void registerSession(pybind11::module_ &module);

} // namespace binding

#endif
