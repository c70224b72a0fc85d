/*
 * Gates absolute poses from outside, corrects the filter with them and turns stored samples into
 * pose priors. The first sample to reach the filter re-anchors it; later ones become position
 * updates unless the parameters ask for re-anchoring each time. Accepted samples also enter a
 * short store, which getSample drains from the oldest end. makePosePrior places such a sample, or
 * a fix wrapped by gnssPoseSample, on the odometry trail through interpolateTrailPose.
 */
#include "odometry/external_pose_state.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/vio_adapter.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/gnss_converter.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

ExternalPoseState::~ExternalPoseState() = default;

namespace {

// At most this many samples are kept for the pose priors.
constexpr std::size_t kStoredSamples = 10;

// Sample and trail vectors hold w first, as this constructor expects, whereas Eigen's coeffs()
// gives x, y, z, w, the order the priors use.
Eigen::Quaterniond fromWFirst(const Eigen::Vector4d &q) { return Eigen::Quaterniond(q(0), q(1), q(2), q(3)); }

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    explicit ExternalPoseStateImplementation(const Parameters &parameters) : parameters(parameters) {
        samples.reserve(kStoredSamples + 1);
    }

    bool addSample(const SampleSync::PoseSample &sample, EKF *filter, const FrameTrail *frameTrail) override {
        const OdometryParameters &p = parameters.odometry;
        if (anchored && p.externalPoseAlignOnly) return false;
        int element = -1;
        if (filter) {
            // Elements run one ahead of trail indices: element 0 is the current pose (trail index
            // -1), element 3 is trail index 2. Without a frame trail the current pose is used.
            element = frameTrail ? frameTrail->findNearest(sample.time) : 0;
            // The element past the filter's trail has no pose of its own to correct.
            if (element >= filter->getCamPoseCount()) return false;
        }
        // A non-finite sample would spread NaN through the whole state, gate or no gate.
        const double h = util::horizontalUncertainty(sample.positionCovariance);
        if (!std::isfinite(h) || !sample.position.allFinite() || !sample.orientation.allFinite() ||
            !sample.positionCovariance.allFinite()) {
            return false;
        }
        if (p.externalPoseMaxDelay > 0 && h > p.externalPoseMaxDelay) return false;
        // Equal times pass. The order must hold because takeNearestSample stops at the first step
        // that moves away from t.
        if (!samples.empty() && samples.back().time > sample.time) return false;
        samples.push_back(sample);
        if (samples.size() > kStoredSamples) samples.erase(samples.begin());
        // The sample is already stored here, so it can still serve a prior: false means only that
        // the filter was not re-anchored.
        if (!p.externalPoseUpdates || !filter) return false;

        const int trailIndex = element - 1;
        if (!anchored || p.externalPoseAlignAlways) {
            // The caller's orientation is local to world, the filter's world to local.
            const Eigen::Vector4d conjugate(sample.orientation(0), -sample.orientation(1), -sample.orientation(2),
                -sample.orientation(3));
            const Eigen::Vector4d q = util::yawAlignedOrientation(conjugate, filter->getTrailOrientation(trailIndex));
            filter->alignToPose(sample.position, q, trailIndex);
            anchored = true;
            return true;
        }
        const double f = static_cast<double>(p.externalPoseCovarianceScale);
        // The factor scales standard deviations, hence its square on the covariance: 3 makes it
        // nine times larger. The sample's orientation is not used here.
        filter->positionUpdate(sample.position, sample.positionCovariance * (f * f), trailIndex);
        return false;
    }

    bool hasAnchored() const override { return anchored; }

    void clear() override {
        anchored = false;
        samples.clear();
    }

    std::unique_ptr<SampleSync::PoseSample> getSample(double t) override { return takeNearestSample(samples, t); }

private:
    const Parameters &parameters;
    // Oldest first; the times never decrease.
    std::vector<SampleSync::PoseSample, Eigen::aligned_allocator<SampleSync::PoseSample>> samples;
    bool anchored = false;
};

} // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::build(const Parameters &parameters) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters);
}

