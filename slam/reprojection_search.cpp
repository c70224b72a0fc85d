/*
 * Matches key points to candidate map points by direction rather than by pixel: each candidate's
 * bearing is mapped into the unit square and put on a grid, then each key-point group looks up its
 * ray's neighbours there and keeps those whose best descriptor distance passes the threshold. The
 * grid, matcher and vectors are members refilled by each search, so one instance cannot serve two
 * searches at once.
 */
#include "slam/reprojection_search.hpp"

#include <cmath>

#include <Eigen/Core>

#include "slam/map.hpp"
#include "slam/orb.hpp"
#include "util/parameters.hpp"
#include "util/point_grid.hpp"
#include "util/unique_matcher.hpp"

namespace slam {
namespace {

// Stereographic position of a unit vector in the unit square; false where it has none.
bool stereographic(const Eigen::Vector3f &b, float &u, float &v) {
    // A direction at angle t from the z axis lands half of tan(t/2) away from the centre: (0, 0,
    // 1) goes to (0.5, 0.5) and (0.6, 0, 0.8) to (0.667, 0.5). The direction (0, 0, -1) would
    // divide by zero and is rejected first.
    const float a = b.z() + 1.0f;
    if (a < 1e-6f) return false;
    u = (b.x() / a + 1.0f) * 0.5f;
    v = (b.y() / a + 1.0f) * 0.5f;
    return std::min(u, v) >= 0.0f && std::max(u, v) < 1.0f;
}

// Null for an observation of another type, in which case matchGroup skips the scale and
// viewing-direction tests.
const DescriptorObservationBase *fieldsOf(const DescriptorObservation &observation) {
    return dynamic_cast<const DescriptorObservationBase *>(&observation);
}

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::SlamParameters &parameters)
        : cosMaxAngle(std::cos(static_cast<double>(parameters.reprojectionSearchMaxAngle) * M_PI / 180.0)),
          fraction(parameters.maxDescriptorDistanceRatio),
          descriptors(Descriptors::build(parameters)),
          matcher(util::UniqueMatcher::build()) {}

    const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
        const Camera &camera, const std::vector<int> &candidates,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints, const Filter &filter, bool unique) final {
        matcher->clear();
        matches.clear();
        const util::Pose mapToCamera = util::composePoses(camera.pose, util::invertPose(keyFrame.pose));
        // The root is the sine of the maximum angle. For 2 degrees the length is 0.01745, close to
        // what such a turn moves a projected point at 90 degrees off the axis; at the centre it
        // moves only 0.0087.
        grid.reset(1, 1, static_cast<float>(0.5 * std::sqrt(1.0 - cosMaxAngle * cosMaxAngle)));
        ids.clear();
        bearings.clear();
        for (int id : candidates) {
            const MapPoint &point = map.mapPoint(id, true);
            if (!map.hasDescriptors(point.id) || !filter(point)) continue;
            const Eigen::Vector3f q = mapToCamera.transformPoint(point.position).cast<float>();
            if (q.squaredNorm() < 1e-12f) continue;
            const Eigen::Vector3f b = q / q.norm();
            float u, v;
            if (!stereographic(b, u, v)) continue;
            // The index inserted is the slot the two push_backs fill next, which keeps grid
            // entries, ids and bearings aligned; skipped candidates take no slot.
            grid.insert(u, v, ids.size());
            ids.push_back(point.id);
            bearings.push_back(b);
        }
        if (ids.empty()) return matches;
        grid.flatten();
        const std::size_t bytes = map.descriptorSize();
        // Distances count differing bits, so the ratio is scaled by the descriptor's bit count:
        // 0.25 with 32-byte descriptors allows 64.
        const float threshold = fraction * 8 * static_cast<float>(bytes);
        const float maxLogScale = std::log(descriptors->scaleTolerance());
        const float cosView = std::cos(descriptors->maxViewingAngle() * static_cast<float>(M_PI) / 180.0f);
        for (std::size_t g0 = 0; g0 < keyPoints.size();) {
            std::size_t end = g0 + 1;
            while (end < keyPoints.size() && keyPoints[end].group == keyPoints[g0].group) ++end;
            matchGroup(map, camera, keyPoints, g0, end, bytes, threshold, maxLogScale, cosView);
            g0 = end;
        }
        const std::vector<util::UniqueMatcher::Match> &kept = unique ? matcher->finish() : matcher->sort();
        for (const auto &m : kept) matches.emplace_back(m.first, m.second, -1, m.score);
        return matches;
    }

    bool hasVisualization() const final { return false; }
    cv::Mat &visualize(cv::Mat &image) final { return image; }

private:
    void matchGroup(const Map &map, const Camera &camera, const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        std::size_t begin, std::size_t end, std::size_t bytes, float threshold, float maxLogScale, float cosView) {
        const KeyPointWithDescriptorObservation &first = keyPoints[begin];
        if (!first.observation) return;
        const float pixel[2] = {first.x, first.y};
        float model[2];
        double r[3];
        if (!camera.model->imageToModel(pixel, model) || !camera.model->unprojectToRay(model, r)) return;
        const Eigen::Vector3f ray = Eigen::Vector3d(r[0], r[1], r[2]).cast<float>();
        float u, v;
        if (!stereographic(ray, u, v)) return;
        grid.query(u, v, nearby);
        for (std::size_t i : nearby) {
            // The grid only narrows the choice; this exact test needs a ray of unit length, as the
            // bearings are.
            if (ray.dot(bearings[i]) < cosMaxAngle) continue;
            float best = -1;
            for (const DescriptorObservation &e : map.descriptors(ids[i])) {
                const DescriptorObservationBase *ef = fieldsOf(e);
                for (std::size_t k = begin; k < end; ++k) {
                    const DescriptorObservation *g = keyPoints[k].observation;
                    if (!g) continue;
                    const DescriptorObservationBase *gf = fieldsOf(*g);
                    if (ef && gf) {
                        // Subtracting logarithms compares the ratio of the distances: with a
                        // tolerance of 2, distances 3 and 5 pass, 3 and 7 do not. A value of -1 on
                        // either side switches the test off.
                        if (ef->logDistance != -1.0f && gf->logDistance != -1.0f &&
                            std::abs(ef->logDistance - gf->logDistance) > maxLogScale) {
                            continue;
                        }
                        const float d = ef->viewingDirection[0] * gf->viewingDirection[0] +
                                        ef->viewingDirection[1] * gf->viewingDirection[1] +
                                        ef->viewingDirection[2] * gf->viewingDirection[2];
                        // A zero viewing direction gives a dot product of 0 and is not rejected
                        // here.
                        if (d > 0 && d < cosView) continue;
                    }
                    const float distance = descriptors->hammingDistance(
                        reinterpret_cast<const std::uint64_t *>(e.getDescriptor()),
                        reinterpret_cast<const std::uint64_t *>(g->getDescriptor()), bytes / 8);
                    if (best < 0 || distance < best) best = distance;
                }
            }
            // A negative best means that no descriptor pair got through the tests. The match
            // carries the index of the group's first entry, not the group value: entries with
            // groups 7, 7, 9 report 0 and 2.
            if (best >= 0 && best <= threshold) {
                matcher->add({static_cast<std::int32_t>(begin), ids[i], -1, best});
            }
        }
    }

    const double cosMaxAngle;
    const float fraction;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<int> ids;
    std::vector<Eigen::Vector3f> bearings;
    util::PointGrid grid;
    std::vector<std::size_t> nearby;
    std::vector<cv::DMatch> matches;
};

} // namespace

ReprojectionSearch::~ReprojectionSearch() = default;

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::build(const odometry::SlamParameters &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
