/*
 * Detects oriented binary key points on an image pyramid and matches them by the number of
 * differing descriptor bits. For each level, detection finds corners, drops those near the border,
 * takes an angle from the sharp image and a descriptor from a blurred one, then scales positions
 * to level 0 and merges nearby ones into multi-level key points. Matching is an exhaustive search
 * over descriptor pointers gathered in scratch vectors. Detector and matcher both reuse member
 * buffers, so one instance must not be used from two threads at once.
 */
#include "slam/orb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "slam/map.hpp"
#include "slam/orb_pattern.hpp"
#include "tracker/feature_detector.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// Key points closer than this to a level's border have no whole rotated patch.
constexpr int BORDER = 19;
// Smaller than BORDER, so a key point that passes the border test in detect has its whole
// orientation patch inside the level.
constexpr int PATCH_RADIUS = 15;
// Half-widths of the rows of the circular orientation patch.
constexpr int ROW_HALF_WIDTHS[PATCH_RADIUS + 1] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
// 256 bits, each from comparing one pair of pattern points, so describe reads 512 points of the
// pattern.
constexpr std::size_t DESCRIPTOR_BYTES = 32;

// Each count is the lowest bit plus the count of the remaining bits, which is already in the table
// because i / 2 comes earlier. For 13 (binary 1101) that is 1 + counts[6] = 1 + 2 = 3. The zero
// initialiser supplies the start value, counts[0].
struct BitCountTable {
    BitCountTable() {
        for (int i = 0; i < 256; ++i) counts[i] = static_cast<std::uint8_t>((i & 1) + counts[i / 2]);
    }
    std::uint8_t counts[256] = {};
};

const BitCountTable BIT_COUNTS;

// Ranges from 0 for equal inputs to 8 * bytes. The bytes 0xF0 and 0x3C differ in 0xCC, which adds
// 4.
float countDifferingBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
    unsigned total = 0;
    for (std::size_t i = 0; i < bytes; ++i) total += BIT_COUNTS.counts[a[i] ^ b[i]];
    return static_cast<float>(total);
}

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::SlamParameters &parameters) {
        for (const cv::Size &size : orbLevelSizes(width, height, parameters)) levels.emplace_back(size, CV_8UC1);
    }

    // Expects an 8-bit single-channel image of the size given at construction. Another size would
    // reallocate level 0 while the other levels, and the detectors built for them, keep theirs.
    void setImage(const cv::Mat &image) final {
        if (levels.empty()) throw std::out_of_range("image pyramid without levels");
        image.copyTo(levels[0]);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // Each level is shrunk from the one above it, not from the full image, so the levels
            // must be filled in ascending order.
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    std::size_t size() const final { return levels.size(); }

    const cv::Mat &level(std::size_t i) const final { return levels.at(i); }

    cv::Mat &visualize(cv::Mat &out) const final {
        levels.at(0).copyTo(out);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // All levels share the top left corner, each drawn over the one before. No level may
            // be larger than level 0, or the rectangle would leave the output.
            levels[i].copyTo(out(cv::Rect(0, 0, levels[i].cols, levels[i].rows)));
        }
        return out;
    }

private:
    std::vector<cv::Mat> levels;
};

