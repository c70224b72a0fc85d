// The order of registration is part of the module's interface: a class named in a
// signature before it is registered shows there by its native name, so the types
// come before the classes that use them, outputs before Replay, and the submodules
// last. Each row stays at its place.

#include "wrappers/oak/python/registration.hpp"

namespace binding {

void registerModule(pybind11::module_ &module) {
    registerTrackingStatus(module);  // 1  vexolan.TrackingStatus
    registerColorFormat(module);     // 2  vexolan.ColorFormat
    registerVector3d(module);        // 3  vexolan.Vector3d
    registerVector3f(module);        // 4  vexolan.Vector3f
    registerQuaternion(module);      // 5  vexolan.Quaternion
    registerPose(module);            // 6  vexolan.Pose
    registerWgsCoordinates(module);  // 7  vexolan.WgsCoordinates
    registerGnssVioOutput(module);   // 8  vexolan.GnssVioOutput
    registerCamera(module);          // 9  vexolan.Camera
    registerCameraPose(module);      // 10 vexolan.CameraPose
    registerVioOutput(module);       // 11 vexolan.VioOutput
    registerBitmap(module);          // 12 vexolan.Bitmap
    registerFrame(module);           // 13 vexolan.Frame
    registerReplay(module);          // 14 vexolan.Replay

    pybind11::module_ mapping = module.def_submodule("mapping"); // 15
    registerMapperOutput(mapping);                                  // 16 vexolan.mapping.MapperOutput
    registerMap(mapping);                                           // 17 vexolan.mapping.Map
    registerKeyFrame(mapping);                                      // 18 vexolan.mapping.KeyFrame
    registerMesh(mapping);                                          // 19 vexolan.mapping.Mesh
    registerFrameSet(mapping);                                      // 20 vexolan.mapping.FrameSet
    registerMappingFrame(mapping);                                  // 21 vexolan.mapping.Frame
    registerPointCloud(mapping);                                    // 22 vexolan.mapping.PointCloud

    pybind11::module_ depthai = module.def_submodule("depthai"); // 23
    registerConfiguration(depthai);                                 // 24 vexolan.depthai.Configuration
    registerHooks(depthai);                                         // 25 vexolan.depthai.Hooks
    registerPipeline(depthai);                                      // 26 vexolan.depthai.Pipeline
    registerSession(depthai);                                       // 27 vexolan.depthai.Session
}

} // namespace binding
