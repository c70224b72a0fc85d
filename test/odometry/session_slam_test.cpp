#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/session_driver.hpp"
#include "test/odometry/slam_bridge_fixture.hpp"
#include "tracker/frame.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::Output;
using slam::Slam;
using slam_bridge::FakeSlam;

// The map frame against the odometry frame: turned about the vertical and
// shifted by half a metre, so that an output left in odometry coordinates shows.
Eigen::Matrix4d mapToOdometry() {
    Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
    move.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    move.topRightCorner<3, 1>() = Eigen::Vector3d(0.3, -0.4, 0.1);
    return move;
}

// The filter session at rest in the stereo room with SLAM on: every tracked
// frame is a key frame that SLAM answers in the same call, with its key frame
// where the filter has it, seen from the map frame, and three map points: two
// on the frame's first tracks, one on no track.
struct SlamSession {
    explicit SlamSession(const std::function<void(odometry::Parameters &)> &configure)
        : driver(parametersWith(configure), nullptr, sceneOptions(), [this] {
              auto made = std::make_unique<FakeSlam>();
              made->currentFrame = &frameNumber;
              made->answer = [this](const Slam::Input &input) { return answer(input); };
              fake = made.get();
              return made;
          }) {}

    static odometry::Parameters parametersWith(const std::function<void(odometry::Parameters &)> &configure) {
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.slam.delayFrames = 0;
        parameters.slam.waitForResultsFrames = 0;
        parameters.slam.keyframeCandidateInterval = 1;
        configure(parameters);
        return parameters;
    }
    static StereoTrackScene::Options sceneOptions() {
        StereoTrackScene::Options options;
        options.blankPictures = true;
        return options;
    }

    Slam::Result answer(const Slam::Input &input) {
        Slam::Result result = FakeSlam::ownKeyFrame(input);
        result.status = mapEstablished;
        const Eigen::Map<const Eigen::Matrix4d> odometryPose(input.poseTrail.front().worldToCamera.data());
        Eigen::Map<Eigen::Matrix4d>(result.keyFrames[0].worldToCamera.data()) = odometryPose * mapToOdometry();
        for (std::size_t i = 0; i < 3; ++i) {
            Slam::Result::PointOutput point;
            point.id = 50 + static_cast<int>(i);
            point.trackId = i < 2 && i < input.tracks.size() ? input.tracks[i].id : -1;
            point.position = {1.0 + static_cast<double>(i), -0.5, 2.0};
            result.points.push_back(point);
        }
        return result;
    }

    // The output's world-to-camera matrix of the primary camera of the frame set.
    static Eigen::Matrix4d outputCameraPose(const Output &output, const tracker::FrameSet &frameSet) {
        std::vector<const tracker::Frame *> frames;
        frameSet.getFramesToTrack(frames);
        return util::inversePoseMatrixTimes(output.getPosition(), output.getOrientation(),
            frames.at(0)->getCameraMatrix());
    }

    // The fake keeps only the latest input: held inputs hold their frame sets' pooled images.
    void forgetOlderInputs() {
        while (fake->inputs.size() > 1) {
            fake->inputs.erase(fake->inputs.begin());
            fake->handles.erase(fake->handles.begin());
            fake->results.erase(fake->results.begin());
            fake->submittedAt.erase(fake->submittedAt.begin());
        }
    }

    int frameNumber = 0;
    bool mapEstablished = false;
    FakeSlam *fake = nullptr;
    SessionDriver driver;
};

// With SLAM on, each frame whose result is applied returns 2; until a result
// reports the map established, tracking outputs of a session that waits for
// the map say 1; outputs then give the pose and the map points in the map
// frame, a mapped track once, as its map point.
TEST(SessionSlamTest, AppliedResultsGiveMapPointsStatusAndReturnTwo) {
    SlamSession s([](odometry::Parameters &p) {
        p.slam.useAbsolutePosePrior = true;
        p.odometry.computeTrackPointCloud = true;
    });
    int unconfirmed = 0, confirmed = 0;
    for (int k = 0; k < 75; ++k) {
        s.frameNumber = s.driver.frameNumber;
        s.mapEstablished = k >= 50;
        s.forgetOlderInputs();
        const std::size_t inputsBefore = s.fake->inputs.size();
        Output output;
        odometry::SyncedSample sample = s.driver.frameSample(1.0 + k / 30.0);
        const std::shared_ptr<tracker::FrameSet> frameSet = sample.frameSet;
        const int returned = s.driver.backEnd->processSample(sample, output);
        const bool submitted = s.fake->inputs.size() > inputsBefore;
        EXPECT_EQ(returned, submitted ? 2 : 1) << k;
        if (!submitted) continue;
        EXPECT_EQ(s.fake->inputs.back()->frameNumber, frameSet->frameNumber);
        EXPECT_EQ(output.status, s.mapEstablished ? 2 : 1) << k;
        (s.mapEstablished ? confirmed : unconfirmed) += 1;

        // The key frame SLAM placed is where the output puts the camera.
        const Eigen::Map<const Eigen::Matrix4d> mapPose(s.fake->results.back()->keyFrames[0].worldToCamera.data());
        EXPECT_LT((SlamSession::outputCameraPose(output, *frameSet) - mapPose).norm(), 1e-6) << k;

        ASSERT_NE(output.pointCloud, nullptr);
        const Slam::Result &result = *s.fake->results.back();
        std::map<int, int> listed;
        for (const odometry::PointFeature &point : *output.pointCloud) ++listed[point.trackId];
        for (const Slam::Result::PointOutput &mapPoint : result.points) {
            const int id = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.id;
            EXPECT_EQ(listed[id], 1) << id;
            for (const odometry::PointFeature &point : *output.pointCloud) {
                if (point.trackId != id) continue;
                EXPECT_EQ(point.kind, 3);
                const Eigen::Vector3d expected(mapPoint.position[0], mapPoint.position[1], mapPoint.position[2]);
                EXPECT_LT((point.position - expected).norm(), 1e-9) << id;
            }
        }
        // The frame's own triangulated tracks come as well.
        EXPECT_GT(output.pointCloud->size(), result.points.size()) << k;
    }
    EXPECT_GT(unconfirmed, 5);
    EXPECT_GT(confirmed, 5);
}

// Without a setting that waits for the map, a tracking output says 2 before any result.
TEST(SessionSlamTest, TrackingIsReportedAtOnceWhenNothingWaitsForTheMap) {
    SlamSession s([](odometry::Parameters &) {});
    int submitted = 0;
    for (int k = 0; k < 50; ++k) {
        s.frameNumber = s.driver.frameNumber;
        s.forgetOlderInputs();
        const std::size_t inputsBefore = s.fake->inputs.size();
        Output output;
        s.driver.frame(1.0 + k / 30.0, output);
        if (s.fake->inputs.size() == inputsBefore) continue;
        ++submitted;
        EXPECT_EQ(output.status, 2) << k;
    }
    EXPECT_GT(submitted, 5);
}

} // namespace
