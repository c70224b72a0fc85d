#ifndef VEXOLAN_SLAM_LOCALIZER_HPP
#define VEXOLAN_SLAM_LOCALIZER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "slam/re_recognition.hpp"

namespace slam {

class Map;
struct Camera;

// Places the open current key frame in a map loaded from file by recognising
// it against every map point, then re-places its new map points.
class Localizer {
public:
    virtual ~Localizer();
    // True when a place was recognised; the key frame's map and odometry poses
    // then hold the recognised pose and it becomes an absolute prior.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    virtual cv::Mat &visualize(cv::Mat &image) = 0;

    // Uses, without owning, the pipeline's re-recognition.
    static std::unique_ptr<Localizer> build(ReRecognition &reRecognition);
};

} // namespace slam

#endif
