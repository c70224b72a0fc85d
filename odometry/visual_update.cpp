/*
 * Corrects the inertial filter with the feature tracks of a frame set, one candidate track at a
 * time. Each track gets trail frames and camera poses, then a world point from the filter, the
 * fixed map or a triangulation, and is linearised and put to an outlier test. Accepted tracks
 * change the filter at once on key frames and are stacked for joint updates on other frames. The
 * VPS and map updates run on the same member buffers, so the entry points must be called one after
 * another, and whatever a call leaves in those buffers is lost to the next.
 */
#include "odometry/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <absl/container/flat_hash_map.h>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/structured_jacobian.hpp"
#include "odometry/track_ordering.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update_solver.hpp"
#include "odometry/visual_update_stats.hpp"
#include "odometry/slam_map_update.hpp"
#include "odometry/vps_update.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/track.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace odometry {

VisualUpdate::~VisualUpdate() = default;

namespace {

// Stacking each key frame's accepted tracks is not configurable: key frames are
// applied track by track, other frames always stack.
constexpr bool BATCH_KEY_FRAMES = false;

// Linearisation codes of linearizeTrack and the gate results of EKF::outlierTest.
constexpr int NOT_TESTED = 1;

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Holds state of two kinds. The engine, the statistics and previousDropped carry over between
// frames, while the workspace members mean something only within one call and are overwritten
// track by track.
class VisualUpdateImplementation : public VisualUpdate {
public:
    // Keeps a pointer to the record, not a copy, so the record must outlive this object. The
    // engine is seeded once here; the candidate order of a frame therefore depends on the seed and
    // on all draws made before it.
    explicit VisualUpdateImplementation(const Parameters &parameters)
        : parameters(&parameters),
          solver(parameters.odometry),
          engine(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          stats(parameters.odometry.visualUpdateStatistics) {}

    void connectDebugAPI(DebugAPI *debugApi) override { debug = debugApi; }

    int vpsUpdate(EKF &filter, FrameTrail &frameTrail, const std::vector<const tracker::Frame *> &frames,
        double time, const std::vector<VpsMatch> &matches, FrameVisualization *visualization) override {
        // Lends out the buffers that update also fills, which saves a second set of allocations.
        // Nothing update left in them may be relied on after this call.
        VpsWorkspace workspace{choice, records, velocities, point, linearization, trackH, trackh};
        return vps.apply(*parameters, filter, frameTrail, frames, time, matches, visualization, workspace);
    }

    void slamMapUpdate(EKF &filter, FrameTrail &frameTrail, const std::vector<const tracker::Frame *> &frames,
        const slam::Slam::Result &result, const std::vector<SlamKeyFramePair> &pairs) override {
        VpsWorkspace workspace{choice, records, velocities, point, linearization, trackH, trackh};
        slamMap.apply(*parameters, filter, frameTrail, frames, result, pairs, engine, debug, workspace);
    }

    void update(EKF &filter, FrameTrail &frameTrail, const VioAdapter &adapter,
        const std::vector<const tracker::Frame *> &frames, const std::vector<tracker::Track> &tracks,
        const std::vector<SlamMapPoint> &slamPoints, const std::unordered_map<int, int> &slamTrackIds,
        std::vector<PointFeature> &points, bool keyFrame, bool tracking, std::vector<std::size_t> &order,
        VisualUpdateCounts &counts, FrameVisualization *visualization) override;

private:
    // Rewrites order in place. pointSlotOf must already describe the current frame, because the
    // tracks it lists are moved to the front.
    void orderCandidates(const FrameTrail &frameTrail, const std::vector<tracker::Track> &tracks,
        const std::unordered_map<int, int> &slamTrackIds, std::vector<std::size_t> &order);
    // Triangulates the track with stereo frames and compares its distance from the first chosen
    // camera with maxStereoDepth. It overwrites choice, coords, velocities, trackz, records,
    // request and point, so update calls it before it selects the frames of the same track.
    bool isStereoPointTooFar(const EKF &filter, FrameTrail &frameTrail,
        const std::vector<const tracker::Frame *> &frames, int trackId);
    // Applies the stacked rows as one filter update and empties the stack; does nothing when no
    // rows are pending.
    void flush(EKF &filter, double sigma);
    void appendRecord(FrameVisualization &visualization, const tracker::Track &track,
        const std::vector<const tracker::Frame *> &frames, int stackingCode, std::uint8_t status, int choiceKind,
        bool accepted, bool dropped, const Eigen::VectorXd &h, const Eigen::VectorXd &z) const;

    // The shared parameter record.
    const Parameters *parameters;
    // Triangulation workspace.
    VisualUpdateSolver solver;
    // The one engine of the candidate order and the random frame choice; never reseeded.
    std::mt19937 engine;
    VisualUpdateStats stats;
    // Not owned; null when nobody listens.
    DebugAPI *debug = nullptr;
    // Tracks that failed in the previous frame.
    std::vector<int> previousDropped;

    // Per-frame workspace, kept for its capacity.
    std::vector<int> dropped;
    // From track id to the filter's point slot, rebuilt at the start of each update.
    absl::flat_hash_map<int, int> pointSlotOf;
    // Batch of stacked tracks, capacity rows by state size columns. Only the first usedRows rows
    // count; those below may be zeros or leftovers of a batch already applied.
    Eigen::MatrixXd stackH;
    Eigen::VectorXd stackh, stackz;
    int usedRows = 0;
    // Dense Jacobian of one track, filled by update only when batching; trackh and trackz serve
    // both ways, as predicted and measured coordinates.
    Eigen::MatrixXd trackH;
    Eigen::VectorXd trackh, trackz;
    // A track applied on its own keeps its Jacobian's structure; stacked tracks are dense.
    StructuredJacobian trackStructure;
    std::vector<Eigen::Vector2d> coords, velocities;
    std::vector<float> scores;
    std::vector<std::size_t> sampleOutput;
    // Entry i of choice belongs to rows 2i and 2i + 1 of trackh and trackz, which is how
    // appendRecord finds the camera and trail element of a coordinate pair.
    std::vector<FrameChoice> choice;
    std::vector<CameraPoseRecord> records;
    TrackPoint point;
    TriangulationRequest request;
    LinearizationRequest linearization;
    // The VPS update, which borrows the buffers above.
    VpsUpdate vps;
    SlamMapUpdate slamMap;
};

void VisualUpdateImplementation::orderCandidates(const FrameTrail &frameTrail,
    const std::vector<tracker::Track> &tracks, const std::unordered_map<int, int> &slamTrackIds,
    std::vector<std::size_t> &order) {
    if (parameters->odometry.trackScoring != 0) {
        scores.clear();
        // Scores are gathered in the sequence of order, so scores[i] belongs to order[i] when both
        // are handed to the sampler.
        for (std::size_t entry : order)
            scores.push_back(frameTrail.scoreTrack(util::at(tracks, entry), slamTrackIds, *parameters));
        sampleByScore(scores, order, sampleOutput, engine);
    } else {
        shuffleIndices(order, engine);
    }
    // Tracks whose point the filter holds come first, keeping their relative order.
    std::size_t front = 0;
    // Each swap trades a held track with the first one not held, so the rest may change places:
    // with P and Q held, a P b Q becomes P a b Q and then P Q b a.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (pointSlotOf.contains(util::at(tracks, order[i]).id)) std::swap(order[i], order[front++]);
    }
}

bool VisualUpdateImplementation::isStereoPointTooFar(const EKF &filter, FrameTrail &frameTrail,
    const std::vector<const tracker::Frame *> &frames, int trackId) {
    const OdometryParameters &p = parameters->odometry;
    std::size_t usable = 0;
    const int kind = frameTrail.chooseTrackFrames(trackId, choice, p.trailFrameSelection, engine, true, usable);
    // A selection of another kind, or one with too few usable frames, gives no basis for a
    // distance, so the track counts as not too far and keeps its stereo frames.
    if (kind != 1 || usable < static_cast<std::size_t>(std::max(p.minTrackLength, 0))) return false;
    frameTrail.getTrackMeasurements(trackId, choice, coords, velocities, trackz);
    buildCameraPoseRecords(filter, frames, choice, records);
    request.frameChoice = choice;
    request.normalizedCoords = &coords;
    request.normalizedVelocities = &velocities;
    request.cameraPoses = &records;
    request.choiceMode = 1;
    request.useStereoFusion = frameTrail.getStereoPoints(trackId, choice, records);
    // Only the position is needed for the distance, so the derivatives are left out; update sets
    // both flags again before its own triangulation.
    request.computeDerivatives = false;
    request.estimateTimeOffset = false;
    solver.triangulate(request, point, debug);
    const double limit = p.maxStereoDepth;
    return (point.position - records.front().center).squaredNorm() > limit * limit;
}

void VisualUpdateImplementation::flush(EKF &filter, double sigma) {
    if (usedRows == 0) return;
    util::StageTimer timing("filter update");
    // Passes just the filled part of the stack, since rows past usedRows hold no measurement of
    // this batch.
    filter.update(stackH.topRows(usedRows), stackh.head(usedRows), stackz.head(usedRows), sigma);
    usedRows = 0;
}

void VisualUpdateImplementation::appendRecord(FrameVisualization &visualization, const tracker::Track &track,
    const std::vector<const tracker::Frame *> &frames, int stackingCode, std::uint8_t status, int choiceKind,
    bool accepted, bool dropped, const Eigen::VectorXd &h, const Eigen::VectorXd &z) const {
    VisualUpdateRecord &record = visualization.trackOverlays.emplace_back();
    record.dimmed = stackingCode;
    record.state = status;
    record.mode = choiceKind;
    record.valid = accepted;
    record.emphasised = dropped;
    record.region0 = track.camera[0];
    record.region1 = track.camera[1];
    // The paths hold one x, y pair per trail element up to the highest one chosen. With a highest
    // element of 2 they have 6 entries, and element 2 writes entries 4 and 5; elements not chosen
    // stay at zero.
    int lastElement = 0;
    for (const FrameChoice &c : choice) lastElement = std::max(lastElement, c.element);
    const std::size_t length = 2 * static_cast<std::size_t>(lastElement + 1);
    for (std::vector<double> *path : {&record.path0, &record.referencePath0, &record.path1, &record.referencePath1})
        path->assign(length, 0.0);
    const auto toPixel = [&](std::size_t camera, const Eigen::VectorXd &v, std::size_t i, std::vector<double> &path,
                             int element) {
        // A vector may be shorter than the choice demands, so the pair is checked before it is
        // read: pair 3 needs at least 8 entries. A missing pair, camera or projection leaves zeros
        // in the path.
        if (v.size() < static_cast<Eigen::Index>(2 * i + 2) || camera >= frames.size()) return;
        Eigen::Vector2d pixel;
        const Eigen::Vector3d ray(v(2 * i), v(2 * i + 1), 1.0);
        if (!frames[camera]->camera->rayToPixel(ray, pixel)) return;
        path[2 * element] = pixel.x();
        path[2 * element + 1] = pixel.y();
    };
    for (std::size_t i = 0; i < choice.size(); ++i) {
        // Observations of the track's first camera go to path0, those of any other camera to
        // path1; h supplies the predicted path and z the measured reference.
        const bool first = static_cast<std::int64_t>(choice[i].camera) == track.camera[0];
        toPixel(choice[i].camera, h, i, first ? record.path0 : record.path1, choice[i].element);
        toPixel(choice[i].camera, z, i, first ? record.referencePath0 : record.referencePath1, choice[i].element);
    }
}

void VisualUpdateImplementation::update(EKF &filter, FrameTrail &frameTrail, const VioAdapter &adapter,
    const std::vector<const tracker::Frame *> &frames, const std::vector<tracker::Track> &tracks,
    const std::vector<SlamMapPoint> &slamPoints, const std::unordered_map<int, int> &slamTrackIds,
    std::vector<PointFeature> &points, bool keyFrame, bool tracking, std::vector<std::size_t> &order,
    VisualUpdateCounts &counts, FrameVisualization *visualization) {
    const OdometryParameters &p = parameters->odometry;
    const int mode = p.trailFrameSelection;
    // Clamped before the cast: a negative length would turn into a huge unsigned number and refuse
    // every track whose point is not known.
    const auto minFrames = static_cast<std::size_t>(std::max(p.minTrackLength, 0));
    const bool independent = parameters->tracker.useStereoMatchedTracks;
    const bool useMapPoints = parameters->slam.fixedMap && parameters->slam.vioUpdateMode == 3;

    points.clear();
    counts.attempted = 0;
    counts.succeeded = 0;
    counts.droppedTrackIds.clear();
    dropped.clear();
    pointSlotOf.clear();
    const std::vector<int> &slots = frameTrail.getPointSlots();
    // A slot of -1 is free and gets no entry. Slots 7, -1, 9 give the map 7 to 0 and 9 to 2.
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (slots[s] != -1) pointSlotOf[slots[s]] = static_cast<int>(s);
    }

