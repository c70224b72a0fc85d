/*
 * Carries feature points from frame to frame by optical flow within each camera, then between
 * cameras through overlap rectangles, and finds corners that start new tracks. track and detect
 * load the current frames first, because the matchStereo step they share reads that list. Points
 * travel in batches: parallel arrays are filled from the tracks, run through predictAndTrack, and
 * written back by remembered track index. The frame lists and batch arrays are members that every
 * call overwrites, so one object cannot run two calls at the same time. One seeded engine drives
 * all shuffles, so results depend on the sequence of calls as well as on the seed.
 */
#include "tracker/tracker_multi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>

#include <opencv2/core.hpp>

#include "tracker/descriptor_track_culling.hpp"
#include "tracker/ensure_image_pyramid.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace tracker {

TrackerMulti::~TrackerMulti() = default;

namespace {

// Which predictions of a batch the visualisation keeps; the values are the
// tracker-visualisation codes that ask for them.
enum class BatchKind { NONE = 0, TEMPORAL = 1, STEREO = 2 };

// The right and bottom edges are exclusive, so a point on the border of two adjoining rectangles
// belongs to one of them. A NaN coordinate fails the comparisons and counts as outside.
bool isInside(const OverlapRect &rect, const cv::Point2f &point) {
    return point.x >= rect.x0 && point.x < rect.x1 && point.y >= rect.y0 && point.y < rect.y1;
}

// Clears the part of the mask that the rectangle covers (its corner and
// extent truncated to whole pixels), clipped to the mask. A rectangle with a
// non-finite edge clears nothing.
void maskOut(cv::Mat &mask, const OverlapRect &rect) {
    if (!std::isfinite(rect.x0) || !std::isfinite(rect.y0) || !std::isfinite(rect.x1) || !std::isfinite(rect.y1)) {
        return;
    }
    // The extent is truncated on its own, not derived from truncated edges. With x0 = 10.6 and x1
    // = 20.4 the width is trunc(9.8) = 9 and the left column 10, so columns 10 to 18 are cleared.
    const double width = std::trunc(static_cast<double>(rect.x1) - rect.x0);
    const double height = std::trunc(static_cast<double>(rect.y1) - rect.y0);
    // Also drops inverted rectangles and those less than one pixel wide or high.
    if (!(width > 0 && height > 0)) return;
    const double left = std::trunc(static_cast<double>(rect.x0)), top = std::trunc(static_cast<double>(rect.y0));
    // Clipped in double, so that only values inside the mask are converted.
    const int x0 = static_cast<int>(std::clamp(left, 0.0, static_cast<double>(mask.cols)));
    // The unclipped left edge is used, so a part hanging outside does not shift the right edge:
    // left = -5 and width = 20 give columns 0 to 14.
    const int x1 = static_cast<int>(std::clamp(left + width, 0.0, static_cast<double>(mask.cols)));
    const int y0 = static_cast<int>(std::clamp(top, 0.0, static_cast<double>(mask.rows)));
    const int y1 = static_cast<int>(std::clamp(top + height, 0.0, static_cast<double>(mask.rows)));
    // A rectangle wholly beside the mask has both edges clamped to the same border and ends here.
    if (x0 < x1 && y0 < y1) mask(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
}

class TrackerMultiImpl : public TrackerMulti {
public:
    // frameSet is only read during construction, while the parameter record and the rectangles are
    // kept by pointer. A null rects is replaced by the object's own empty list, so the loops need
    // no null test; that pointer is valid only while the object stays at its address.
    TrackerMultiImpl(const FrameSet &frameSet, const std::vector<OverlapRect> *rects,
        const odometry::Parameters &parameters)
        : parameters(&parameters), random(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          overlapRects(rects ? rects : &noRectangles), opticalFlow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)) {
        for (std::size_t i = 0; i < overlapRects->size(); ++i) rectOrder.push_back(i);
        frameSet.getFramesToTrack(currentFrames);
        std::vector<cv::Mat> masks;
        // Every pixel starts as 1, open for detection; maskOut then writes 0 where a lower camera
        // takes over.
        for (const Frame *frame : currentFrames) {
            masks.emplace_back(frame->getImageHeight(), frame->getImageWidth(), CV_8UC1, cv::Scalar(1));
        }
        for (const OverlapRect &rect : *overlapRects) {
            // Checks the index even for a rectangle that masks nothing below, so that a bad one
            // fails here and not in a later matchStereo.
            util::at(masks, rect.camera);
            // Where a lower camera sees the scene, the higher camera's features come from stereo matching.
            if (rect.otherCamera >= rect.camera) maskOut(util::at(masks, rect.otherCamera), rect);
        }
        // Detector i belongs to camera i; detect looks it up by the same index.
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            const Frame &frame = *currentFrames[i];
            detectors.push_back(FeatureDetector::build(
                frame.getImageWidth(), frame.getImageHeight(), parameters.tracker, &masks[i], i));
        }
    }

