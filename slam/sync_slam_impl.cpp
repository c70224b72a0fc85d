#include "slam/sync_slam_impl.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "api/output_processor.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/icp.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/key_frame_decision.hpp"
#include "slam/local_map_tracking.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_search.hpp"
#include "slam/mapper.hpp"
#include "slam/pose_optimizer.hpp"
#include "slam/public_frames.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace slam {

void refuseUnavailableSlamFeatures(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    const struct {
        bool requested;
        const char *feature;
        const char *key;
    } switches[] = {
        {slam.useLandmarks, "Landmark localisation", "useLandmarks"},
        {slam.aprilTagEnabled, "AprilTag detection", "aprilTagEnabled"},
        {slam.finalMultiwayRegistration, "Multiway registration", "finalMultiwayRegistration"},
        {slam.multiwayRegistrationAfterLoopClosure, "Multiway registration", "multiwayRegistrationAfterLoopClosure"},
        {slam.icpProximityDetection, "Loop closure by proximity", "icpProximityDetection"},
    };
    for (const auto &entry : switches) {
        if (entry.requested) util::fatal("%s is not available: set `%s: false`", entry.feature, entry.key);
    }
    const struct {
        const std::string &path;
        const char *feature;
        const char *key;
    } paths[] = {
        {slam.mapLoadPath, "Map loading", "mapLoadPath"},
        {slam.mapSavePath, "Map saving", "mapSavePath"},
        {slam.keyFrameOutputPath, "Key-frame output", "keyFrameOutputPath"},
    };
    for (const auto &entry : paths) {
        if (!entry.path.empty()) util::fatal("%s is not available: set no `%s`", entry.feature, entry.key);
    }
}

namespace {

// 4x4 column-major matrix of a pose.
std::array<double, 16> columnMajor(const util::Pose &pose) {
    std::array<double, 16> out;
    Eigen::Map<Eigen::Matrix4d>(out.data()) = pose.toMatrix();
    return out;
}

class SyncSlamImpl : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor &outputProcessor, DebugPublisher *publisher)
        : parameters(parameters), slamParameters(this->parameters.slam), publisher(publisher) {
        const tracker::FrameSet &firstFrameSet = *firstInput.frameSet;
        keyFrameCreator = KeyFrameCreator::build(&nextMapPointId, firstFrameSet, this->parameters, publisher);
        poseOptimizer = PoseOptimizer::build(this->parameters);
        bundleAdjuster = BundleAdjuster::build(this->parameters);
        deduplicator = Deduplicator::build(slamParameters);
        mapCulling = MapCulling::build(slamParameters);
        mapSearch = MapSearch::build();
        map = Map::build();
        icp = ICP::build(this->parameters, mapSearch.get());
        reconstruction = reconstruction::Reconstruction::build(slamParameters);
        if (outputProcessor.hasMapperCallback() || reconstruction) {
            Mapper::Listener listener;
            if (reconstruction) listener = [this](auto output) { feedReconstruction(std::move(output)); };
            mapper = Mapper::build(outputProcessor, std::move(listener), firstFrameSet);
        }
        // Map loading has its seam here; the map files are refused above, so
        // the map always starts empty and tracking starts with the first key frame.
        outputTransform = Eigen::Map<const Eigen::Matrix4d>(this->parameters.imuToOutput.data());
        firstFrameSet.getFramesToTrack(framesToTrack);
        cameraTransform = framesToTrack.at(0)->getCameraMatrix();
        mapLoaded = map->keyFrameCount() > 0;
        tracking = !mapLoaded;
    }

    ~SyncSlamImpl() override {
        // Map saving runs these passes too; here only the final mapper output needs them.
        if (mapper) {
            for (int round = 0; round < slamParameters.finalOptimizationRounds; ++round) {
                if (slamParameters.finalGlobalBa) bundleAdjuster->globalBundleAdjustment(*map);
            }
            mapper->updateKeyFrames(*map);
            mapper->triggerCallback(true);
            mapper->waitForCallback();
        }
        framesToTrack.clear();
        // Reverse order of creation.
        mapper.reset();
        reconstruction.reset();
        icp.reset();
        map.reset();
        mapSearch.reset();
        mapCulling.reset();
        deduplicator.reset();
        bundleAdjuster.reset();
        poseOptimizer.reset();
        keyFrameCreator.reset();
    }

    bool process(const Slam::Input &input, Slam::Result &result) override;

