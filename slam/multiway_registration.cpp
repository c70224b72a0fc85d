/*
 * Merges runs of key frames into group clouds, aligns groups pair by pair and solves the resulting
 * pose graph on a scratch copy of the map. registerKeyFrames runs the steps in a fixed order:
 * groups, pairwise closures, slice and scratch map, solve, copy back. The caller's map is written
 * only in that last step, so a run that ends early leaves it as it was. The working data lives in
 * members that the next run refills, so one instance cannot serve two calls at once.
 */
#include "slam/multiway_registration.hpp"

#include <vector>

#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "slam/map_slice.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// The key frame pointers refer to entries of the map given to registerKeyFrames, so a group is
// good only during that call; buildKeyFrameGroups starts afresh each time.
struct KeyFrameGroup {
    std::vector<const KeyFrame *> keyFrames;
    // Points and normals in the frame of the group's first key frame; its centroid is the centre.
    std::shared_ptr<util::PointCloud> cloud;
    // Every odometry link inside the group exists, so the cloud is whole.
    bool usable = true;
};

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters &parameters)
        : parameters(parameters.slam),
          optimizer(MapOptimizer::build(parameters, 0)),
          mapSearch(MapSearch::build()),
          icp(ICP::build(parameters, mapSearch.get())),
          scratch(Map::build()) {}

    bool registerKeyFrames(Map &map) final {
        buildKeyFrameGroups(map);
        if (groups.size() < 2) return false;
        registrations.clear();
        for (std::size_t j = 0; j < groups.size(); ++j) {
            // Starting at j + 2 leaves out direct neighbours. With four groups the pairs are
            // (2,0), (3,0) and (3,1); with two groups there is none, and the run ends at the empty
            // check below.
            for (std::size_t k = j + 2; k < groups.size(); ++k) {
                LoopClosure closure;
                if (!registerGroupPair(map, groups[k], groups[j], closure)) continue;
                registrations.push_back(closure);
            }
        }
        if (registrations.empty()) return false;
        buildMultiwayPoseGraph(map);
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::FAILED) return false;
        // Reset to the defaults first, so that no setting from an earlier run carries over.
        copyBack = MapSliceCopyBack();
        copyBack.from = scratch.get();
        copyBack.to = &map;
        copyBack.movePointsRigidly = true;
        copyMapSliceBack(slice, copyBack);
        return true;
    }