// Intensity centroid of the circular patch around (x, y), degrees.
float intensityCentroidAngle(const cv::Mat &image, float x, float y) {
    const int row = static_cast<int>(y + 0.5f);
    const int col = static_cast<int>(x + 0.5f);
    const std::uint8_t *centre = image.ptr<std::uint8_t>(row) + col;
    const int step = static_cast<int>(image.step1());
    int m10 = 0;
    int m01 = 0;
    // The centre row has v = 0 and so adds to m10 alone; the loop below handles the other rows.
    for (int u = -PATCH_RADIUS; u <= PATCH_RADIUS; ++u) m10 += u * centre[u];
    // Takes rows v above and below together: their sum weighs into the horizontal moment, their
    // difference into the vertical one. A patch that is symmetric left to right and brighter below
    // has m10 = 0 and m01 > 0, which gives 90 degrees.
    for (int v = 1; v <= PATCH_RADIUS; ++v) {
        const int d = ROW_HALF_WIDTHS[v];
        int rowSum = 0;
        for (int u = -d; u <= d; ++u) {
            const int below = centre[u + v * step];
            const int above = centre[u - v * step];
            m10 += u * (below + above);
            rowSum += below - above;
        }
        m01 += v * rowSum;
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// Rotated offset of a pattern coordinate: single-precision products, then 0.5
// added in double precision and truncated toward zero.
int roundedOffset(float value) {
    // Negative values therefore do not mirror positive ones: 2.6 gives 3, but -2.6 gives -2.
    // Descriptors are comparable only if all were sampled with the same rounding.
    return static_cast<int>(static_cast<double>(value) + 0.5);
}

// Turns the sampling pattern by the key point's angle, so that a rotated view of the same patch
// yields nearly the same bits. Nothing here checks bounds; the caller must keep the key point
// BORDER pixels from the edges.
void describe(const cv::Mat &blurred, float x, float y, float angleDegrees, std::uint8_t *out) {
    const float angle = angleDegrees * 0.017453292f;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const int row = static_cast<int>(y + 0.5f);
    const int col = static_cast<int>(x + 0.5f);
    const std::uint8_t *centre = blurred.ptr<std::uint8_t>(row) + col;
    const int step = static_cast<int>(blurred.step1());
    auto sample = [&](int pointIndex) {
        const float px = static_cast<float>(orbPattern31[2 * pointIndex]);
        const float py = static_cast<float>(orbPattern31[2 * pointIndex + 1]);
        // At 90 degrees the pattern point (5, -2) lands 5 rows down and 2 columns to the right.
        const int rowOffset = roundedOffset(px * s + py * c);
        const int colOffset = roundedOffset(px * c - py * s);
        return centre[rowOffset * step + colOffset];
    };
    for (std::size_t i = 0; i < DESCRIPTOR_BYTES; ++i) {
        std::uint8_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            const int pair = static_cast<int>(8 * i) + j;
            // The bit is set when the first point is strictly darker, so equal pixels give 0. Byte
            // 3, bit 2 is pair 26 and compares points 52 and 53.
            if (sample(2 * pair) < sample(2 * pair + 1)) byte |= static_cast<std::uint8_t>(1u << j);
        }
        out[i] = byte;
    }
}

// Runs one FAST detector per pyramid level, each sized for its level and limited to that level's
// share of the feature budget.
class OrbDetector : public Descriptors::Detector {
public:
    OrbDetector(int width, int height, const odometry::TrackerParameters &tracker,
        const odometry::SlamParameters &parameters)
        : parameters(&parameters), pyramid(ImagePyramid::build(width, height, parameters)) {
        const std::size_t levelCount = pyramid->size();
        budgets = orbLevelBudgets(parameters.orbFeatures, *pyramid);
        for (std::size_t i = 0; i < levelCount; ++i) {
            // The FAST detector keeps a pointer to its group, so each copy lives as long as it.
            levelParameters.push_back(std::make_unique<odometry::TrackerParameters>(tracker));
            // Set before the detector is built below, which receives this copy and not the shared
            // tracker parameters.
            levelParameters.back()->maxTracks = budgets[i];
            const cv::Mat &level = pyramid->level(i);
            detectors.push_back(
                tracker::FeatureDetector::buildFast(level.cols, level.rows, *levelParameters.back(), nullptr, 0));
        }
        // Used as a fraction of a level's rows: orbLevelSpacing turns it into pixels for each
        // level.
        relativeSpacing = static_cast<double>(parameters.orbReserved);
    }

    // Replaces the contents of out and returns the number of pyramid levels, not the number of key
    // points.
    std::size_t detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &out) final {
        pyramid->setImage(image);
        out.clear();
        const std::size_t levelCount = pyramid->size();
        for (std::size_t k = 0; k < levelCount; ++k) {
            const cv::Mat &level = pyramid->level(k);
            const int spacing = orbLevelSpacing(level.rows, relativeSpacing);
            auto bitmap = util::Bitmap::wrapWithDataType(level.cols, level.rows, 1, util::Bitmap::DataType::UINT8,
                const_cast<std::uint8_t *>(level.ptr<std::uint8_t>()), static_cast<int>(level.step));
            detected.clear();
            detectors[k]->detect(*bitmap, detected, excluded, spacing, nullptr);
            features.clear();
            for (const cv::Point2f &p : detected) {
                // The same rounding as in intensityCentroidAngle and describe, so the test covers
                // the very pixel they centre on. A level 100 pixels wide keeps columns 19 to 80.
                const int cx = static_cast<int>(p.x + 0.5f);
                const int cy = static_cast<int>(p.y + 0.5f);
                if (cx < BORDER || cy < BORDER || cx >= level.cols - BORDER || cy >= level.rows - BORDER) continue;
                Feature feature;
                feature.x = p.x;
                feature.y = p.y;
                feature.level.level = static_cast<std::int32_t>(k);
                feature.level.angle = intensityCentroidAngle(level, p.x, p.y);
                features.push_back(feature);
            }
            // Descriptors compare single pixels, so the noise is smoothed first. The result goes
            // to a separate image, leaving the pyramid level sharp.
            cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
            const float scale = static_cast<float>(
                std::pow(static_cast<double>(parameters->orbScaleFactor), static_cast<double>(k)));
            for (Feature &feature : features) {
                // Must come before the scaling, as describe needs level pixels. With a scale
                // factor of 1.2, a point at x = 100 on level 2 ends at x = 144.
                describe(blurred, feature.x, feature.y, feature.level.angle, feature.level.descriptor.data());
                feature.x *= scale;
                feature.y *= scale;
            }
            merge(out);
        }
        return levelCount;
    }

    cv::Mat visualize() final {
        cv::Mat out;
        pyramid->visualize(out);
        return out;
    }

private:
    struct Feature {
        // Level-0 pixels once described.
        float x = 0;
        float y = 0;
        MultiLevelKeyPoint::Level level;
    };

    // Attaches each feature to the nearest key point strictly within orbMinDistance, or else
    // starts a new one. Key points added during the same call count too, so two features of one
    // level can share a key point. With a distance of 0 or less every feature stays on its own.
    // The cost grows with features times key points.
    void merge(std::vector<MultiLevelKeyPoint> &out) const {
        const double radius = parameters->orbMinDistance > 0 ? parameters->orbMinDistance : 0.0;
        const double radiusSquared = radius * radius;
        for (const Feature &feature : features) {
            MultiLevelKeyPoint *target = nullptr;
            if (radiusSquared > 0) {
                double best = std::numeric_limits<double>::infinity();
                MultiLevelKeyPoint *nearest = nullptr;
                for (MultiLevelKeyPoint &element : out) {
                    const double dx = static_cast<double>(element.x) - feature.x;
                    const double dy = static_cast<double>(element.y) - feature.y;
                    const double d = dx * dx + dy * dy;
                    if (d < best) {
                        best = d;
                        nearest = &element;
                    }
                }
                // With a radius of 3, offsets of 2 and 1 give 5 < 9 and join; a distance of
                // exactly 3 does not.
                if (nearest && radiusSquared > best) target = nearest;
            }
            if (!target) {
                out.emplace_back();
                // Fetched after the insertion, which may move the elements. The key point keeps
                // the position of its first feature; later ones add only their level.
                target = &out.back();
                target->x = feature.x;
                target->y = feature.y;
            }
            target->levels.push_back(feature.level);
        }
    }

    const odometry::SlamParameters *parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<int> budgets;
    // Held by pointer because the detectors keep the addresses, which growth of a plain vector
    // would change. Declared before detectors, so the copies are destroyed after them.
    std::vector<std::unique_ptr<odometry::TrackerParameters>> levelParameters;
    std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors;
    double relativeSpacing = 0;
    cv::Mat blurred;
    std::vector<cv::Point2f> detected;
    const std::vector<cv::Point2f> excluded;
    std::vector<Feature> features;
};