    orderCandidates(frameTrail, tracks, slamTrackIds, order);

    // The gates work in normalized image coordinates.
    const double f = util::at(frames, 0)->camera->getFocalLength();
    // Dividing by the focal length of the first camera turns pixels into normalized units: a gate
    // of 2 pixels at a focal length of 500 becomes 0.004. The two gates are not const because
    // rejections widen them below.
    double rmsThreshold = p.visualUpdateRmsGate / f;
    double chiSquareSigma = p.visualUpdateChiSquareSigma / f;
    const double sigma = p.visualUpdateSigma / f;
    const double minDistance2 = p.triangulationMinDistance * p.triangulationMinDistance;
    const double maxDistance2 = p.triangulationMaxDistance * p.triangulationMaxDistance;

    const int stateSize = filter.getStateSize();
    // Adding 0.5 before the cast rounds to the nearest row count: 101 states with a factor of 0.5
    // give 50.5 + 0.5 = 51 rows.
    const int capacity = static_cast<int>(stateSize * p.visualUpdateBatchFactor + 0.5);
    const bool batching = BATCH_KEY_FRAMES || !keyFrame;
    if (batching) {
        stackH.setZero(std::max(capacity, 0), stateSize);
        stackh.setZero(std::max(capacity, 0));
        stackz.setZero(std::max(capacity, 0));
        usedRows = 0;
    }

