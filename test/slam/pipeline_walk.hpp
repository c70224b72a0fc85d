#ifndef VEXOLAN_TEST_SLAM_PIPELINE_WALK_HPP
#define VEXOLAN_TEST_SLAM_PIPELINE_WALK_HPP

// A stereo rig walking sideways through the textured room of the synthetic
// recordings, seen as the odometry would hand it to SLAM: one key-frame
// candidate per step with rendered images, stereo tracks of points on the
// room's faces (noisy pixels, their true range) and a trail of noisy odometry
// poses that reaches back over the previous candidates.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "slam/slam_records.hpp"
#include "tools/synthetic/landmarks.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/renderer.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

namespace slam_test {

class PipelineWalk {
public:
    struct Options {
        int trackCount = 150;
        // Standard deviation of each pixel coordinate, pixels.
        double pixelNoise = 0.5;
        // Standard deviations of the trail's position (metres) and of its
        // rotation about each axis (degrees).
        double trailPositionNoise = 0.01;
        double trailAngleNoiseDegrees = 0.1;
        // Sideways motion and turn about the vertical between candidates.
        double stepMetres = 0.2;
        double turnDegrees = 1.0;
        // The trail's orientation drifts about the world's x axis by this much per candidate.
        double trailDriftDegrees = 0;
        // The trail's position drifts along the world's x axis by this much per candidate.
        double trailDriftMetres = 0;
        // The whole trail is shifted by this much in the world: an odometry
        // that started elsewhere than the map it should localise in.
        Eigen::Vector3d trailOffsetMetres = Eigen::Vector3d::Zero();
        // Above 0: the rig walks on a circle of this radius about the room's
        // middle, looking outwards, turning turnDegrees per candidate.
        double circleRadiusMetres = 0;
        // Points of the room's faces in each candidate's cloud, in first-camera coordinates.
        int cloudPoints = 0;
        // Odometry frames between candidates; the trail reaches back over three candidates.
        int framesPerStep = 8;
        std::uint32_t seed = 1;
    };

    // The record must outlive the walk.
    PipelineWalk(const odometry::Parameters &parameters, const Options &options)
        : parameters(parameters), options(options),
          cameras(synthetic::createRig(synthetic::LensModel::RadialTangential, true)),
          room(synthetic::createRecordingRoom(options.seed)), random(options.seed),
          config(tracker::FrameSetConfig::build()) {
        for (const synthetic::RigCamera &camera : cameras) {
            renderers.push_back(std::make_unique<synthetic::Renderer>(room, *camera.model));
            imuToCamera.push_back(camera.imuToCamera);
        }
    }

    // The true first-camera-to-world pose of candidate `step`.
    Eigen::Matrix4d cameraToWorld(int step, int camera = 0) const {
        const double yaw = options.turnDegrees * step * M_PI / 180.0;
        const Eigen::Matrix3d imuToWorld = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Vector3d position = options.circleRadiusMetres > 0
                                             ? Eigen::Vector3d(options.circleRadiusMetres * std::cos(yaw),
                                                   options.circleRadiusMetres * std::sin(yaw), 1.5)
                                             : Eigen::Vector3d(1.0, -2.0 + options.stepMetres * step, 1.5);
        return synthetic::cameraToWorld(cameras[camera], imuToWorld, position);
    }

    int frameNumber(int step) const { return options.framesPerStep * (step + 1); }

    // The candidate of `step`; steps must increase from call to call.
    std::shared_ptr<slam::Slam::Input> input(int step) {
        auto in = std::make_shared<slam::Slam::Input>();
        in->frameNumber = frameNumber(step);
        in->frameSet = frameSet(step);
        in->tracks = observe(step);
        for (int back = 0; back <= 3 && step - back >= 0; ++back) in->poseTrail.push_back(trailPose(step - back));
        if (options.cloudPoints > 0) {
            const Eigen::Matrix4d toWorld = cameraToWorld(step);
            const Eigen::Matrix4d toCamera = toWorld.inverse();
            for (const synthetic::Landmark &landmark :
                synthetic::sampleVisibleLandmarks(room, *cameras[0].model, toWorld, options.cloudPoints, 0.0, random)) {
                in->pointCloud.positions.push_back((toCamera * landmark.point.homogeneous()).head<3>().cast<float>());
            }
        }
        return in;
    }

private:
    struct Feature {
        int id;
        Eigen::Vector3d point;
    };

    bool inside(int camera, const Eigen::Vector2d &pixel, double border) const {
        return pixel.x() >= border && pixel.y() >= border && pixel.x() <= cameras[camera].width - 1 - border &&
               pixel.y() <= cameras[camera].height - 1 - border;
    }

