/*
 * Follows feature tracks by optical flow in a rig's first camera and, when the frame set has a
 * second image, finds the same features there, then turns freshly detected corners into track
 * candidates the same way. Tracking fills parallel lists of positions and statuses, one entry per
 * track in list order, lets the stereo rules edit the statuses, and only then writes them into the
 * tracks. Detection reuses those position and status lists, so it must run after tracking has
 * copied its results out. Ids, thinning and the removal of failed tracks are left to the caller.
 */
#include "tracker/tracker_legacy.hpp"

#include <map>

#include "tracker/epipolar_check.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace tracker {

TrackerLegacy::~TrackerLegacy() = default;

namespace {

// Tracker-visualisation codes: which camera's predictions are recorded.
constexpr int RECORD_FIRST_CAMERA_PREDICTIONS = 1;
constexpr int RECORD_SECOND_CAMERA_PREDICTIONS = 2;
// Debug-recording codes: the epipolar curves of the stereo matches of tracking, or of detection.
constexpr int RECORD_TRACKING_CURVES = 1;
constexpr int RECORD_DETECTION_CURVES = 2;

// The prepared image of a slot, which the caller must have provided.
Image &imageOf(const FrameSet &frameSet, std::size_t slot) {
    // An index past the image list and an empty entry both end in an exception, so callers can use
    // the reference without a null test. The frame set keeps ownership of the image.
    const std::shared_ptr<Image> &image = util::at(frameSet.images, slot);
    if (!image) util::throwOutOfRange("invalid vector subscript");
    return *image;
}

class TrackerLegacyImpl : public TrackerLegacy {
public:
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters &parameters)
        : parameters(&parameters), cameraCount(cameraCount), targetPoints(cameraCount), sourcePoints(cameraCount) {}

