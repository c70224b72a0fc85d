#include "odometry/front_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "odometry/imu_pairing.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Hamilton product, w first.
Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return Eigen::Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3)); }

// q / |q|, or q itself when its norm is 0.
Eigen::Vector4d normalizedOrSelf(const Eigen::Vector4d &q) {
    const double norm = q.norm();
    return norm > 0 ? Eigen::Vector4d(q / norm) : q;
}

// The propagated state at one instant.
struct PropagatedState {
    // Seconds.
    double time = 0;
    // Odometry world frame, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w first; all zeros marks the zero state: nothing to serve.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    // Metres per second.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Radians per second, world frame.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    // Metres per second squared, world frame, gravity included.
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();

    bool isZero() const { return orientation.isZero(0); }
};

// a - b; the orientation turns a's into b's: b ⊗ conj(a).
PropagatedState stateDifference(const PropagatedState &a, const PropagatedState &b) {
    PropagatedState d;
    d.time = 0;
    d.position = a.position - b.position;
    d.velocity = a.velocity - b.velocity;
    d.angularVelocity = a.angularVelocity - b.angularVelocity;
    d.acceleration = a.acceleration - b.acceleration;
    d.orientation = normalizedOrSelf(multiply(b.orientation, conjugate(a.orientation)));
    return d;
}

// Dead reckoning with the IMU from a back-end output, with an optional
// correction that fades out so that a new back-end output does not make the
// served pose jump.
class ImuPropagator {
public:
    explicit ImuPropagator(double gravityMagnitude) : gravity(0, 0, -gravityMagnitude) {
        state.orientation = Eigen::Vector4d(1, 0, 0, 0);
    }

    void reset(const Output &output) {
        state.time = output.time;
        state.position = output.getPosition();
        state.orientation = output.getOrientation();
        state.velocity = output.getVelocity();
        state.angularVelocity = output.angularVelocity.cast<double>();
        state.acceleration = output.acceleration.cast<double>();
        accelerometerBias = output.accelerometerBias;
        gyroscopeBias = output.gyroscopeBias;
        correction.orientation.setZero();
    }

    void integrate(const ImuPair &pair) {
        const double dt = pair.time - state.time;
        state.time = pair.time;
        if (dt <= 0) return;
        const Eigen::Vector3d omega = pair.gyroscope - gyroscopeBias;
        const Eigen::Vector4d q = orientationStep(omega, dt) * state.orientation;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
        state.position += dt * state.velocity;
        state.acceleration = R.transpose() * (pair.accelerometer - accelerometerBias) + gravity;
        state.velocity += dt * state.acceleration;
        // Not renormalised: the closed-form step keeps the norm to rounding.
        state.orientation = q;
        state.angularVelocity = R.transpose() * omega;
        if (correctionRemaining > 0) {
            correctionRemaining -= dt;
            if (correctionRemaining <= 0) {
                correctionRemaining = 0;
                correction.orientation.setZero();
            }
        }
    }

    // The state with the remaining share of the correction added.
    PropagatedState blendedState() const {
        if (correction.isZero()) return state;
        const double f = correctionRemaining / correctionDuration;
        PropagatedState blended = state;
        blended.position = state.position + f * correction.position;
        blended.velocity = state.velocity + f * correction.velocity;

        // Slerp from the identity to the correction rotation by f.
        const Eigen::Vector4d &c = correction.orientation;
        const double dot = c(0);
        double identityWeight = 1 - f;
        double correctionWeight = f;
        if (std::abs(dot) < 0.9999999999999998) {
            const double theta = std::acos(std::abs(dot));
            const double sinTheta = std::sin(theta);
            identityWeight = std::sin((1 - f) * theta) / sinTheta;
            correctionWeight = std::sin(f * theta) / sinTheta;
        }
        if (dot < 0) identityWeight = -identityWeight;
        const Eigen::Vector4d s = identityWeight * Eigen::Vector4d(1, 0, 0, 0) + correctionWeight * c;

        blended.orientation = normalizedOrSelf(multiply(conjugate(s), state.orientation));
        blended.angularVelocity = util::quaternionToRotationMatrix(blended.orientation).transpose() *
                                  util::quaternionToRotationMatrix(state.orientation) * state.angularVelocity;
        return blended;
    }

    // Starts fading out from the old state into the current one over duration seconds.
    void startCorrection(const PropagatedState &difference, double duration) {
        correction = difference;
        correctionDuration = duration;
        correctionRemaining = duration;
    }