    std::vector<tracker::Track> observe(int step) {
        const Eigen::Matrix4d toWorld[2] = {cameraToWorld(step, 0), cameraToWorld(step, 1)};
        constexpr double border = 20.0;
        std::vector<Feature> kept;
        for (const Feature &feature : features) {
            Eigen::Vector2d pixel;
            if (synthetic::projectToPixel(*cameras[0].model, toWorld[0], feature.point, pixel) &&
                inside(0, pixel, border)) {
                kept.push_back(feature);
            }
        }
        features = std::move(kept);
        const int missing = options.trackCount - static_cast<int>(features.size());
        if (missing > 0) {
            for (const synthetic::Landmark &landmark :
                synthetic::sampleVisibleLandmarks(room, *cameras[0].model, toWorld[0], missing, border, random)) {
                features.push_back({nextId++, landmark.point});
            }
        }
        std::vector<tracker::Track> tracks;
        for (const Feature &feature : features) {
            tracker::Track track;
            track.id = feature.id;
            track.frameNumber = frameNumber(step);
            for (int c = 0; c < 2; ++c) {
                Eigen::Vector2d pixel;
                if (!synthetic::projectToPixel(*cameras[c].model, toWorld[c], feature.point, pixel)) continue;
                pixel += options.pixelNoise * Eigen::Vector2d(random.normal(), random.normal());
                if (!inside(c, pixel, 0.0)) continue;
                track.camera[c] = c;
                track.status[c] = tracker::TrackStatus::OBSERVED;
                track.point[c] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            }
            if (!tracker::isValid(track.status[0])) continue;
            track.range = static_cast<float>((feature.point - toWorld[0].topRightCorner<3, 1>()).norm());
            tracks.push_back(track);
        }
        return tracks;
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int step) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(0.1 * step, 0, config);
        set->resize(2);
        for (int c = 0; c < 2; ++c) {
            tracker::Frame &frame = *set->frames[c];
            frame.camera = cameras[c].model;
            frame.setWidth(cameras[c].width);
            frame.setHeight(cameras[c].height);
            cv::Mat image(cameras[c].height, cameras[c].width, CV_8UC1);
            renderers[c]->render(cameraToWorld(step, c), image);
            auto bitmap = util::Bitmap::createLike(image);
            image.copyTo(bitmap->getOpenCvMat());
            frame.bitmap = std::move(bitmap);
        }
        config->configure(*set, imuToCamera, {}, parameters);
        set->config = config;
        return set;
    }

    // The same noisy odometry pose of a frame whichever candidate's trail holds it.
    slam::Slam::TrailPose trailPose(int step) {
        auto found = trail.find(step);
        if (found != trail.end()) return found->second;
        Eigen::Matrix4d noisy = cameraToWorld(step);
        const double angle = options.trailAngleNoiseDegrees * M_PI / 180.0;
        const Eigen::Vector3d rotation(angle * random.normal(), angle * random.normal(), angle * random.normal());
        const double drift = options.trailDriftDegrees * step * M_PI / 180.0;
        noisy.topLeftCorner<3, 3>() = Eigen::AngleAxisd(drift, Eigen::Vector3d::UnitX()).toRotationMatrix() *
                                      Eigen::AngleAxisd(rotation.norm(), rotation.normalized()).toRotationMatrix() *
                                      noisy.topLeftCorner<3, 3>();
        noisy.topRightCorner<3, 1>() += options.trailPositionNoise *
                                             Eigen::Vector3d(random.normal(), random.normal(), random.normal()) +
                                         options.trailDriftMetres * step * Eigen::Vector3d::UnitX() +
                                         options.trailOffsetMetres;
        slam::Slam::TrailPose pose;
        Eigen::Map<Eigen::Matrix4d>(pose.worldToCamera.data()) = noisy.inverse();
        pose.time = 0.1 * step;
        pose.frameNumber = frameNumber(step);
        for (int axis = 0; axis < 3; ++axis) {
            pose.uncertainty[4 * axis] = angle * angle;
            pose.uncertainty[9 + 4 * axis] = options.trailPositionNoise * options.trailPositionNoise;
        }
        return trail[step] = pose;
    }

    const odometry::Parameters &parameters;
    Options options;
    std::vector<synthetic::RigCamera> cameras;
    synthetic::Room room;
    synthetic::RandomSource random;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<Feature> features;
    std::map<int, slam::Slam::TrailPose> trail;
    int nextId = 1;
};

} // namespace slam_test

#endif
