#ifndef VEXOLAN_TEST_SLAM_RECOGNITION_SCENE_HPP
#define VEXOLAN_TEST_SLAM_RECOGNITION_SCENE_HPP

#include <functional>
#include <memory>
#include <vector>

#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"

namespace slam_test {

// A revisited place: old key frames that saw a set of old map points, and an
// open current key frame, taken at the same true place, whose own map points
// duplicate the old ones (same descriptors) but sit in a drifted map frame.
struct RecognitionSceneOptions {
    // Old points that the current key frame sees again.
    int sharedPoints = 80;
    // Old points nobody sees again.
    int otherPoints = 0;
    // Stored key frames, ids 1..oldKeyFrames.
    int oldKeyFrames = 3;
    // Seconds between the old key frames and the current one.
    double ageSeconds = 10.0;
    // Key frames (by id) that observe shared point i; all old key frames by default.
    std::function<std::vector<int>(int)> observersOf;
    // Map pose error of the current key frame and its points: drift ∘ truth.
    util::Pose drift;
    std::uint32_t seed = 7;
};

struct RecognitionScene {
    std::unique_ptr<slam::Map> map;
    // Id of the open current key frame.
    int currentId = 0;
    // Camera-to-map pose the current key frame would have without drift.
    util::Pose truePose;
    // Current point id -> the old point it duplicates.
    std::vector<std::pair<int, int>> duplicates;
};

RecognitionScene buildRecognitionScene(const RecognitionSceneOptions &options);

// Records reported events; ignores everything else.
class EventRecorder : public slam::DebugPublisher {
public:
    std::vector<int> events;

    bool isEnabled(int) override { return false; }
    void beginMap() override {}
    void publishMapPoint(int, const Eigen::Vector3d &, const std::bitset<11> &) override {}
    void publishKeyFrame(int, double, const Eigen::Matrix4d &, const std::bitset<11> &) override {}
    void publishLink(int, int, int) override {}
    void publishPointCloud(int, std::shared_ptr<util::PointCloud>) override {}
    void publishIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishLoopClosure(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishLoopClosureCandidate(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        const Eigen::Matrix4d &, std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishAprilTag(const slam::TagDetection &) override {}
    void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {}
    void publishTrajectory(const std::vector<Eigen::Vector3d> &) override {}
    void reportEvent(int code) override { events.push_back(code); }
    void publishPosePrior(const slam::PosePrior &, const Eigen::Matrix4d &) override {}
    void publishLandmark(const Eigen::Matrix4d &) override {}
    void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {}
    void publishImage(int, const cv::Mat &) override {}
    void endMap() override {}
};

} // namespace slam_test

#endif
