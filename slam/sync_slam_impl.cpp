/*
 * Runs the SLAM back end proper: each key-frame candidate is turned into map content and a result
 * for the odometry. A candidate is created, its odometry link may be refined by ICP, and it is
 * placed by landmarks, relocalisation, loop closing or local-map tracking; then it is either
 * discarded, or committed, optimised, written to the result and culled. The flags tracking and
 * localised carry over and steer the next candidate, while reRecognitionResult hands matches from
 * recognition to merging, loop closure and debug output. The free functions ahead of the class
 * check the settings and read a map before any pipeline exists. process is called per input and
 * finish after the last one, as finish saves what the map then holds.
 */
#include "slam/sync_slam_impl.hpp"

#include <bitset>
#include <cmath>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "api/output_processor.hpp"
#include "slam/april_tags.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/icp.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/key_frame_decision.hpp"
#include "slam/landmark_localizer.hpp"
#include "slam/local_map_tracking.hpp"
#include "slam/localizer.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_exports.hpp"
#include "slam/map_file.hpp"
#include "slam/map_search.hpp"
#include "slam/mapper.hpp"
#include "slam/multiway_registration.hpp"
#include "slam/pose_optimizer.hpp"
#include "slam/re_recognition.hpp"
#include "slam/public_frames.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace slam {

// Reads settings only and opens no file. It is called by Slam::build and again by buildSyncSlam,
// so a pipeline built on its own goes through the same checks.
void refuseUnavailableSlamFeatures(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    // A loaded map is only localised in, never extended.
    if (!slam.mapLoadPath.empty() && !slam.fixedMap) util::fatal("mapLoadPath requires: -fixedMap");
    // Without a definition file every detected tag takes the configured size:
    // refused now rather than at the first tag, minutes into a run.
    if (slam.aprilTagEnabled && slam.aprilTagPath.empty() && !(slam.aprilTagSize > 0)) {
        // The negated test above also catches a NaN size, which a plain comparison with <= 0 would
        // let through.
        util::fatal("Invalid aprilTagSize: %f", static_cast<double>(slam.aprilTagSize));
    }
    // The map file holds 32-byte descriptors: a map of FREAK descriptors could
    // not be saved at shut-down, when nothing can be done about it any more.
    const odometry::TrackerParameters &tracker = parameters.tracker;
    // With orbDescriptors set the FREAK switches do not matter here; without it either of them is
    // enough to refuse.
    if (!slam.mapSavePath.empty() && !tracker.orbDescriptors &&
        (tracker.computeFreakDescriptors || tracker.recordedFreakDescriptors)) {
        util::fatal("Map files hold 32-byte descriptors only: with `mapSavePath` set no FREAK descriptors "
                    "(`computeFreakDescriptors`, `recordedFreakDescriptors`)");
    }
}

namespace {

// New key frames and map points number on from the loaded map's largest ids:
// a map must leave room for far more of them than any run makes.
constexpr int MAX_LOADED_ID = 1 << 30;

} // namespace

// Gives null when no load path is set, otherwise a map that passed the checks below. A file with
// neither key frames nor points passes them and comes back as an empty map; the pipeline then
// starts as if none had been loaded, because mapLoaded looks at the key-frame count.
std::unique_ptr<Map> loadMapToLocaliseIn(const odometry::SlamParameters &slam) {
    if (slam.mapLoadPath.empty()) return nullptr;
    // Tested here too, so that the function does not depend on its caller having checked the
    // settings first.
    if (!slam.fixedMap) util::fatal("mapLoadPath requires: -fixedMap");
    const char *path = slam.mapLoadPath.c_str();
    std::unique_ptr<Map> map = Map::build();
    loadMap(*map, slam.mapLoadPath);
    // Key frames without points (or points without key frames) cannot be localised in.
    if (map->keyFrameCount() == 0 && map->mapPointCount() > 0) {
        util::fatal("map file %s holds map points but no key frame to localise in", path);
    }
    if (map->keyFrameCount() > 0 && map->mapPointCount() == 0) {
        util::fatal("map file %s holds key frames but no map point to localise in", path);
    }
    // The last entry stands for the largest id, which relies on keyFrames() iterating in id order.
    // The count test comes first because std::prev must not be applied to an empty container. An
    // id of exactly 1 << 30 = 1073741824 still passes and leaves about as many ids again below the
    // limit of a 32-bit int.
    if (map->keyFrameCount() > 0 && std::prev(map->keyFrames().end())->first > MAX_LOADED_ID) {
        util::fatal("map file %s: key-frame id %d leaves too few ids for new key frames (at most %d)", path,
            std::prev(map->keyFrames().end())->first, MAX_LOADED_ID);
    }
    // numberOnFromLoadedMap later adds 1 to this id, and the creator counts on from there; the
    // bound keeps both far from overflow.
    if (map->mapPointCount() > 0 && std::prev(map->mapPoints().end())->first > MAX_LOADED_ID) {
        util::fatal("map file %s: map-point id %d leaves too few ids for new map points (at most %d)", path,
            std::prev(map->mapPoints().end())->first, MAX_LOADED_ID);
    }
    return map;
}

