#ifndef VEXOLAN_TEST_SLAM_RENDERED_SCENE_HPP
#define VEXOLAN_TEST_SLAM_RENDERED_SCENE_HPP

// The synthetic recordings' stereo rig (752x480, 0.11 m) rendered in a textured
// room, with the room as ground truth for the map points made from its images.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "test/tracker/frame_fixtures.hpp"
#include "tools/synthetic/renderer.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"

namespace slam_test {

struct RenderedRig {
    explicit RenderedRig(const synthetic::Room &room)
        : room(room), cameras(synthetic::createRig(synthetic::LensModel::RadialTangential, true)) {}

    Eigen::Matrix4d cameraToWorld(std::size_t c, const Eigen::Vector3d &imuPosition,
        const Eigen::Matrix3d &imuToWorld = Eigen::Matrix3d::Identity()) const {
        return synthetic::cameraToWorld(cameras.at(c), imuToWorld, imuPosition);
    }

    cv::Mat render(std::size_t c, const Eigen::Matrix4d &cameraToWorld) const {
        cv::Mat image;
        synthetic::Renderer(room, *cameras.at(c).model).render(cameraToWorld, image);
        return image;
    }

    // A configured frame set of the given cameras' views from the IMU pose.
    void configure(tracker::FrameSet &frameSet, std::shared_ptr<tracker::FrameSetConfig> &config, std::size_t count,
        const Eigen::Vector3d &imuPosition, const odometry::Parameters &parameters,
        const Eigen::Matrix3d &imuToWorld = Eigen::Matrix3d::Identity()) const {
        config = tracker::FrameSetConfig::build();
        frameSet.resize(0);
        frameSet.resize(count);
        std::vector<Eigen::Matrix4d> imuToCamera;
        for (std::size_t c = 0; c < count; ++c) {
            tracker::Frame &frame = *frameSet.frames[c];
            frame.camera = cameras[c].model;
            frame.setWidth(cameras[c].width);
            frame.setHeight(cameras[c].height);
            frame.bitmap = test_fixtures::bitmapOf(render(c, cameraToWorld(c, imuPosition, imuToWorld)));
            imuToCamera.push_back(cameras[c].imuToCamera);
        }
        config->configure(frameSet, imuToCamera, {}, parameters);
        frameSet.config = config;
    }

    // Relative error of a point's distance from the camera centre against the
    // distance of the room's surface along the same ray.
    double rangeError(const Eigen::Matrix4d &cameraToWorld, const Eigen::Vector3d &pointInWorld) const {
        const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
        int plane = -1;
        Eigen::Vector3d hit;
        if (!room.intersect(centre, pointInWorld - centre, plane, hit)) return INFINITY;
        const double truth = (hit - centre).norm();
        return std::abs((pointInWorld - centre).norm() - truth) / truth;
    }

    const synthetic::Room &room;
    std::vector<synthetic::RigCamera> cameras;
};

inline double median(std::vector<double> values) {
    if (values.empty()) return INFINITY;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

inline Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

} // namespace slam_test

#endif
