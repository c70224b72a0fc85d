/*
 * Turns key points into new 3D map points, either from matches between two moments of one camera
 * or from a left and right view of the same moment. Pixels become rays through the camera models,
 * triangulateTwoRays intersects them, and a ray-error test discards poor results. When disparity
 * is available and stereo map points are off, a range read from the depth frame replaces the
 * intersection. Every accepted point goes through createMapPoint, which draws an id from the
 * shared counter, stores the descriptors and returns the observation for the caller to complete.
 */
#include "slam/triangulator.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/ensure_image_pyramid.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// Half-open rectangle in pixels: with x0 = 0 and x1 = 640, x = 639.9 is inside and x = 640 is not.
struct OverlapRect {
    float x0, y0, x1, y1;
    bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

// Gives both the model coordinates, which callers store in observations, and the ray. Stereo code
// scales the ray by a range and compares it with unit vectors, so it relies on rays of length one.
// On false the outputs must not be used.
bool rayOfPixel(const Camera::Model &model, float x, float y, float modelOut[2], Eigen::Vector3d &ray) {
    const float pixel[2] = {x, y};
    double r[3];
    if (!model.imageToModel(pixel, modelOut) || !model.unprojectToRay(modelOut, r)) return false;
    ray = Eigen::Vector3d(r[0], r[1], r[2]);
    return true;
}

Eigen::Vector3d transform(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// A zero vector stays as it is.
Eigen::Vector3d unitOrZero(const Eigen::Vector3d &v) {
    const double n = v.norm();
    return n > 0 ? Eigen::Vector3d(v / n) : v;
}

// Keeps raw pointers to the parameters and the id counter, so both must outlive it. The buffers
// are reused from call to call, so two triangulateStereo calls must not run on one instance at the
// same time.
class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(const tracker::FrameSet &firstFrameSet, int *nextMapPointId, const odometry::Parameters &parameters)
        : parameters(&parameters),
          nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(tracker::OpticalFlow::build(parameters.tracker)) {
        if (firstFrameSet.hasTrackingFrames()) {
            firstFrameSet.getTrackingFrames(frames);
        } else {
            firstFrameSet.getImageFrames(frames);
        }
        std::vector<tracker::CameraPair> pairs;
        tracker::FrameSet::getCameraPairs(frames, pairs);
        for (const tracker::CameraPair &pair : pairs) {
            // Only the rectangle pairing frame 1 with frame 0 is kept. Without such a pair
            // hasOverlap stays false and triangulateStereo filters nothing by overlap.
            if (pair.frameIndex == 1 && pair.partnerIndex == 0) {
                overlap = OverlapRect{pair.x0, pair.y0, pair.x1, pair.y1};
                hasOverlap = true;
                break;
            }
        }
    }

    std::size_t triangulateMono(Map &map, const Camera &camera, float focalLength,
        const std::vector<cv::DMatch> &matches, const std::vector<MultiLevelKeyPoint> &previous,
        const std::vector<MultiLevelKeyPoint> &current, const util::Pose &relativeOdometry,
        KeyFrame &keyFrame) final {
        const double limit = parameters->slam.triangulationMaxRayError;
        // Conjugating the odometry step with the camera pose turns a motion of the body into one
        // of the camera, so m takes points from the previous camera's coordinates to the current
        // one's.
        const util::Pose motion = util::composePoses(
            util::composePoses(camera.pose, relativeOdometry), util::invertPose(camera.pose));
        const Eigen::Matrix4d m = motion.toMatrix();
        const Eigen::Matrix4d inverse = m.inverse();
        std::size_t created = 0;
        for (const cv::DMatch &match : matches) {
            // trainIdx indexes the previous key points and queryIdx the current ones; swapping
            // them would pair unrelated pixels or make at() throw.
            const MultiLevelKeyPoint &p = previous.at(match.trainIdx);
            const MultiLevelKeyPoint &c = current.at(match.queryIdx);
            float modelPrevious[2], modelCurrent[2];
            Eigen::Vector3d rayPrevious, rayCurrent;
            if (!rayOfPixel(*camera.model, p.x, p.y, modelPrevious, rayPrevious)) continue;
            if (!rayOfPixel(*camera.model, c.x, c.y, modelCurrent, rayCurrent)) continue;
            Eigen::Vector3d x;
            // The current camera is the A side, so x comes out in its coordinates. Limits of 0 and
            // 1e100 leave the distance practically unbounded, and 1e100 squared still fits a
            // double.
            if (!triangulateTwoRays(rayCurrent, rayPrevious, m, 0, 1e100, x)) continue;
            const Eigen::Vector3d xPrevious = transform(inverse, x);
            float projected[2], image[2];
            // The projected pixels are not used; the two calls only require that each camera model
            // can image the point.
            if (!camera.model->projectPoint(xPrevious, projected) || !camera.model->modelToImage(projected, image)) continue;
            if (!camera.model->projectPoint(x, projected) || !camera.model->modelToImage(projected, image)) continue;
            // The error is measured on the plane z = 1, and the worse view decides. With a limit
            // of 0.01, offsets of 0.008 and 0.004 give 0.00008, which is below 0.0001 and passes.
            const double e = std::max(
                (rayPrevious.head<2>() / rayPrevious.z() - xPrevious.head<2>() / xPrevious.z()).squaredNorm(),
                (rayCurrent.head<2>() / rayCurrent.z() - x.head<2>() / x.z()).squaredNorm());
            if (e > limit * limit) continue;
            MapPointObservation &observation = createMapPoint(map, keyFrame, camera.pose, x, c, focalLength);
            observation.fixedDepth = false;
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.push_back({camera.id, modelCurrent[0], modelCurrent[1]});
            ++created;
        }
        return created;
    }

    // On return keyPoints holds just the points that got a map point, with mapPointIds[i]
    // belonging to keyPoints[i]. Points outside the overlap are copied to nonOverlap; those that
    // fail a later step appear in neither list.
    std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &left,
        const Camera &right, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
        std::vector<MultiLevelKeyPoint> &nonOverlap, std::vector<std::int32_t> &mapPointIds,
        KeyFrame &keyFrame) final {
        const odometry::SlamParameters &slam = parameters->slam;
        const double limit = slam.triangulationMaxRayError;
        const Eigen::Matrix4d leftToRight =
            util::composePoses(right.pose, util::invertPose(left.pose)).toMatrix();
        const bool depthMode = frameSetHasDisparity(frameSet, framesToTrack) && !slam.stereoMapPoints;
        const std::shared_ptr<tracker::DepthFrame> depthFrame = frameSetDepthFrame(frameSet, framesToTrack);
        nonOverlap.clear();
        mapPointIds.clear();
        pixels.clear();
        tracked.clear();
        statuses.clear();
        owners.clear();
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            const MultiLevelKeyPoint &keyPoint = keyPoints[k];
            if (slam.stereoOverlapOnly && !depthMode && hasOverlap && !overlap.contains(keyPoint.x, keyPoint.y)) {
                nonOverlap.push_back(keyPoint);
                continue;
            }
            if (!depthMode && slam.stereoProjectionSearch) {
                float modelLeft[2];
                Eigen::Vector3d ray;
                if (!rayOfPixel(*left.model, keyPoint.x, keyPoint.y, modelLeft, ray)) continue;
                // Guesses the right pixel by placing the point at predictionDepth along the left
                // ray. A key point whose guess cannot be projected is skipped before anything is
                // pushed, so tracked is either empty or exactly as long as pixels.
                const Eigen::Vector3d xr = transform(leftToRight, ray * parameters->tracker.predictionDepth);
                float projected[2], predicted[2];
                if (!right.model->projectPoint(xr, projected) || !right.model->modelToImage(projected, predicted)) {
                    continue;
                }
                tracked.emplace_back(predicted[0], predicted[1]);
            }
            pixels.emplace_back(keyPoint.x, keyPoint.y);
            owners.push_back(k);
            // Depth mode needs no right-hand match, so its points start as OBSERVED and pass the
            // status test below without optical flow.
            statuses.push_back(depthMode ? tracker::TrackStatus::OBSERVED : tracker::TrackStatus::NONE);
        }
        if (depthMode) {
            tracked = pixels;
        } else if (!pixels.empty()) {
            trackToRight(frameSet);
        }
        const Eigen::Matrix4d rightToLeft = leftToRight.inverse();
        const double minDistance = parameters->odometry.triangulationMinDistance;
        const double maxDistance = parameters->odometry.triangulationMaxDistance;
        std::size_t created = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            if (statuses[i] != tracker::TrackStatus::OBSERVED) continue;
            float modelLeft[2], modelRight[2];
            Eigen::Vector3d rayLeft, rayRight;
            if (!rayOfPixel(*left.model, pixels[i].x, pixels[i].y, modelLeft, rayLeft)) continue;
            Eigen::Vector3d x;
            if (depthMode) {
                const double range = depthFrame->getRange(Eigen::Vector2f(pixels[i].x, pixels[i].y));
                // The negated form also rejects a NaN range. The bounds match triangulateTwoRays:
                // minimum excluded, maximum included.
                if (!(range > minDistance && range <= maxDistance)) continue;
                x = range * rayLeft;
            } else {
                if (!rayOfPixel(*right.model, tracked[i].x, tracked[i].y, modelRight, rayRight)) continue;
                if (!triangulateTwoRays(rayLeft, rayRight, rightToLeft, minDistance, maxDistance, x)) continue;
                const Eigen::Vector3d xr = transform(leftToRight, x);
                // Compares unit vectors, so the error is a chord length, close to the angle in
                // radians: a limit of 0.01 allows about 0.57 degrees in each view.
                const double el = (unitOrZero(x) - rayLeft).squaredNorm();
                const double er = (unitOrZero(xr) - rayRight).squaredNorm();
                if (std::max(el, er) > limit * limit) continue;
            }
            MapPointObservation &observation =
                createMapPoint(map, keyFrame, left.pose, x, keyPoints[owners[i]], focalLength);
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.push_back({left.id, modelLeft[0], modelLeft[1]});
            // With a fixed depth only the left view is recorded. The other branch reads
            // modelRight, which depth mode never fills, but it needs stereoMapPoints, and that
            // rules depth mode out.
            if (depthMode || !slam.stereoMapPoints) {
                observation.fixedDepth = true;
            } else {
                observation.fixedDepth = false;
                observation.keyPoints.push_back({right.id, modelRight[0], modelRight[1]});
            }
            // owners only grow, so the move never overwrites a key point still to be read.
            if (created != owners[i]) keyPoints[created] = std::move(keyPoints[owners[i]]);
            // Slots and ids advance together. If owners is {0, 2, 5} and the second point fails,
            // key point 5 moves to slot 1 and its id becomes mapPointIds[1]. createMapPoint has to
            // read the key point before that move.
            mapPointIds.push_back(observation.mapPointId);
            ++created;
        }
        keyPoints.resize(created);
        return created;
    }

    // Draws nothing: the given image is returned unchanged and the second argument is ignored.
    cv::Mat &visualize(cv::Mat &image, cv::Mat &) final { return image; }