namespace {

// 4x4 column-major matrix of a pose.
std::array<double, 16> columnMajor(const util::Pose &pose) {
    std::array<double, 16> out;
    // Eigen stores a Matrix4d column by column by default, so writing through the mapped array
    // gives the order that the records promise; the translation lands in elements 12 to 14.
    Eigen::Map<Eigen::Matrix4d>(out.data()) = pose.toMatrix();
    return out;
}

// Owns the map and the parts that work on it, together with the state that links one candidate to
// the next. Several parts are built from references or pointers to others, so the order of
// creation and the order of release both matter.
class SyncSlamImpl : public SyncSlam {
public:
    // Builds the parts in the order in which they need one another: deduplicator before
    // loopClosureOptimizer, that one before landmarkLocalizer, mapSearch before icp and
    // reRecognition before localizer. The first input supplies only its frame set and camera
    // transform here; it is not processed.
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor &outputProcessor, DebugPublisher *publisher, std::unique_ptr<Map> loadedMap)
        : parameters(parameters), slamParameters(this->parameters.slam), publisher(publisher) {
        const tracker::FrameSet &firstFrameSet = *firstInput.frameSet;
        // The creator gets the counter's address, so the start value that numberOnFromLoadedMap
        // sets further down still reaches it.
        keyFrameCreator = KeyFrameCreator::build(&nextMapPointId, firstFrameSet, this->parameters, publisher);
        poseOptimizer = PoseOptimizer::build(this->parameters);
        bundleAdjuster = BundleAdjuster::build(this->parameters);
        deduplicator = Deduplicator::build(slamParameters);
        loopClosureOptimizer = LoopClosureOptimizer::build(*deduplicator, this->parameters, publisher);
        reRecognition = ReRecognition::build(this->parameters, publisher);
        mapCulling = MapCulling::build(slamParameters);
        mapSearch = MapSearch::build();
        // The map to localise in is loaded when the back end is built; loaded
        // here only for a pipeline built on its own.
        if (!loadedMap) loadedMap = loadMapToLocaliseIn(slamParameters);
        // A null pointer at this point means that no load path is set, and the run starts with an
        // empty map of its own.
        map = loadedMap ? std::move(loadedMap) : Map::build();
        icp = ICP::build(this->parameters, mapSearch.get());
        multiway = MultiwayRegistration::build(this->parameters);
        reconstruction = reconstruction::Reconstruction::build(slamParameters);
        // The mapper exists only when something takes its outputs: the caller's callback or the
        // mesh reconstruction. Otherwise it stays null, which finish, maintainMap and
        // finishCandidate test for.
        if (outputProcessor.hasMapperCallback() || reconstruction) {
            Mapper::Listener listener;
            // feedReconstruction uses reconstruction without testing it, so the listener is set
            // only when there is one.
            if (reconstruction) listener = [this](auto output) { feedReconstruction(std::move(output)); };
            mapper = Mapper::build(outputProcessor, std::move(listener), firstFrameSet);
        }
        localizer = Localizer::build(*reRecognition);
        aprilTag = AprilTag::build(this->parameters, publisher);
        landmarkLocalizer = LandmarkLocalizer::build(slamParameters, *loopClosureOptimizer);
        outputTransform = Eigen::Map<const Eigen::Matrix4d>(this->parameters.imuToOutput.data());
        // Needs the map, keyFrameCreator and reRecognition, so it cannot move up before any of
        // them is built.
        if (!slamParameters.mapLoadPath.empty()) numberOnFromLoadedMap();
        firstFrameSet.getFramesToTrack(framesToTrack);
        cameraTransform = framesToTrack.at(0)->getCameraMatrix();
        // A loaded map with key frames starts the run with tracking off, which sends the first
        // candidate to relocalisation unless landmarks are in use. With an empty map tracking is
        // on from the start, as there is nothing to find a position in.
        mapLoaded = map->keyFrameCount() > 0;
        tracking = !mapLoaded;
    }

    // Drops the recognition result first, since it names a key frame of the map by pointer, and
    // then releases each part before those it was built from. Nothing is saved here; that is the
    // work of finish.
    ~SyncSlamImpl() override {
        reRecognitionResult = ReRecognition::Result();
        localMapSet.clear();
        framesToTrack.clear();
        // Reverse order of creation.
        landmarkLocalizer.reset();
        aprilTag.reset();
        localizer.reset();
        // The mapper's listener calls into reconstruction, so the mapper has to go first.
        mapper.reset();
        reconstruction.reset();
        multiway.reset();
        icp.reset();
        map.reset();
        mapSearch.reset();
        mapCulling.reset();
        reRecognition.reset();
        loopClosureOptimizer.reset();
        deduplicator.reset();
        bundleAdjuster.reset();
        poseOptimizer.reset();
        keyFrameCreator.reset();
    }

    // The optimisation comes before every output, so that the map file, the mapper's final output
    // and the key-frame file show the same refined poses.
    void finish() override {
        // The rounds run only for a map file or a mapper; a run that writes just the key-frame
        // file gets the poses as they stand. With finalOptimizationRounds at 3 and both switches
        // on, registration and global adjustment alternate three times, each starting from what
        // the other left.
        if (!slamParameters.mapSavePath.empty() || mapper) {
            for (int round = 0; round < slamParameters.finalOptimizationRounds; ++round) {
                if (slamParameters.finalMultiwayRegistration) multiway->registerKeyFrames(*map);
                if (slamParameters.finalGlobalBa) bundleAdjuster->globalBundleAdjustment(*map);
            }
        }
        // A file that cannot be written is reported and ends the run as failed; the
        // shut-down still goes on with the other outputs.
        if (!slamParameters.mapSavePath.empty()) saveMap(*map, slamParameters.mapSavePath);
        if (mapper) {
            // The final output reaches the reconstruction through the mapper's listener, so this
            // block has to run before reconstruction->finish() below.
            mapper->updateKeyFrames(*map);
            mapper->triggerCallback(true);
            mapper->waitForCallback();
        }
        if (!slamParameters.keyFrameOutputPath.empty()) {
            writeKeyFrameJson(*map, outputTransform, cameraTransform, slamParameters.keyFrameOutputPath);
        }
        warnAboutEmptyOutputs();
        // The mesh of the last rebuild, and the rebuild's own failure.
        if (reconstruction) reconstruction->finish();
    }

    bool process(const Slam::Input &input, Slam::Result &result) override;

private:
    // What one candidate's loop attempts did, for the debug publisher. The
    // key frames are named by id as well: culling may remove them before the
    // map is published.
    struct LoopClosureResult {
        // Set by the re-recognition path only. The proximity path has its own flag, because
        // process follows the two with different optimisation.
        bool closed = false;
        const KeyFrame *candidate = nullptr;
        int candidateId = -1;
        // ICP was chosen to refine the candidate, whether or not it then succeeded;
        // icpResult.success tells that.
        bool icpUsed = false;
        ICP::Result icpResult;
        // Set as soon as the search runs, so it can be true while proximityCandidate is still
        // null.
        bool proximityAttempted = false;
        bool proximityClosed = false;
        const KeyFrame *proximityCandidate = nullptr;
        int proximityCandidateId = -1;
        ICP::Result proximityIcpResult;
    };

    // New ids follow the loaded map's own; recognition knows the loaded key frames by theirs.
    void numberOnFromLoadedMap();
    // One warning for each requested output that holds no key frame.
    void warnAboutEmptyOutputs() const;
    // The mapper's listener: runs before the output is queued for delivery, so the
    // reconstruction may still attach its colour frames to the output's frame sets.
    void feedReconstruction(std::shared_ptr<const vexolan::mapping::MapperOutput> output);
    void attachPointCloud(const Slam::Input &input, KeyFrame &kf);
    // True when the refinement was attempted; icpResult tells whether it succeeded.
    bool refineOdometryLink(KeyFrame &kf, const KeyFrame *prev, ICP::Result &icpResult);
    bool trackLocalMap(KeyFrame &kf, const cv::Mat &image, bool linkRefined);
    // Counts a tracking failure; true when it loses the map position.
    bool lostInFixedMap();
    // Culling, redundancy, re-alignment, pose correction and the mapper after a commit.
    void maintainMap(const KeyFrame &kf, const KeyFrame *prev, const Slam::Input &input, bool mapChanged);
    // The end of every candidate, committed or not.
    void finishCandidate(KeyFrame &kf, bool committed, const ICP::Result *vioIcp, const LoopClosureResult &loop);
    bool localMapTrackingStep(KeyFrame &kf, bool relocalising);
    void writeResult(const KeyFrame &kf, Slam::Result &result, bool trackingGood);
    bool resultStatus(const KeyFrame &kf);
    // With landmarks the localiser's own state decides and tracking is ignored; without them a
    // position that is lost or not yet found shows as tracking being false.
    bool notLocalised() const {
        return slamParameters.useLandmarks ? !landmarkLocalizer->isLocalized() : !tracking;
    }

