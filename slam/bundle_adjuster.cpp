/*
 * Selects key frames, map points and cameras from the live map, solves that window in place and
 * then removes what the solution shows to be unusable. An adjustment runs in a fixed order:
 * start() clears the run's state, builder_ is reset and filled, largeEnough() decides whether to
 * go on, build() writes lastWindow_, and finish() solves and cleans. The adjustments differ mainly
 * in which key frames vary and which are held. finish() and the cleaning step read lastWindow_, so
 * the window must be built before they run. builder_ and lastWindow_ stay in place afterwards to
 * answer the queries about the last window.
 */
#include "slam/bundle_adjuster.hpp"

#include <absl/container/flat_hash_set.h>

#include <limits>
#include <set>

#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// The sets, vectors and builder are members so that their memory is reused from run to run; two
// runs must therefore not overlap on one instance.
class BundleAdjusterImpl : public BundleAdjuster {
public:
    explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
        : parameters_(&parameters.slam),
          maxDistanceSquared_(parameters.odometry.triangulationMaxDistance * parameters.odometry.triangulationMaxDistance),
          optimizer_(MapOptimizer::build(parameters, 0)), search_(MapSearch::build()),
          builder_(std::make_unique<MapSlice::Builder>()) {
        lastWindow_.reset();
    }

    Status localBundleAdjustment(Map &map, int keyFrameId, const Scorer &scorer) override {
        return local(map, keyFrameId, scorer, false);
    }

    Status vioBundleAdjustment(Map &map, const std::vector<int> &keyFrameIds, const Scorer &scorer) override;

    Status globalBundleAdjustment(Map &map) override { return global(map, false); }

    Status postLoopClosureBundleAdjustment(Map &map, int stopKeyFrameId) override;

    void disableFirstKeyFrameFixing() override { firstKeyFrameFree_ = true; }

    bool hasMapPointInLastWindow(int id) const override { return builder_->containsMapPoint(id); }
    bool isMapPointFixedInLastWindow(int id) const override {
        // An entry pairs the kind with the id, so a map point and a key frame that share a number
        // are not mistaken for each other.
        return lastWindow_.fixed.contains(MapSlice::Entry{MapSlice::kMapPoint, id});
    }
    bool hasKeyFrameInLastWindow(int id) const override { return builder_->containsKeyFrame(id); }
    bool isKeyFrameFixedInLastWindow(int id) const override {
        return lastWindow_.fixed.contains(MapSlice::Entry{MapSlice::kKeyFrame, id});
    }
    bool isGaugeKeyFrame(int id) const override { return lastWindow_.gaugeKeyFrameId == id; }
    void noOperation() override {}
    MapOptimizer *getMapOptimizer() override { return optimizer_.get(); }

    const MapSlice &globalBundleAdjustmentWindow(Map &map) override {
        // With windowOnly set, global() returns before finish(), so nothing is solved or removed.
        // The returned reference is to the member that the next run overwrites.
        global(map, true);
        return lastWindow_;
    }

private:
    // A local run that turns into a global one passes here twice, and the second label stands.
    void start(const char *label) {
        label_ = label;
        status_ = UNCHANGED;
        removedMapPoints_ = 0;
        removedObservations_ = 0;
    }

    Status global(Map &map, bool windowOnly);
    Status local(Map &map, int keyFrameId, const Scorer &scorer, bool windowOnly);
    // Cameras vary only once the map is large enough to tell them apart from the key frames.
    void addCameras() {
        if (currentMap_->keyFrameCount() < parameters_->baCameraMinKeyFrames) {
            builder_->addFixedCameras();
        } else {
            builder_->addVariableCameras();
        }
    }
    // Tests the window in the builder, not the map, so it has to come after the filtering and
    // pruning that shrink the window.
    bool largeEnough() const {
        return builder_->keyFrameCount() >= parameters_->baMinKeyFrames &&
               builder_->mapPointCount() >= parameters_->minMapPointsForOptimization;
    }
    // Solves the last window and cleans the map.
    Status finish(Map &map, bool copyBack);
    void removeOutliersAndUpdateDepths(Map &map);

