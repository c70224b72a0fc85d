#ifndef VEXOLAN_ODOMETRY_FRONT_END_HPP
#define VEXOLAN_ODOMETRY_FRONT_END_HPP

#include <memory>

#include <Eigen/Core>

namespace odometry {

class FrameVisualization;
struct ImuPair;
struct Output;
struct Parameters;

// The low-latency front end: it answers an output request (a frame's time or a
// trigger) as soon as an IMU pair covering that time has arrived, by carrying
// the last back-end output forward with the IMU, instead of waiting for the back
// end to process the frame. Inputs may come from several threads; finished
// outputs are drained by one polling thread, which never waits for the inputs.
struct FrontEnd {
    virtual ~FrontEnd();
    // Propagates the served state with one IMU pair and answers what it covers.
    virtual void addImu(const ImuPair &pair) = 0;
    // A new state to propagate from, once the IMU has passed its time. Outputs
    // based on it are delivered only when deliver is set (or was set on the
    // previous one, so that the output where delivery stops still goes out).
    // Its visualisation record, which the back end has filled with the frame's
    // overlays, goes with the next emitted output that has no record of its own.
    virtual void addBackEndOutput(const Output &output, bool deliver) = 0;
    // Seconds subtracted from frame times; read and written atomically.
    virtual void setTimeShift(double shift) = 0;
    // Asks for an output at a frame's time t (seconds, before the time shift).
    // A visualisation record given here travels with the output of exactly that
    // time, as it is (nothing fills it on the way); the caller's pointer is emptied.
    virtual void addFrame(double t, int tag, std::unique_ptr<FrameVisualization> &visualization) = 0;
    // Asks for an output at time t (seconds).
    virtual void addTrigger(double t, int tag) = 0;
    // Moves the oldest finished output into out; false when there is none.
    virtual bool popOutput(Output &out) = 0;

    // Copies the parameters; a smoothing divisor of 0 or less with smoothing on is fatal.
    static std::unique_ptr<FrontEnd> build(const Parameters &parameters);
};

// exp(-dt/2 Omega(w)) in closed form, where Omega(w) is the matrix of left
// multiplication by the pure quaternion (0, w), w first: the step that turns a
// w-first orientation by the angular rate w (radians per second) over dt seconds.
Eigen::Matrix4d orientationStep(const Eigen::Vector3d &angularRate, double dt);

} // namespace odometry

#endif