private:
    // The mapper's listener: runs before the output is queued for delivery, so the
    // reconstruction may still attach its colour frames to the output's frame sets.
    void feedReconstruction(std::shared_ptr<const vexolan::mapping::MapperOutput> output);
    void attachPointCloud(const Slam::Input &input, KeyFrame &kf);
    // True when the refinement was attempted; icpResult tells whether it succeeded.
    bool refineOdometryLink(KeyFrame &kf, const KeyFrame *prev, ICP::Result &icpResult);
    bool trackLocalMap(KeyFrame &kf, const tracker::FrameSet &frameSet, bool linkRefined);
    // Counts a tracking failure; true when it loses the map position.
    bool lostInFixedMap();
    // Culling, redundancy, re-alignment, pose correction and the mapper after a commit.
    void maintainMap(const KeyFrame &kf, const KeyFrame *prev, const Slam::Input &input);
    // The end of every candidate, committed or not.
    void finishCandidate(bool committed);
    bool localMapTrackingStep(KeyFrame &kf, bool relocalising);
    void writeResult(const KeyFrame &kf, Slam::Result &result, bool trackingGood);
    bool resultStatus(const KeyFrame &kf);

    const odometry::Parameters parameters;
    const odometry::SlamParameters &slamParameters;
    DebugPublisher *publisher;
    // Shared with the key-frame creator, which numbers new map points from it.
    int nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    // Merges the map points that a relocalisation matches.
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Map> map;
    std::unique_ptr<ICP> icp;
    // The dense mesh, null unless `meshEnabled`; fed by the mapper's outputs.
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<Mapper> mapper;
    bool mapLoaded = false;
    // The current key frame is expected to follow the map.
    bool tracking = true;
    // Tracking against the map has succeeded at least once.
    bool localised = false;
    unsigned lostCount = 0;
    unsigned relocalisationFailureCount = 0;
    // Absolute pose priors: 0 none seen yet, 1 started at priorStart, 2 moved far enough.
    Eigen::Vector3d priorStart = Eigen::Vector3d::Zero();
    int priorState = 0;
    std::uint64_t realignmentCount = 0;
    // The key-frame trajectory file's transforms, captured when the pipeline is
    // built: IMU to output, and IMU to the first camera of the first input.
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    FrameList framesToTrack;
};

bool SyncSlamImpl::process(const Slam::Input &input, Slam::Result &result) {
    if (const auto timer = util::globalTimer(util::GlobalTimer::SLAM)) timer->nextFrame();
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
    result.keyFrames.push_back(provisional);

    if (input.vioAnchored) bundleAdjuster->disableFirstKeyFrameFixing();
    const tracker::FrameSet &frameSet = *input.frameSet;
    {
        util::StageTimer timer("key frame", util::GlobalTimer::SLAM);
        keyFrameCreator->createKeyFrame(*map, input, !tracking);
    }
    KeyFrame *current = map->currentKeyFrame();
    if (!current) util::fatal("x:%d", __LINE__);
    const KeyFrame *prev = current->previous;

    attachPointCloud(input, *current);
    // AprilTag detection has its seam here (refused at construction).
    ICP::Result vioIcp;
    const bool refinementAttempted = refineOdometryLink(*current, prev, vioIcp);
    result.icpRefined = vioIcp.success;

    bool trackingGood = true;
    if (!tracking) {
        // Only a loaded map starts without tracking, and tracking is lost only
        // in a loaded fixed map: map loading is refused at construction, so
        // relocalisation is never needed here.
        util::fatal("x:%d", __LINE__);
    }
    // Loop closure against older parts of the map (re-recognition, proximity)
    // has its seam here: no loop is closed in this build.
    const bool loopClosed = false;
    if (!loopClosed && slamParameters.localMapTracking) {
        trackingGood = trackLocalMap(*current, frameSet, refinementAttempted && vioIcp.success);
        if (!trackingGood && lostInFixedMap()) {
            if (prev) removeKeyFrame(*map, current->id, *prev);
            writeResult(*current, result, false);
            finishCandidate(false);
            return true;
        }
    }

    KeyFrame &kf = map->commitCurrentKeyFrame();
    if (slamParameters.latestVioPriorOnly && kf.vioPrior && kf.previous) {
        map->keyFrame(kf.previous->id, false).vioPrior = false;
    }
    if (!slamParameters.fixedMap) {
        util::StageTimer timer("bundle adjustment", util::GlobalTimer::SLAM);
        // Global adjustment after a closed loop has its seam with loop closure.
        bundleAdjuster->localBundleAdjustment(*map, -1, BundleAdjuster::Scorer());
    }
    writeResult(kf, result, trackingGood);
    maintainMap(kf, prev, input);
    finishCandidate(true);
    return true;
}

