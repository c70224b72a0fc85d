#ifndef VEXOLAN_TEST_SLAM_RECOGNITION_SCENE_HPP
#define VEXOLAN_TEST_SLAM_RECOGNITION_SCENE_HPP

#include <functional>
#include <memory>
#include <vector>

#include "slam/map.hpp"
#include "test/slam/quiet_publisher.hpp"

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
class EventRecorder : public QuietPublisher {
public:
    std::vector<int> events;

    void reportEvent(int code) override { events.push_back(code); }
};

} // namespace slam_test

#endif
