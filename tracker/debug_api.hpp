#ifndef VEXOLAN_TRACKER_DEBUG_API_HPP
#define VEXOLAN_TRACKER_DEBUG_API_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "vexolan/types.hpp"

// The debug hook lives beside the tracker, its lowest user, so that every
// library above can report to it without a dependency cycle.

namespace reconstruction {
class Mesh;
}
namespace slam {
class DebugPublisher;
}
namespace tracker {
class FrameSet;
struct Track;
}
namespace util {
class ColorArray;
}

namespace odometry {

struct VioAdapter;
struct VpsMatch;
// One entry of a track's frame choice: a trail element and a camera. The frame
// trail defines it (and may name it within its own scope).
struct FrameChoice;

// Receives what the estimator reports for inspection and drawing. A host
// derives from it and overrides the reports it wants; every report does
// nothing by default. Reports arrive synchronously on the thread that makes
// them (mostly the processing thread), so a sink copies what it keeps.
class DebugSink {
public:
    virtual ~DebugSink() = default;

    // The public status of each back-end output the odometry control judges.
    virtual void reportTrackingStatus(vexolan::TrackingStatus) {}
    // A frame set reached the back end at time t (seconds).
    virtual void reportFrame(double, const VioAdapter &, const tracker::FrameSet &) {}
    // The back end has finished the frame reported last.
    virtual void reportFrameEnd() {}
    // One iterate of a track's triangulation, world frame, metres.
    virtual void addTriangulationIterate(const Eigen::Vector3d &) {}
    // A track's triangulated point, world frame, metres.
    virtual void addTriangulatedPoint(const Eigen::Vector3f &) {}
    // Time (seconds), angular rate (radians per second) and acceleration
    // (metres per second squared) of one IMU sample, bias-corrected in the world frame.
    virtual void reportImuSample(double, const Eigen::Vector3f &, const Eigen::Vector3f &) {}
    // Angular velocity and acceleration of an output, world frame.
    virtual void reportOutputMotion(const Eigen::Vector3f &, const Eigen::Vector3f &) {}
    // The latest mesh of the SLAM back end.
    virtual void reportMesh(const std::shared_ptr<reconstruction::Mesh> &) {}
    // Time (seconds), position (metres) and w-first orientation of a back-end output.
    virtual void reportOutputPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) {}
    // The same for an output delivered from the front end or for a trigger.
    virtual void reportDeliveredPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) {}
    // Time (seconds) and matches of a VPS sample after its update.
    virtual void reportVpsSample(double, const std::vector<VpsMatch> &) {}
    // The SLAM and auto-exposure debug output; callers store the pointer and
    // pass it on unchanged. Null when the host has none.
    virtual slam::DebugPublisher *getDebugPublisher(bool) { return nullptr; }
    // A tracker's track list, with the status of every track.
    virtual void publishTracks(const std::vector<tracker::Track> &) {}
    // An intermediate point of a triangulation, world frame, metres.
    virtual void addCandidatePoint(const Eigen::Vector3f &) {}
    // A point cloud with its frame number, optional colours and a flag: 0 for
    // clouds of the processed data, 1 for a raw lidar cloud.
    virtual void addPointCloud(int, const std::vector<Eigen::Vector3f> &, const util::ColorArray *, int) {}
    // A track whose measurements the visual update gathered: its frame choice
    // and the normalised image coordinates of the chosen observations.
    virtual void visualUpdateCandidate(
        const VioAdapter &, const std::vector<FrameChoice> &, const std::vector<Eigen::Vector2d> &) {}
    // The same for a track the visual update accepted.
    virtual void visualUpdateApplied(
        const VioAdapter &, const std::vector<FrameChoice> &, const std::vector<Eigen::Vector2d> &) {}
    // The key-frame poses of a SLAM map update begin anew.
    virtual void clearSlamPoses() {}
    // One camera-to-world pose of a SLAM key frame.
    virtual void addSlamPose(const Eigen::Matrix4f &) {}
    // World points the stereo initialiser holds against its reference frame.
    virtual void addStereoInitializationPoints(const std::vector<Eigen::Vector3f> &) {}
    // The camera-to-world pose of the first camera that the stereo initialiser found.
    virtual void addStereoInitializationPose(const Eigen::Matrix4f &) {}
};

