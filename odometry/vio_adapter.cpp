/*
 * Gives read access to the filter's poses and to world positions of tracks. A track position comes
 * from a point the frame trail already has or, if allowed, from a two-view triangulation over the
 * trail; either way it starts in camera coordinates and is moved to the world with a cached pose
 * record. The records are a snapshot taken by resizeTrackCache, which must run again after the
 * filter or the trail changes, before track positions are requested.
 */
#include "odometry/vio_adapter.hpp"

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/visual_update_solver.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

VioAdapter::~VioAdapter() = default;

// The two-view fallback is allowed only when the tracker runs without stereo and the caller has
// not asked for stereo points alone. The same minimum distance limits both the triangulation and
// the final point.
bool VioAdapter::triangulateTrack(
    int trackId, const Parameters &parameters, bool stereoOnly, Eigen::Vector3d &position) const {
    const OdometryParameters &p = parameters.odometry;
    const bool triangulate = !parameters.tracker.useStereo && !stereoOnly;
    return getTrackPosition(trackId, triangulate, p.triangulationMinDistance, p.triangulationMinDistance,
        p.triangulationMaxDistance, position);
}

namespace {

// Holds plain pointers to the filter, the trail and the parameters, so all three must outlive the
// adapter. Poses are read live from the filter, whereas track positions use the cached records.
class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF &filter, const FrameTrail &frameTrail, const Parameters &parameters)
        : parameters(&parameters), ekf(&filter), frameTrail(&frameTrail) {}

    bool isTracking() const override { return true; }

    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return util::poseMatrixTimesInverse(ekf->getPosition(), ekf->getOrientation(), imuToCamera);
    }
    Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        // Filter trail entry 0 serves as the previous pose; the current one is read separately
        // from the filter.
        return util::poseMatrixTimesInverse(ekf->getTrailPosition(0), ekf->getTrailOrientation(0), imuToCamera);
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::inversePoseMatrixTimes(ekf->getPosition(), ekf->getOrientation(), imuToCamera);
    }
    Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return util::inversePoseMatrixTimes(ekf->getTrailPosition(0), ekf->getTrailOrientation(0), imuToCamera);
    }

    // On failure position is left as it was; it is written only after every check has passed.
    bool getTrackPosition(int trackId, bool triangulate, double minTriangulationDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &position) const override {
        std::size_t element = 0;
        int camera = -1;
        Eigen::Vector3d point;
        // Both sources fill the same three outputs: the element and camera whose frame the point
        // is in, and the point itself.
        if (!frameTrail->getObservation(trackId, element, camera, point, 0, 0)) {
            if (!triangulate || !triangulateOverTrail(trackId, minTriangulationDistance, element, camera, point))
                return false;
        }
        // Squared lengths, limits inclusive.
        const double d2 = point.squaredNorm();
        // A limit of zero or less switches that check off. With a minimum of 0.5, a point at (0,
        // 0, 0.5) has d2 = 0.25 and is kept.
        if (minDistance > 0 && d2 < minDistance * minDistance) return false;
        if (maxDistance > 0 && d2 > maxDistance * maxDistance) return false;
        const std::vector<CameraPoseRecord> &records = util::at(trackCache, static_cast<std::size_t>(camera));
        // The trail may hold more elements than the last snapshot, and such an element has no pose
        // record yet.
        if (element >= records.size()) return false;
        const CameraPoseRecord &record = records[element];
        // Inverts the camera transform: the transposed rotation turns the point into world axes
        // and the centre shifts it.
        position = record.worldToCamera.transpose() * point + record.center;
        return true;
    }

    // The frame trail has one element ahead of the filter trail, so filter index i is frame
    // element i + 1. A frame trail of 6 elements gives a size of 5.
    int getTrailSize() const override { return static_cast<int>(frameTrail->size()) - 1; }
    Eigen::Vector3d getTrailPosition(int i) const override { return ekf->getTrailPosition(i); }
    Eigen::Vector4d getTrailOrientation(int i) const override { return ekf->getTrailOrientation(i); }
    double getTrailTime(int i) const override { return ekf->getTrailTime(i); }
    int getTrailFrameNumber(int i) const override { return frameTrail->getFrameNumber(i + 1); }
    // A result of -1 means that the nearest element is frame element 0, which has no filter trail
    // index; callers must check for it before using the other trail getters.
    int findTrailIndex(double time) const override { return frameTrail->findNearest(time) - 1; }

    void resizeTrackCache(const std::vector<const tracker::Frame *> &frames) override {
        trackCache.resize(frames.size());
        for (std::size_t c = 0; c < frames.size(); ++c) {
            // The pair list is rebuilt for each camera and consumed at once by the next call, so
            // one working vector serves them all.
            frameTrail->listTrailPairs(trailPairs, c);
            buildCameraPoseRecords(*ekf, frames, trailPairs, trackCache[c]);
        }
    }

private:
    // Two-view triangulation between the newest and the oldest element that see
    // the track in its first camera; the point is in the newest one's camera.
    bool triangulateOverTrail(int trackId, double minTriangulationDistance, std::size_t &element, int &camera,
        Eigen::Vector3d &point) const {
        std::size_t newest = 0, oldest = 0;
        Eigen::Vector2d newestCoords, oldestCoords;
        if (!frameTrail->findTriangulationPair(trackId, newest, oldest, camera, newestCoords, oldestCoords))
            return false;
        const std::vector<CameraPoseRecord> &records = util::at(trackCache, static_cast<std::size_t>(camera));
        if (newest >= records.size() || oldest >= records.size()) return false;
        // The velocities are not read here, because the pair leaves computeDerivatives false and
        // triangulateInAnchorFrame returns before its derivative part. For the same reason the
        // Jacobian pointer may be null.
        const Eigen::Vector2d noVelocity = Eigen::Vector2d::Zero();
        AnchorPair pair;
        pair.anchorCamera = &records[newest];
        pair.partnerCamera = &records[oldest];
        pair.anchorObservation = &newestCoords;
        pair.partnerObservation = &oldestCoords;
        pair.anchorVelocity = &noVelocity;
        pair.partnerVelocity = &noVelocity;
        point = triangulateInAnchorFrame(pair, nullptr);
        // Written as a negation so that a NaN depth is rejected too. A zero baseline gives the
        // point (0, 0, 0) and also fails here.
        if (!(point.z() > 0)) return false;
        // Measured from the newest camera, in which the point is expressed; a minimum of zero
        // rejects nothing.
        if (point.squaredNorm() < minTriangulationDistance * minTriangulationDistance) return false;
        // Set only on success, so the caller looks up the pose record of the anchor view, whose
        // frame the point is in.
        element = newest;
        return true;
    }

    // The shared parameter record.
    const Parameters *parameters;
    // The filter, owned by the session.
    const EKF *ekf;
    // The frame trail, owned by the session.
    const FrameTrail *frameTrail;
    // Per camera, the pose record of every frame-trail element at the last refresh.
    std::vector<std::vector<CameraPoseRecord>> trackCache;
    // Working list of (element, camera) pairs of one camera.
    std::vector<FrameChoice> trailPairs;
};

} // namespace

// The only way to the implementation, which is local to this source. The arguments are kept by
// address, not copied, so temporaries must not be passed.
std::unique_ptr<EKFVioAdapter> EKFVioAdapter::build(
    const EKF &filter, const FrameTrail &frameTrail, const Parameters &parameters) {
    return std::make_unique<EKFVioAdapterImpl>(filter, frameTrail, parameters);
}

} // namespace odometry