    void track(const Tracker::Input &input, const FrameSet *previousFrameSet, const std::vector<Track> &previous,
        std::vector<Track> &current, odometry::FrameVisualization *visualization) override {
        // The two lists pair up by index; matchStereo relies on this when it looks up a track's
        // earlier status.
        if (current.size() < previous.size()) util::throwOutOfRange("invalid vector subscript");
        previousFrameSet->getFramesToTrack(previousFrames);
        input.frameSet->getFramesToTrack(currentFrames);
        if (visualization) {
            // One entry per camera, because predictAndTrack selects the map by camera index.
            visualization->trackPositionMaps.resize(previousFrames.size());
            visualization->regionMasks.resize(previousFrames.size());
        }
        // A camera present only in the current frame set is not followed here, as there is no
        // earlier image to start from.
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            const Frame &from = *previousFrames[i];
            const Frame &to = *util::at(currentFrames, i);
            ensurePyramid(from);
            ensurePyramid(to);
            clearBatch();
            for (std::size_t j = 0; j < current.size(); ++j) {
                const Track &track = current[j];
                // Each track is followed in the camera of its first observation, so it enters at
                // most one temporal batch.
                if (track.camera[0] != static_cast<std::int32_t>(i)) continue;
                addToBatch(track, j);
            }
            if (ids.empty()) continue;
            {
                util::StageTimer timing("optical flow");
                predictAndTrack(input, from, to, i, i, 1, BatchKind::TEMPORAL, visualization);
            }
            // Entry k of the flow results belongs to track trackIndices[k]. The second observation
            // is reset so that matchStereo sees the track as unmatched, but camera[1] is kept,
            // which ties the track to the second camera it had before.
            for (std::size_t k = 0; k < ids.size(); ++k) {
                Track &track = current[trackIndices[k]];
                track.status = {flowStatus[k], TrackStatus::NONE};
                track.point[0] = {targetPoints[k].x, targetPoints[k].y};
                track.point[1] = {-1.0f, -1.0f};
            }
        }
        // Matching starts from the new first points, so it must wait until the temporal flow of
        // all cameras has been written back.
        util::StageTimer timing("stereo matching");
        matchStereo(input, previous, current, visualization);
    }

    void detect(const Tracker::Input &input, const std::vector<Track> &existing, std::vector<Track> &created,
        int minSpacing, odometry::FrameVisualization *visualization) override {
        input.frameSet->getFramesToTrack(currentFrames);
        created.clear();
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            existingPoints.clear();
            for (const Track &track : existing) {
                // Only tracks still observed in this camera keep new corners at a distance; a lost
                // track does not block its last position.
                if (track.camera[0] != static_cast<std::int32_t>(i) || !isValid(track.status[0])) continue;
                existingPoints.emplace_back(track.point[0].x, track.point[0].y);
            }
            util::StageTimer timing("detection");
            util::at(detectors, i)->detect(*currentFrames[i]->bitmap, corners, existingPoints, minSpacing, visualization);
            for (const cv::Point2f &corner : corners) {
                Track &track = created.emplace_back();
                // The -1 leaves the second camera open, so whichever rectangle comes first in
                // matchStereo can claim the track.
                track.camera = {static_cast<std::int32_t>(i), -1};
                track.status = {TrackStatus::OBSERVED, TrackStatus::NONE};
                track.point[0] = {corner.x, corner.y};
            }
        }
        // New tracks leave already matched into the cameras that see them.
        {
            util::StageTimer timing("stereo matching");
            // The empty list marks the call as detection: no match is compared with an earlier
            // status and no predictions are kept.
            matchStereo(input, noTracks, created, nullptr);
        }
        // The driver admits in list order up to its limit; the shuffle spreads what it admits over the image.
        shuffleWithEngine(created, random);
    }