class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::SlamParameters &parameters) : parameters(&parameters) {}

    std::unique_ptr<Detector> createDetector(
        int width, int height, const odometry::TrackerParameters &tracker) final {
        return std::make_unique<OrbDetector>(width, height, tracker, *parameters);
    }

    // Finds the closest descriptor of first for each descriptor of second, with no distance limit.
    // The query index refers to second and the train index to first. A key point of second with
    // three levels yields three matches; on a tie the earlier descriptor of first wins.
    void match(const std::vector<MultiLevelKeyPoint> &first, const std::vector<MultiLevelKeyPoint> &second,
        std::vector<cv::DMatch> &out) final {
        flatten(first, firstDescriptors, firstOwners);
        flatten(second, secondDescriptors, secondOwners);
        out.clear();
        if (firstDescriptors.empty() || secondDescriptors.empty()) return;
        for (std::size_t i = 0; i < secondDescriptors.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            int bestOwner = -1;
            for (std::size_t j = 0; j < firstDescriptors.size(); ++j) {
                const float d = countDifferingBits(secondDescriptors[i], firstDescriptors[j], DESCRIPTOR_BYTES);
                if (d < best) {
                    best = d;
                    bestOwner = firstOwners[j];
                }
            }
            out.emplace_back(secondOwners[i], bestOwner, -1, best);
        }
    }

    // Here the matches hold map point ids, not indices: the observed point as query, the best
    // candidate as train. Several observed points may end up with the same candidate.
    void matchMapPoints(const Map &map, const KeyFrame &keyFrame, const std::vector<int> &candidates,
        std::vector<cv::DMatch> &out, float fraction) final {
        out.clear();
        if (candidates.empty()) return;
        const std::size_t bytes = map.descriptorSize();
        // The fraction is a share of all descriptor bits: 32 bytes at 0.25 allow up to 64
        // differing bits.
        const float threshold = static_cast<float>(bytes) * (fraction * 8);
        candidateDescriptors.clear();
        candidateStarts.clear();
        for (int id : candidates) {
            // Candidate c owns the range from its start to the next one, which is why a closing
            // entry follows the loop. Counts of 2, 0 and 3 give the starts 0, 2, 2, 5.
            candidateStarts.push_back(candidateDescriptors.size());
            for (const DescriptorObservation &d : map.descriptors(id)) candidateDescriptors.push_back(d.getDescriptor());
        }
        candidateStarts.push_back(candidateDescriptors.size());
        for (int id : map.observedMapPoints(keyFrame.id)) {
            if (!map.hasDescriptors(id)) continue;
            float best = std::numeric_limits<float>::infinity();
            int bestCandidate = -1;
            for (const DescriptorObservation &d : map.descriptors(id)) {
                for (std::size_t c = 0; c < candidates.size(); ++c) {
                    for (std::size_t k = candidateStarts[c]; k < candidateStarts[c + 1]; ++k) {
                        const float distance = countDifferingBits(d.getDescriptor(), candidateDescriptors[k], bytes);
                        if (best > distance) {
                            best = distance;
                            bestCandidate = candidates[c];
                        }
                    }
                }
            }
            // If no candidate had a descriptor, best is still infinite and fails a finite
            // threshold, so the placeholder candidate -1 is not reported.
            if (threshold >= best) out.emplace_back(id, bestCandidate, -1, best);
        }
    }

    cv::Mat &visualize(cv::Mat &image) final { return image; }
    cv::Mat &visualize(cv::Mat &image, const std::vector<MultiLevelKeyPoint> &) final { return image; }

    // The length is in 64-bit words, so 4 words cover a 32-byte descriptor. Byte order has no
    // effect on the count.
    float hammingDistance(const std::uint64_t *a, const std::uint64_t *b, std::size_t words) const final {
        return countDifferingBits(reinterpret_cast<const std::uint8_t *>(a), reinterpret_cast<const std::uint8_t *>(b),
            words * sizeof(std::uint64_t));
    }

    float maxViewingAngle() const final { return 60.0f; }
    float scaleTolerance() const final { return 2.0f * parameters->orbScaleFactor; }