    const odometry::SlamParameters *parameters_;
    double maxDistanceSquared_;
    std::unique_ptr<MapOptimizer> optimizer_;
    std::unique_ptr<MapSearch> search_;
    bool firstKeyFrameFree_ = false;
    MapSlice lastWindow_;
    std::unique_ptr<MapSlice::Builder> builder_;
    absl::flat_hash_set<int> touchedMapPoints_;
    // Every id put in here also goes into touchedMapPoints_, because the final removal loop walks
    // only that set.
    absl::flat_hash_set<int> badMapPoints_;
    absl::flat_hash_set<int> listedKeyFrames_;
    std::set<int> candidates_;
    std::vector<const KeyFrame *> windowKeyFrames_;
    // Key frames whose VIO priors the adjustment after a loop closure left out.
    std::vector<int> priorsSetAside_;
    MapSliceCopyBack copyBack_;
    const char *label_ = "";
    int status_ = UNCHANGED;
    int removedMapPoints_ = 0;
    int removedObservations_ = 0;
    // addCameras() reads the map through this pointer, so global() and local() set it first. The
    // other two adjustments use fixed cameras and do not need it.
    const Map *currentMap_ = nullptr;
};

BundleAdjuster::Status BundleAdjusterImpl::global(Map &map, bool windowOnly) {
    start("global BA");
    currentMap_ = &map;
    // Poses and points alone leave the position of the whole map undetermined. The first key frame
    // is held to settle it, unless that was switched off, the map's gauge is already fixed or the
    // map has landmarks.
    const bool holdFirst = !firstKeyFrameFree_ && !map.gaugeFixed();
    builder_->reset(map);
    addCameras();
    bool first = true;
    for (const auto &entry : map.keyFrames()) {
        builder_->addKeyFrame(entry.first);
        if (first && holdFirst && map.landmarkCount() == 0) builder_->setKeyFrameFixed(entry.first, true);
        first = false;
    }
    MapSlice::MapPointFilter filter;
    filter.fixed = false;
    filter.minObservations = int(parameters_->baMinMapPointKeyFrames);
    filter.descriptorRule = 0;
    builder_->addMapPoints(filter);
    if (!largeEnough()) return UNCHANGED;
    builder_->build(lastWindow_);
    if (windowOnly) return OPTIMIZED;
    return finish(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::local(Map &map, int keyFrameId, const Scorer &scorer, bool windowOnly) {
    start("local BA");
    const auto &p = *parameters_;
    if (!p.bundleAdjustment) return UNCHANGED;
    // A map no larger than the local window is solved whole. Past this line there are more than
    // localBaMinKeyFrames key frames, so the newest one exists and the loop below always reaches a
    // boundary key frame.
    if (p.alwaysGlobalBa || map.keyFrameCount() <= p.localBaMinKeyFrames) return global(map, windowOnly);
    currentMap_ = &map;
    builder_->reset(map);
    addCameras();

    const KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
    candidates_.clear();
    // Candidates are kept in an ordered set, so the choices made below do not depend on the order
    // in which the search reports them.
    search_->findCovisibleKeyFrames(map, newest, [this](int id) { candidates_.insert(id); }, 1);
    windowKeyFrames_.clear();

    // The newest key frames vary; the first one past them is the boundary, held fixed.
    unsigned fixedCount = 0;
    unsigned j = 0;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const KeyFrame &k = entry.second;
        candidates_.erase(k.id);
        windowKeyFrames_.push_back(&k);
        // With localBaMinKeyFrames = 3 and key frames 9, 8, 7, 6, 5, a keyFrameId of 5 lets 9, 8
        // and 7 vary and fixes 6. A keyFrameId of 8 stops earlier: 9 and 8 vary and 7 is fixed.
        // The test j > 0 keeps the newest key frame variable even when its own id is below
        // keyFrameId. The boundary adds no map points of its own.
        if (j >= p.localBaMinKeyFrames || (k.id < keyFrameId && j > 0)) {
            builder_->addFixedKeyFrame(k.id);
            fixedCount = 1;
            break;
        }
        builder_->addKeyFrame(k.id);
        builder_->addMapPointsOf(k.id);
        ++j;
    }

    // More fixed key frames, alternately the covisible one nearest the newest key
    // frame and the one farthest from the window, so the window is held from all sides.
    while (fixedCount < p.localBaMaxKeyFrames && !candidates_.empty()) {
        int chosen = *candidates_.begin();
        // Each round moves one candidate into the fixed count, so this sum stays the same
        // throughout the loop. With a limit of 5, one boundary and 4 candidates give 5 and all are
        // taken in id order; 6 candidates give 7, so 4 are picked by score and 2 are left out.
        if (fixedCount + candidates_.size() > p.localBaMaxKeyFrames) {
            double best = 0;
            bool firstCandidate = true;
            for (int id : candidates_) {
                const Eigen::Vector3d &position = map.keyFrame(id, false).pose.position;
                double score;
                // The boundary already counts as one, so the first pick is the candidate nearest
                // the newest key frame. The next pick scores a candidate by its distance to the
                // closest window member and takes the largest. Picks join windowKeyFrames_, which
                // pushes later ones away from them.
                if (fixedCount % 2 == 1) {
                    score = -(position - newest.pose.position).squaredNorm();
                } else {
                    score = std::numeric_limits<double>::infinity();
                    for (const KeyFrame *w : windowKeyFrames_) {
                        score = std::min(score, (position - w->pose.position).squaredNorm());
                    }
                }
                // Nearness scores are negative or zero and could not beat the initial 0, so the
                // first candidate is accepted whatever its score. On a tie the lower id stays.
                if (firstCandidate || score > best) {
                    best = score;
                    chosen = id;
                    firstCandidate = false;
                }
            }
        }
        builder_->addFixedKeyFrame(chosen);
        candidates_.erase(chosen);
        windowKeyFrames_.push_back(&map.keyFrame(chosen, false));
        ++fixedCount;
    }

    if (scorer) builder_->keepBestMapPoints(p.localBaBestKeyFrames, scorer);
    // Too few points before pruning already settles the outcome, so the pruning is skipped.
    if (builder_->mapPointCount() < p.minMapPointsForOptimization) return UNCHANGED;
    builder_->pruneMapPoints(int(p.baMinMapPointKeyFrames));
    if (!largeEnough()) return UNCHANGED;
    builder_->build(lastWindow_);
    if (windowOnly) return OPTIMIZED;
    return finish(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::postLoopClosureBundleAdjustment(Map &map, int stopKeyFrameId) {
    start("loop closure BA post");
    builder_->reset(map).addFixedCameras();
    for (const auto &entry : map.keyFramesNewestFirst()) {
        // Points are added before the stop test, so those seen by the fixed stop key frame take
        // part too. With key frames 12, 11, 10, 9 and stop 10, 12 and 11 vary, 10 is fixed and 9
        // stays out.
        builder_->addMapPointsOf(entry.first);
        if (entry.first == stopKeyFrameId) {
            builder_->addFixedKeyFrame(entry.first);
            break;
        }
        builder_->addKeyFrame(entry.first);
    }
    builder_->pruneMapPoints(int(parameters_->baMinMapPointKeyFrames));
    if (!largeEnough()) return UNCHANGED;
    builder_->build(lastWindow_);
    // The loop's key frames are held to their VIO poses by priors drawn through
    // a map-to-odometry correction that follows the odometry's drift only slowly:
    // those priors would pull the closed loop back onto the drift it removed (the
    // loop's own pose graph leaves them out for the same reason). They are left
    // out of this one adjustment and kept for what comes after.
    priorsSetAside_.clear();
    for (const MapSlice::Entry &entry : lastWindow_.entries) {
        if (entry.kind != MapSlice::kKeyFrame) continue;
        KeyFrame &keyFrame = map.keyFrame(entry.id, false);
        // Only priors that were on are recorded, so the restoring loop cannot switch one on for a
        // key frame that had none.
        if (!keyFrame.vioPrior) continue;
        keyFrame.vioPrior = false;
        priorsSetAside_.push_back(entry.id);
    }
    const Status status = finish(map, true);
    // Runs whatever finish() returned, so a failed solve gives the priors back as well. The lookup
    // may find no key frame, hence the null test.
    for (int id : priorsSetAside_) {
        if (KeyFrame *keyFrame = map.findKeyFrame(id, false)) keyFrame->vioPrior = true;
    }
    return status;
}

BundleAdjuster::Status BundleAdjusterImpl::vioBundleAdjustment(
    Map &map, const std::vector<int> &keyFrameIds, const Scorer &scorer) {
    if (keyFrameIds.empty() && !map.gaugeFixed()) return globalBundleAdjustment(map);
    start("VIO BA");
    listedKeyFrames_.clear();
    builder_->reset(map).addFixedCameras();
    for (int id : keyFrameIds) {
        builder_->addFixedKeyFrame(id);
        listedKeyFrames_.insert(id);
    }
    int oldestVariable = -1;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        // Listed key frames are already in the window as fixed and must not be added again as
        // variable. Their points come in only where a variable key frame brings them.
        if (listedKeyFrames_.contains(entry.first)) continue;
        builder_->addKeyFrame(entry.first).addMapPointsOf(entry.first);
        listedKeyFrames_.insert(entry.first);
        oldestVariable = entry.first;
    }
    if (scorer) builder_->keepBestMapPoints(parameters_->localBaBestKeyFrames, scorer);
    builder_->pruneMapPoints(2);
    if (!largeEnough()) return UNCHANGED;
    builder_->build(lastWindow_);
    // Without fixed key frames the oldest variable one anchors the heading.
    if (keyFrameIds.empty()) lastWindow_.gaugeKeyFrameId = oldestVariable;
    return finish(map, false);
}

BundleAdjuster::Status BundleAdjusterImpl::finish(Map &map, bool copyBack) {
    status_ = optimizer_->optimize(map, &lastWindow_);
    // After a failed solve the residuals and depths are no basis for removing anything, so the
    // cleaning is skipped. An UNCHANGED result still goes through it.
    if (status_ == FAILED) return FAILED;
    if (copyBack) {
        // The map was solved in place: this carries each key frame's new pose to
        // the depths of the points it observes outside the window.
        copyBack_ = MapSliceCopyBack();
        copyBack_.from = &map;
        copyBack_.to = &map;
        copyBack_.minTranslation = 0;
        copyBack_.minRotationDegrees = 0;
        copyBack_.movePointsRigidly = false;
        copyMapSliceBack(lastWindow_, copyBack_);
    }
    removeOutliersAndUpdateDepths(map);
    return Status(status_);
}

void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map &map) {
    touchedMapPoints_.clear();
    badMapPoints_.clear();
    optimizer_->classifyReprojectionResiduals(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
        if (!outlier) return;
        // A point that loses an observation is only noted here; whether it keeps enough of them is
        // decided once all outliers are gone.
        map.removeObservation(keyFrameId, mapPointId);
        touchedMapPoints_.insert(mapPointId);
        ++removedObservations_;
    });

    for (const MapSlice::Entry &entry : lastWindow_.entries) {
        // The window was built before the outliers were removed, so a point it lists may have left
        // the map since.
        if (entry.kind != MapSlice::kMapPoint || !map.hasMapPoint(entry.id, false)) continue;
        const Eigen::Vector3d position = map.mapPoint(entry.id, false).position;
        // Goes through all observers the map reports, so depths and limits are also checked for
        // key frames outside the window.
        for (int keyFrameId : map.observers(entry.id)) {
            const KeyFrame &kf = map.keyFrame(keyFrameId, true);
            MapPointObservation &observation = map.observation(keyFrameId, entry.id);
            bool firstKeyPoint = true;
            for (const ObservationKeyPoint &keyPoint : observation.keyPoints) {
                const Camera &camera = map.camera(keyPoint.cameraId);
                // The inverted key frame pose takes the point from the world to the key frame, and
                // the camera pose takes it on to the camera.
                const Eigen::Vector3d p =
                    util::composePoses(camera.pose, util::invertPose(kf.pose)).transformPoint(position);
                // Squares are compared to save a root. With a limit of 50, p = (30, 0, 40) gives
                // 2500, which is not above 2500, so the point stays and its depth becomes 50. One
                // failing camera is enough to condemn the point.
                if (p.z() < 0 || p.squaredNorm() > maxDistanceSquared_) {
                    badMapPoints_.insert(entry.id);
                    touchedMapPoints_.insert(entry.id);
                } else if (firstKeyPoint && !observation.fixedDepth) {
                    // The depth is the distance along the ray, not z, and comes from the first key
                    // point's camera only. A fixed depth is left as it is.
                    observation.depth = float(p.norm());
                }
                firstKeyPoint = false;
            }
        }
    }

    for (int id : touchedMapPoints_) {
        if (!map.hasMapPoint(id, false)) {
            ++removedMapPoints_;
        } else if (map.observationCount(id) < std::size_t(std::max(parameters_->minMapPointObservations, 0)) ||
                   badMapPoints_.contains(id)) {
            map.removeMapPoint(id, true);
            ++removedMapPoints_;
        }
    }
}

} // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::build(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

} // namespace slam
