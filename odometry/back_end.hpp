#ifndef VEXOLAN_ODOMETRY_BACK_END_HPP
#define VEXOLAN_ODOMETRY_BACK_END_HPP

#include <functional>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"

namespace api {
class OutputProcessor;
}
namespace slam {
struct Slam;
}

namespace odometry {

class DebugAPI;
struct Parameters;

// What the odometry control and its back end both answer: requests that reach
// the estimator from outside its processing.
struct BackEndBase {
    virtual ~BackEndBase();
    // Freezes the IMU bias estimates from now on.
    virtual void lockBiases() = 0;
    // Conditions the estimator on its newest trail pose, at once.
    virtual void conditionOnLastPose() = 0;
    // Keeps a copy of the hook, so the caller's may go once the call is made;
    // its sink, when it has one, receives the debug reports while it stays connected.
    virtual void connectDebugAPI(DebugAPI &debug) = 0;
    // One human-readable line on the estimator's state.
    virtual std::string getStatusString() const = 0;
};

// The estimator behind the odometry control. Every operation runs on the
// processing thread, one synchronised sample at a time; it has no lock of its own.
struct BackEnd : BackEndBase {
    // Processes one synchronised sample. 0: no new output; 1: the record holds
    // a new output; 2: as 1, and the frame also went to SLAM.
    virtual int processSample(SyncedSample &sample, Output &output) = 0;
    // One absolute pose from outside; only once getTime has succeeded.
    virtual void addPoseSamples(const SampleSync::PoseSample &sample) = 0;
    // Fills the record with the output at the current time; with atTime the pose
    // is moved back to time t (seconds) along the pose trail.
    virtual void getTriggerOutput(double t, Output &output, bool atTime) = 0;
    // The pose the estimator anchors to when it initialises; orientation w first.
    virtual void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    // False before the estimator is initialised; otherwise its time in seconds.
    virtual bool getTime(double &t) const = 0;
    // Estimated camera-IMU time offset, seconds; 0 when not estimated.
    virtual double getTimeOffset() const = 0;
    // The position a rebuilt successor anchors to.
    virtual Eigen::Vector3d getInitialPosition() const = 0;
    // Current orientation, local to world, w first.
    virtual Eigen::Vector4d getOrientation() const = 0;
    // The full state covariance. Only estimators with a full filter state
    // answer the three below; the base bodies fail an internal check.
    virtual Eigen::MatrixXd getStateCovariance() const;
    // First state index of the 3-D points kept in the state.
    virtual int getPointStateIndex() const;
    // The inertial block of the state and its covariance, as used for outputs.
    virtual void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const;
    // Ends the estimator's work after the last sample: what it hands on at the
    // end (SLAM's final optimisation and saving) is done here, and an error
    // that one of its threads kept and no call has thrown yet is thrown. The
    // base body has nothing to finish.
    virtual void finish();

    // The filter session, with a new session context: empty pools and no hook.
    // The output processor receives what SLAM publishes; neither it nor the
    // record is owned, and both must outlive every back end made from them.
    static std::unique_ptr<BackEnd> build(const Parameters &parameters, api::OutputProcessor *outputProcessor);
    // As build, with SLAM on the back end of every filter session over the
    // context (this one and its rebuilt successors) made by slamFactory.
    static std::unique_ptr<BackEnd> build(const Parameters &parameters, api::OutputProcessor *outputProcessor,
        std::function<std::unique_ptr<slam::Slam>()> slamFactory);
    // A new filter session that takes the old one's context over (its pools,
    // output processor and debug hook); the old one is destroyed once its
    // successor exists.
    static std::unique_ptr<BackEnd> rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> old);
};

} // namespace odometry

#endif
