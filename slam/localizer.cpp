/*
 * Makes one localisation attempt per call, by matching the open key frame against all map points.
 * The recognised pose must be written before the new points are placed, since their positions are
 * computed from it. With no match the call returns before it writes a pose.
 */
#include "slam/localizer.hpp"

#include "slam/map.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class SingleShotLocalizer : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition &reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) final {
        // currentKeyFrame() is null when no key frame is open, so one must be open here.
        KeyFrame &current = *map.currentKeyFrame();
        reRecognition.matchAllMapPoints(map, current, camera, result);
        if (result.matches.empty()) return false;
        current.pose = result.pose;
        current.vioPose = result.pose;
        current.vioPrior = true;
        for (const MapPointObservation &observation : map.observations(current.id)) {
            // Only the key frame's own new points follow it; the loaded map stays put.
            if (map.hasMapPoint(observation.mapPointId, false)) {
                util::warn("unexpected existing map point in localization");
                continue;
            }
            MapPoint &point = map.mapPoint(observation.mapPointId, true);
            // With a negative depth or a pixel that cannot be unprojected the point keeps its old
            // position.
            observation.positionFromDepth(current.pose, map, point.position);
        }
        return true;
    }

    cv::Mat &visualize(cv::Mat &image) final { return reRecognition.visualize(image); }

private:
    ReRecognition &reRecognition;
};

} // namespace

Localizer::~Localizer() = default;

std::unique_ptr<Localizer> Localizer::build(ReRecognition &reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

} // namespace slam