namespace {

// The pose between the trail poses old (position, w-first orientation) and new
// at weight h (0 at old, 1 at new), relative to the new one: the pose whose
// matrix is T(new)^-1 T(interpolated).
util::Pose interpolatedRelativePose(const Eigen::Vector3d &oldPosition, const Eigen::Vector4d &oldOrientation,
    const Eigen::Vector3d &newPosition, const Eigen::Vector4d &newOrientation, double h) {
    const Eigen::Vector3d p = oldPosition + h * (newPosition - oldPosition);
    const Eigen::Quaterniond q = fromWFirst(oldOrientation).slerp(h, fromWFirst(newOrientation));
    const Eigen::Matrix4d M = util::poseToMatrix(p, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
    const Eigen::Matrix4d newMatrix = util::poseToMatrix(newPosition, newOrientation);
    return util::poseFromMatrix(newMatrix.inverse() * M);
}

} // namespace

// Walks back from the bracket between the current pose and trail pose 0; a bracket excludes its
// older end and includes its newer one. With the current pose at 10 s, trail poses at 9 and 8 s
// and t = 8.5 s, the second bracket matches with h = 0.5, and time becomes 9 with usePoseTimes,
// else 10.
bool interpolateTrailPose(const VioAdapter &adapter, bool usePoseTimes, double t, double &time, util::Pose *rel) {
    const double now = adapter.getTrailTime(-1);
    time = now;
    for (int i = 0; i < adapter.getTrailSize(); ++i) {
        const int d = i - 1;
        const double newer = d < 0 ? now : adapter.getTrailTime(d);
        if (usePoseTimes) time = newer;
        const double older = adapter.getTrailTime(i);
        if (t > newer) return false;
        if (!(t > older)) continue;
        if (rel) {
            // The bracket's own times weigh t, whichever time the prior refers to.
            const double h = newer > older ? (t - older) / (newer - older) : 0.0;
            *rel = interpolatedRelativePose(adapter.getTrailPosition(i), adapter.getTrailOrientation(i),
                adapter.getTrailPosition(d), adapter.getTrailOrientation(d), h);
        }
        return true;
    }
    // Reached with an empty trail, with t at or before the oldest pose, or with a NaN t, which
    // fails both comparisons. The time output has been written even so.
    return false;
}

SampleSync::PoseSample gnssPoseSample(const GnssSample &fix) {
    SampleSync::PoseSample sample;
    sample.time = fix.time;
    sample.position = fix.position;
    // makePosePrior reads neither this orientation nor its variance when fromGnss is set; a zero
    // quaternion is not a valid rotation, so that flag must accompany the sample.
    sample.orientation = Eigen::Vector4d::Zero();
    sample.positionCovariance = fix.covariance;
    sample.orientationVariance = 0.0;
    return sample;
}

slam::PosePrior makePosePrior(const PosePriorRequest &request) {
    const SampleSync::PoseSample &sample = request.sample;
    const Parameters &parameters = request.parameters;
    slam::PosePrior prior;
    const bool withOrientation = !request.fromGnss && parameters.slam.posePriorWithOrientation;
    double time = 0;
    util::Pose rel;
    if (!interpolateTrailPose(request.adapter, request.usePoseTimes, sample.time, time, withOrientation ? &rel : nullptr)) {
        return prior;
    }
    prior.kind = 1;
    prior.time = time;
    prior.hasOrientation = withOrientation;
    const double f = request.fromGnss ? parameters.odometry.gnssAccuracyScale
                                      : static_cast<double>(parameters.odometry.externalPoseCovarianceScale);
    const double a = f * f;
    prior.positionCovariance = sample.positionCovariance * a;

    // The SLAM bridge's key frames are camera poses: move the prior from the IMU to the first tracked camera.
    Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
    // Evaluated before the branch on orientation, so a position-only prior needs a frame here too.
    if (!request.usePoseTimes) cameraToImu = util::at(request.framesToTrack, 0)->getCameraMatrix().inverse();

    double v = std::numeric_limits<double>::infinity();
    if (withOrientation) {
        const util::Pose samplePose(sample.position, fromWFirst(sample.orientation));
        // rel is T(new)^-1 T(t), so multiplying the sample by its inverse carries it along the
        // odometry's motion to the newer bracket pose. The last factor then moves it from the IMU
        // to the camera, unless it is the identity.
        const util::Pose pose = util::composePoses(
            util::composePoses(samplePose, util::invertPose(rel)), util::poseFromMatrix(cameraToImu));
        prior.position = pose.position;
        prior.orientation = pose.orientation.coeffs();
        v = sample.orientationVariance * a;
    } else {
        // Without an orientation there is nothing to rotate the offsets by, so neither the trail
        // motion nor the camera offset is applied.
        prior.position = sample.position;
        prior.orientation = Eigen::Vector4d(0, 0, 0, 1);
    }
    prior.orientationCovariance = Eigen::Vector3d::Constant(v).asDiagonal();
    return prior;
}

} // namespace odometry
