#ifndef VEXOLAN_SLAM_RE_RECOGNITION_HPP
#define VEXOLAN_SLAM_RE_RECOGNITION_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "slam/loop_closure_ransac.hpp"
#include "slam/loop_closure_stats.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;
struct KeyFrame;
struct Camera;

// Recognises a place the map has seen before: descriptor matches of the current
// key frame's map points against older ones, a pose estimate on them, more
// matches by reprojection search around that pose, a second estimate, and the
// old key frame the matched points vote for.
class ReRecognition {
public:
    struct Result {
        // The old key frame recognised, or null.
        const KeyFrame *candidate = nullptr;
        // queryIdx a map point the current key frame observes, trainIdx the old
        // map point it corresponds to; empty unless a candidate was found.
        std::vector<cv::DMatch> matches;
        // The estimate of the stage that produced the accepted matches.
        LoopClosureRansac::Result ransac;
        // The second stage's estimate.
        LoopClosureRansac::Result ransacWork;
        // The matches were found around the key frame's own pose.
        bool usedPrior = false;
        // Camera-to-map pose of the current key frame: its own pose unless a candidate was found.
        util::Pose pose;
        CurrentLoopClosureStats stats;
    };

    virtual ~ReRecognition();
    // Candidates are the old map points outside the current key frame's local map.
    virtual void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &current, const Camera &camera,
        bool usePrior, bool useDescriptors, Result &result) = 0;
    // Candidates are all stored map points with descriptors; descriptor matching only.
    virtual void matchAllMapPoints(const Map &map, const KeyFrame &current, const Camera &camera, Result &result) = 0;
    virtual bool hasVisualization() const = 0;
    virtual cv::Mat &visualize(cv::Mat &image) = 0;
    // Key frames with ids up to lastId were loaded from a map file: another
    // session's, whose times say nothing about their age in this one, so the
    // minimum candidate age, which keeps a loop from closing on the key frames
    // just before it, never holds them back. 0, as built: none were loaded.
    virtual void setLoadedKeyFrames(int lastId) = 0;

    // The parameters must outlive the instance; the publisher may be null. Events
    // reported to it: 1 no candidate map points, 2 too few matches after the
    // first estimate, 3 too few after the reprojection search, 4 the second
    // estimate failed or kept too few, 5 no candidate key frame.
    static std::unique_ptr<ReRecognition> build(const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