    void dropCorrection() { correction.orientation.setZero(); }

private:
    PropagatedState state;
    // Zero orientation: no correction.
    PropagatedState correction;
    // Seconds.
    double correctionDuration = 1.0;
    double correctionRemaining = 0;
    // World frame, metres per second squared.
    Eigen::Vector3d gravity;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
};

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters &parameters)
        : parameters(parameters.odometry), propagator(parameters.odometry.gravity) {}

    void addImu(const ImuPair &pair) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        newestImuTime = std::max(newestImuTime, pair.time);
        imuBuffer.push_back(pair);
        process();
    }

    void addBackEndOutput(const Output &output, bool first) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        pendingBackEndOutputs.push_back({output, first});
        process();
    }

    void setTimeShift(double shift) override { timeShift.store(shift); }

    void addFrame(double t, int tag, std::unique_ptr<FrameVisualization> &visualization) override {
        addRequest(t - timeShift.load(), tag, std::move(visualization));
    }

    void addTrigger(double t, int tag) override { addRequest(t, tag, nullptr); }

    bool popOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (readyOutputs.empty()) return false;
        out = std::move(readyOutputs.front());
        readyOutputs.pop_front();
        return true;
    }

private:
    struct Request {
        double time;
        std::int32_t tag;
    };
    struct PendingVisualization {
        double time;
        std::unique_ptr<FrameVisualization> record;
    };
    struct BackEndOutput {
        Output output;
        bool first;
    };

    // The heap keeps the earliest request on top.
    static bool later(const Request &a, const Request &b) { return a.time > b.time; }

    void pushRequest(const Request &request) {
        requests.push_back(request);
        std::push_heap(requests.begin(), requests.end(), later);
    }

    void popRequest() {
        std::pop_heap(requests.begin(), requests.end(), later);
        requests.pop_back();
    }

    void addRequest(double time, int tag, std::unique_ptr<FrameVisualization> record) {
        std::lock_guard<std::mutex> lock(inputMutex);
        if (record) pendingVisualizations.push_back({time, std::move(record)});
        newestRequestTime = std::max(newestRequestTime, time);
        pushRequest({time, tag});
        process();
    }

    // Runs at the end of every input, with the input mutex held.
    void process() {
        while (!pendingBackEndOutputs.empty() &&
               newestImuTime - parameters.frontEndOutputDelay > pendingBackEndOutputs.front().output.time) {
            handleBackEndOutput(pendingBackEndOutputs.front());
            pendingBackEndOutputs.pop_front();
        }
        if (!hasBackEndOutput) return;
        if (!requests.empty()) {
            emitOutput();
        } else {
            // Keeps the propagation close to the newest request so that the next one costs little.
            stateAt(newestRequestTime);
        }
    }

    void handleBackEndOutput(BackEndOutput &pending) {
        const Output &output = pending.output;
        const double lastEmitted = lastOutputTime;
        const double oldestKept = hasBackEndOutput ? lastBackEndOutput.time : output.time;
        while (!requests.empty() && requests.front().time < oldestKept) popRequest();
        while (!requests.empty() && requests.front().time < output.time) {
            if (requests.front().time < lastOutputTime) {
                util::warn("unexpected trigger time, discarding");
                popRequest();
            } else if (!emitOutput()) {
                util::warn("discarding trigger %g", requests.front().time);
                popRequest();
            }
        }

        double duration = 0;
        if (parameters.frontEndSmoothing && lastEmitted >= 0) {
            duration = (output.time - lastBackEndOutput.time) / parameters.frontEndSmoothingTime;
        }
        rebase(output, duration, parameters.frontEndSmoothingLimit);

        lastBackEndOutput = std::move(pending.output);
        lastBackEndFirst = pending.first;
        hasBackEndOutput = true;
        // The frame's picture with the overlays the back end drew into it. The
        // output of that frame has usually gone out already, served from the
        // IMU before the back end reached the frame, so the picture travels
        // with the next output; it is never older than the outputs handled above.
        if (lastBackEndOutput.frameVisualization) {
            processedVisualization = std::move(lastBackEndOutput.frameVisualization);
        }
        // The back end's point list may be shared with outputs already handed
        // on; the emitted outputs get a copy of their own, whose pixels do not
        // belong to the propagated instants.
        if (lastBackEndOutput.pointCloud) {
            auto points = std::make_shared<std::vector<PointFeature>>(*lastBackEndOutput.pointCloud);
            for (PointFeature &point : *points) point.pixel = {-1.0f, -1.0f};
            lastBackEndOutput.pointCloud = std::move(points);
        }
    }

    // Moves the propagation onto the back-end output, integrating again the
    // pairs after it that the old propagation had already integrated.
    void rebase(const Output &output, double duration, double largestSmoothedJump) {
        std::size_t i = 0;
        while (i < imuBuffer.size() && output.time > imuBuffer[i].time) {
            if (propagationInitialized && integratedCount == i) {
                propagator.integrate(imuBuffer[i]);
                integratedCount++;
            }
            i++;
        }
        imuBuffer.erase(imuBuffer.begin(), imuBuffer.begin() + static_cast<std::ptrdiff_t>(i));

        if (integratedCount < i) {
            integratedCount = 0;
            propagator.reset(output);
        } else {
            integratedCount -= i;
            const PropagatedState old = propagator.blendedState();
            propagator.reset(output);
            for (std::size_t k = 0; k < integratedCount; ++k) propagator.integrate(imuBuffer[k]);
            if (duration > 0) {
                const PropagatedState current = propagator.blendedState();
                const PropagatedState difference = stateDifference(old, current);
                if (largestSmoothedJump * largestSmoothedJump > difference.position.squaredNorm()) {
                    propagator.startCorrection(difference, duration);
                } else {
                    // Too large to hide: the served pose jumps.
                    propagator.dropCorrection();
                }
            }
        }
        propagationInitialized = true;
    }

    // The propagated state at the newest IMU pair before x (not interpolated),
    // or the zero state when there is none yet.
    PropagatedState stateAt(double x) {
        if (!propagationInitialized || integratedCount == imuBuffer.size()) return PropagatedState();
        if (imuBuffer[integratedCount].time >= x) {
            const PropagatedState s = propagator.blendedState();
            if (integratedCount > 0 && x > imuBuffer[integratedCount - 1].time) return s;
            if (!s.isZero() && x >= s.time) return s;
            return PropagatedState();
        }
        while (integratedCount < imuBuffer.size() && x > imuBuffer[integratedCount].time) {
            propagator.integrate(imuBuffer[integratedCount]);
            integratedCount++;
        }
        return propagator.blendedState();
    }

    // Answers the earliest request when the IMU covers it.
    bool emitOutput() {
        const Request request = requests.front();
        const PropagatedState s = stateAt(request.time);
        if (s.isZero() || request.time > newestImuTime) return false;

        Output out = lastBackEndOutput;
        const bool first = lastBackEndFirst;
        lastOutputTime = request.time;
        out.setPosition(s.position);
        out.setOrientation(s.orientation);
        out.setVelocity(s.velocity);
        out.angularVelocity = s.angularVelocity.cast<float>();
        out.acceleration = s.acceleration.cast<float>();
        out.time = request.time;
        out.tag = request.tag;
        out.globalPose.reset();
        out.frameVisualization.reset();
        while (!pendingVisualizations.empty() && pendingVisualizations.front().time <= request.time) {
            if (pendingVisualizations.front().time == request.time) {
                out.frameVisualization = std::move(pendingVisualizations.front().record);
            }
            pendingVisualizations.pop_front();
        }
        if (!out.frameVisualization && processedVisualization) {
            out.frameVisualization = std::move(processedVisualization);
        }
        popRequest();

        if (first || previousFirst) {
            std::lock_guard<std::mutex> lock(outputMutex);
            readyOutputs.push_back(std::move(out));
        }
        previousFirst = first;
        return true;
    }

    const OdometryParameters parameters;
    // IMU pairs not older than the last back-end output, in arrival order.
    std::vector<ImuPair, Eigen::aligned_allocator<ImuPair>> imuBuffer;
    // How many leading pairs of the buffer the propagator has integrated.
    std::size_t integratedCount = 0;
    ImuPropagator propagator;
    bool propagationInitialized = false;
    // Pending requests, a min-heap by time.
    std::vector<Request> requests;
    std::deque<PendingVisualization> pendingVisualizations;
    // The record of the newest handled back-end output, filled by the back end,
    // waiting for the next emitted output; a newer one replaces it.
    std::shared_ptr<FrameVisualization> processedVisualization;
    // Seconds.
    double newestImuTime = -1e100;
    double newestRequestTime = -1e100;
    double lastOutputTime = -1e100;
    std::atomic<double> timeShift{0.0};
    bool previousFirst = false;
    Output lastBackEndOutput;
    bool lastBackEndFirst = false;
    std::deque<BackEndOutput> pendingBackEndOutputs;
    bool hasBackEndOutput = false;
    // Guards everything but the finished outputs; taken before outputMutex.
    std::mutex inputMutex;
    std::mutex outputMutex;
    std::deque<Output> readyOutputs;
};

} // namespace

FrontEnd::~FrontEnd() = default;

Eigen::Matrix4d orientationStep(const Eigen::Vector3d &w, double dt) {
    Eigen::Matrix4d omega;
    omega << 0, -w(0), -w(1), -w(2),
             w(0), 0, -w(2), w(1),
             w(1), w(2), 0, -w(0),
             w(2), -w(1), w(0), 0;
    // Omega^2 = -|w|^2 I, so the exponential's series folds into a cosine and a sine.
    const double rate = w.norm();
    const double phi = rate * dt / 2;
    const double sineFactor = rate < 1e-9 ? dt / 2 : std::sin(phi) / rate;
    return std::cos(phi) * Eigen::Matrix4d::Identity() - sineFactor * omega;
}

std::unique_ptr<FrontEnd> FrontEnd::build(const Parameters &parameters) {
    if (parameters.odometry.frontEndSmoothing && !(parameters.odometry.frontEndSmoothingTime > 0)) {
        util::fatal("`frontEndSmoothingTime` must be above 0 when `frontEndSmoothing` is on, got %g",
            static_cast<double>(parameters.odometry.frontEndSmoothingTime));
    }
    return std::make_unique<FrontEndImpl>(parameters);
}

} // namespace odometry