    int triangulations = 0;
    for (std::size_t entry : order) {
        stats.countEntry();
        const tracker::Track &track = util::at(tracks, entry);
        const auto slot = pointSlotOf.find(track.id);
        const bool inState = slot != pointSlotOf.end();
        // Index into slamPoints, or -1 without a map point. A track that has both a filter slot
        // and a map point uses the filter's point.
        int mapIndex = -1;
        if (useMapPoints) {
            const auto it = slamTrackIds.find(track.id);
            if (it != slamTrackIds.end()) mapIndex = it->second;
        }
        const bool known = inState || mapIndex != -1;

        bool stereo = parameters->tracker.useStereo;
        if (p.limitStereoDepth && stereo && tracker::isValid(track.status[0]) && tracker::isValid(track.status[1]))
            stereo = !isStereoPointTooFar(filter, frameTrail, frames, track.id);

        std::size_t usable = 0;
        const int choiceKind = frameTrail.chooseTrackFrames(track.id, choice, mode, engine, stereo, usable);
        if (!known && usable < minFrames) {
            stats.count(VisualUpdateStats::TOO_FEW_FRAMES);
            continue;
        }
        // Off key frames only tracks with a known point go on, so neither triangulation nor the
        // start of a new filter point happens while batching.
        if (!known && !keyFrame) continue;
        // A listed track lists itself again here, so it stays set aside in each following frame
        // that brings it to this test. A frame that skips it earlier, or stops before reaching it,
        // lets it return. It is not reported a second time in counts.droppedTrackIds.
        if (p.setAsideListedTracks && contains(previousDropped, track.id)) {
            dropped.push_back(track.id);
            stats.count(VisualUpdateStats::DROPPED_BEFORE);
            continue;
        }

        {
            util::StageTimer timing("projection");
            // Measurements and poses are gathered per track, not per frame: on key frames an
            // earlier track may already have changed the filter, and the poses must match its
            // present state.
            frameTrail.getTrackMeasurements(track.id, choice, coords, velocities, trackz);
            buildCameraPoseRecords(filter, frames, choice, records);
        }
        bool stereoUse = false;
        if (stereo && p.useStereoUpdates) {
            // Called even when independent already decides the outcome, because it also receives
            // the pose records. When it returns false, fusion goes on only for independently
            // matched stereo tracks.
            const bool allStereo = frameTrail.getStereoPoints(track.id, choice, records);
            stereoUse = allStereo || independent;
        }
        if (debug) debug->visualUpdateCandidate(adapter, choice, coords);

        PointFeature feature;
        feature.trackId = track.id;
        feature.pixel = {track.point[0].x, track.point[0].y};
        std::uint8_t status = 1;
        if (known) {
            // A known point was not computed from this track's camera poses, so the derivatives
            // left by an earlier triangulation must be cleared before linearising. The kinds are 1
            // for triangulated, 2 for filter, 3 for map and 4 for rejected by the outlier test.
            point.position = inState ? filter.getPoint(slot->second) : util::at(slamPoints, mapIndex).position;
            feature.kind = inState ? 2 : 3;
            point.positionDerivatives.clear();
            point.orientationDerivatives.clear();
        } else {
            request.frameChoice = choice;
            request.normalizedCoords = &coords;
            request.normalizedVelocities = &velocities;
            request.cameraPoses = &records;
            request.choiceMode = choiceKind;
            request.useStereoFusion = stereoUse;
            request.computeDerivatives = true;
            request.estimateTimeOffset = p.estimateTimeShift;
            {
                util::StageTimer timing("triangulation");
                status = solver.triangulate(request, point, debug);
            }
            if (status == TRIANGULATION_OK) {
                const double d2 = (point.position - records.front().center).squaredNorm();
                // The range test is written as a negated "inside", so a distance that is not a
                // number is refused as well. Both limits are inclusive and compared as squares.
                if (!point.position.allFinite() || !(d2 >= minDistance2 && d2 <= maxDistance2)) status = 5;
            }
            if (status != TRIANGULATION_OK) {
                point.positionDerivatives.clear();
                point.orientationDerivatives.clear();
            }
            feature.kind = 1;
            ++triangulations;
        }
        ++counts.attempted;
        feature.position = point.position;

        // These are pointers to members, so point, velocities, records and choice must stay
        // untouched until linearizeTrack has returned.
        linearization.point = &point;
        linearization.normalizedVelocities = &velocities;
        linearization.cameraPoses = &records;
        linearization.frameChoice = &choice;
        linearization.stateSize = stateSize;
        linearization.compact = !batching;
        linearization.pointStateIndex = inState ? filter.getPointStateIndex(slot->second) : -1;
        linearization.estimateTimeOffset = p.estimateTimeShift;
        int stackingCode = 0;
        {
            util::StageTimer timing("linearisation");
            stackingCode = batching ? linearizeTrack(linearization, trackH, trackh, filter.getLayout())
                                    : linearizeTrack(linearization, trackStructure, trackh, filter.getLayout());
        }
        // A failed triangulation is still linearised, which gives the statistics a code, but it
        // never reaches the test. testResult then stays NOT_TESTED, and since only 0 is accepted
        // the track cannot touch the filter.
        const bool tested = stackingCode == 0 && (known || status == TRIANGULATION_OK);
        int testResult = NOT_TESTED;
        if (tested) {
            util::StageTimer timing("filter update");
            testResult = batching ? filter.outlierTest(trackH, trackh, trackz, chiSquareSigma, rmsThreshold)
                                  : filter.outlierTest(trackStructure, trackh, trackz, chiSquareSigma, rmsThreshold);
            // Each rejection widens both gates for the remaining tracks of this frame: with a
            // growth of 1.1, two rejections leave them 1.21 times as wide. The measurement sigma
            // stays as it was, and the next frame starts from the configured gates.
            if (testResult == 2 || testResult == 3) {
                feature.kind = 4;
                chiSquareSigma *= p.visualUpdateGateGrowth;
                rmsThreshold *= p.visualUpdateGateGrowth;
            }
        }

        const bool accepted = testResult == 0;
        if (accepted) {
            // A new track that gets a free slot becomes a filter point, and its measurements are
            // not also applied as an update. Without a slot it corrects the filter like any other
            // track.
            int freeSlot = -1;
            if (!known && tracking && usable >= minFrames && parameters->slam.vioUpdateMode != 4 &&
                track.camera[0] == 0)
                freeSlot = frameTrail.findPointSlot(track.id);
            if (freeSlot != -1) {
                filter.initializePoint(freeSlot, point.position);
            } else if (!batching) {
                util::StageTimer timing("filter update");
                filter.update(trackStructure, trackh, trackz, sigma);
            } else {
                const int rows = static_cast<int>(trackH.rows());
                if (rows > capacity) {
                    // Longer than a whole batch: applied on its own.
                    util::StageTimer timing("filter update");
                    filter.update(trackH, trackh, trackz, sigma);
                } else {
                    // Makes room before copying: with a capacity of 100 and 90 rows used, a track
                    // of 20 rows first applies the 90 and then starts a new stack at row 0.
                    if (usedRows + rows > capacity) flush(filter, sigma);
                    stackH.middleRows(usedRows, rows) = trackH;
                    stackh.segment(usedRows, rows) = trackh;
                    stackz.segment(usedRows, rows) = trackz;
                    usedRows += rows;
                }
            }
            ++counts.succeeded;
            frameTrail.flagTrackUsed(track.id, choice, mode);

            // A track without a stereo pair keeps the point the update used, in
            // its first chosen camera, for later position queries.
            FrameTrail::Observation &current = frameTrail.getFrame(0).observations.at(track.id);
            if (current.cameraIndex[0] < 0 || current.cameraIndex[1] < 0) {
                // The pose is computed anew instead of taken from records, because an update just
                // applied may have moved it. The point is stored as x/z, y/z and inverse depth:
                // (1, 2, 4) in the camera becomes (0.25, 0.5, 0.25).
                Eigen::Vector3d center;
                Eigen::Matrix3d worldToCamera;
                computeCameraPose(filter, frames, choice.front(), center, worldToCamera);
                const Eigen::Vector3d v = worldToCamera * (point.position - center);
                const double v2 = v.squaredNorm();
                if (minDistance2 < v2 && v2 < maxDistance2)
                    current.stereoPoint = Eigen::Vector3d(v.x() / v.z(), v.y() / v.z(), 1.0 / v.z());
            }
            if (debug && !batching) debug->visualUpdateApplied(adapter, choice, coords);
        }

        const bool drop = p.setAsideListedTracks && !accepted;
        if (drop) {
            dropped.push_back(track.id);
            counts.droppedTrackIds.push_back(track.id);
        }
        if (visualization)
            appendRecord(*visualization, track, frames, stackingCode, status, choiceKind, accepted, drop, trackh,
                trackz);
        stats.classify(status, stackingCode, testResult, tested);

        // A limit of zero or less is off. Failed triangulations count towards their limit too,
        // while known points do not. Held tracks come first in order, so they are served before a
        // limit ends the loop.
        const bool enoughUpdates = p.maxSuccessfulVisualUpdates > 0 && counts.succeeded >= p.maxSuccessfulVisualUpdates;
        const bool enoughTriangulations = p.maxTriangulationsPerFrame > 0 && triangulations >= p.maxTriangulationsPerFrame;
        if (enoughUpdates || enoughTriangulations) break;
        if (track.camera[0] == 0 && (status == TRIANGULATION_OK || known)) points.push_back(feature);
    }

    // Applies what the last batch still holds; without it, tracks already counted as succeeded
    // would never reach the filter. It must precede the symmetrization, which then covers the
    // changes of all updates.
    if (batching) flush(filter, sigma);
    filter.symmetrizeCovariance();
    previousDropped.swap(dropped);
    stats.endFrame();
}

} // namespace

// Refuses unusable settings before anything is built. The negated range test also catches a factor
// that is not a number. The returned object refers to the record, which must live at least as
// long.
std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    const OdometryParameters &p = parameters.odometry;
    if (!(p.trailFrameSelectionFactor >= 0.0 && p.trailFrameSelectionFactor <= 1.0))
        util::fatal("trailFrameSelectionFactor must lie in [0, 1], got %g", p.trailFrameSelectionFactor);
    if (p.frameStride < 1) util::fatal("frameStride must be at least 1, got %d", p.frameStride);
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

} // namespace odometry
