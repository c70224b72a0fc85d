/*
 * Converts the tracker's tracks of the current frame set into observations of element 0, which
 * addFrame must have created. A track is unprojected, triangulated if it has a stereo pair and
 * stereo updates are on, inserted, and given velocities by updateTrackVelocity; its stereo data
 * may then be refined from the corrected coordinates and written back. A track that fails
 * unprojection or the first triangulation is left out, and pruneObservations then ends its history
 * in the older elements.
 */
#include "odometry/frame_trail.hpp"

#include <cmath>

#include "odometry/output.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/track.hpp"
#include "tracker/two_view_triangulation.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// (x, y, z) -> (x/z, y/z, 1/z) and back: the map is its own inverse.
Eigen::Vector3d inverseDepthForm(const Eigen::Vector3d &p) {
    // Divides by z, which must not be 0. (1, 2, 4) becomes (0.25, 0.5, 0.25), and a second pass
    // gives (1, 2, 4) again.
    return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

// Scales the variance of the stereo point along the viewing ray o by scale^2 and
// keeps every other component.
void scaleDepthVariance(FrameTrail::Observation &record, const Eigen::Vector3d &o, double scale) {
    // J1 takes the covariance to camera coordinates and J2 takes it back. o must have unit length,
    // so that t is the variance along it: t = 0.04 with scale 2 gains 3 * 0.04 = 0.12 and becomes
    // 0.16.
    Eigen::Matrix3d J1, J2;
    const Eigen::Vector3d p = util::inverseDepthProjection(record.stereoPoint, J1);
    util::inverseDepthProjection(p, J2);
    const Eigen::Matrix3d C = J1 * record.stereoCovariance * J1.transpose();
    const double t = static_cast<float>(o.dot(C * o));
    const Eigen::Matrix3d scaled = C + (scale * scale - 1.0) * t * (o * o.transpose());
    record.stereoCovariance = (J2 * scaled * J2.transpose()).transpose();
}

} // namespace

