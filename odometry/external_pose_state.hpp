#ifndef VEXOLAN_ODOMETRY_EXTERNAL_POSE_STATE_HPP
#define VEXOLAN_ODOMETRY_EXTERNAL_POSE_STATE_HPP

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/sample_sync.hpp"
#include "slam/pose_prior.hpp"
#include "util/pose.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct EKF;
class FrameTrail;
struct Parameters;
struct VioAdapter;

// Absolute poses from outside (motion capture, a map-based localiser): the first
// accepted one re-anchors the whole filter onto the external frame, later ones
// become position updates of the filter pose nearest in time. The last ten
// accepted samples are kept for the pose priors of SLAM. Bad samples are
// ignored without a message. Driven from the processing thread only.
struct ExternalPoseState {
    virtual ~ExternalPoseState();

    // Gates and stores the sample and, with a filter, anchors or updates it at the
    // pose of the frame-trail element nearest in time. Ignored: after anchoring
    // with externalPoseAlignOnly; nearest to the element past the filter's trail;
    // a horizontal uncertainty over externalPoseMaxDelay metres (when positive);
    // a non-finite position, orientation or covariance; older than the newest stored sample.
    // True when the sample re-anchored the filter, moving its whole world rigidly.
    virtual bool addSample(const SampleSync::PoseSample &sample, EKF *filter, const FrameTrail *frameTrail) = 0;
    // A sample has re-anchored the filter since construction or the last clear.
    virtual bool hasAnchored() const = 0;
    // Forgets the samples, so that the next one anchors again.
    virtual void clear() = 0;
    // A copy of the stored sample nearest to t (the newer one on a tie), or null
    // when none is stored. It and every older sample leave the store.
    virtual std::unique_ptr<SampleSync::PoseSample> getSample(double t) = 0;

    // The record is read at every call and must outlive the state.
    static std::unique_ptr<ExternalPoseState> build(const Parameters &parameters);
};

// Removes the stored sample nearest to t and every older one, and returns a copy
// of it; null when none is stored. Samples are oldest first; the time
// differences are compared in single precision and a tie goes to the newer sample.
template <class Sample, class Allocator>
std::unique_ptr<Sample> takeNearestSample(std::vector<Sample, Allocator> &samples, double t) {
    if (samples.empty()) return nullptr;
    std::size_t best = 0;
    while (best + 1 < samples.size() &&
           static_cast<float>(std::abs(t - samples[best + 1].time)) <=
               static_cast<float>(std::abs(t - samples[best].time))) {
        ++best;
    }
    auto nearest = std::make_unique<Sample>(samples[best]);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(best + 1));
    return nearest;
}

// Finds the two odometry trail poses around time t (trail index -1, the current
// pose, then 0 the newest and on) as the VIO adapter shows them. False when t is
// newer than the current pose or not newer than the oldest trail pose. `time`
// receives the time the result refers to: the newer bracket pose's time with
// usePoseTimes, else the current time. When rel is given it receives the pose
// at t relative to the newer bracket pose, interpolated (linearly, and by the
// shorter-arc slerp) with the weight of t between the bracket's own pose times.
bool interpolateTrailPose(const VioAdapter &adapter, bool usePoseTimes, double t, double &time, util::Pose *rel);

// What a pose prior is made from.
struct GnssSample;

// A GNSS fix as a pose sample for makePosePrior: its position and covariance,
// no orientation.
SampleSync::PoseSample gnssPoseSample(const GnssSample &fix);

struct PosePriorRequest {
    // The external pose, or a GNSS fix turned into a pose sample.
    const SampleSync::PoseSample &sample;
    // The odometry trail.
    const VioAdapter &adapter;
    // Refer the prior to the trail pose's own time and leave it at the IMU (the
    // next-generation back end), rather than at the current time and the first
    // tracked camera (the SLAM bridge).
    bool usePoseTimes;
    // The sample was built from a GNSS fix and has no orientation.
    bool fromGnss;
    // Frames to track of the current frame set; the first one's camera is used
    // without usePoseTimes, and must then exist.
    const std::vector<const tracker::Frame *> &framesToTrack;
    const Parameters &parameters;
};

// Turns a stored sample into an absolute pose prior at a time of the odometry
// trail; kind 0 when the sample lies outside the trail's time span. Its
// position covariance is scaled by the square of gnssAccuracyScale (GNSS) or
// externalPoseCovarianceScale; a GNSS prior, or any without
// posePriorWithOrientation, has the identity orientation with infinite variance.
// Without usePoseTimes and without frames to track, throws std::out_of_range.
slam::PosePrior makePosePrior(const PosePriorRequest &request);

} // namespace odometry

#endif