private:
    // Lists each level's descriptor with the index of its key point. The pointers lead into the
    // caller's key points and hold only during the current match; nothing is copied.
    static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints, std::vector<const std::uint8_t *> &descriptors,
        std::vector<int> &owners) {
        descriptors.clear();
        owners.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            for (const MultiLevelKeyPoint::Level &level : keyPoints[i].levels) {
                descriptors.push_back(level.descriptor.data());
                owners.push_back(static_cast<int>(i));
            }
        }
    }

    const odometry::SlamParameters *parameters;
    std::vector<const std::uint8_t *> firstDescriptors, secondDescriptors;
    std::vector<int> firstOwners, secondOwners;
    std::vector<const std::uint8_t *> candidateDescriptors;
    std::vector<std::size_t> candidateStarts;
};

} // namespace

// The smallest side on which the border test leaves a position: of 39 pixels only number 19
// passes.
const int ORB_MIN_LEVEL_SIDE = 2 * BORDER + 1;

// Every size is rounded from the full image's scale rather than from the previous size, so
// rounding errors do not add up. For 640 x 480 and a factor of 1.2 the sizes are 640 x 480, 533 x
// 400 and 444 x 333.
std::vector<cv::Size> orbLevelSizes(int width, int height, const odometry::SlamParameters &parameters) {
    std::vector<cv::Size> sizes;
    double scale = 1.0;
    for (std::uint32_t i = 0; i < parameters.orbPyramidLevels; ++i) {
        sizes.emplace_back(static_cast<int>(width * scale + 0.5), static_cast<int>(height * scale + 0.5));
        scale /= parameters.orbScaleFactor;
    }
    return sizes;
}