    void trackAgainstMap(KeyFrame &kf, const Camera &camera, cv::Mat &image, bool icpAvailable, bool &mapChanged,
        LoopClosureResult &loop);
    void closeLoopByReRecognition(
        KeyFrame &kf, const Camera &camera, cv::Mat &image, bool icpAvailable, LoopClosureResult &loop);
    bool refineLoopClosureByIcp(const KeyFrame &kf, LoopClosureResult &loop, util::Pose &pose);
    bool closeLoopByProximity(KeyFrame &kf, LoopClosureResult &loop);
    bool relocalize(KeyFrame &kf, const Camera &camera, bool icpAvailable, bool &mapChanged, cv::Mat &image,
        LoopClosureResult &loop);
    bool confirmRelocalisation(KeyFrame &kf, bool icpAvailable, bool &mapChanged, LoopClosureResult &loop);
    void deduplicateMatches();
    // Remembers by id the key frame the last recognition named (-1 for none).
    void noteRecognition() {
        recognisedId = reRecognitionResult.candidate ? reRecognitionResult.candidate->id : -1;
    }
    void publishDebugMap(KeyFrame &kf, const ICP::Result *icpResult, const LoopClosureResult &loop);
    void publishDebugKeyFrame(const KeyFrame &k, const std::bitset<11> &flags);

    // A copy, so the pipeline does not depend on how long the caller's object lives.
    const odometry::Parameters parameters;
    // The constructor binds this through this->parameters; the bare name would mean its argument
    // and leave a reference into the caller's object.
    const odometry::SlamParameters &slamParameters;
    // Null without debug output. publishDebugMap and publishDebugKeyFrame use it untested, relying
    // on the test in finishCandidate.
    DebugPublisher *publisher;
    // Shared with the key-frame creator, which numbers new map points from it.
    int nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    // Merges the map points that a relocalisation or a loop closure matches.
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    // Also holds the current candidate, apart from the committed key frames, until it is committed
    // or discarded.
    std::unique_ptr<Map> map;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiway;
    // The dense mesh, null unless `meshEnabled`; fed by the mapper's outputs.
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    // Set once by the constructor: the map came with key frames, so there is something to localise
    // in.
    bool mapLoaded = false;
    // The current key frame is expected to follow the map.
    bool tracking = true;
    // Tracking against the map has succeeded at least once.
    bool localised = false;
    // Tracking failures since the last success. Only lostInFixedMap raises it, so it moves only
    // with a loaded, fixed map.
    unsigned lostCount = 0;
    // Re-recognition attempts in a row that matched nothing.
    unsigned relocalisationFailureCount = 0;
    // Absolute pose priors: 0 none seen yet, 1 started at priorStart, 2 moved far enough.
    Eigen::Vector3d priorStart = Eigen::Vector3d::Zero();
    int priorState = 0;
    std::uint64_t realignmentCount = 0;
    // The key-frame trajectory file's transforms, captured when the pipeline is
    // built: IMU to output, and IMU to the first camera of the first input.
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    // Written by recognition and localisation, read by merging, loop closure
    // and debug publishing.
    ReRecognition::Result reRecognitionResult;
    // The key frame that result names, by id: it may be culled before the map is published.
    int recognisedId = -1;
    // The current key frame's local map, for the debug flags.
    absl::flat_hash_set<int> localMapSet;
    FrameList framesToTrack;
    // Scratch lists of the merges and of the debug trajectory.
    std::vector<std::pair<int, int>> duplicates;
    std::vector<Eigen::Vector3d> trajectory;
};

// One look at the map is enough for both files, as both are written from it.
void SyncSlamImpl::warnAboutEmptyOutputs() const {
    if (map->keyFrameCount() > 0) return;
    // A file that looks written but holds nothing would otherwise pass unnoticed.
    if (!slamParameters.mapSavePath.empty()) {
        util::warn("the map file %s holds no key frame", slamParameters.mapSavePath.c_str());
    }
    if (!slamParameters.keyFrameOutputPath.empty()) {
        util::warn("the key-frame file %s holds no key frame", slamParameters.keyFrameOutputPath.c_str());
    }
}

// With a last point id of 500 and a last key-frame id of 40 in the file, the next point gets 501,
// the next key frame 41, and recognition is told that ids up to 40 are loaded ones.
void SyncSlamImpl::numberOnFromLoadedMap() {
    // Ids are never reused: new points and key frames number on from the file's.
    if (map->mapPointCount() > 0) nextMapPointId = std::prev(map->mapPoints().end())->first + 1;
    if (map->keyFrameCount() == 0) return;
    const int lastLoadedId = std::prev(map->keyFrames().end())->first;
    keyFrameCreator->setNextKeyFrameId(lastLoadedId + 1);
    reRecognition->setLoadedKeyFrames(lastLoadedId);
}

