/*
 * Solves for key frame poses on a scratch map and writes them to the caller's map only after a
 * successful solve. Both paths run the same sequence: the builder selects a window, copyMapSlice
 * fills the scratch map, and the optimiser works on that copy. The window, builder and scratch map
 * are members reused by every call, so calls on one object must not overlap.
 */
#include "slam/pose_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

class PoseOptimizerImpl : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
        : parameters_(&parameters.slam), optimizer_(MapOptimizer::build(parameters, 0)), scratch_(Map::build()) {
        window_.reset();
    }

    bool optimizePose(Map &map, KeyFrame &kf, bool linkOnly) override {
        // This path ignores linkOnly and leaves outliers_ alone, so isOutlier keeps answering from
        // an earlier solve.
        if (map.findPosePrior(kf.id, 1)) return optimizeWithPrior(map);
        return removeOutliersAndCheckSuccess(map, kf, linkOnly);
    }

    // Copying a cv::Mat shares its pixels; clone gives the caller an image that can be drawn on
    // without changing the input.
    cv::Mat visualize(const cv::Mat &image) override { return image.clone(); }

    bool isMapPointFlagged(int) const override { return false; }

    bool isOutlier(int mapPointId) const override { return outliers_.contains(mapPointId); }

private:
    bool optimizeWithPrior(Map &map) {
        builder_.reset(map).addFixedCameras().addKeyFrames(true).build(window_);
        copyMapSlice(window_, map, *scratch_);
        if (optimizer_->optimize(*scratch_, &window_) == MapOptimizer::FAILED) return false;
        // Starts from a fresh record so that fields not set here hold their defaults.
        copyBack_ = MapSliceCopyBack();
        copyBack_.from = scratch_.get();
        copyBack_.to = &map;
        copyBack_.minTranslation = 0.01f;
        copyBack_.minRotationDegrees = 1.0f;
        copyMapSliceBack(window_, copyBack_);
        return true;
    }

    bool removeOutliersAndCheckSuccess(Map &map, KeyFrame &kf, bool linkOnly) {
        const auto &p = *parameters_;
        const bool withPoints = p.mapPointsFromVioTracks && !linkOnly;
        builder_.reset(map).addFixedCameras().addKeyFrame(kf.id);
        // The first key frame has no predecessor to hold fixed.
        if (kf.previous) builder_.addFixedKeyFrame(kf.previous->id);
        if (withPoints) {
            MapSlice::MapPointFilter filter;
            filter.fixed = true;
            filter.minObservations = 2;
            filter.descriptorRule = 1;
            builder_.addFilteredMapPointsOf(kf.id, filter);
        }
        builder_.build(window_);
        copyMapSlice(window_, map, *scratch_);

        KeyFrame &copy = scratch_->keyFrame(kf.id, true);
        // Set on the scratch copy after the slice is copied and before the solve, so the link-only
        // choice does not alter the flag in kf.
        copy.vioPrior = kf.vioPrior && !linkOnly;
        // Returning here, or on a failed solve, leaves the pose, the observations and the outlier
        // set unchanged.
        if (withPoints && scratch_->mapPointCount() < p.minMapPointsForOptimization) return false;
        if (optimizer_->optimize(*scratch_, &window_) == MapOptimizer::FAILED) return false;

        if (!linkOnly) {
            // Cleared only after a successful full solve; a link-only call keeps the previous set.
            outliers_.clear();
            unsigned inliers = 0;
            optimizer_->classifyReprojectionResiduals(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
                if (outlier) {
                    outliers_.insert(mapPointId);
                    // Acts on the caller's map, not the scratch copy. The removals stay even if
                    // the inlier test below then returns false.
                    map.removeObservation(keyFrameId, mapPointId);
                } else {
                    ++inliers;
                }
            });
            // Applies only when map points come from the odometry tracks; without them there may
            // be no inliers to count. Exactly minPoseInliers is enough.
            if (p.mapPointsFromVioTracks && inliers < p.minPoseInliers) return false;
        }
        // Written last, so every false return leaves the pose of kf as it was.
        kf.pose.position = copy.pose.position;
        kf.pose.orientation = copy.pose.orientation;
        return true;
    }

    const odometry::SlamParameters *parameters_;
    std::unique_ptr<MapOptimizer> optimizer_;
    absl::flat_hash_set<int> outliers_;
    std::unique_ptr<Map> scratch_;
    MapSlice window_;
    MapSliceCopyBack copyBack_;
    MapSlice::Builder builder_;
};

} // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::build(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