private:
    // Fills tracked and statuses for pixels. Pyramids are built from the set's images when the
    // first is present, otherwise taken from the tracking frames, where they are ensured first.
    void trackToRight(const tracker::FrameSet &frameSet) {
        std::shared_ptr<tracker::ImagePyramid> from, to;
        if (frameSet.images[0]) {
            from = pyramidFactory->create(frameSet.images.at(0)->getMat());
            to = pyramidFactory->create(frameSet.images.at(1)->getMat());
        } else {
            frameSet.getTrackingFrames(frames);
            tracker::ensureImagePyramid(*frames.at(0), *pyramidFactory);
            tracker::ensureImagePyramid(*frames.at(1), *pyramidFactory);
            from = frames[0]->pyramid;
            to = frames[1]->pyramid;
        }
        // A non-empty tracked means triangulateStereo has stored predicted positions, which then
        // serve as the starting points of the flow.
        const bool initialFlow = !tracked.empty();
        opticalFlow->track(*from, *to, pixels, tracked, statuses, initialFlow, -1);
    }

    // Takes x in camera coordinates and places it in the map through the key frame's pose. The
    // returned observation still lacks depth, fixedDepth and key points, which the caller must
    // set.
    MapPointObservation &createMapPoint(Map &map, KeyFrame &keyFrame, const util::Pose &cameraPose,
        const Eigen::Vector3d &x, const MultiLevelKeyPoint &keyPoint, float focalLength) {
        const int id = (*nextMapPointId)++;
        // The comparison is by address, so keyFrame must be the map's own object; a copy of the
        // current key frame would add the point directly instead of as pending.
        MapPoint &point = map.currentKeyFrame() == &keyFrame ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        const util::Pose cameraToMap = util::composePoses(keyFrame.pose, util::invertPose(cameraPose));
        point.position = cameraToMap.transformPoint(x);
        const Eigen::Vector3f direction =
            unitOrZero(point.position - cameraToMap.position).cast<float>();
        const double distance = x.norm();
        // One descriptor is stored per pyramid level; they share the viewing direction, but
        // logDistance differs with the level.
        for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
            DescriptorObservationImpl<32> observation;
            observation.viewingDirection = {direction.x(), direction.y(), direction.z()};
            observation.scale = 0;
            observation.logDistance = logDistanceOf(distance, focalLength, level.level, parameters->slam.orbScaleFactor);
            observation.descriptor = level.descriptor;
            map.addDescriptor(id, observation, 32);
        }
        return map.addObservation(keyFrame.id, id);
    }

    const odometry::Parameters *parameters;
    int *nextMapPointId;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> opticalFlow;
    std::vector<const tracker::Frame *> frames;
    bool hasOverlap = false;
    OverlapRect overlap{0, 0, 0, 0};
    // pixels, statuses and owners run in parallel, one entry per key point still in play, and
    // tracked holds the matching right-hand positions.
    std::vector<cv::Point2f> pixels;
    std::vector<cv::Point2f> tracked;
    std::vector<tracker::TrackStatus> statuses;
    // Index in the key-point list of each pixel.
    std::vector<std::size_t> owners;
    FrameList framesToTrack;
};

} // namespace