// Returns true on every path; a candidate that was not accepted shows in the result instead. Each
// path calls writeResult before finishCandidate, because the latter may discard the key frame that
// the result is read from.
bool SyncSlamImpl::process(const Slam::Input &input, Slam::Result &result) {
    if (const auto timer = util::globalTimer(util::GlobalTimer::SLAM)) timer->nextFrame();
    // The result may have been used before, and process also calls itself after a map reset, so
    // each of its fields is set anew.
    result.points.clear();
    result.keyFrames.clear();
    result.mesh = reconstruction ? reconstruction->getMesh() : nullptr;
    result.icpRefined = false;
    result.status = false;

    // Everything below starts from the trail's newest pose.
    VEXOLAN_CHECK(!input.poseTrail.empty(), 902);
    Slam::Result::KeyFrameOutput provisional;
    provisional.time = input.poseTrail[0].time;
    provisional.frameNumber = input.frameNumber;
    provisional.worldToCamera = input.poseTrail[0].worldToCamera;
    // This entry has to exist: when tracking is not good, writeResult assigns to keyFrames.back()
    // instead of adding to the list.
    result.keyFrames.push_back(provisional);

    // External poses already pin the map frame, so the first key frame need not be held fixed for
    // that.
    if (input.vioAnchored) bundleAdjuster->disableFirstKeyFrameFixing();
    // Recognition does not run for each input; an id left from an earlier one would be published
    // as a link of this candidate.
    recognisedId = -1;
    const tracker::FrameSet &frameSet = *input.frameSet;
    {
        util::StageTimer timer("key frame", util::GlobalTimer::SLAM);
        // The last argument is true while the position in the map is lost or not yet found.
        keyFrameCreator->createKeyFrame(*map, input, !tracking);
    }
    KeyFrame *current = map->currentKeyFrame();
    if (!current) util::fatal("x:%d", __LINE__);
    // Null when the candidate has no predecessor, as with the first key frame of an empty map. The
    // steps that compare two key frames are then skipped.
    const KeyFrame *prev = current->previous;

    // Has to come before the ICP steps, which look at the key frame's cloud to decide whether they
    // can run.
    attachPointCloud(input, *current);
    if (slamParameters.aprilTagEnabled) {
        util::StageTimer timer("AprilTag", util::GlobalTimer::SLAM);
        aprilTag->detect(frameSet, *map);
    }
    const bool icpAvailable = slamParameters.icpEnabled && current->pointCloud;
    ICP::Result vioIcp;
    // Runs before tracking and loop closing because a success changes the candidate's pose, which
    // they start from.
    const bool refinementAttempted = refineOdometryLink(*current, prev, vioIcp);
    result.icpRefined = vioIcp.success;

    const Camera &camera = map->cameras().begin()->second;
    cv::Mat image = frameSetImage(frameSet, 0, framesToTrack);
    LoopClosureResult loop;
    bool mapChanged = false;
    bool trackingGood = true;
    bool landmarkLocalised = false;
    // Read once, before localisation can change it: the state that the candidate arrived with
    // chooses the branch.
    const bool needsRelocalisation = notLocalised();
    if (needsRelocalisation && slamParameters.useLandmarks) {
        // The key frame is committed whatever the answer.
        landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
        noteRecognition();
    } else if (needsRelocalisation) {
        util::StageTimer timer("relocalisation", util::GlobalTimer::SLAM);
        if (!relocalize(*current, camera, icpAvailable, mapChanged, image, loop)) {
            // Ends the candidate without a commit: the result gives its pose with no observations,
            // and finishCandidate takes it out of the map.
            writeResult(*current, result, false);
            finishCandidate(*current, false, refinementAttempted ? &vioIcp : nullptr, loop);
            return true;
        }
    } else {
        // Loops are looked for only in a map that is still being built and is not tied to external
        // poses. tracking can be false even here, since notLocalised ignores it when landmarks are
        // in use.
        const bool attempt = !input.vioAnchored && tracking && !(mapLoaded && slamParameters.fixedMap) &&
                             slamParameters.loopClosureSearch;
        if (attempt && slamParameters.useLandmarks) {
            landmarkLocalised = landmarkLocalizer->localize(*map, reRecognitionResult);
            noteRecognition();
            if (!landmarkLocalised && landmarkLocalizer->shouldResetMap(*map)) {
                // The landmarks no longer agree with the map: start a new one with this input.
                map->clear();
                // The pointers taken above belong to the map just cleared, so the input starts
                // over from the top, where the candidate is created anew.
                return process(input, result);
            }
        } else if (attempt) {
            util::StageTimer timer("loop closure", util::GlobalTimer::SLAM);
            trackAgainstMap(*current, camera, image, icpAvailable, mapChanged, loop);
        }
        // A closed loop or a landmark fix has already placed the key frame; local tracking is for
        // candidates that got neither.
        if (!loop.closed && !loop.proximityClosed && !landmarkLocalised && slamParameters.localMapTracking) {
            trackingGood = trackLocalMap(*current, image, refinementAttempted && vioIcp.success);
            // A single failure does not drop the candidate. In a map built by this run, or before
            // maxTrackingFailures failures in a row, it is still committed, and its result holds
            // the pose without observations.
            if (!trackingGood && lostInFixedMap()) {
                if (prev) removeKeyFrame(*map, current->id, *prev);
                writeResult(*current, result, false);
                finishCandidate(*current, false, refinementAttempted ? &vioIcp : nullptr, loop);
                return true;
            }
        }
    }

    // The commit comes before the optimisation, so that the adjusters find this key frame among
    // those of the map.
    KeyFrame &kf = map->commitCurrentKeyFrame();
    // Keeps the odometry prior on the newest key frame only: the previous one loses its prior once
    // this one has its own.
    if (slamParameters.latestVioPriorOnly && kf.vioPrior && kf.previous) {
        map->keyFrame(kf.previous->id, false).vioPrior = false;
    }
    // A fixed map is not optimised at all, and the key frame keeps the pose that localisation or
    // tracking gave it.
    if (!slamParameters.fixedMap) {
        util::StageTimer timer("bundle adjustment", util::GlobalTimer::SLAM);
        // Registration goes first, so that bundle adjustment starts from the poses it leaves.
        if (slamParameters.multiwayRegistrationAfterLoopClosure && (loop.closed || loop.proximityClosed)) {
            multiway->registerKeyFrames(*map);
        }
        // The global adjustment takes the place of the local one, and only after a loop closed by
        // re-recognition; a proximity closure gets the local one.
        if (slamParameters.globalBaAfterLoopClosure && loop.closed) {
            bundleAdjuster->globalBundleAdjustment(*map);
        } else {
            bundleAdjuster->localBundleAdjustment(*map, -1, BundleAdjuster::Scorer());
        }
        // The loop-closure pose graph bends the key frames back to the loop
        // candidate from links and the recognised points alone, and moves the
        // points they see rigidly: without bundle adjustment nothing else would
        // refine that stretch, and following key frames would inherit its errors
        // (through the pose correction, which is replaced after a loop).
        if (loop.closed && !slamParameters.bundleAdjustment && map->findKeyFrame(loop.candidateId, false)) {
            bundleAdjuster->postLoopClosureBundleAdjustment(*map, loop.candidateId);
        }
    }
    // Has to come before maintainMap, which may remove this key frame again and with it the
    // observations that the result lists.
    writeResult(kf, result, trackingGood);
    maintainMap(kf, prev, input, mapChanged);
    finishCandidate(kf, true, refinementAttempted ? &vioIcp : nullptr, loop);
    return true;
}

// Lidar and depth do not mix: with useLidar set the depth frame is not looked at, even when the
// lidar cloud is empty. If there are no points, kf.pointCloud is left as it was, and the ICP steps
// test it for null.
void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &kf) {
    if (parameters.odometry.useLidar) {
        // The key frame gets a copy of its own, as it can stay in the map long after the input is
        // gone.
        if (!input.pointCloud.positions.empty()) kf.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
    } else if (frameSetHasDisparity(*input.frameSet, framesToTrack)) {
        if (const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthFrame(*input.frameSet, framesToTrack)) {
            kf.pointCloud = std::make_shared<util::PointCloud>(depth->getPointCloud());
        }
    }
}