    // Entry j of previous, of current and of every status list means the same track, so current
    // must arrive as a copy of previous in the same order. Failed tracks stay in the list with
    // their status; nothing is erased here.
    void track(const Tracker::Input &input, std::shared_ptr<const FrameSet> previousFrameSet,
        const std::vector<Track> &previous, std::vector<Track> &current,
        odometry::FrameVisualization *visualization) override {
        const odometry::TrackerParameters &t = parameters->tracker;
        // When set, a track may live on in the first camera alone; otherwise losing the second
        // camera ends it.
        const bool keepMono = t.preferStereoTracks;
        const FrameSet &frameSet = *input.frameSet;
        const std::vector<std::unique_ptr<Frame>> &frames = frameSet.frames;

        ids.clear();
        for (const Track &track : previous) ids.push_back(track.id);
        for (std::size_t j = 0; j < cameraCount; ++j) {
            std::vector<cv::Point2f> &points = sourcePoints[j];
            points.clear();
            for (const Track &track : previous) {
                // Positions are copied whatever the slot's status, because skipping one would
                // shift every later index against the track list.
                const Feature::Point &point = util::at(track.point, j);
                points.emplace_back(point.x, point.y);
            }
        }

        Image &first = imageOf(frameSet, 0);
        const Frame &firstFrame = *util::at(frames, 0);
        {
            util::StageTimer timing("optical flow");
            predictAndTrack(input, imageOf(*previousFrameSet, 0), first, sourcePoints[0], util::at(targetPoints, 0),
                firstStatus, firstFrame, firstFrame, 1, RECORD_FIRST_CAMERA_PREDICTIONS, visualization);
        }

        const std::shared_ptr<Image> &second = frameSet.images[1];
        if (second) {
            const Frame &secondFrame = *util::at(frames, 1);
            // Decides what the second camera's flow starts from: its own previous image and
            // positions, or the first camera's current image and the positions just found there.
            const bool temporal = t.legacyStereoFromSecondary;
            Image &source = temporal ? imageOf(*previousFrameSet, 1) : first;
            const std::vector<cv::Point2f> &batch = temporal ? util::at(sourcePoints, 1) : targetPoints[0];
            const Frame &fromFrame = temporal ? secondFrame : firstFrame;
            // The predictor reads ids alongside the batch, so they are refilled from the list
            // being updated, in the same order.
            ids.clear();
            for (const Track &track : current) ids.push_back(track.id);
            // The second camera follows its own previous image, or is matched to the first.
            util::StageTimer timing(temporal ? "optical flow" : "stereo matching");
            predictAndTrack(input, source, *second, batch, util::at(targetPoints, 1), secondStatus, fromFrame,
                secondFrame, temporal ? 1 : 0, RECORD_SECOND_CAMERA_PREDICTIONS, visualization);

            if (keepMono) {
                const bool regain = t.useStereoMatchedTracks && t.stereoMatchesObserved;
                for (std::size_t j = 0; j < firstStatus.size(); ++j) {
                    if (firstStatus[j] != TrackStatus::OBSERVED || secondStatus[j] != TrackStatus::OBSERVED) continue;
                    const Track &before = util::at(previous, j);
                    // Only tracks that had the first camera but not the second before this frame
                    // are meant, now found in both. With regain on, such a track becomes REGAINED
                    // in both slots; with it off, (OBSERVED, OBSERVED) turns into (OBSERVED,
                    // NOT_OBSERVED), so it stays a one-camera track.
                    if (!isValid(before.status[0]) || isValid(before.status[1])) continue;
                    if (regain) {
                        firstStatus[j] = TrackStatus::REGAINED;
                        secondStatus[j] = TrackStatus::REGAINED;
                    } else {
                        secondStatus[j] = TrackStatus::NOT_OBSERVED;
                    }
                }
            }
            // The check pairs current pixels of the two cameras. In the temporal case the batch
            // holds the second camera's previous positions, which are not first-camera pixels, so
            // it is skipped.
            if (t.epipolarThreshold > 0 && !temporal && first.allowsEpipolarCheck()) {
                checkEpipolarConsistency(batch, targetPoints[1], firstFrame, secondFrame, firstStatus, secondStatus,
                    curve, *parameters, keepMono, visualization);
            }
            if (visualization && t.debugRecording == RECORD_TRACKING_CURVES) {
                visualizeEpipolarCurves(batch, targetPoints[1], firstFrame, secondFrame, firstStatus, *visualization,
                    static_cast<float>(parameters->odometry.triangulationMinDistance));
            }
            if (!keepMono) {
                for (std::size_t j = 0; j < firstStatus.size(); ++j) {
                    // The second camera's failure becomes the track's own: (OBSERVED,
                    // NOT_OBSERVED) gives a first status of NOT_OBSERVED, and the caller erases
                    // tracks whose first slot is not valid.
                    if (isValid(firstStatus[j]) && !isValid(secondStatus[j])) firstStatus[j] = secondStatus[j];
                }
            }
        }

        for (std::size_t j = 0; j < firstStatus.size(); ++j) {
            Track &track = util::at(current, j);
            // Written for failed tracks too, since the caller's statistics take this point as the
            // place where the track ended.
            track.point[0] = {targetPoints[0][j].x, targetPoints[0][j].y};
            track.status = {firstStatus[j], TrackStatus::NONE};
            track.camera = {0, -1};
            // The second slot is filled even when its match failed, provided the first is valid,
            // so the failure status stays visible under camera 1. Otherwise the slot reads NONE
            // with camera -1.
            if (second && isValid(firstStatus[j])) {
                track.point[1] = {targetPoints[1][j].x, targetPoints[1][j].y};
                track.status[1] = secondStatus[j];
                track.camera[1] = 1;
            }
        }
    }

