#ifndef VEXOLAN_TEST_TRACKER_FLAT_SCENE_HPP
#define VEXOLAN_TEST_TRACKER_FLAT_SCENE_HPP

#include "test/tracker/frame_fixtures.hpp"
#include "test/tracker/synthetic_images.hpp"
#include "tracker/feature_predictor.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace test_fixtures {

// A textured wall facing a row of pinhole cameras 0.1 m apart, at the depth
// where neighbouring cameras see it `disparity` pixels apart. The rig moves
// parallel to the wall, so every image is a window of one texture and every
// feature moves by whole pixels, exactly: camera k at view position p shows
// the texture from (MARGIN + p.x + k * disparity, MARGIN + p.y) on.
class FlatScene {
public:
    static constexpr int MARGIN = 40;
    static constexpr double FOCAL = 200;
    static constexpr double BASELINE = 0.1;

    explicit FlatScene(std::size_t cameraCount, int width = 320, int height = 240, int disparity = 10,
        std::uint32_t seed = 3)
        : cameraCount(cameraCount), width(width), height(height), disparity(disparity),
          texture(test::blockTexture(width + 2 * MARGIN + static_cast<int>(cameraCount) * disparity,
              height + 2 * MARGIN, seed, 2000)),
          camera(pinhole(FOCAL, width, height)) {
        configuration.tracker.stereoOverlapMode = 1;
        for (std::size_t k = 0; k < cameraCount; ++k) {
            extrinsics.push_back(util::rigidTransform(
                Eigen::Matrix3d::Identity(), Eigen::Vector3d(-BASELINE * static_cast<double>(k), 0, 0)));
        }
        predictor = [this](const std::vector<cv::Point2f> &points, const std::vector<int> &, const tracker::Frame *from,
                        const tracker::Frame *to, int fromPrevious, int, std::vector<cv::Point2f> &predicted) {
            ++predictorCalls;
            const cv::Point2f shift = fromPrevious
                ? cv::Point2f(static_cast<float>(-motion.x), static_cast<float>(-motion.y))
                : cv::Point2f(static_cast<float>(-this->disparity * (to->getCameraIndex() - from->getCameraIndex())), 0.0f);
            predicted.clear();
            for (const cv::Point2f &point : points) predicted.push_back(point + shift);
        };
    }

    // What camera k sees from view position p.
    cv::Mat view(std::size_t k, cv::Point position) const {
        return texture(cv::Rect(MARGIN + position.x + static_cast<int>(k) * disparity, MARGIN + position.y, width,
                           height))
            .clone();
    }

    // A configured frame set of the rig at the view position, each frame with its bitmap.
    std::shared_ptr<tracker::FrameSet> frames(cv::Point position, int frameNumber = 0, double time = 0) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->frameNumber = frameNumber;
        frameSet->time = time;
        frameSet->resize(cameraCount);
        for (std::size_t k = 0; k < cameraCount; ++k) {
            tracker::Frame &frame = *frameSet->frames[k];
            frame.bitmap = bitmapOf(view(k, position));
            frame.camera = camera;
            frame.setPrimary(true);
        }
        frameSet->config = frameConfig;
        frameConfig->configure(*frameSet, extrinsics, {}, configuration);
        return frameSet;
    }

    // The same view as the prepared tracker images of the first one or two
    // cameras; the frames carry no bitmaps.
    std::shared_ptr<tracker::FrameSet> images(cv::Point position, int frameNumber = 0, double time = 0) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->frameNumber = frameNumber;
        frameSet->time = time;
        const std::size_t count = std::min<std::size_t>(cameraCount, 2);
        frameSet->resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            tracker::Frame &frame = *frameSet->frames[k];
            frame.camera = camera;
            frame.setWidth(width);
            frame.setHeight(height);
        }
        if (count == 1) {
            frameSet->images[0] = imageFactory->createImage(*bitmapOf(view(0, position)), camera, 0, extrinsics);
        } else {
            auto pair = imageFactory->createStereoImages(
                *bitmapOf(view(0, position)), *bitmapOf(view(1, position)), camera, camera, extrinsics);
            frameSet->images[0] = std::move(pair.first);
            frameSet->images[1] = std::move(pair.second);
        }
        frameSet->config = imageConfig;
        imageConfig->configure(*frameSet, extrinsics, {}, configuration);
        return frameSet;
    }

    const std::size_t cameraCount;
    const int width, height, disparity;
    const cv::Mat texture;
    const std::shared_ptr<const tracker::Camera> camera;
    // The record the frame sets are configured with (no overlap rectangles of its own).
    odometry::Parameters configuration;
    std::vector<Eigen::Matrix4d> extrinsics;
    std::shared_ptr<tracker::FrameSetConfig> frameConfig = tracker::FrameSetConfig::build();
    std::shared_ptr<tracker::FrameSetConfig> imageConfig = tracker::FrameSetConfig::build();
    std::unique_ptr<tracker::Image::Factory> imageFactory = tracker::Image::Factory::build(configuration);
    // The view motion, pixels, from the previous frame set to the current one; the predictor uses it.
    cv::Point motion;
    int predictorCalls = 0;
    // Predicts by the scene's exact geometry.
    tracker::FeaturePredictor predictor;
};

} // namespace test_fixtures

#endif
