#ifndef VEXOLAN_SLAM_ORB_HPP
#define VEXOLAN_SLAM_ORB_HPP

// ORB appearance features of key frames: a fixed-size scale pyramid, FAST
// corners on every level oriented by the intensity centroid and described by
// the rotated binary test pattern, and exhaustive Hamming matching.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace odometry {
struct SlamParameters;
struct TrackerParameters;
} // namespace odometry

namespace slam {

class Map;
struct KeyFrame;

// An image position with the descriptors detected there, one per pyramid level.
struct MultiLevelKeyPoint {
    // One detection of the position at one level.
    struct Level {
        // 256 test bits; bit k is bit k mod 8 of byte k / 8.
        std::array<std::uint8_t, 32> descriptor = {};
        // Pyramid level, 0 = full resolution.
        std::int32_t level = 0;
        // Orientation, degrees in [0, 360).
        float angle = 0;
    };

    // Level-0 pixels.
    float x = 0;
    float y = 0;
    // In detection order.
    std::vector<Level> levels;
};

// A fixed-size scale pyramid: level sizes are decided at build; each new image
// is copied into level 0 and resized down into the others.
class ImagePyramid {
public:
    virtual ~ImagePyramid();
    virtual void setImage(const cv::Mat &image) = 0;
    virtual std::size_t size() const = 0;
    // std::out_of_range for an index >= size().
    virtual const cv::Mat &level(std::size_t i) const = 0;
    // Level 0 with every smaller level drawn over its top-left corner.
    virtual cv::Mat &visualize(cv::Mat &out) const = 0;

    // orbPyramidLevels levels, each orbScaleFactor smaller than the one before.
    static std::unique_ptr<ImagePyramid> build(int width, int height, const odometry::SlamParameters &parameters);
};

// Sizes of the levels of that pyramid for a width x height image, level 0 first.
std::vector<cv::Size> orbLevelSizes(int width, int height, const odometry::SlamParameters &parameters);
// Fewest pixels along each side of a pyramid level on which a key point keeps
// its whole rotated descriptor patch; a smaller level yields no key point, and
// one of no pixels cannot be resized into at all.
extern const int ORB_MIN_LEVEL_SIDE;

// Feature budgets of the pyramid's levels, in proportion to their areas; level 0
// takes the truncation remainders so that they add up to total exactly.
std::vector<int> orbLevelBudgets(unsigned total, const ImagePyramid &pyramid);
// Least distance between corners of a level, pixels, from the spacing relative to the level's height.
int orbLevelSpacing(int rows, double relativeSpacing);

// Creates ORB detectors and matches ORB descriptors; holds scratch lists, so an
// instance serves one caller at a time.
class Descriptors {
public:
    // Turns one grey image into multi-level key points.
    class Detector {
    public:
        // Clears out and fills it; returns the number of pyramid levels processed.
        virtual std::size_t detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &out) = 0;
        virtual cv::Mat visualize() = 0;
        virtual ~Detector();
    };

    virtual ~Descriptors();
    virtual std::unique_ptr<Detector> createDetector(
        int width, int height, const odometry::TrackerParameters &tracker) = 0;
    // For every level descriptor of second, the nearest one of first: queryIdx
    // the index in second, trainIdx the index in first of its owner.
    virtual void match(const std::vector<MultiLevelKeyPoint> &first, const std::vector<MultiLevelKeyPoint> &second,
        std::vector<cv::DMatch> &out) = 0;
    // For every map point the key frame observes, the nearest candidate map
    // point when its distance is within fraction of the descriptor's bits:
    // queryIdx the observed map-point id, trainIdx the candidate id.
    virtual void matchMapPoints(const Map &map, const KeyFrame &keyFrame, const std::vector<int> &candidates,
        std::vector<cv::DMatch> &out, float fraction) = 0;
    virtual cv::Mat &visualize(cv::Mat &image) = 0;
    virtual cv::Mat &visualize(cv::Mat &image, const std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
    // Differing bits over that many 64-bit words.
    virtual float hammingDistance(const std::uint64_t *a, const std::uint64_t *b, std::size_t words) const = 0;
    // Largest difference of viewing directions between matched descriptors, degrees.
    virtual float maxViewingAngle() const = 0;
    // Largest ratio of the scales of matched descriptors.
    virtual float scaleTolerance() const = 0;

    // The group must outlive the instance. With ORB features on, a pyramid
    // without levels or a scale factor not above 0 is fatal.
    static std::unique_ptr<Descriptors> build(const odometry::SlamParameters &parameters);
};

} // namespace slam

#endif