void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &kf) {
    if (parameters.odometry.useLidar) {
        if (!input.pointCloud.positions.empty()) kf.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
    } else if (frameSetHasDisparity(*input.frameSet, framesToTrack)) {
        if (const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthFrame(*input.frameSet, framesToTrack)) {
            kf.pointCloud = std::make_shared<util::PointCloud>(depth->getPointCloud());
        }
    }
}

bool SyncSlamImpl::refineOdometryLink(KeyFrame &kf, const KeyFrame *prev, ICP::Result &icpResult) {
    const bool icpAvailable = slamParameters.icpEnabled && kf.pointCloud;
    if (!icpAvailable || !prev || !prev->pointCloud || !slamParameters.icpBetweenKeyFrames) return false;
    util::StageTimer timer("ICP", util::GlobalTimer::SLAM);
    icpResult = icp->refineVioTransform(*map, *prev, kf);
    if (icpResult.success) {
        // The ICP pose is kf in prev's frame; a link holds prev in kf's frame.
        PoseLink &link = map->odometryLink(prev->id, kf.id);
        link.kind = 1;
        link.relativePose = util::invertPose(icpResult.pose);
        kf.pose = util::composePoses(prev->pose, icpResult.pose);
    }
    return true;
}

bool SyncSlamImpl::trackLocalMap(KeyFrame &kf, const tracker::FrameSet &frameSet, bool linkRefined) {
    util::StageTimer timer("tracking", util::GlobalTimer::SLAM);
    bool good;
    if (linkRefined) {
        good = poseOptimizer->optimizePose(*map, kf, true);
    } else {
        good = localMapTrackingStep(kf, false);
        if (publisher && publisher->isEnabled(5)) {
            const cv::Mat image = frameSetImage(frameSet, 0, framesToTrack);
            if (!image.empty()) publisher->publishImage(5, poseOptimizer->visualize(image));
        }
    }
    if (good) {
        tracking = true;
        localised = true;
        lostCount = 0;
        relocalisationFailureCount = 0;
    }
    return good;
}

bool SyncSlamImpl::lostInFixedMap() {
    if (!mapLoaded || !slamParameters.fixedMap) return false;
    if (++lostCount < slamParameters.maxTrackingFailures) return false;
    tracking = false;
    return true;
}

void SyncSlamImpl::maintainMap(const KeyFrame &kf, const KeyFrame *prev, const Slam::Input &input) {
    util::StageTimer timer("culling", util::GlobalTimer::SLAM);
    bool mapChanged = false;
    if (prev) {
        mapCulling->cullMapPoints(*map, *prev);
        if (slamParameters.fixedMap || !keyFrameDecision(*map, *prev, !tracking, slamParameters)) {
            mapChanged = true;
            removeKeyFrame(*map, kf.id, *prev);
        } else {
            mapCulling->cullMap(*map);
        }
    }
    // A young map is turned towards gravity as the odometry sees it.
    if (!slamParameters.fixedMap && !slamParameters.useLandmarks && !slamParameters.useAbsolutePosePrior) {
        const std::uint64_t count = realignmentCount++;
        if (count <= slamParameters.realignKeyFrames &&
            realignMap(*map, true, static_cast<double>(slamParameters.realignMinAngle))) {
            mapChanged = true;
        }
    }
    if (!input.vioAnchored) keyFrameCreator->updatePoseCorrection(kf.pose, mapChanged);
    if (mapper) mapper->addKeyFrame(kf, *input.frameSet);
}