// Aligns kf with its predecessor. On success it rewrites both the stored link and the pose of kf,
// so that the pose graph and the tracking start from the same estimate; on failure both keep the
// odometry's values.
bool SyncSlamImpl::refineOdometryLink(KeyFrame &kf, const KeyFrame *prev, ICP::Result &icpResult) {
    const bool icpAvailable = slamParameters.icpEnabled && kf.pointCloud;
    if (!icpAvailable || !prev || !prev->pointCloud || !slamParameters.icpBetweenKeyFrames) return false;
    util::StageTimer timer("ICP", util::GlobalTimer::SLAM);
    icpResult = icp->refineVioTransform(*map, *prev, kf);
    if (icpResult.success) {
        // The ICP pose is kf in prev's frame; a link holds prev in kf's frame.
        PoseLink &link = map->odometryLink(prev->id, kf.id);
        link.kind = 1;
        // If ICP finds kf 0.5 m ahead of prev along x without rotation, the link stores -0.5 m,
        // while kf.pose becomes prev's pose moved by +0.5 m.
        link.relativePose = util::invertPose(icpResult.pose);
        kf.pose = util::composePoses(prev->pose, icpResult.pose);
    }
    return true;
}

// After a refined link only the pose is optimised; otherwise a full step against the local map
// runs. The state changes on success alone, and what a failure means is left to lostInFixedMap.
bool SyncSlamImpl::trackLocalMap(KeyFrame &kf, const cv::Mat &image, bool linkRefined) {
    util::StageTimer timer("tracking", util::GlobalTimer::SLAM);
    bool good;
    if (linkRefined) {
        good = poseOptimizer->optimizePose(*map, kf, true);
    } else {
        good = localMapTrackingStep(kf, false);
        if (!image.empty() && publisher && publisher->isEnabled(5)) {
            publisher->publishImage(5, poseOptimizer->visualize(image));
        }
    }
    // One success ends the run of failures. From the first one on, resultStatus reports the map
    // frame as established, unless landmarks or pose priors decide that.
    if (good) {
        tracking = true;
        localised = true;
        lostCount = 0;
        relocalisationFailureCount = 0;
    }
    return good;
}

// With maxTrackingFailures at 3, the first two failures in a row return false and the third turns
// tracking off, so that the next candidate goes to relocalisation unless landmarks are in use. The
// count is cleared by the next success in trackLocalMap or confirmRelocalisation.
bool SyncSlamImpl::lostInFixedMap() {
    if (!mapLoaded || !slamParameters.fixedMap) return false;
    if (++lostCount < slamParameters.maxTrackingFailures) return false;
    tracking = false;
    return true;
}

// Goes from matches to a candidate, to an ICP pose where enabled, to closeLoop, and gives up at
// the first step that yields nothing, with loop.closed still false. The matched pairs are passed
// to closeLoop and not merged here, unlike in relocalize.
void SyncSlamImpl::closeLoopByReRecognition(
    KeyFrame &kf, const Camera &camera, cv::Mat &image, bool icpAvailable, LoopClosureResult &loop) {
    if (publisher) publisher->reportEvent(0);
    reRecognition->matchMapPointsOutsideLocalMap(*map, kf, camera, false, true, reRecognitionResult);
    noteRecognition();
    if (reRecognitionResult.matches.empty()) return;
    if (!image.empty() && publisher && publisher->isEnabled(4)) {
        publisher->publishImage(4, reRecognition->visualize(image));
    }
    if (!slamParameters.loopClosureSearch || !reRecognitionResult.candidate) return;
    // Passing false restricts the lookup to committed key frames, the same way publishDebugMap
    // finds out whether kf was committed. The loop therefore cannot be closed onto the candidate
    // itself.
    loop.candidate = map->findKeyFrame(reRecognitionResult.candidate->id, false);
    if (!loop.candidate) return;
    loop.candidateId = loop.candidate->id;
    util::Pose icpPose;
    loop.icpUsed = icpAvailable && slamParameters.icpLoopClosure;
    // Once ICP is chosen it has a veto: a failed alignment drops the loop and does not fall back
    // on the recognition's pose.
    if (loop.icpUsed && !refineLoopClosureByIcp(kf, loop, icpPose)) return;
    duplicates.clear();
    for (const cv::DMatch &match : reRecognitionResult.matches) duplicates.emplace_back(match.queryIdx, match.trainIdx);
    loop.closed = loopClosureOptimizer->closeLoop(*map, kf, *loop.candidate, loop.icpUsed ? &icpPose : nullptr,
        duplicates, true, static_cast<int>(slamParameters.loopClosureChainLength), reRecognitionResult.stats);
    if (publisher) publisher->reportEvent(loop.closed ? 7 : 6);
}

// Serves loop closure and relocalisation. ICP starts from the recognised pose and gives kf
// relative to the candidate; composed with the candidate's map pose that is the map pose of kf. A
// candidate at x = 10 m and an offset of 0.5 m, without rotation, give 10.5 m. Both callers test
// reRecognitionResult.candidate beforehand, as it is dereferenced at once, and pose is written
// only when the function returns true.
bool SyncSlamImpl::refineLoopClosureByIcp(const KeyFrame &kf, LoopClosureResult &loop, util::Pose &pose) {
    loop.candidate = map->findKeyFrame(reRecognitionResult.candidate->id, false);
    if (!loop.candidate) return false;
    loop.candidateId = loop.candidate->id;
    loop.icpResult = icp->refineLoopClosureTransform(*map, *loop.candidate, kf, reRecognitionResult.pose);
    if (!loop.icpResult.success) return false;
    pose = util::composePoses(loop.candidate->pose, loop.icpResult.pose);
    return true;
}

bool SyncSlamImpl::closeLoopByProximity(KeyFrame &kf, LoopClosureResult &loop) {
    loop.proximityIcpResult = icp->proximityDetection(*map, &loop.proximityCandidate, kf);
    // Noted before the success test, so that the debug output can show a failed attempt as well.
    if (loop.proximityCandidate) loop.proximityCandidateId = loop.proximityCandidate->id;
    if (!loop.proximityIcpResult.success || !loop.proximityCandidate) return false;
    const util::Pose pose = util::composePoses(loop.proximityCandidate->pose, loop.proximityIcpResult.pose);
    // Statistics of a proximity attempt are not the re-recognition's.
    CurrentLoopClosureStats stats;
    // The search compares clouds and yields no matched map points, so the list of pairs to merge
    // is empty and the ICP pose carries the closure alone.
    loop.proximityClosed = loopClosureOptimizer->closeLoop(*map, kf, *loop.proximityCandidate, &pose, {}, true,
        static_cast<int>(slamParameters.loopClosureChainLength), stats);
    return loop.proximityClosed;
}

// Recognition comes first, and the proximity search runs only if that closed nothing, so a
// candidate closes at most one loop.
void SyncSlamImpl::trackAgainstMap(
    KeyFrame &kf, const Camera &camera, cv::Mat &image, bool icpAvailable, bool &mapChanged, LoopClosureResult &loop) {
    closeLoopByReRecognition(kf, camera, image, icpAvailable, loop);
    const float scale = slamParameters.loopClosureUncertaintyScale;
    if (loop.closed) {
        mapChanged = true;
        if (slamParameters.addLoopClosureLinks) {
            // Either way the link holds kf relative to the loop candidate. Without ICP it is
            // worked out from the poses as closeLoop left them: a candidate at 10 m and kf at 10.5
            // m, unrotated, give 0.5 m.
            const util::Pose relative = loop.icpUsed
                                            ? loop.icpResult.pose
                                            : util::composePoses(util::invertPose(loop.candidate->pose), kf.pose);
            // Without an odometry link to scale from, no loop link is stored (with one warning).
            addLoopClosureLink(*map, kf.id, loop.candidate->id, relative, scale);
        }
    } else if (icpAvailable && slamParameters.icpProximityDetection) {
        loop.proximityAttempted = true;
        if (closeLoopByProximity(kf, loop)) {
            mapChanged = true;
            if (slamParameters.addLoopClosureLinks) {
                addLoopClosureLink(*map, kf.id, loop.proximityCandidate->id, loop.proximityIcpResult.pose, scale);
            }
        }
    } else {
        loop.proximityAttempted = false;
    }
}