    void detect(const Tracker::Input &input, const std::vector<Track> &existing, std::vector<Track> &created,
        int minSpacing, odometry::FrameVisualization *visualization) override {
        const odometry::TrackerParameters &t = parameters->tracker;
        const bool keepMono = t.preferStereoTracks;
        const FrameSet &frameSet = *input.frameSet;
        // Emptied before the later resize so that each candidate starts from default values; the
        // caller reuses this list, and old ids or statuses would otherwise remain.
        created.clear();
        existingPoints.clear();
        for (const Track &track : existing) {
            // Tracks already lost in the first camera do not hold new corners away.
            if (isValid(track.status[0])) existingPoints.emplace_back(track.point[0].x, track.point[0].y);
        }
        if (visualization) visualization->regionMasks.resize(cameraCount);

        Image &first = imageOf(frameSet, 0);
        // This is the same storage that tracking used for the first camera's positions, which are
        // overwritten here.
        std::vector<cv::Point2f> &corners = util::at(targetPoints, 0);
        {
            util::StageTimer timing("detection");
            first.detectFeatures(existingPoints, minSpacing, corners, visualization);
        }
        created.resize(corners.size());
        for (std::size_t j = 0; j < corners.size(); ++j) created[j].point[0] = {corners[j].x, corners[j].y};
        firstStatus.assign(corners.size(), TrackStatus::OBSERVED);

        const std::shared_ptr<Image> &second = frameSet.images[1];
        if (second) {
            const Frame &firstFrame = *util::at(frameSet.frames, 0);
            const Frame &secondFrame = *util::at(frameSet.frames, 1);
            std::vector<cv::Point2f> &matches = util::at(targetPoints, 1);
            {
                util::StageTimer timing("stereo matching");
                // Detection has no odometry guess for new corners: the flow starts at the corner itself.
                second->trackFrom(first, corners, matches, secondStatus, false, -1);
                // Runs before the loop below, so that loop judges the statuses as the check leaves
                // them.
                if (t.epipolarThreshold > 0 && first.allowsEpipolarCheck()) {
                    checkEpipolarConsistency(corners, matches, firstFrame, secondFrame, firstStatus, secondStatus,
                        curve, *parameters, keepMono, visualization);
                }
            }
            for (std::size_t j = 0; j < created.size(); ++j) {
                created[j].point[1] = {matches[j].x, matches[j].y};
                // Without one-camera tracks, a corner lacking a match is marked unobserved rather
                // than removed, which keeps indices aligned; the caller's admission step skips it.
                // Of three corners where only the middle match fails, the first and third can be
                // admitted.
                if (!keepMono && !isValid(secondStatus[j])) firstStatus[j] = TrackStatus::NOT_OBSERVED;
            }
            if (visualization && t.debugRecording == RECORD_DETECTION_CURVES) {
                visualizeEpipolarCurves(corners, matches, firstFrame, secondFrame, secondStatus, *visualization,
                    static_cast<float>(parameters->odometry.triangulationMinDistance));
            }
        }

        for (std::size_t j = 0; j < created.size(); ++j) {
            Track &track = created[j];
            track.status = {firstStatus[j], TrackStatus::NONE};
            track.camera = {0, -1};
            if (second && isValid(firstStatus[j])) {
                track.status[1] = secondStatus[j];
                track.camera[1] = 1;
            }
        }
    }

private:
    // Optical flow of a batch from one image into another, starting from the
    // predicted positions when prediction is on and the target image takes it
    // (pre-tracked images know their features' positions already).
    void predictAndTrack(const Tracker::Input &input, Image &source, Image &target,
        const std::vector<cv::Point2f> &from, std::vector<cv::Point2f> &to, std::vector<TrackStatus> &statuses,
        const Frame &fromFrame, const Frame &toFrame, int fromPrevious, int kind,
        odometry::FrameVisualization *visualization) {
        // The predictor pointer may be null and the callable behind it may be empty, so both are
        // tested before the call.
        const bool predict = parameters->tracker.predictedFlowInit && input.predictor && *input.predictor &&
                             !target.isPreTracked();
        if (predict) {
            (*input.predictor)(from, ids, &fromFrame, &toFrame, fromPrevious, 0, to);
            // The kind must equal the configured code, so at most one camera's predictions are
            // recorded per frame: code 1 goes to map 0, code 2 to map 1. The caller has sized the
            // maps beforehand.
            if (visualization && parameters->tracker.trackVisualization == kind) {
                const std::size_t camera = kind == RECORD_FIRST_CAMERA_PREDICTIONS ? 0 : 1;
                std::map<int, cv::Point2f> &predicted = util::at(visualization->trackPositionMaps, camera);
                for (std::size_t k = 0; k < from.size(); ++k) predicted[util::at(ids, k)] = util::at(to, k);
            }
        }
        // Without prediction, the output list may still hold positions from an earlier call; the
        // flag tells the flow whether its contents are starting points.
        target.trackFrom(source, from, to, statuses, predict, -1);
    }

    // Borrowed, not copied: the record must outlive this object.
    const odometry::Parameters *parameters;
    const std::size_t cameraCount;
    // Scratch of the running call; the storage is reused from call to call.
    std::vector<int> ids;
    std::vector<TrackStatus> firstStatus;
    std::vector<TrackStatus> secondStatus;
    std::vector<cv::Point2f> curve;
    // Per camera, the tracked or detected positions and the previous ones.
    std::vector<std::vector<cv::Point2f>> targetPoints;
    // Filled for every camera, though the second camera's list is read only when it follows its
    // own previous image.
    std::vector<std::vector<cv::Point2f>> sourcePoints;
    // Holds valid tracks only, so its indices do not correspond to the track list.
    std::vector<cv::Point2f> existingPoints;
};

} // namespace

// The camera count fixes the number of per-camera lists for the object's lifetime; the caller
// takes it from the first frame set it tracks.
std::unique_ptr<TrackerLegacy> TrackerLegacy::build(std::size_t cameraCount, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

} // namespace tracker
