#ifndef VEXOLAN_ODOMETRY_CONTROL_HPP
#define VEXOLAN_ODOMETRY_CONTROL_HPP

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/sample_sync.hpp"
#include "vexolan/types.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct Output;
struct Parameters;

// The single entry point of the odometry: every sensor sample enters here. It
// wires the IMU spike filters, the gyroscope/accelerometer pairing and the
// sample synchroniser, owns the back end, judges the tracking status of each
// back-end output, resets a failing back end and delivers outputs. Requests
// that touch the back end run on the processing thread, one at a time with the
// samples; when made on that thread itself they run at once.
struct Control : BackEndBase {
    // Receives each delivered output; the record is valid only during the call.
    using OutputCallback = std::function<void(const Output &)>;

    // How Control makes its back end and replaces it at a reset. The rebuild
    // takes the old back end over and destroys it after its successor exists.
    struct BackEndFactory {
        // Makes the first back end.
        std::function<std::unique_ptr<BackEnd>()> build;
        // Makes a back end from the one it replaces.
        std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd>)> rebuild;
    };

    // Replaces the back end; with keepPose the successor starts from the old
    // back end's initial position and current orientation. Nothing happens
    // before the back end has a time.
    virtual void resetBackEnd(bool keepPose) = 0;
    // One gyroscope sample: seconds, radians per second.
    virtual void addGyro(double t, const Eigen::Vector3d &angularRate) = 0;
    // One accelerometer sample: seconds, metres per second squared.
    virtual void addAcc(double t, const Eigen::Vector3d &acceleration) = 0;
    // A GNSS fix as a local east-north-up position (metres) and its covariance.
    virtual void addGnss(double t, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    // Metres; taken relative to the first reading when so configured.
    virtual void addAltitude(double t, float altitude) = 0;
    virtual void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) = 0;
    virtual void addAbsolutePose(const SampleSync::PoseSample &pose) = 0;
    // Delivers outputs that wait for the polling thread; back-end outputs are
    // delivered on the processing thread and never wait here.
    virtual void pollOutputs() = 0;
    // The frame set belongs to the odometry from now on.
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // Asks for an output at time t (seconds), returned with the tag.
    virtual void addTrigger(double t, int tag) = 0;
    // Runs the function with the back end on the processing thread and returns
    // once it has run, so the caller may read what it produced.
    virtual void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &function) = 0;
    // Ends the odometry after the last input: the "vio" thread processes what
    // can still be assembled and stops, then the back end finishes (SLAM's
    // final optimisation and saving). Throws the first error of either that
    // no call has thrown yet; the back end finishes all the same. No input may
    // follow.
    virtual void finish() = 0;

    // Copies the odometry and tracker settings it needs. Features the engine
    // does not have are refused with a fatal error naming the key to turn off.
    static std::unique_ptr<Control> build(
        const Parameters &parameters, const OutputCallback &outputCallback, BackEndFactory backEndFactory);
    // The engine's odometry: the filter session is the back end, and a reset
    // rebuilds it with the pools and debug hook of its predecessor. SLAM would
    // publish to the output processor, which must outlive the Control.
    static std::unique_ptr<Control> build(
        const Parameters &parameters, const OutputCallback &outputCallback, api::OutputProcessor *outputProcessor);
};

} // namespace odometry

#endif