// Shares the total out by pixel area. The other levels are rounded down and level 0 takes what is
// left, so the sum equals the total. Levels of 200 x 100 and 100 x 50 with a total of 500 get 400
// and 100.
std::vector<int> orbLevelBudgets(unsigned total, const ImagePyramid &pyramid) {
    const std::size_t levelCount = pyramid.size();
    long long area = 0;
    for (std::size_t i = 0; i < levelCount; ++i) {
        area += static_cast<long long>(pyramid.level(i).rows) * pyramid.level(i).cols;
    }
    std::vector<int> budgets(levelCount, 0);
    // Leaves before the division by the area, which is zero without levels.
    if (levelCount == 0) return budgets;
    const float ratio = static_cast<float>(total) / static_cast<float>(area);
    int others = 0;
    for (std::size_t i = levelCount; i-- > 1;) {
        const cv::Mat &level = pyramid.level(i);
        budgets[i] = static_cast<int>(static_cast<float>(level.cols) * ratio * static_cast<float>(level.rows));
        others += budgets[i];
    }
    budgets[0] = static_cast<int>(total) - others;
    return budgets;
}

// Never below 2 pixels: 480 rows at 0.05 give 24, while 60 rows at 0.02 would round to 1 and give
// 2.
int orbLevelSpacing(int rows, double relativeSpacing) {
    return std::max(2, static_cast<int>(rows * relativeSpacing + 0.5));
}

ImagePyramid::~ImagePyramid() = default;
Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

std::unique_ptr<ImagePyramid> ImagePyramid::build(
    int width, int height, const odometry::SlamParameters &parameters) {
    return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

// Checks the pyramid settings only when ORB features are on. The instance keeps a pointer to the
// parameters, as do its detectors, so they must outlive both.
std::unique_ptr<Descriptors> Descriptors::build(const odometry::SlamParameters &parameters) {
    if (parameters.orbFeatures > 0) {
        if (parameters.orbPyramidLevels == 0) util::fatal("orbPyramidLevels must be above 0 with ORB features on");
        // Written as a negated comparison so that NaN is rejected as well.
        if (!(parameters.orbScaleFactor > 0)) util::fatal("orbScaleFactor must be above 0 with ORB features on");
    }
    return std::make_unique<DescriptorsImpl>(parameters);
}

} // namespace slam