// relocalize calls this ahead of confirmRelocalisation, so that the tracking step there works with
// the merged points.
void SyncSlamImpl::deduplicateMatches() {
    duplicates.clear();
    for (const cv::DMatch &match : reRecognitionResult.matches) duplicates.emplace_back(match.queryIdx, match.trainIdx);
    deduplicator->deduplicate(*map, duplicates);
}

// Re-recognition is tried first when the map position was known before; the localizer takes over
// when it never was, or after enough recognitions in a row without matches. With
// maxTrackingFailures at 3, the third empty recognition reaches the localizer within the same
// call. Matches that are found but not confirmed set that count back to 0.
bool SyncSlamImpl::relocalize(KeyFrame &kf, const Camera &camera, bool icpAvailable, bool &mapChanged,
    cv::Mat &image, LoopClosureResult &loop) {
    const util::Pose before = kf.pose;
    if (localised) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, kf, camera, false, true, reRecognitionResult);
        noteRecognition();
        if (reRecognitionResult.matches.empty()) {
            ++relocalisationFailureCount;
        } else {
            relocalisationFailureCount = 0;
            if (!image.empty() && publisher && publisher->isEnabled(4)) {
                publisher->publishImage(4, reRecognition->visualize(image));
            }
            deduplicateMatches();
            if (confirmRelocalisation(kf, icpAvailable, mapChanged, loop)) return true;
        }
    }
    if (!localised || relocalisationFailureCount >= slamParameters.maxTrackingFailures) {
        const bool found = localizer->localize(*map, camera, reRecognitionResult);
        noteRecognition();
        if (found) {
            deduplicateMatches();
            if (!image.empty() && publisher && publisher->isEnabled(6)) {
                publisher->publishImage(6, localizer->visualize(image));
            }
            if (confirmRelocalisation(kf, icpAvailable, mapChanged, loop)) return true;
        }
    }
    // A rejected attempt may have moved the pose; the candidate gets back the one it came with,
    // which writeResult then reports.
    kf.pose = before;
    return false;
}

// Accepts a recognition only after a second test: ICP against the candidate's cloud where that is
// possible, otherwise tracking against the local map. The state returns to tracking only when the
// test passes, so a failure leaves the flags and counters alone.
bool SyncSlamImpl::confirmRelocalisation(KeyFrame &kf, bool icpAvailable, bool &mapChanged, LoopClosureResult &loop) {
    util::Pose icpPose;
    bool ok;
    if (icpAvailable && slamParameters.icpLoopClosure && reRecognitionResult.candidate) {
        loop.icpUsed = true;
        ok = refineLoopClosureByIcp(kf, loop, icpPose);
    } else {
        loop.icpUsed = false;
        ok = localMapTrackingStep(kf, true);
    }
    if (!ok) return false;
    mapChanged = true;
    tracking = true;
    localised = true;
    lostCount = 0;
    relocalisationFailureCount = 0;
    // ICP only returned a pose, so it is applied here; the tracking step works on kf directly.
    if (loop.icpUsed) kf.pose = icpPose;
    return true;
}

// mapChanged arrives true after a closed loop or a relocalisation, is raised further by a removal
// or a re-alignment, and ends up in updatePoseCorrection. It is a copy, so the caller does not see
// the additions.
void SyncSlamImpl::maintainMap(const KeyFrame &kf, const KeyFrame *prev, const Slam::Input &input, bool mapChanged) {
    util::StageTimer timer("culling", util::GlobalTimer::SLAM);
    if (prev) {
        mapCulling->cullMapPoints(*map, *prev);
        // With a fixed map the new key frame is taken out again each time, so that the loaded map
        // does not grow; keyFrameDecision is then not even asked. The first key frame has no
        // predecessor to be judged against and stays.
        if (slamParameters.fixedMap || !keyFrameDecision(*map, *prev, notLocalised(), slamParameters)) {
            mapChanged = true;
            removeKeyFrame(*map, kf.id, *prev);
        } else {
            mapCulling->cullMap(*map);
        }
    }
    // A young map is turned towards gravity as the odometry sees it.
    if (!slamParameters.fixedMap && !slamParameters.useLandmarks && !slamParameters.useAbsolutePosePrior) {
        // The old value is compared, and with <=, so realignKeyFrames at 10 lets the counts 0 to
        // 10 through: eleven key frames.
        const std::uint64_t count = realignmentCount++;
        if (count <= slamParameters.realignKeyFrames &&
            realignMap(*map, true, static_cast<double>(slamParameters.realignMinAngle))) {
            mapChanged = true;
        }
    }
    // Comes after the re-alignment, so that the correction is taken from the final pose. Anchored
    // odometry gets none, as it already follows external poses.
    if (!input.vioAnchored) keyFrameCreator->updatePoseCorrection(kf.pose, mapChanged);
    if (mapper) mapper->addKeyFrame(kf, *input.frameSet);
}

// The order matters: the debug map reads kf and so goes out before the discard, while the mapper
// is updated after it and sees the map without a rejected candidate. vioIcp is null when no
// refinement was attempted.
void SyncSlamImpl::finishCandidate(
    KeyFrame &kf, bool committed, const ICP::Result *vioIcp, const LoopClosureResult &loop) {
    keyFrameCreator->resetPoseCorrection();
    if (publisher) publishDebugMap(kf, vioIcp, loop);
    if (!committed) map->discardCurrentKeyFrame();
    if (mapper) {
        mapper->updateKeyFrames(*map);
        mapper->setMesh(reconstruction ? reconstruction->getMesh() : nullptr);
        mapper->triggerCallback(false);
    }
}

