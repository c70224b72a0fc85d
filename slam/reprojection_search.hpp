#ifndef VEXOLAN_SLAM_REPROJECTION_SEARCH_HPP
#define VEXOLAN_SLAM_REPROJECTION_SEARCH_HPP

// Finds the map points a camera of a key frame should see at given key points:
// candidates are placed on a grid by their bearing from the camera, and each key
// point's ray is compared against the nearby ones by angle, scale, viewing
// direction and descriptor distance.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/descriptor_records.hpp"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct MapPoint;

// One descriptor of a key point; consecutive entries with equal group describe the same key point.
struct KeyPointWithDescriptorObservation {
    // Image pixels.
    float x = 0;
    float y = 0;
    std::int32_t group = 0;
    // Not owned; null when the entry has no descriptor. Its viewing direction
    // and log distance are read when it is a DescriptorObservationBase.
    const DescriptorObservation *observation = nullptr;
};

class ReprojectionSearch {
public:
    using Filter = std::function<bool(const MapPoint &)>;

    virtual ~ReprojectionSearch();
    // Matches {queryIdx: first entry of the key-point group, trainIdx: map-point
    // id, distance: Hamming distance}, ascending by distance; with unique, no key
    // point or map point twice. Valid until the next call.
    virtual const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
        const Camera &camera, const std::vector<int> &candidates,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints, const Filter &filter, bool unique) = 0;
    virtual bool hasVisualization() const = 0;
    virtual cv::Mat &visualize(cv::Mat &image) = 0;

    // The group must outlive the search.
    static std::unique_ptr<ReprojectionSearch> build(const odometry::SlamParameters &parameters);
};

} // namespace slam

#endif