// Finds the point, in A's coordinates, seen along f1 from A and f0 from B. For f1 = (0, 0, 1), f0
// = (-1, 0, 2)/√5, no rotation and t = (1, 0, 0), the depths are s/p = √5 and q/p = 2, and the
// result is (0, 0, 2).
bool triangulateTwoRays(const Eigen::Vector3d &f1, const Eigen::Vector3d &f0, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &pointInA) {
    const Eigen::Matrix3d r = bToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bToA.topRightCorner<3, 1>();
    const Eigen::Vector3d rf0 = r * f0;
    const double p = rf0.cross(f1).norm();
    const double q = rf0.cross(t).norm();
    const double s = f1.cross(t).norm();
    const Eigen::Vector3d a = (s / p) * rf0;
    const Eigen::Vector3d b = (q / p) * f1;
    const double chosen = (t + a - b).squaredNorm();
    // The chosen depths are both positive. If flipping the sign of either or both brings the two
    // ray points closer together, the rays meet behind a camera and the pair is rejected.
    if (chosen > (t + a + b).squaredNorm() || chosen > (t - a - b).squaredNorm() || chosen > (t - a + b).squaredNorm()) {
        return false;
    }
    // This is the midpoint of the two ray points weighted by inverse depth, so the nearer camera
    // counts more.
    const Eigen::Vector3d x = (q / (q + s)) * (t + (s / p) * (rf0 + f1));
    // Parallel rays make p zero and the ratios infinite or NaN. The sign test above can let those
    // through, since comparisons with NaN are false, so they are caught here.
    if (!std::isfinite(s / p) || !std::isfinite(q / p) || !std::isfinite(q / (q + s)) || !x.allFinite()) return false;
    const double n2 = x.squaredNorm();
    if (n2 <= minDistance * minDistance || n2 > maxDistance * maxDistance) return false;
    pointInA = x;
    return true;
}

// Natural logarithm of the distance, scaled up by the pyramid level, over the focal length: factor
// 2, level 1, distance 5 and focal length 500 give log(0.02), about -3.91. Zero, negative or NaN
// distances and focal lengths return -1 instead of reaching the logarithm.
float logDistanceOf(double distance, double focalLength, int level, float scaleFactor) {
    if (!(distance > 0) || !(focalLength > 0)) return -1.0f;
    return static_cast<float>(
        std::log(std::pow(static_cast<double>(scaleFactor), static_cast<double>(level)) * distance / focalLength));
}

Triangulator::~Triangulator() = default;

std::unique_ptr<Triangulator> Triangulator::build(
    const tracker::FrameSet &firstFrameSet, int *nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(firstFrameSet, nextMapPointId, parameters);
}

} // namespace slam
