/*
 * Follows binary image descriptors from frame to frame and between cameras, and turns the matches
 * into tracks with lasting ids. A call gathers the features of the cameras, continues tracks from
 * the previous step, starts tracks for what is left, adds second cameras through overlap matching,
 * drops outliers and surplus tracks, and writes the result. The order matters, since later steps
 * read the track ids that earlier ones wrote into the current feature lists. One template holds
 * the logic for both descriptor kinds, and a factory picks the instance.
 */
#include "tracker/descriptor_tracker.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/descriptor_features.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/descriptor_track_culling.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_spots.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/point_grid.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

DescriptorTracker::~DescriptorTracker() = default;

namespace {

// Which matching a step is; also the tracker-visualisation code that stores its predictions.
enum class MatchKind { TEMPORAL = 1, STEREO = 2 };
// Debug-recording codes: the first camera pair's stereo matches, and rejected candidates.
constexpr int RECORD_DESCRIPTOR_MATCHES = 1;
constexpr int RECORD_EPIPOLAR_REJECTIONS = 3;

// A traits type tells the tracker template which feature list of a frame to read, how many bytes a
// descriptor has and where a feature's size comes from, so the choice of descriptor costs nothing
// at run time.
struct OrbTraits {
    using Input = OrbDescriptorFeature;
    static constexpr std::size_t BYTES = 32;
    static const std::vector<Input> &features(const Frame &frame) { return frame.orbFeatures; }
    static const std::uint8_t *descriptor(const Input &input) { return input.descriptor; }
    // ORB features carry no size the matching could compare.
    static float size(const Input &) { return -1.0f; }
};

struct FreakTraits {
    using Input = odometry::FreakDescriptorFeature;
    static constexpr std::size_t BYTES = 64;
    static const std::vector<Input> &features(const Frame &frame) { return frame.freakFeatures; }
    static const std::uint8_t *descriptor(const Input &input) { return input.descriptor; }
    static float size(const Input &input) { return input.level; }
};

// Differing bits of two descriptors, counted over 8-byte words.
template <std::size_t N>
int hammingDistance(const std::array<std::uint8_t, N> &a, const std::array<std::uint8_t, N> &b) {
    // The loop reads whole words, so N must be a multiple of 8: ORB's 32 bytes take four rounds
    // and FREAK's 64 take eight. Copying with memcpy avoids reading a byte array through a 64-bit
    // pointer, which the language does not allow.
    int bits = 0;
    for (std::size_t offset = 0; offset < N; offset += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + offset, 8);
        std::memcpy(&y, b.data() + offset, 8);
        bits += __builtin_popcountll(x ^ y);
    }
    return bits;
}

// What carries over between calls is mainly the track map, the feature lists of two steps, the id
// counter and the random engine. The pointers to frames, predictor and visualization are set anew
// by process and mean nothing once it has returned.
template <class Traits>
class DescriptorTrackerImpl : public DescriptorTracker {
    static constexpr std::size_t N = Traits::BYTES;
    using Observation = slam::DescriptorObservationImpl<N>;

    // The tracker's copy of one feature of one camera in one time step.
    struct Feature {
        std::array<std::uint8_t, N> descriptor;
        float x, y;
        // The track the feature belongs to; -1 while it has none.
        std::int32_t trackId;
        // FREAK: the input's size; ORB: -1.
        float size;
        // False in the part of a higher camera's image that a lower camera also
        // sees: such features are left to stereo matching.
        bool startsTrack;
    };
    using FeatureLists = std::vector<std::vector<Feature>>;

    // A track with its record from the start of this call and the descriptors
    // stored for it in this call.
    struct TrackState {
        Track track;
        // Copied at the start of a call, before matching overwrites the track, so that the outlier
        // check can compare the two steps.
        Track previous;
        // Whether the track existed before this call.
        bool hasPrevious = false;
        // Per slot, an index into slotDescriptors, or -1.
        std::array<int, 2> descriptor = {-1, -1};
    };