void SyncSlamImpl::publishDebugKeyFrame(const KeyFrame &k, const std::bitset<11> &flags) {
    publisher->publishKeyFrame(k.id, k.time, k.pose.toMatrix(), flags);
    if (k.previous) publisher->publishLink(k.id, k.previous->id, 0);
    mapSearch->findCovisibleKeyFrames(
        *map, k, [&](int other) {
            // Covisibility holds both ways, so only the smaller id counts as the start: the link
            // between 3 and 7 is sent when k is 7 and not again when k is 3.
            if (other < k.id) publisher->publishLink(other, k.id, 1);
        },
        1);
    if (k.pointCloud) publisher->publishPointCloud(k.id, k.pointCloud);
    for (const auto &entry : map->loopClosures(k.id)) {
        const LoopClosure &closure = entry.second;
        const KeyFrame *a = map->findKeyFrame(closure.keyFrameA, true);
        const KeyFrame *b = map->findKeyFrame(closure.keyFrameB, true);
        if (a && b) publisher->publishLoopClosureLink(a->pose.position, b->pose.position, closure.weight);
    }
    for (const PosePrior &prior : map->posePriors(k.id)) {
        if (prior.kind == 1) publisher->publishPosePrior(prior, k.pose.toMatrix());
    }
    for (const LandmarkObservation &observation : map->landmarkObservations(k.id)) {
        publisher->publishLandmarkObservation(
            map->landmark(observation.landmarkId).pose.toMatrix(), observation.tagPose.toMatrix());
    }
}

// Sends one snapshot between beginMap and endMap. It runs after maintainMap for committed key
// frames, which is why earlier candidates are looked up by id and left out when they are gone.
void SyncSlamImpl::publishDebugMap(KeyFrame &kf, const ICP::Result *icpResult, const LoopClosureResult &loop) {
    publisher->beginMap();
    localMapSet.clear();
    mapSearch->findSecondNeighborMapPoints(*map, kf, [&](int id) { localMapSet.insert(id); }, true, 1);
    // The id -2 marks poses that are no key frame of the map: here the odometry's own pose of the
    // candidate, further down the recognised one. Their flags tell them apart.
    publisher->publishKeyFrame(-2, kf.time, kf.vioPose.toMatrix(), std::bitset<11>().set(4));
    reRecognitionResult.stats.closed = loop.closed;
    // The recognition's trajectory: the map positions of its accepted old points.
    trajectory.clear();
    for (const LoopClosureRansac::InlierDebug &match : reRecognitionResult.ransac.inlierDebug) {
        if (match.inlier) trajectory.push_back(match.oldPosition.cast<double>());
    }
    publisher->publishTrajectory(trajectory);
    if (recognisedId >= 0) {
        // The link needs both ends in the map, while the recognised pose below is shown either
        // way.
        if (map->findKeyFrame(recognisedId, false) && map->findKeyFrame(kf.id, false)) {
            publisher->publishLink(kf.id, recognisedId, 2);
        }
        publisher->publishKeyFrame(-2, kf.time, reRecognitionResult.pose.toMatrix(), std::bitset<11>().set());
    }
    for (const auto &entry : map->keyFrames()) {
        const int id = entry.first;
        std::bitset<11> flags;
        // For key frames, bit 0 means part of the last bundle-adjustment window, bit 1 held fixed
        // there and bit 10 the gauge key frame. The points further down use the same bit positions
        // with other meanings.
        flags[0] = bundleAdjuster->hasKeyFrameInLastWindow(id);
        flags[1] = bundleAdjuster->isKeyFrameFixedInLastWindow(id);
        flags[10] = bundleAdjuster->isGaugeKeyFrame(id);
        publishDebugKeyFrame(entry.second, flags);
    }
    const bool committed = map->findKeyFrame(kf.id, false) != nullptr;
    // A key frame that is not in the map's list was not reached by the loop above, so it is sent
    // here under a flag of its own.
    if (!committed) publishDebugKeyFrame(kf, std::bitset<11>().set(2));
    for (const auto &entry : map->mapPoints()) {
        const int id = entry.first;
        std::bitset<11> flags;
        flags[0] = map->observationCount(id) < 2;
        flags[1] = bundleAdjuster->hasMapPointInLastWindow(id);
        flags[2] = bundleAdjuster->isMapPointFixedInLastWindow(id);
        flags[3] = map->hasDescriptors(id);
        flags[4] = map->hasObservation(kf.id, id);
        flags[5] = localMapSet.contains(id);
        flags[6] = keyFrameCreator->isTriangulatedMapPoint(id);
        flags[7] = false;
        flags[8] = poseOptimizer->isMapPointFlagged(id);
        flags[9] = poseOptimizer->isOutlier(id);
        publisher->publishMapPoint(id, entry.second.position, flags);
    }
    if (icpResult) {
        // Where the alignment puts the reference key frame.
        const util::Pose reference = util::composePoses(kf.pose, util::invertPose(icpResult->pose));
        // Both alignments are drawn from the reference. Composing it with the final ICP pose gives
        // back kf.pose exactly, so the difference from the initial one shows what ICP changed.
        publisher->publishIcp(icpResult->success, util::composePoses(reference, icpResult->initialPose).toMatrix(),
            util::composePoses(reference, icpResult->pose).toMatrix(), reference.toMatrix(), icpResult->debugCloudA,
            icpResult->debugCloudB);
    }
    const KeyFrame *loopCandidate = map->findKeyFrame(loop.candidateId, true);
    if (loop.icpUsed && loopCandidate) {
        const util::Pose &b = loopCandidate->pose;
        publisher->publishLoopClosure(loop.icpResult.success,
            util::composePoses(b, loop.icpResult.initialPose).toMatrix(),
            util::composePoses(b, loop.icpResult.pose).toMatrix(), b.toMatrix(), loop.icpResult.debugCloudA,
            loop.icpResult.debugCloudB);
    }
    const KeyFrame *proximityCandidate = map->findKeyFrame(loop.proximityCandidateId, true);
    if (loop.proximityAttempted && proximityCandidate && loop.proximityIcpResult.debugCloudA &&
        loop.proximityIcpResult.debugCloudB) {
        const util::Pose &b = proximityCandidate->pose;
        publisher->publishLoopClosureCandidate(loop.proximityIcpResult.success,
            util::composePoses(b, loop.proximityIcpResult.initialPose).toMatrix(),
            util::composePoses(b, loop.proximityIcpResult.pose).toMatrix(), b.toMatrix(),
            loop.proximityIcpResult.debugCloudA, loop.proximityIcpResult.debugCloudB);
    }
    for (const auto &entry : map->landmarks()) publisher->publishLandmark(entry.second.pose.toMatrix());
    publisher->endMap();
    // Nothing of this candidate's recognition carries over to the next.
    reRecognitionResult.candidate = nullptr;
    recognisedId = -1;
    reRecognitionResult.matches.clear();
    reRecognitionResult.ransac = LoopClosureRansac::Result();
    reRecognitionResult.ransacWork = LoopClosureRansac::Result();
}