// The debug hook a host connects to the engine. It carries an optional sink
// and passes every report on to it, so reporters need not test for one; a
// hook without a sink ignores every report. It is a small value: holders keep
// their own copy, while the sink must outlive every connection.
class DebugAPI {
public:
    explicit DebugAPI(DebugSink *sink = nullptr) : sink(sink) {}

    bool hasSink() const { return sink != nullptr; }
    DebugSink *getSink() const { return sink; }

    void reportTrackingStatus(vexolan::TrackingStatus status) const {
        if (sink) sink->reportTrackingStatus(status);
    }
    void reportFrame(double t, const VioAdapter &adapter, const tracker::FrameSet &frameSet) const {
        if (sink) sink->reportFrame(t, adapter, frameSet);
    }
    void reportFrameEnd() const {
        if (sink) sink->reportFrameEnd();
    }
    void addTriangulationIterate(const Eigen::Vector3d &worldPoint) const {
        if (sink) sink->addTriangulationIterate(worldPoint);
    }
    void addTriangulatedPoint(const Eigen::Vector3f &point) const {
        if (sink) sink->addTriangulatedPoint(point);
    }
    void reportImuSample(double t, const Eigen::Vector3f &angularRate, const Eigen::Vector3f &acceleration) const {
        if (sink) sink->reportImuSample(t, angularRate, acceleration);
    }
    void reportOutputMotion(const Eigen::Vector3f &angularVelocity, const Eigen::Vector3f &acceleration) const {
        if (sink) sink->reportOutputMotion(angularVelocity, acceleration);
    }
    void reportMesh(const std::shared_ptr<reconstruction::Mesh> &mesh) const {
        if (sink) sink->reportMesh(mesh);
    }
    void reportOutputPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) const {
        if (sink) sink->reportOutputPose(t, position, orientation);
    }
    void reportDeliveredPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) const {
        if (sink) sink->reportDeliveredPose(t, position, orientation);
    }
    void reportVpsSample(double t, const std::vector<VpsMatch> &matches) const {
        if (sink) sink->reportVpsSample(t, matches);
    }
    slam::DebugPublisher *getDebugPublisher(bool enabled) const {
        return sink ? sink->getDebugPublisher(enabled) : nullptr;
    }
    void publishTracks(const std::vector<tracker::Track> &tracks) const {
        if (sink) sink->publishTracks(tracks);
    }
    void addCandidatePoint(const Eigen::Vector3f &point) const {
        if (sink) sink->addCandidatePoint(point);
    }
    void addPointCloud(int frameNumber, const std::vector<Eigen::Vector3f> &positions, const util::ColorArray *colors,
        int flag) const {
        if (sink) sink->addPointCloud(frameNumber, positions, colors, flag);
    }
    void visualUpdateCandidate(const VioAdapter &adapter, const std::vector<FrameChoice> &frameChoice,
        const std::vector<Eigen::Vector2d> &coordinates) const {
        if (sink) sink->visualUpdateCandidate(adapter, frameChoice, coordinates);
    }
    void visualUpdateApplied(const VioAdapter &adapter, const std::vector<FrameChoice> &frameChoice,
        const std::vector<Eigen::Vector2d> &coordinates) const {
        if (sink) sink->visualUpdateApplied(adapter, frameChoice, coordinates);
    }
    void clearSlamPoses() const {
        if (sink) sink->clearSlamPoses();
    }
    void addSlamPose(const Eigen::Matrix4f &cameraToWorld) const {
        if (sink) sink->addSlamPose(cameraToWorld);
    }
    void addStereoInitializationPoints(const std::vector<Eigen::Vector3f> &worldPoints) const {
        if (sink) sink->addStereoInitializationPoints(worldPoints);
    }
    void addStereoInitializationPose(const Eigen::Matrix4f &cameraToWorld) const {
        if (sink) sink->addStereoInitializationPose(cameraToWorld);
    }

private:
    // Not owned; null when nobody listens.
    DebugSink *sink;
};

} // namespace odometry

#endif