private:
    // The pyramid is shared with whoever built it first (the duplicate-frame check does).
    void ensurePyramid(const Frame &frame) {
        if (!ensureImagePyramid(frame, *pyramidFactory)) util::fatal("A frame to track has no image.");
    }

    // targetPoints and flowStatus are not cleared here; they carry the results of the next flow
    // call.
    void clearBatch() {
        ids.clear();
        trackIndices.clear();
        sourcePoints.clear();
    }

    // Appends to all three arrays together, so that position k means the same track in each.
    void addToBatch(const Track &track, std::size_t index) {
        ids.push_back(track.id);
        trackIndices.push_back(index);
        sourcePoints.emplace_back(track.point[0].x, track.point[0].y);
    }

    // Optical flow of the batch from one frame's pyramid into another's,
    // starting from the predicted positions when prediction is on.
    void predictAndTrack(const Tracker::Input &input, const Frame &from, const Frame &to, std::size_t fromCamera,
        std::size_t toCamera, int fromPrevious, BatchKind kind, odometry::FrameVisualization *visualization) {
        const bool predict = parameters->tracker.predictedFlowInit;
        if (predict) {
            // Throws what calling an empty std::function throws, instead of dereferencing null.
            if (!input.predictor) throw std::bad_function_call();
            (*input.predictor)(sourcePoints, ids, &from, &to, fromPrevious, 0, targetPoints);
            // The predictions must be copied before the flow below, which replaces them in
            // targetPoints with the tracked positions. They are filed by track id under the camera
            // they lie in: a match from camera 0 into camera 2 goes to map 2.
            if (visualization && kind != BatchKind::NONE &&
                parameters->tracker.trackVisualization == static_cast<int>(kind)) {
                std::map<int, cv::Point2f> &predicted = util::at(
                    visualization->trackPositionMaps, kind == BatchKind::TEMPORAL ? fromCamera : toCamera);
                // The checked access catches a predictor that returned fewer points than there are
                // ids.
                for (std::size_t k = 0; k < ids.size(); ++k) predicted[ids[k]] = util::at(targetPoints, k);
            }
        }
        opticalFlow->track(*from.pyramid, *to.pyramid, sourcePoints, targetPoints, flowStatus, predict, -1);
    }

    // Matches the tracks observed in the first camera of each rectangle's
    // lower camera and not yet in their second into the higher camera.
    // previous is empty at detection, else index-aligned with tracks.
    void matchStereo(const Tracker::Input &input, const std::vector<Track> &previous, std::vector<Track> &tracks,
        odometry::FrameVisualization *visualization) {
        const odometry::TrackerParameters &t = parameters->tracker;
        const bool keepMono = t.preferStereoTracks;
        // Status for a match that succeeds after the previous frame had only the first
        // observation; both switches must be on for it to count as regained.
        const TrackStatus regained = t.useStereoMatchedTracks && t.stereoMatchesObserved ? TrackStatus::REGAINED
                                                                                         : TrackStatus::NOT_OBSERVED;
        // Shuffles the order left by the previous call and advances the engine that detect also
        // uses, so an added or dropped call changes all later orders.
        shuffleWithEngine(rectOrder, random);
        for (const std::size_t r : rectOrder) {
            const OverlapRect &rect = (*overlapRects)[r];
            // The rectangle lies in camera o's image and covers what camera c sees.
            const std::size_t c = rect.camera, o = rect.otherCamera;
            // Rectangles whose camera is the lower index serve only the detector masks built in
            // the constructor.
            if (c < o) continue;
            clearBatch();
            for (std::size_t j = 0; j < tracks.size(); ++j) {
                const Track &track = tracks[j];
                if (track.camera[0] != static_cast<std::int32_t>(o) || !isValid(track.status[0]) ||
                    isValid(track.status[1])) {
                    continue;
                }
                // A track with a second camera is matched into that one only. If a rectangle
                // towards camera 2 claims it first, a later one towards camera 1 passes it over.
                if (track.camera[1] != -1 && track.camera[1] != static_cast<std::int32_t>(c)) continue;
                addToBatch(track, j);
            }
            if (ids.empty()) continue;
            const Frame &from = *util::at(currentFrames, o);
            const Frame &to = *util::at(currentFrames, c);
            ensurePyramid(from);
            ensurePyramid(to);
            predictAndTrack(input, from, to, o, c, 0, previous.empty() ? BatchKind::NONE : BatchKind::STEREO,
                visualization);
            const std::size_t n = ids.size();
            for (std::size_t k = 0; k < n; ++k) {
                // Both the rectangle and the source points are in camera o's image, so the test
                // concerns where the feature was seen, not where the match landed.
                if (!isInside(rect, sourcePoints[k])) flowStatus[k] = TrackStatus::REJECTED;
            }
            // Every entry starts as observed, since the batch holds only tracks with a valid first
            // observation. A threshold of zero or less skips the epipolar check.
            firstStatus.assign(n, TrackStatus::OBSERVED);
            if (t.epipolarThreshold > 0) {
                checkEpipolarConsistency(sourcePoints, targetPoints, from, to, firstStatus, flowStatus, curve,
                    *parameters, true, visualization);
            }
            if (!previous.empty()) {
                for (std::size_t k = 0; k < n; ++k) {
                    // Runs after the rectangle and epipolar tests, so only matches that passed
                    // both are relabelled.
                    if (flowStatus[k] != TrackStatus::OBSERVED) continue;
                    const Track &before = util::at(previous, trackIndices[k]);
                    if (isValid(before.status[0]) && !isValid(before.status[1])) flowStatus[k] = regained;
                }
            }
            for (std::size_t k = 0; k < n; ++k) {
                // Without preferStereoTracks a failed match also ends the first observation: a
                // rejected match gives {REJECTED, REJECTED}. With it, the first status stays and
                // the track goes on with one camera.
                if (!keepMono && !isValid(flowStatus[k])) firstStatus[k] = flowStatus[k];
                Track &track = tracks[trackIndices[k]];
                track.status = {firstStatus[k], flowStatus[k]};
                // Written for failed matches too, so the point means something only together with
                // status[1].
                track.point[1] = {targetPoints[k].x, targetPoints[k].y};
                // Also after a failed match: the track is offered to no other camera.
                track.camera[1] = static_cast<std::int32_t>(c);
            }
        }
    }

    // Not owned; read on every call, so the record must outlive the tracker.
    const odometry::Parameters *parameters;
    std::mt19937 random;
    const std::vector<OverlapRect> noRectangles;
    // Points to the caller's list or to noRectangles, and is never null.
    const std::vector<OverlapRect> *overlapRects;
    // Positions in overlapRects, shuffled before each stereo matching so that
    // no camera always claims the candidates that two rectangles share.
    std::vector<std::size_t> rectOrder;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    const std::vector<Track> noTracks;
    // Scratch of the running call; the storage is reused from call to call.
    std::vector<const Frame *> previousFrames;
    // Borrowed pointers into the frame set of the running call, refilled at the start of track and
    // detect.
    std::vector<const Frame *> currentFrames;
    std::vector<int> ids;
    // Position in the track list of each batch entry, the way back from flow results to tracks.
    std::vector<std::size_t> trackIndices;
    std::vector<cv::Point2f> sourcePoints;
    std::vector<cv::Point2f> targetPoints;
    std::vector<TrackStatus> firstStatus;
    std::vector<TrackStatus> flowStatus;
    // Working storage handed to the epipolar check; nothing else here reads it.
    std::vector<cv::Point2f> curve;
    std::vector<cv::Point2f> existingPoints;
    std::vector<cv::Point2f> corners;
};

} // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::build(
    const FrameSet &frameSet, const std::vector<OverlapRect> *overlapRects, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlapRects, parameters);
}

} // namespace tracker
