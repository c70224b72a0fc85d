#ifndef VEXOLAN_TEST_SLAM_RIG_SCENE_HPP
#define VEXOLAN_TEST_SLAM_RIG_SCENE_HPP

// A stereo rig 0.11 m wide, 752x480, looking at a textured plane 2 m ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/map.hpp"
#include "slam/orb.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"

namespace slam_test {

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;
constexpr double FOCAL = 450;

inline Eigen::Matrix4d translationMatrix(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
    return m;
}

// Smooth random blobs, larger than one camera image so a shifted view has texture everywhere.
inline cv::Mat planeTexture(int seed) {
    cv::RNG rng(seed);
    cv::Mat coarse(HEIGHT / 6, WIDTH / 6, CV_8UC1);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(coarse, image, cv::Size(WIDTH, HEIGHT), 0, 0, cv::INTER_CUBIC);
    return image;
}

// The view of a fronto-parallel plane from a camera moved sideways: a horizontal image shift.
inline cv::Mat shiftedView(const cv::Mat &image, double shiftPixels) {
    cv::Mat out;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, shiftPixels, 0, 1, 0);
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
    return out;
}

// A stereo rig 0.11 m wide looking at a textured plane 2 m ahead, with the map's cameras.
struct RigFixture : ::testing::Test {
    RigFixture() { buildRig(); }

    // Builds the frame set, its configuration and the map's cameras from the parameters.
    void buildRig() {
        config = tracker::FrameSetConfig::build();
        map = slam::Map::build();
        frameSet.resize(0);
        const cv::Mat left = planeTexture(5);
        const cv::Mat right = shiftedView(left, FOCAL * BASELINE / DEPTH);
        const std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity(), translationMatrix(-BASELINE, 0, 0)};
        frameSet.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            frame.camera = test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT);
            frame.setWidth(WIDTH);
            frame.setHeight(HEIGHT);
            frame.bitmap = test_fixtures::bitmapOf(i == 0 ? left : right);
        }
        config->configure(frameSet, imuToCamera, {}, parameters);
        frameSet.config = config;
        for (int i = 0; i < 2; ++i) {
            slam::Camera &camera = map->addCamera(i);
            camera.model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[i]->camera);
            camera.pose = util::poseFromMatrix(imuToCamera[i] * imuToCamera[0].inverse());
        }
        leftImage = left;
    }

    std::vector<slam::MultiLevelKeyPoint> detect(const cv::Mat &image) {
        auto descriptors = slam::Descriptors::build(parameters.slam);
        auto detector = descriptors->createDetector(WIDTH, HEIGHT, parameters.tracker);
        std::vector<slam::MultiLevelKeyPoint> keyPoints;
        detector->detect(image, keyPoints);
        return keyPoints;
    }

    // Median relative error of the map points' distance from the plane, in the left camera's frame.
    double medianDepthError(const std::vector<std::int32_t> &ids) const {
        std::vector<double> errors;
        for (int id : ids) errors.push_back(std::abs(map->mapPoint(id, true).position.z() - DEPTH) / DEPTH);
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        return errors[errors.size() / 2];
    }

    static constexpr double BASELINE = 0.11;
    // Overlap mode 1: each camera sees all of the other's image.
    odometry::Parameters parameters = withFullOverlap();

    static odometry::Parameters withFullOverlap() {
        odometry::Parameters p;
        p.tracker.stereoOverlapMode = 1;
        return p;
    }

    static constexpr double DEPTH = 2.0;
    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::FrameSet frameSet;
    std::unique_ptr<slam::Map> map;
    cv::Mat leftImage;
    int nextMapPointId = 1;
};

// One configured camera of the rig seeing the image: a mono frame set.
inline void configureMono(tracker::FrameSet &frameSet, std::shared_ptr<tracker::FrameSetConfig> &config,
    const cv::Mat &image, const odometry::Parameters &parameters) {
    config = tracker::FrameSetConfig::build();
    frameSet.resize(1);
    tracker::Frame &frame = *frameSet.frames[0];
    frame.camera = test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT);
    frame.setWidth(WIDTH);
    frame.setHeight(HEIGHT);
    frame.bitmap = test_fixtures::bitmapOf(image);
    config->configure(frameSet, {Eigen::Matrix4d::Identity()}, {}, parameters);
    frameSet.config = config;
}

} // namespace slam_test

#endif
