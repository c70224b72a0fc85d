#ifndef VEXOLAN_SLAM_TRIANGULATOR_HPP
#define VEXOLAN_SLAM_TRIANGULATOR_HPP

// New map points from key points of a key frame: between the two cameras of a
// stereo pair (right-image positions by optical flow or from the depth frame)
// or between the previous key frame and this one (descriptor matches, baseline
// from the odometry).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "slam/orb.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

// Generalized weighted mid-point of two rays with the additive cheirality test
// (Lee and Civera 2019). f1 is a unit ray in frame A, f0 one in frame B,
// bToA maps B into A. Fails on parallel rays or a zero baseline, behind either
// camera, and outside the distance range (minDistance, maxDistance].
bool triangulateTwoRays(const Eigen::Vector3d &f1, const Eigen::Vector3d &f0, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &pointInA);

// Natural log of the distance in pixels of the key point's level, -1 (no scale)
// when the distance or the focal length is not above 0.
float logDistanceOf(double distance, double focalLength, int level, float scaleFactor);

class Triangulator {
public:
    virtual ~Triangulator();

    // Map points from descriptor matches between the previous key frame's key
    // points (trainIdx) and the current ones (queryIdx); relativeOdometry maps
    // the previous camera's coordinates into the current one's. Returns the count.
    virtual std::size_t triangulateMono(Map &map, const Camera &camera, float focalLength,
        const std::vector<cv::DMatch> &matches, const std::vector<MultiLevelKeyPoint> &previous,
        const std::vector<MultiLevelKeyPoint> &current, const util::Pose &relativeOdometry, KeyFrame &keyFrame) = 0;
    // Map points from the key points of image 0 and their positions in image 1.
    // keyPoints keeps only the triangulated ones, parallel to mapPointIds;
    // nonOverlap receives the key points outside the stereo overlap
    // when non-overlap matching is on. Returns the count.
    virtual std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &left,
        const Camera &right, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
        std::vector<MultiLevelKeyPoint> &nonOverlap, std::vector<std::int32_t> &mapPointIds, KeyFrame &keyFrame) = 0;
    virtual cv::Mat &visualize(cv::Mat &image, cv::Mat &second) = 0;

    // nextMapPointId is shared with the other creators of map points; the
    // parameters must outlive the triangulator. The stereo overlap is taken
    // from the first frame set's camera pairs.
    static std::unique_ptr<Triangulator> build(
        const tracker::FrameSet &firstFrameSet, int *nextMapPointId, const odometry::Parameters &parameters);
};

} // namespace slam

#endif