// Passes a mapper output on to the mesh worker: first the newest key frame for textures, then,
// unless a rebuild keeps the worker busy, a private copy of the whole output.
void SyncSlamImpl::feedReconstruction(std::shared_ptr<const vexolan::mapping::MapperOutput> output) {
    const auto &keyFrames = output->map->keyFrames;
    // Done before the busy test, so that an output skipped for the mesh still contributes its
    // newest key frame to the textures.
    if (slamParameters.meshTextures && !keyFrames.empty()) reconstruction->addKeyFrame(*keyFrames.rbegin()->second);
    if (reconstruction->isBusy()) {
        // Outputs that arrive during a rebuild are skipped, except the final map when its mesh is
        // to be written.
        if (!output->finalMap || slamParameters.meshOutputPath.empty()) return;
        // Holds up the calling thread until the running rebuild ends, so that the written mesh
        // comes from the final map.
        reconstruction->waitUntilIdle();
    }
    // The mapper's delivery thread may later release the images of this output's frame
    // sets while the worker reads them; the worker gets copies of its own, made under the
    // mapper's lock, which the listener holds.
    auto snapshot = std::make_shared<vexolan::mapping::MapperOutput>(*output);
    auto map = std::make_shared<vexolan::mapping::Map>();
    for (const auto &[id, keyFrame] : keyFrames) {
        // Copying the key frame copies only its pointers, so what it refers to stays shared with
        // the output, apart from the frame set replaced below.
        auto copy = std::make_shared<vexolan::mapping::KeyFrame>(*keyFrame);
        // A null frame set, or one of another type, fails the cast, and the copy keeps the shared
        // pointer it was made with.
        if (const auto *frames = dynamic_cast<const FrameSetWrapper *>(keyFrame->frameSet.get())) {
            copy->frameSet = std::make_shared<FrameSetWrapper>(*frames);
        }
        map->keyFrames.emplace(id, std::move(copy));
    }
    snapshot->map = std::move(map);
    reconstruction->update(std::move(snapshot));
}

// A relocalisation has to reach minRelocalizationMatches, ordinary tracking minTrackedMapPoints;
// the step is otherwise the same.
bool SyncSlamImpl::localMapTrackingStep(KeyFrame &kf, bool relocalising) {
    const std::size_t minimum =
        relocalising ? slamParameters.minRelocalizationMatches : slamParameters.minTrackedMapPoints;
    return localMapTracking(*map, *poseOptimizer, kf, minimum);
}

// Landmarks decide first, then the tracking history, and pose priors only when
// useAbsolutePosePrior is set. With poseAlignmentDistance at 5 and priors at x = 0, 3 and 6 m, the
// first sets the start, the second changes nothing and the third turns the status on. It then
// stays on, even for key frames without a prior.
bool SyncSlamImpl::resultStatus(const KeyFrame &kf) {
    if (slamParameters.useLandmarks) return landmarkLocalizer->isLocalized();
    if (!slamParameters.useAbsolutePosePrior) return localised;
    const PosePrior *prior = map->findPosePrior(kf.id, 1);
    if (prior && priorState == 0) {
        priorStart = prior->position;
        priorState = 1;
        return false;
    }
    if (prior && priorState == 1 && (prior->position - priorStart).norm() > slamParameters.poseAlignmentDistance) {
        priorState = 2;
    }
    return priorState == 2;
}

// Fills the points before the key frames, because observations and links refer to each other by
// index; neither list may be reordered or shortened afterwards.
void SyncSlamImpl::writeResult(const KeyFrame &kf, Slam::Result &result, bool trackingGood) {
    result.status = resultStatus(kf);
    // Comes before the test for good tracking, so all map points are given out even for a lost
    // candidate. They carry no track id in this mode.
    if (slamParameters.outputAllMapPoints) {
        for (const auto &entry : map->mapPoints()) {
            Slam::Result::PointOutput point;
            point.id = entry.second.id;
            point.trackId = -1;
            const Eigen::Vector3d &p = entry.second.position;
            point.position = {p.x(), p.y(), p.z()};
            result.points.push_back(point);
        }
    }
    auto keyFrameOutput = [](const KeyFrame &k) {
        Slam::Result::KeyFrameOutput out;
        out.time = k.time;
        out.frameNumber = k.frameNumber;
        out.worldToCamera = columnMajor(util::invertPose(k.pose));
        return out;
    };
    // Replaces the provisional odometry pose that process put in with the candidate's map pose and
    // stops there, without observations or older key frames.
    if (!trackingGood) {
        result.keyFrames.back() = keyFrameOutput(kf);
        return;
    }
    if (!slamParameters.outputAllMapPoints) {
        for (const MapPointObservation &observation : map->observations(kf.id)) {
            const MapPoint &point = map->mapPoint(observation.mapPointId, true);
            const int trackId = keyFrameCreator->trackIdOfMapPoint(point.id);
            // Leaves out points without descriptors, and points seen only once that no odometry
            // track follows any more.
            if ((map->observationCount(point.id) > 1 || trackId != -1) && map->hasDescriptors(point.id)) {
                Slam::Result::PointOutput output;
                output.id = point.id;
                output.trackId = trackId;
                output.position = {point.position.x(), point.position.y(), point.position.z()};
                result.points.push_back(output);
            }
        }
    }
    result.keyFrames.clear();
    constexpr std::size_t maxKeyFrames = 5;
    // Walks back from the newest key frame and stops after five or where there is no predecessor,
    // so index 0 is this input's key frame.
    for (const KeyFrame *k = &kf; k && result.keyFrames.size() < maxKeyFrames; k = k->previous) {
        const std::size_t keyFrameIndex = result.keyFrames.size();
        result.keyFrames.push_back(keyFrameOutput(*k));
        Slam::Result::KeyFrameOutput &out = result.keyFrames.back();
        for (std::size_t j = 0; j < result.points.size(); ++j) {
            Slam::Result::PointOutput &point = result.points[j];
            if (!map->hasObservation(k->id, point.id)) continue;
            // Suppose points A and B, both seen by kf and only B by its predecessor. kf gets
            // observations with pointIndex 0 and 1, the predecessor one with pointIndex 1, and the
            // links of B become {0, 1} and {1, 0}.
            out.observations.push_back({static_cast<std::int64_t>(j), 0, 0});
            const MapPointObservation &observation = map->observation(k->id, point.id);
            const ObservationKeyPoint &keyPoint = observation.keyPoints.at(0);
            const float model[2] = {keyPoint.x, keyPoint.y};
            double normalized[2];
            // The observation was added before this test. If the pixel cannot be unprojected, it
            // stays at 0, 0 and the point gets no link to it.
            if (map->camera(keyPoint.cameraId).model->unproject(model, normalized)) {
                out.observations.back().x = static_cast<float>(normalized[0]);
                out.observations.back().y = static_cast<float>(normalized[1]);
                point.links.push_back({keyFrameIndex, out.observations.size() - 1});
            }
        }
    }
}

} // namespace

// Takes over loadedMap, which may be null: the constructor then reads the map itself or starts
// with an empty one. The settings are checked first, so a refusal comes before any part is built.
std::unique_ptr<SyncSlam> buildSyncSlam(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor &outputProcessor, DebugPublisher *publisher, std::unique_ptr<Map> loadedMap) {
    refuseUnavailableSlamFeatures(parameters);
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, publisher, std::move(loadedMap));
}

} // namespace slam