void SyncSlamImpl::finishCandidate(bool committed) {
    keyFrameCreator->resetPoseCorrection();
    // Debug publishing of the whole map has its seam here.
    if (!committed) map->discardCurrentKeyFrame();
    if (mapper) {
        mapper->updateKeyFrames(*map);
        mapper->setMesh(reconstruction ? reconstruction->getMesh() : nullptr);
        mapper->triggerCallback(false);
    }
}

void SyncSlamImpl::feedReconstruction(std::shared_ptr<const vexolan::mapping::MapperOutput> output) {
    const auto &keyFrames = output->map->keyFrames;
    if (slamParameters.meshTextures && !keyFrames.empty()) reconstruction->addKeyFrame(*keyFrames.rbegin()->second);
    if (reconstruction->isBusy()) {
        // Outputs that arrive during a rebuild are skipped, except the final map when its mesh is
        // to be written.
        if (!output->finalMap || slamParameters.meshOutputPath.empty()) return;
        reconstruction->waitUntilIdle();
    }
    // The mapper's delivery thread may later release the images of this output's frame
    // sets while the worker reads them; the worker gets copies of its own, made under the
    // mapper's lock, which the listener holds.
    auto snapshot = std::make_shared<vexolan::mapping::MapperOutput>(*output);
    auto map = std::make_shared<vexolan::mapping::Map>();
    for (const auto &[id, keyFrame] : keyFrames) {
        auto copy = std::make_shared<vexolan::mapping::KeyFrame>(*keyFrame);
        if (const auto *frames = dynamic_cast<const FrameSetWrapper *>(keyFrame->frameSet.get())) {
            copy->frameSet = std::make_shared<FrameSetWrapper>(*frames);
        }
        map->keyFrames.emplace(id, std::move(copy));
    }
    snapshot->map = std::move(map);
    reconstruction->update(std::move(snapshot));
}

bool SyncSlamImpl::localMapTrackingStep(KeyFrame &kf, bool relocalising) {
    const std::size_t minimum =
        relocalising ? slamParameters.minRelocalizationMatches : slamParameters.minTrackedMapPoints;
    return localMapTracking(*map, *poseOptimizer, kf, minimum);
}

bool SyncSlamImpl::resultStatus(const KeyFrame &kf) {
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

void SyncSlamImpl::writeResult(const KeyFrame &kf, Slam::Result &result, bool trackingGood) {
    result.status = resultStatus(kf);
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
    if (!trackingGood) {
        result.keyFrames.back() = keyFrameOutput(kf);
        return;
    }
    if (!slamParameters.outputAllMapPoints) {
        for (const MapPointObservation &observation : map->observations(kf.id)) {
            const MapPoint &point = map->mapPoint(observation.mapPointId, true);
            const int trackId = keyFrameCreator->trackIdOfMapPoint(point.id);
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
    for (const KeyFrame *k = &kf; k && result.keyFrames.size() < maxKeyFrames; k = k->previous) {
        const std::size_t keyFrameIndex = result.keyFrames.size();
        result.keyFrames.push_back(keyFrameOutput(*k));
        Slam::Result::KeyFrameOutput &out = result.keyFrames.back();
        for (std::size_t j = 0; j < result.points.size(); ++j) {
            Slam::Result::PointOutput &point = result.points[j];
            if (!map->hasObservation(k->id, point.id)) continue;
            out.observations.push_back({static_cast<std::int64_t>(j), 0, 0});
            const MapPointObservation &observation = map->observation(k->id, point.id);
            const ObservationKeyPoint &keyPoint = observation.keyPoints.at(0);
            const float model[2] = {keyPoint.x, keyPoint.y};
            double normalized[2];
            if (map->camera(keyPoint.cameraId).model->unproject(model, normalized)) {
                out.observations.back().x = static_cast<float>(normalized[0]);
                out.observations.back().y = static_cast<float>(normalized[1]);
                point.links.push_back({keyFrameIndex, out.observations.size() - 1});
            }
        }
    }
}

} // namespace

std::unique_ptr<SyncSlam> buildSyncSlam(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor &outputProcessor, DebugPublisher *publisher) {
    refuseUnavailableSlamFeatures(parameters);
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, publisher);
}

} // namespace slam