    struct MatchResult {
        // Source and target are positions in the two feature lists given to matchFeatures, not
        // track ids.
        std::size_t source;
        std::size_t target;
        float score;
    };

public:
    // The parameters are kept by pointer and read in every call, so the record must outlive the
    // tracker, while the rectangles are copied. The stereo pair order and the culling draw from
    // the same engine, so a change in the number of draws of one also shifts the other's results.
    DescriptorTrackerImpl(bool bucketed, const std::vector<OverlapRect> &overlapRects,
        const odometry::Parameters &parameters)
        : parameters(&parameters), matcher(util::UniqueMatcher::build()), overlapRects(overlapRects),
          bucketed(bucketed),
          targetTrackCount(bucketed ? parameters.tracker.descriptorTrackTarget
                                    : parameters.tracker.descriptorTrackTargetSecondary),
          rng(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          culling(parameters, bucketed, targetTrackCount) {
        for (std::size_t i = 0; i < overlapRects.size(); ++i) pairOrder.push_back(i);
    }

    void process(const std::vector<const Frame *> &frames, const FeaturePredictor &predictor, double time,
        int frameNumber, odometry::TrackerControl::Output &output,
        odometry::FrameVisualization *visualization) override {
        // The limit counts cameras here: a positive value lets only the first that many cameras
        // continue and start tracks, and 0 or less lets all of them do so. With three frames and a
        // limit of 2, the third camera can serve only as a stereo target.
        const int limit = parameters->tracker.descriptorFeatureLimit;
        const std::size_t startingCameras = limit > 0 ? static_cast<std::size_t>(limit) : frames.size();
        if (startingCameras > frames.size()) util::throwOutOfRange("invalid vector subscript");
        // The camera indices are checked before any member changes, so a call that is refused here
        // leaves the tracks and the feature history as they were.
        for (const OverlapRect &rect : overlapRects) {
            if (rect.camera >= frames.size() || rect.otherCamera >= frames.size()) {
                util::throwOutOfRange("invalid vector subscript");
            }
        }
        this->frames = &frames;
        this->predictor = &predictor;
        this->visualization = visualization;
        this->frameNumber = frameNumber;

        if (visualization) {
            visualization->trackPositionMaps.resize(frames.size());
            for (auto &predicted : visualization->trackPositionMaps) predicted.clear();
        }
        for (std::vector<Observation> &slot : slotDescriptors) slot.clear();
        // The descriptor indices point into the slot lists emptied just above, so they have to be
        // reset together with them. A track that is not matched in this call then keeps -1 in both
        // slots.
        for (auto &[id, state] : tracks) {
            state.previous = state.track;
            state.hasPrevious = true;
            state.descriptor = {-1, -1};
        }

        gatherFeatures();
        // The first call has no earlier features to match, so its tracks all come from
        // startTracks.
        if (hasPreviousStep) {
            for (std::size_t c = 0; c < startingCameras; ++c) matchTemporally(c);
        }
        // Tracks start before stereo matching for two reasons: a new track can then gain its
        // second camera in the same call, and a feature that starts its own track already has an
        // id and is no longer free as a stereo target.
        startTracks(startingCameras);
        matchStereo(startingCameras);
        rejectAndCull();
        writeOutput(output);
        hasPreviousStep = true;
        // Set last, because rejectAndCull still needs the number of the preceding call.
        lastFrameNumber = frameNumber;
    }

    void connectDebugAPI(odometry::DebugAPI *hook) override { debugApi = hook; }

private:
    std::vector<Feature> &currentFeatures(std::size_t camera) { return util::at(featureHistory[current], camera); }

    void gatherFeatures() {
        const std::vector<const Frame *> &list = *frames;
        // Flipping the index turns the last call's lists into the previous step without copying.
        // The older lists are the ones refilled below.
        current = 1 - current;
        grids.resize(list.size());
        FeatureLists &features = featureHistory[current];
        features.resize(list.size());
        for (std::size_t c = 0; c < list.size(); ++c) {
            const Frame &frame = *list[c];
            const int width = frame.getImageWidth(), height = frame.getImageHeight();
            util::PointGrid &grid = grids[c];
            grid.reset(width, height, parameters->tracker.descriptorGridCell);
            std::vector<Feature> &out = features[c];
            out.clear();
            for (const typename Traits::Input &input : Traits::features(frame)) {
                // Features outside the image would fall outside the grid.
                if (!(input.x >= 0 && input.x < width && input.y >= 0 && input.y < height)) continue;
                Eigen::Vector3d ray;
                // The ray itself is not used; the call only filters out pixels that the camera
                // model cannot convert.
                if (!frame.camera->pixelToRay(Eigen::Vector2d(input.x, input.y), ray)) continue;
                // The grid stores the feature's position in out, so this has to happen before
                // push_back, while out.size() is still that position. Skipped inputs take up no
                // position.
                grid.insert(input.x, input.y, out.size());
                Feature feature;
                std::memcpy(feature.descriptor.data(), Traits::descriptor(input), N);
                feature.x = input.x;
                feature.y = input.y;
                feature.trackId = -1;
                feature.size = Traits::size(input);
                feature.startsTrack = true;
                out.push_back(feature);
            }
            grid.flatten();
        }
        for (const OverlapRect &rect : overlapRects) {
            // A rectangle lies in the image of otherCamera. Only those in the higher camera's
            // image matter here; the ones in the lower camera's image drive matchStereo. The
            // bounds are half open: with x0 = 0 and x1 = 100, a feature at x = 100 is outside.
            if (!(rect.camera < rect.otherCamera)) continue;
            for (Feature &feature : features[rect.otherCamera]) {
                if (feature.x >= rect.x0 && feature.x < rect.x1 && feature.y >= rect.y0 && feature.y < rect.y1) {
                    feature.startsTrack = false;
                }
            }
        }
    }

    void matchTemporally(std::size_t c) {
        const Frame &frame = *(*frames)[c];
        std::vector<Feature> &source = util::at(featureHistory[1 - current], c);
        std::vector<Feature> &target = currentFeatures(c);
        // The current frame is passed for both sides, and the flags 1 and 0 tell the predictor
        // that the source points belong to the previous step. With the same camera on both sides,
        // matchFeatures skips the epipolar test.
        matchFeatures(source, target, grids[c], frame, frame, c, c, 1, 0, MatchKind::TEMPORAL);
        for (const MatchResult &match : matches) {
            Feature &feature = target[match.target];
            feature.trackId = source[match.source].trackId;
            // matchFeatures keeps only sources whose id is in the map, so this lookup finds its
            // track.
            TrackState &state = util::at(tracks, feature.trackId);
            Track &track = state.track;
            track.age += 1;
            // The second slot is cleared because its stereo match has to be found again in each
            // call. camera[1] is left alone on purpose: matchStereo reads it to hold the track to
            // its partner camera.
            track.status = {TrackStatus::OBSERVED, TrackStatus::NONE};
            track.point[0] = {feature.x, feature.y};
            track.point[1] = {-1.0f, -1.0f};
            track.frameNumber = frameNumber;
            track.featureIndex[0] = static_cast<std::int32_t>(match.target);
            storeDescriptor(state, 0, feature);
        }
    }

    void startTracks(std::size_t startingCameras) {
        for (std::size_t c = 0; c < startingCameras; ++c) {
            std::vector<Feature> &features = currentFeatures(c);
            for (std::size_t j = 0; j < features.size(); ++j) {
                Feature &feature = features[j];
                // A feature that continues a track already has an id. One in the overlap part
                // waits for stereo matching, and if it finds no partner there it stays at -1 and
                // starts nothing.
                if (!feature.startsTrack || feature.trackId != -1) continue;
                feature.trackId = nextTrackId++;
                TrackState &state = tracks[feature.trackId];
                state = TrackState();
                Track &track = state.track;
                track.id = feature.trackId;
                track.camera = {static_cast<std::int32_t>(c), -1};
                track.status = {TrackStatus::OBSERVED, TrackStatus::NONE};
                track.point[0] = {feature.x, feature.y};
                track.age = 1;
                track.frameNumber = frameNumber;
                track.featureIndex[0] = static_cast<std::int32_t>(j);
                storeDescriptor(state, 0, feature);
            }
        }
    }

    void matchStereo(std::size_t startingCameras) {
        shuffleWithEngine(pairOrder, rng);
        for (const std::size_t p : pairOrder) {
            // The rectangle lies in the lower camera a's image: the part that b also sees.
            const std::size_t b = overlapRects[p].camera, a = overlapRects[p].otherCamera;
            // A stereo match only extends a track that exists, so the source has to be a camera
            // that starts tracks. Target cameras may lie beyond that range.
            if (!(a < b && a < startingCameras)) continue;
            const Frame &frameA = *(*frames)[a];
            const Frame &frameB = *(*frames)[b];
            std::vector<Feature> &source = currentFeatures(a);
            std::vector<Feature> &target = currentFeatures(b);
            matchFeatures(source, target, grids[b], frameA, frameB, a, b, 0, 0, MatchKind::STEREO);
            for (const MatchResult &match : matches) {
                Feature &feature = target[match.target];
                // The id also marks the feature as taken, so a later pair with the same target
                // camera passes over it.
                feature.trackId = source[match.source].trackId;
                TrackState &state = util::at(tracks, feature.trackId);
                state.track.camera[1] = static_cast<std::int32_t>(b);
                // The first slot stays as temporal matching or startTracks left it. Age and frame
                // number are not touched either, so a track seen by two cameras still ages by one
                // per call.
                state.track.status[1] = TrackStatus::OBSERVED;
                state.track.point[1] = {feature.x, feature.y};
                state.track.featureIndex[1] = static_cast<std::int32_t>(match.target);
                storeDescriptor(state, 1, feature);
            }
            if (visualization && parameters->tracker.debugRecording == RECORD_DESCRIPTOR_MATCHES && a == 0 && b == 1) {
                sourcePoints.clear();
                targetPoints.clear();
                for (const MatchResult &match : matches) {
                    sourcePoints.emplace_back(source[match.source].x, source[match.source].y);
                    targetPoints.emplace_back(target[match.target].x, target[match.target].y);
                }
                visualizeEpipolarCurves(sourcePoints, targetPoints, frameA, frameB, {}, *visualization,
                    static_cast<float>(parameters->odometry.triangulationMinDistance));
            }
        }
    }

    // Candidates are the target features near each source feature's predicted
    // position whose descriptors are close enough; the score adds the distance
    // from the prediction and the size ratio, and the matcher keeps the best
    // one-to-one assignment.
    void matchFeatures(const std::vector<Feature> &source, const std::vector<Feature> &target,
        const util::PointGrid &grid, const Frame &sourceFrame, const Frame &targetFrame, std::size_t sourceCamera,
        std::size_t targetCamera, int fromPrevious, int toPrevious, MatchKind kind) {
        const odometry::TrackerParameters &t = parameters->tracker;
        // The results live in this one member, so a caller has to use them before the next call of
        // this method.
        matches.clear();
        matcher->clear();
        const float w = static_cast<float>(sourceFrame.getImageWidth());
        const float h = static_cast<float>(sourceFrame.getImageHeight());
        const float targetWidth = static_cast<float>(targetFrame.getImageWidth());
        const float targetHeight = static_cast<float>(targetFrame.getImageHeight());
        // Distances are expressed for a 720-pixel image.
        const float k = static_cast<float>(std::min(w, h) / 720.0);
        // With a shorter side of 1440 pixels, k is 2 and a 30-pixel offset counts as 15, while an
        // epipolar threshold of 3 becomes 6 real pixels. Both scales come from the source image,
        // not the target's.
        const float epipolarThreshold = std::min(w, h) * t.epipolarThreshold / 720.0f;
        const bool stereo = kind == MatchKind::STEREO;
        // The curve test applies only between two different cameras at the same time step. A
        // threshold of 0 or less turns it off.
        const bool epipolar = sourceCamera != targetCamera && fromPrevious == toPrevious && t.epipolarThreshold > 0;
        Eigen::Matrix4d sourceToTarget = Eigen::Matrix4d::Identity();
        if (epipolar) sourceToTarget = targetFrame.getCameraMatrix() * sourceFrame.getCameraMatrix().inverse();
        const float minDepth = static_cast<float>(parameters->odometry.triangulationMinDistance);
        const float maxDistance = parameters->slam.maxDescriptorDistanceRatio;
        const bool recordRejections = visualization && t.debugRecording == RECORD_EPIPOLAR_REJECTIONS;

        sourcePoints.clear();
        sourceIds.clear();
        for (const Feature &feature : source) {
            // Every source feature goes to the predictor, including those skipped further down, so
            // that predictedPoints[j] belongs to source[j].
            sourcePoints.emplace_back(feature.x, feature.y);
            sourceIds.push_back(feature.trackId);
        }
        (*predictor)(sourcePoints, sourceIds, &sourceFrame, &targetFrame, fromPrevious, toPrevious, predictedPoints);
        if (visualization && t.trackVisualization == static_cast<int>(kind)) {
            std::map<int, cv::Point2f> &stored = util::at(visualization->trackPositionMaps, targetCamera);
            for (std::size_t j = 0; j < source.size(); ++j) stored[source[j].trackId] = util::at(predictedPoints, j);
        }

        for (std::size_t j = 0; j < source.size(); ++j) {
            const Feature &feature = source[j];
            // In the overlap part, a stereo-matched feature carries the id of the lower camera's
            // track. Using it as a temporal source too would update one track from two cameras, so
            // the track is followed through its first camera alone.
            if (!stereo && !feature.startsTrack) continue;
            // Untracked features have id -1 and no entry in the map, so they drop out here.
            const auto found = tracks.find(feature.trackId);
            if (found == tracks.end()) continue;
            const std::int32_t partner = found->second.track.camera[1];
            // A partner of -1 means that the track has had no second camera yet and may take this
            // one. A track paired before, in this call or an earlier one, is matched only with
            // that same camera.
            if (stereo && partner != -1 && partner != static_cast<std::int32_t>(targetCamera)) continue;
            const cv::Point2f predicted = util::at(predictedPoints, j);
            // The negated form also rejects a NaN prediction, for which every comparison is false.
            if (!(predicted.x >= 0 && predicted.x < w && predicted.y >= 0 && predicted.y < h)) continue;
            // A target image smaller than the source's must not send the lookup past its grid.
            if (!(predicted.x < targetWidth && predicted.y < targetHeight)) continue;
            const cv::Point2f sourcePoint(feature.x, feature.y);
            if (epipolar) {
                computeEpipolarCurve(sourcePoint, *sourceFrame.camera, *targetFrame.camera, sourceToTarget, curve,
                    minDepth);
                // Without a curve there is nothing to measure candidates against, so the source
                // feature gets no match in this camera.
                if (curve.empty()) continue;
            }
            grid.query(predicted.x, predicted.y, nearby);
            for (const std::size_t t2 : nearby) {
                const Feature &candidate = target[t2];
                // An id on a target means that it continues or started a track of its own, or that
                // an earlier pair took it. Temporal matching needs no such test, because its
                // targets were just gathered and have no ids yet.
                if (stereo && candidate.trackId >= 0) continue;
                // This is the share of differing bits, which makes one limit usable for both
                // kinds: 64 bits are 0.25 of ORB's 256 and 0.125 of FREAK's 512.
                const float distance = static_cast<float>(hammingDistance<N>(feature.descriptor, candidate.descriptor)) /
                                       static_cast<float>(8 * N);
                if (distance > maxDistance) continue;
                const cv::Point2f targetPoint(candidate.x, candidate.y);
                // The descriptor test comes first, so the recorded rejections are candidates that
                // looked alike but lay too far from the curve.
                if (epipolar && !isNearPolyline(targetPoint, curve, epipolarThreshold)) {
                    if (recordRejections) {
                        visualization->epipolarSourcePoints.push_back(sourcePoint);
                        visualization->epipolarTargetPoints.push_back(targetPoint);
                        visualization->epipolarCurves.push_back(curve);
                    }
                    continue;
                }
                // The score starts as the descriptor distance and the optional terms below only
                // add to it, so a lower score means a better candidate.
                float score = distance;
                if (t.descriptorDistanceWeight > 0) {
                    const float dx = (predicted.x - candidate.x) / k, dy = (predicted.y - candidate.y) / k;
                    score += t.descriptorDistanceWeight * std::sqrt(dx * dx + dy * dy);
                }
                if (t.descriptorScaleWeight > 0 && feature.size > 0 && candidate.size > 0) {
                    // The larger size is always on top, so the ratio is at least 1 and equal sizes
                    // add nothing. Sizes 6 and 4 give 1.5 and add half the weight. ORB's size of
                    // -1 fails the test above, so the term is left out.
                    const double ratio = static_cast<double>(std::max(feature.size, candidate.size)) /
                                         static_cast<double>(std::min(feature.size, candidate.size));
                    score = static_cast<float>(score + (ratio - 1.0) * static_cast<double>(t.descriptorScaleWeight));
                }
                util::UniqueMatcher::Match candidateMatch;
                candidateMatch.first = static_cast<std::int32_t>(j);
                candidateMatch.second = static_cast<std::int32_t>(t2);
                candidateMatch.extra = -1;
                candidateMatch.score = score;
                matcher->add(candidateMatch);
            }
        }
        for (const util::UniqueMatcher::Match &kept : matcher->finish()) {
            matches.push_back({static_cast<std::size_t>(kept.first), static_cast<std::size_t>(kept.second), kept.score});
        }
    }

    // Keeps the feature's descriptor for the slot's output; overwrites an
    // earlier one of this call.
    void storeDescriptor(TrackState &state, int slot, const Feature &feature) {
        std::vector<Observation> &stored = slotDescriptors[static_cast<std::size_t>(slot)];
        // The track holds an index rather than a pointer because the list may move its elements as
        // it grows. Being a reference, it also records a new position in the track's state.
        int &index = state.descriptor[static_cast<std::size_t>(slot)];
        if (index < 0) {
            index = static_cast<int>(stored.size());
            stored.emplace_back();
        }
        Observation &observation = stored[static_cast<std::size_t>(index)];
        observation.viewingDirection = {0.0f, 0.0f, 0.0f};
        // ORB features, whose size is -1, get a scale of 1.
        observation.scale = feature.size > 0 ? feature.size : 1.0f;
        observation.logDistance = -1.0f;
        observation.descriptor = feature.descriptor;
    }

    void rejectAndCull() {
        const std::vector<const Frame *> &list = *frames;
        if (!ransacPipeline) ransacPipeline = RansacPipeline::build(*parameters);
        ransacCurrent.clear();
        ransacPrevious.clear();
        for (const auto &[id, state] : tracks) {
            // A track started in this call has no earlier record to compare with. The two lists
            // grow together, so equal positions hold the same track.
            if (state.track.frameNumber < frameNumber || !state.hasPrevious) continue;
            if (state.previous.frameNumber != lastFrameNumber) continue;
            ransacCurrent.push_back(state.track);
            ransacPrevious.push_back(state.previous);
        }
        ransacPipeline->filter(ransacPrevious, ransacCurrent, list, list, overlapRects, nullptr);
        droppedTrackIds.clear();
        // The filter worked on copies, so its verdicts are carried over to the stored tracks.
        // Losing either slot is enough to list the id, and a track that loses both is listed
        // twice, which the sorted search below tolerates. A track that loses only its second slot
        // can still be written out in this call but is not followed further.
        for (const Track &checked : ransacCurrent) {
            for (std::size_t s = 0; s < 2; ++s) {
                if (checked.status[s] != TrackStatus::RANSAC_OUTLIER) continue;
                util::at(tracks, checked.id).track.status[s] = TrackStatus::RANSAC_OUTLIER;
                droppedTrackIds.push_back(checked.id);
            }
        }
        if (visualization && parameters->tracker.trackVisualization != 0) {
            toTrackSpots(ransacPrevious, visualization->previousTracks);
            toTrackSpots(ransacCurrent, visualization->currentTracks);
        }
        // A negative target turns culling off, whereas 0 asks for the removal of all counted
        // tracks.
        if (targetTrackCount >= 0) {
            cullingList.clear();
            // The map yields the ascending ids that the culling expects. Its elements keep their
            // addresses while others are added or removed, so the culling can change the tracks
            // through these pointers.
            for (auto &[id, state] : tracks) cullingList.push_back(&state.track);
            culling.cull(list, cullingList, droppedTrackIds, frameNumber, rng);
        }
        if (droppedTrackIds.empty()) return;
        // Features of dropped tracks go, so those tracks cannot be matched again.
        std::sort(droppedTrackIds.begin(), droppedTrackIds.end());
        // Erasing shifts positions, so the grids no longer fit these lists. Nothing queries them
        // before gatherFeatures rebuilds them, and in the next call these lists serve only as
        // sources. Untracked features stay, since -1 is never a dropped id.
        for (std::vector<Feature> &features : featureHistory[current]) {
            features.erase(std::remove_if(features.begin(), features.end(),
                               [this](const Feature &feature) {
                                   return std::binary_search(
                                       droppedTrackIds.begin(), droppedTrackIds.end(), feature.trackId);
                               }),
                features.end());
        }
    }

    void writeOutput(odometry::TrackerControl::Output &output) {
        output.tracks.clear();
        slam::StereoTrackDescriptorStore &store = output.descriptors;
        store.clear();
        // Only the storage is reused here; rejectAndCull has finished with the contents.
        std::vector<Track> &debugList = ransacCurrent;
        debugList.clear();
        const bool publishing = debugApi && parameters->tracker.publishTracks;
        for (const auto &[id, state] : tracks) {
            const Track &track = state.track;
            if (track.frameNumber < frameNumber) continue;
            // This comes before the status test, so the debug list also shows tracks that were
            // rejected or culled in this call.
            if (publishing) debugList.push_back(track);
            if (!isValid(track.status[0])) continue;
            output.tracks.push_back(track);
            // Entry i of the store belongs to track i of the output, so an entry is added before
            // it is known whether a slot has a descriptor.
            store.entries.emplace_back();
            for (std::size_t s = 0; s < 2; ++s) {
                if (state.descriptor[s] < 0) continue;
                const Observation &observation = slotDescriptors[s][static_cast<std::size_t>(state.descriptor[s])];
                store.descriptorSize = N;
                // Bytes and key points are appended in step, so the descriptor of key point i
                // starts at byte i * N: for ORB, key point 3 starts at byte 96. The entry
                // therefore needs only the key point's index.
                store.descriptorBytes.insert(
                    store.descriptorBytes.end(), observation.descriptor.begin(), observation.descriptor.end());
                store.keyPoints.push_back({observation.viewingDirection[0], observation.viewingDirection[1],
                    static_cast<std::int32_t>(observation.viewingDirection[2]), observation.scale,
                    observation.logDistance});
                store.entries.back().halves[s] = {true, store.keyPoints.size() - 1};
            }
        }
        if (publishing) debugApi->publishTracks(debugList);
        const std::int64_t ageLimit = parameters->odometry.cameraTrailLength;
        for (auto it = tracks.begin(); it != tracks.end();) {
            // With a trail length of 20, a track last seen in frame 100 is still kept in frame 120
            // and erased in frame 121. Until then it stays in the map but is not written out.
            if (static_cast<std::int64_t>(frameNumber) - it->second.track.frameNumber > ageLimit) {
                it = tracks.erase(it);
            } else {
                ++it;
            }
        }
    }

    const odometry::Parameters *parameters;
    std::unique_ptr<RansacPipeline> ransacPipeline;
    std::unique_ptr<util::UniqueMatcher> matcher;
    const std::vector<OverlapRect> overlapRects;
    // Positions in overlapRects, reshuffled every frame so no pair always matches first.
    std::vector<std::size_t> pairOrder;
    const bool bucketed;
    const int targetTrackCount;
    std::mt19937 rng;
    // The previous and the current time step's features per camera; current indexes the latter.
    std::array<FeatureLists, 2> featureHistory;
    std::size_t current = 0;
    bool hasPreviousStep = false;
    std::vector<util::PointGrid> grids;
    // Ids only grow and are not reused when a track is erased, so a higher id means a later start.
    std::int32_t nextTrackId = 1;
    std::map<int, TrackState> tracks;
    // Per slot, the descriptors stored in this call.
    std::array<std::vector<Observation>, 2> slotDescriptors;
    // Built from targetTrackCount, so it has to stay declared after that member: members are
    // initialised in the order of declaration.
    DescriptorTrackCulling culling;
    std::vector<Track *> cullingList;
    // Matching workspace.
    std::vector<cv::Point2f> sourcePoints;
    std::vector<cv::Point2f> targetPoints;
    std::vector<int> sourceIds;
    std::vector<cv::Point2f> predictedPoints;
    std::vector<std::size_t> nearby;
    std::vector<cv::Point2f> curve;
    std::vector<MatchResult> matches;
    // RANSAC outliers and culled tracks of this call.
    std::vector<int> droppedTrackIds;
    std::vector<Track> ransacCurrent;
    std::vector<Track> ransacPrevious;
    int lastFrameNumber = -1;
    odometry::DebugAPI *debugApi = nullptr;
    // The arguments of the running call.
    const std::vector<const Frame *> *frames = nullptr;
    const FeaturePredictor *predictor = nullptr;
    odometry::FrameVisualization *visualization = nullptr;
    int frameNumber = 0;
};

} // namespace

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(FrameDescriptorKind kind, bool bucketed,
    const std::vector<OverlapRect> &overlapRects, const odometry::Parameters &parameters) {
    // The descriptor kind is settled once, here; afterwards callers work through the base class
    // and need not know which instance they hold.
    switch (kind) {
    case FrameDescriptorKind::ORB:
        return std::make_unique<DescriptorTrackerImpl<OrbTraits>>(bucketed, overlapRects, parameters);
    case FrameDescriptorKind::FREAK:
        return std::make_unique<DescriptorTrackerImpl<FreakTraits>>(bucketed, overlapRects, parameters);
    default:
        util::fatal("Unknown FrameDescriptorKind.");
    }
}

} // namespace tracker