void FrameTrail::addTrackerOutput(std::vector<tracker::Track> &tracks, Output &output,
    std::vector<std::size_t> &order, const std::vector<const tracker::Frame *> &frameList,
    const Parameters &parameters, FrameVisualization *visualization) {
    const OdometryParameters &p = parameters.odometry;
    output.focalLength = static_cast<float>(util::at(frameList, 0)->camera->getFocalLength());
    order.clear();
    // frames is the trail member here, while frameList holds the current frame set's images by
    // camera index.
    Frame &current = util::at(frames, 0);
    // One record per track at most: the map is sized once instead of growing
    // (and moving its records) several times per frame.
    current.observations.reserve(current.observations.size() + tracks.size());

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracker::Track &track = tracks[i];
        Observation record;
        record.cameraIndex[0] = track.camera[0];
        record.cameraIndex[1] = tracker::isValid(track.status[1]) ? track.camera[1] : -1;

        // One failed camera ends the loop and drops the whole track, even if the other camera gave
        // coordinates.
        bool unprojected = true;
        for (int k = 0; k < 2 && unprojected; ++k) {
            if (record.cameraIndex[k] < 0) continue;
            const tracker::Frame &frame = *util::at(frameList, static_cast<std::size_t>(record.cameraIndex[k]));
            CameraObservation &c = record.camera[k];
            c.pixel = Eigen::Vector2d(track.point[k].x, track.point[k].y);
            unprojected = frame.camera->pixelToNormalized(c.pixel, c.normalized);
            c.measuredNormalized = c.normalized;
            // Row 360 of a 480-row image gives 0.75, a quarter of the readout past its middle.
            c.readoutPosition = frame.getRollingShutter().leftToRight
                ? c.pixel.x() / static_cast<double>(frame.getImageWidth())
                : c.pixel.y() / static_cast<double>(frame.getImageHeight());
        }
        if (!unprojected || (record.cameraIndex[0] < 0 && record.cameraIndex[1] < 0)) continue;

        const bool stereo = record.cameraIndex[0] >= 0 && record.cameraIndex[1] >= 0;
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
        if (record.cameraIndex[1] >= 0) {
            secondToFirst = util::at(frameList, static_cast<std::size_t>(record.cameraIndex[0]))->getCameraMatrix() *
                            frameList[record.cameraIndex[1]]->getCameraMatrix().inverse();
        }
        if (p.useStereoUpdates && stereo) {
            if (!triangulateTwoViews(record.camera[0].normalized, record.camera[1].normalized, secondToFirst,
                    record.stereoPoint, &record.stereoCovariance, &record.stereoJacobian))
                continue;
            // A range the track already has is kept. It is the distance along the ray, not Z: the
            // point (3, 0, 4) has range 5.
            if (track.range < 0) track.range = static_cast<float>(inverseDepthForm(record.stereoPoint).norm());
            record.stereoValid = true;
            // Beyond the limit the track goes on with its first camera alone. The partner is
            // cleared in the caller's track too, so both agree.
            if (p.limitStereoDepth && track.range > p.maxStereoDepth) {
                record.stereoValid = false;
                record.cameraIndex[1] = -1;
                track.camera[1] = -1;
                track.range = -1.0f;
                track.status[1] = tracker::TrackStatus::NONE;
            }
        }

        // A repeated id keeps the record of its first occurrence and is listed once.
        if (!current.observations.try_emplace(track.id, record).second) continue;

        const tracker::Frame &firstFrame = *util::at(frameList, static_cast<std::size_t>(record.cameraIndex[0] >= 0
                ? record.cameraIndex[0] : record.cameraIndex[1]));
        const double readoutTime = firstFrame.getRollingShutter().time;
        // The record must already be in element 0, because updateTrackVelocity looks it up there.
        // The local copy is then reloaded to pick up the velocities and mid-readout coordinates.
        updateTrackVelocity(track.id, readoutTime);
        record = current.observations.at(track.id);

        if (p.useStereoUpdates && record.cameraIndex[0] >= 0 && record.cameraIndex[1] >= 0) {
            const Eigen::Vector2d &n = record.camera[0].normalized;
            const Eigen::Vector3d o = Eigen::Vector3d(n.x(), n.y(), 1.0).normalized();
            if (p.useTrackDepth) {
                // The observation counts as single-camera from here on, and its point is placed at
                // the track's range along the corrected ray. The covariance still comes from the
                // triangulation.
                record.cameraIndex[1] = -1;
                record.stereoPoint = inverseDepthForm(track.range * o);
            } else if (readoutTime > 0) {
                const tracker::Frame &secondFrame = *frameList[record.cameraIndex[1]];
                // updateTrackVelocity shifted both parts by the first camera's readout time, which
                // does not fit a second camera without a rolling shutter. Its coordinates come
                // from projecting the point into it instead.
                if (secondFrame.getRollingShutter().time <= 0) {
                    const Eigen::Vector3d point = track.range * o;
                    record.stereoPoint = inverseDepthForm(point);
                    const Eigen::Vector3d second = (secondToFirst.inverse() * point.homogeneous()).head<3>();
                    record.camera[1].normalized = second.head<2>() / second.z();
                }
                // Both cameras' coordinates now refer to mid-readout; a failed
                // refinement keeps the triangulation made from the raw coordinates.
                Eigen::Vector3d refined;
                Eigen::Matrix3d covariance;
                Eigen::Matrix<double, 3, 4> jacobian;
                if (triangulateTwoViews(record.camera[0].normalized, record.camera[1].normalized, secondToFirst,
                        refined, &covariance, &jacobian)) {
                    record.stereoPoint = refined;
                    record.stereoCovariance = covariance;
                    record.stereoJacobian = jacobian;
                } else {
                    // The map still holds the record as it was before this block, since the
                    // write-back comes last.
                    const Observation &first = current.observations.at(track.id);
                    record.stereoPoint = first.stereoPoint;
                    record.camera[1].normalized = first.camera[1].normalized;
                }
            }
            const double scale = p.trackDepthErrorScale;
            if (scale != 1.0) scaleDepthVariance(record, o, scale);
        }

        order.push_back(i);
        current.observations[track.id] = record;
    }

    // Has to wait for the last track: one not yet in element 0 would be taken as ended and lose
    // its older observations.
    pruneObservations();
    if (visualization) {
        std::map<int, TrackHistory> history;
        collectTrackHistory(history);
        visualization->trails.clear();
        for (const auto &[trackId, h] : history) {
            FrameVisualization::TrackTrail &trail = visualization->trails[trackId];
            trail.active = h.inCurrentFrame;
            for (const Eigen::Vector2d &pixel : h.pixels) {
                // Pixels are stored flat as x, y pairs, newest first.
                trail.pixels.push_back(pixel.x());
                trail.pixels.push_back(pixel.y());
            }
        }
    }
}

} // namespace odometry