private:
    void buildKeyFrameGroups(const Map &map) {
        groups.clear();
        const std::size_t size = std::max<std::size_t>(1, parameters.multiwayKeyFramesPerSegment);
        const std::size_t n = map.keyFrameCount();
        std::size_t i = 0;
        for (const auto &entry : map.keyFrames()) {
            // A new group opens only when the last one is full and enough key frames remain, this
            // one included, to fill another. The remainder joins the last group: 12 key frames at
            // size 5 give groups of 5 and 7, since at i = 10 only 2 are left.
            if (groups.empty() || (groups.back().keyFrames.size() >= size && n - i >= size)) {
                groups.emplace_back();
            }
            groups.back().keyFrames.push_back(&entry.second);
            ++i;
        }
        for (KeyFrameGroup &group : groups) buildGroupCloud(map, group);
    }

    // Places the clouds by chaining odometry links rather than by the key frames' map poses, so
    // the merged shape does not depend on the current pose estimates. The chain assumes that each
    // key frame's previous is the one before it in the group.
    static void buildGroupCloud(const Map &map, KeyFrameGroup &group) {
        group.cloud = std::make_shared<util::PointCloud>();
        util::PointCloud &merged = *group.cloud;
        util::Pose toFirst;
        for (std::size_t i = 0; i < group.keyFrames.size(); ++i) {
            const KeyFrame &keyFrame = *group.keyFrames[i];
            if (i > 0) {
                const PoseLink *link =
                    keyFrame.previous ? map.findOdometryLink(keyFrame.previous->id, keyFrame.id) : nullptr;
                if (!link) {
                    util::warn("multiway registration skips the group of key frames %d to %d: no odometry link to %d",
                        group.keyFrames.front()->id, group.keyFrames.back()->id, keyFrame.id);
                    group.usable = false;
                    // Drops the points merged so far; the cleared usable flag makes
                    // registerGroupPair refuse the group.
                    merged = util::PointCloud();
                    return;
                }
                // Runs before the point cloud check below, because a key frame without a cloud
                // must still advance the chain for those after it.
                toFirst = util::composePoses(toFirst, util::invertPose(link->relativePose));
            }
            if (!keyFrame.pointCloud) continue;
            const Eigen::Matrix3f rotation = toFirst.orientation.normalized().toRotationMatrix().cast<float>();
            const Eigen::Vector3f translation = toFirst.position.cast<float>();
            for (const Eigen::Vector3f &p : keyFrame.pointCloud->positions) {
                merged.positions.push_back(rotation * p + translation);
            }
            for (const Eigen::Vector3f &v : keyFrame.pointCloud->normals) merged.normals.push_back(rotation * v);
        }
        Eigen::Vector3f sum = Eigen::Vector3f::Zero();
        for (const Eigen::Vector3f &p : merged.positions) sum += p;
        // An empty cloud gets no centroid here; registerGroupPair turns such groups away before it
        // reads one.
        if (!merged.positions.empty()) merged.centroid = sum / static_cast<float>(merged.positions.size());
    }

    // The uncertainty of the odometry link into the key frame, or null.
    static const PoseLink::Uncertainty *linkUncertainty(const Map &map, const KeyFrame &keyFrame) {
        if (!keyFrame.previous) return nullptr;
        const PoseLink *link = map.findOdometryLink(keyFrame.previous->id, keyFrame.id);
        return link ? &link->uncertainty : nullptr;
    }

    // Fills the closure only on success. The cheap tests come first, so ICP runs just for pairs
    // that are usable, non-empty and near each other.
    bool registerGroupPair(const Map &map, const KeyFrameGroup &later, const KeyFrameGroup &earlier,
        LoopClosure &closure) {
        if (!later.usable || !earlier.usable) return false;
        if (later.cloud->positions.empty() || earlier.cloud->positions.empty()) return false;
        const KeyFrame &firstA = *later.keyFrames.front();
        const KeyFrame &firstB = *earlier.keyFrames.front();
        const Eigen::Vector3d centreA = firstA.pose.transformPoint(later.cloud->centroid.cast<double>());
        const Eigen::Vector3d centreB = firstB.pose.transformPoint(earlier.cloud->centroid.cast<double>());
        const double maxDistance = static_cast<double>(parameters.multiwayMaxDistance);
        // Compares squares to save the root. Centres exactly at the limit still pass: offsets of 6
        // and 8 with a limit of 10 give 100 against 100.
        if ((centreA - centreB).squaredNorm() > maxDistance * maxDistance) return false;

        const PoseLink::Uncertainty *uncertainty = linkUncertainty(map, firstA);
        // The map's first key frame has no odometry link into it, so the other group's link serves
        // as a fallback.
        if (!uncertainty) uncertainty = linkUncertainty(map, firstB);
        if (!uncertainty) {
            util::warn("multiway registration skips the groups at key frames %d and %d: "
                       "no multiway uncertainty available",
                firstB.id, firstA.id);
            return false;
        }
        // Stand-alone key frames that carry a whole group's cloud under its first key frame's id
        // and pose, which lets ICP treat a group like a single key frame.
        KeyFrame recordA, recordB;
        recordA.id = firstA.id;
        recordA.pose = firstA.pose;
        recordA.pointCloud = later.cloud;
        recordB.id = firstB.id;
        recordB.pose = firstB.pose;
        recordB.pointCloud = earlier.cloud;
        const ICP::Result result = icp->compute(recordB, recordA, *uncertainty, parameters.multiwayMaxResidual,
            parameters.multiwayMinEigenvalueRatio, false);
        if (!result.success) return false;
        closure.keyFrameA = firstA.id;
        closure.keyFrameB = firstB.id;
        closure.relativePose = result.pose;
        for (std::size_t i = 0; i < closure.uncertainty.size(); ++i) {
            closure.uncertainty[i] = result.uncertainty[i] * parameters.loopClosureUncertaintyScale;
        }
        closure.weight = 1.0;
        return true;
    }

    void buildMultiwayPoseGraph(const Map &map) {
        builder.reset(map).addFixedCameras().addKeyFrames(true);
        // Without an absolute prior the links and closures fix only relative poses, and the whole
        // graph could drift freely; holding the first key frame pins it.
        if (!parameters.useAbsolutePosePrior && map.keyFrameCount() > 0) {
            builder.setKeyFrameFixed(map.keyFrames().begin()->first, true);
        }
        builder.build(slice);
        copyMapSlice(slice, map, *scratch);
        // Switched off on the scratch copy only, both for the stored key frames and for the open
        // one, which is reached separately.
        for (auto &entry : scratch->keyFrames()) entry.second.vioPrior = false;
        if (KeyFrame *open = scratch->currentKeyFrame()) open->vioPrior = false;
        for (const LoopClosure &registration : registrations) {
            // A closure the map already has between these two key frames is overwritten in the
            // scratch map instead of being added a second time.
            LoopClosure &closure = map.hasLoopClosure(registration.keyFrameA, registration.keyFrameB)
                ? scratch->loopClosure(registration.keyFrameA, registration.keyFrameB)
                : scratch->addLoopClosure(registration.keyFrameA, registration.keyFrameB);
            closure.relativePose = registration.relativePose;
            closure.uncertainty = registration.uncertainty;
            closure.weight = 1.0;
        }
    }

    const odometry::SlamParameters &parameters;
    std::unique_ptr<MapOptimizer> optimizer;
    // Must stay declared before icp, which is built with a raw pointer to it: members are
    // constructed in this order and destroyed in reverse.
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSliceCopyBack copyBack;
    std::vector<LoopClosure> registrations;
    MapSlice::Builder builder;
    std::vector<KeyFrameGroup> groups;
};

} // namespace

MultiwayRegistration::~MultiwayRegistration() = default;

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::build(const odometry::Parameters &parameters) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

} // namespace slam
