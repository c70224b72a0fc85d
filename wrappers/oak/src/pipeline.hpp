#ifndef VEXOLAN_DAI_PLUGIN_PIPELINE_HPP
#define VEXOLAN_DAI_PLUGIN_PIPELINE_HPP

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/node_handle.hpp"

namespace vexolan::mapping {
struct MapperOutput;
}

namespace vexolan::daiPlugin {

class Session;

// The device graph of a configuration, built into the caller's `depthai.Pipeline`:
// IMU, cameras, stereo depth, feature tracker, key-frame scripts and the
// "vexolan_..." XLink streams; with the internal YAML, the hooks and the mapper
// callback a session is started from. Members are public: a caller may still
// change nodes and members before the device starts.
class Pipeline {
public:
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

    // Building throws std::runtime_error "Vexolan SDK:  error: ..." for a refused
    // configuration; a failing `depthai` call raises its Python error. Nodes added
    // before a failure stay in the DepthAI pipeline.
    explicit Pipeline(pybind11::object pipeline);
    Pipeline(pybind11::object pipeline, const Configuration &configuration);
    Pipeline(pybind11::object pipeline, const Configuration &configuration, MapperCallback onMapperOutput);
    Pipeline(Pipeline &&other);
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // A session on a `depthai.Device` running this graph, from the pipeline's state
    // of now; defined with the session.
    std::unique_ptr<Session> startSession(pybind11::object device);

    // Copy of the given configuration; SLAM on with a mapper callback or AprilTags.
    Configuration configuration;
    ImuNode imu;
    MonoCameraNode monoLeft;
    MonoCameraNode monoRight;
    // monoLeft and monoRight with stereo; monoRight and monoLeft without.
    MonoCameraNode monoPrimary;
    MonoCameraNode monoSecondary;
    ColorCameraNode color;
    // Colour preview to GRAY8 for the feature tracker.
    ImageManipNode imageManip;
    StereoDepthNode stereo;
    FeatureTrackerNode featureTracker;
    // Key-frame sub-sampling of primary and secondary frames.
    ScriptNode primaryScript;
    ScriptNode secondaryScript;
    // Camera control from the host.
    XLinkNode xinControl;
    XLinkNode xoutImu;
    // xoutPrimary or xoutSecondary, by which is the left camera.
    XLinkNode xoutLeft;
    XLinkNode xoutRight;
    XLinkNode xoutPrimaryScript;
    XLinkNode xoutSecondaryScript;
    XLinkNode xoutPrimary;
    XLinkNode xoutSecondary;
    XLinkNode xoutFeatures;
    XLinkNode xoutDepth;
    // IMU to left camera (row-major, metres); all zeros means the board's default.
    std::array<std::array<double, 4>, 4> imuToCameraLeft{};
    // The internal YAML the session's Vio is configured with.
    std::string vexolanConfigurationYAML;
    Hooks hooks;
    MapperCallback onMapperOutput;
};

// The device stream name of a suffix: "vexolan_" + suffix.
std::string streamName(const std::string &suffix);

} // namespace vexolan::daiPlugin

#endif
