#include "odometry/slam_handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "test/odometry/slam_bridge_fixture.hpp"
#include "tracker/image.hpp"

namespace {

using slam::Slam;
using slam_bridge::Bridge;
using slam_bridge::FakeSlam;

TEST(SlamBridgeDeathTest, CameraTrailMustOutlastTheWaitForResults) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.odometry.cameraTrailLength = 13;
    odometry::SessionContext context(parameters);
    odometry::CoordinateTransformer transformer(parameters);
    const std::unique_ptr<odometry::PointCloudHandler> clouds = odometry::PointCloudHandler::build(parameters);
    const auto fake = [] { return std::make_unique<FakeSlam>(); };
    EXPECT_DEATH(odometry::SlamHandler::build(context, transformer, *clouds, fake),
        "^Vexolan ERROR: Invalid SLAM config: odometry.cameraTrailLength \\(13\\) <= slam.delayFrames \\(8\\) \\+ "
        "slam.waitForResultsFrames \\(4\\) \\+ 1\n");
    parameters.odometry.cameraTrailLength = 14;
    EXPECT_NE(odometry::SlamHandler::build(context, transformer, *clouds, fake),
        nullptr);
}

TEST(SlamBridgeDeathTest, TrailPosesNeedThePrimaryCamera) {
    Bridge b([](odometry::Parameters &p) {
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 0;
        p.slam.keyframeCandidateInterval = 1;
    });
    b.cameraStored = false;
    EXPECT_DEATH(b.step(), "^Vexolan ERROR: x:44\n");
}

// Defaults: candidates every 8th frame, submitted 8 frames and applied 12
// frames after they were made, their trails no newer than their frame.
TEST(SlamBridgeTest, KeyFramesAreSubmittedAfterTheDelayAndAppliedAfterTheWait) {
    Bridge b([](odometry::Parameters &) {});
    std::vector<int> createdAt, appliedAt;
    for (int n = 0; n < 42; ++n) {
        if (b.step()) appliedAt.push_back(n);
        if (b.created) createdAt.push_back(n);
    }
    EXPECT_EQ(createdAt, (std::vector<int>{0, 8, 16, 24, 32, 40}));
    EXPECT_EQ(b.fake->submittedAt, (std::vector<int>{8, 16, 24, 32, 40}));
    EXPECT_EQ(appliedAt, (std::vector<int>{12, 20, 28, 36}));
    for (const std::shared_ptr<Slam::Input> &input : b.fake->inputs) {
        ASSERT_FALSE(input->poseTrail.empty());
        EXPECT_EQ(input->poseTrail.front().frameNumber, input->frameNumber);
        for (const Slam::TrailPose &pose : input->poseTrail) EXPECT_LE(pose.frameNumber, input->frameNumber);
    }
    EXPECT_EQ(b.bridge->getSlamStatus(), 1);
}

// No delay, no wait and every frame a candidate: each frame is made,
// submitted and applied in its own call, key frame or not.
TEST(SlamBridgeTest, WithoutDelayEveryFrameIsDoneInOneCall) {
    for (const unsigned interval : {0u, 1u}) {
        Bridge b([&](odometry::Parameters &p) {
            p.slam.delayFrames = 0;
            p.slam.waitForResultsFrames = 0;
            p.slam.keyframeCandidateInterval = interval;
        });
        for (int n = 0; n < 5; ++n) {
            EXPECT_TRUE(b.step(false)) << n;
            EXPECT_TRUE(b.created);
            EXPECT_EQ(b.fake->submittedAt.back(), n);
            // The input's own frame leads its trail, at the current pose.
            EXPECT_EQ(b.fake->inputs.back()->poseTrail.front().frameNumber, n);
        }
        // Not tracking: nothing is made.
        EXPECT_FALSE(b.step(false, 3));
        EXPECT_FALSE(b.created);
    }
}

// Polling: a result that is not ready holds back the later ones; of two due
// results only the first that matches the trail is applied.
TEST(SlamBridgeTest, PollingTakesResultsInOrderAndAppliesOnePerFrame) {
    Bridge b([](odometry::Parameters &p) {
        p.slam.pollSlamResults = true;
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 0;
        p.slam.keyframeCandidateInterval = 1;
    });
    b.fake->hold = true;
    b.fake->answer = [](const Slam::Input &input) {
        Slam::Result result = FakeSlam::ownKeyFrame(input);
        Slam::Result::PointOutput point;
        point.id = input.frameNumber;
        point.trackId = 100 + input.frameNumber;
        result.points.push_back(point);
        return result;
    };
    EXPECT_FALSE(b.step());
    EXPECT_FALSE(b.step());
    b.fake->release(1);
    EXPECT_FALSE(b.step());
    EXPECT_TRUE(b.bridge->getSlamPoints().empty());
    b.fake->release(0);
    b.fake->release(2);
    EXPECT_TRUE(b.step());
    // Results 0, 1 and 2 were due: 0 applied, the rest dropped; 3 still held.
    ASSERT_EQ(b.bridge->getSlamPoints().size(), 1u);
    EXPECT_EQ(b.bridge->getSlamPoints()[0].id, 0);
    b.fake->release(3);
    EXPECT_TRUE(b.step());
    EXPECT_EQ(b.bridge->getSlamPoints()[0].id, 3);

    // A first result none of whose key frames is in the trail gives way to the next.
    b.fake->answer = [](const Slam::Input &input) {
        Slam::Result result = FakeSlam::ownKeyFrame(input);
        if (input.frameNumber == 5) result.keyFrames[0].frameNumber = -100;
        Slam::Result::PointOutput point;
        point.id = input.frameNumber;
        result.points.push_back(point);
        return result;
    };
    b.fake->release(4);
    EXPECT_TRUE(b.step());
    EXPECT_EQ(b.bridge->getSlamPoints()[0].id, 4);
    EXPECT_FALSE(b.step());
    b.fake->release(5);
    b.fake->release(6);
    EXPECT_TRUE(b.step());
    EXPECT_EQ(b.bridge->getSlamPoints()[0].id, 6);
}

// The alignment follows the map only past the re-anchoring distance; the map
// points then come out in odometry coordinates, each track once.
TEST(SlamBridgeTest, AlignmentMovesOnlyPastTheDistanceAndCarriesTheMapPoints) {
    const struct {
        double offset;
        bool moves;
    } cases[] = {{0.04, false}, {0.06, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        Bridge b([](odometry::Parameters &p) {
            p.slam.delayFrames = 0;
            p.slam.waitForResultsFrames = 0;
            p.slam.keyframeCandidateInterval = 1;
        });
        const Eigen::Vector3d shift(0.3, -0.4, 0.5);
        Eigen::Matrix4d mapPose;
        b.fake->answer = [&](const Slam::Input &input) {
            Slam::Result result = FakeSlam::ownKeyFrame(input);
            // The camera sits c.offset metres further along the shift in the map.
            Eigen::Matrix4d moveBack = Eigen::Matrix4d::Identity();
            moveBack.topRightCorner<3, 1>() = -shift.normalized() * c.offset;
            mapPose = b.currentCameraPose() * moveBack;
            Eigen::Map<Eigen::Matrix4d>(result.keyFrames[0].worldToCamera.data()) = mapPose;
            for (int i = 0; i < 3; ++i) {
                Slam::Result::PointOutput point;
                point.id = 10 + i;
                point.trackId = i == 2 ? -1 : 7 + i;
                point.position = {1.0 + i, -2.0, 0.25 * i};
                point.links.push_back({0, static_cast<std::uint64_t>(i)});
                result.points.push_back(point);
            }
            return result;
        };
        ASSERT_TRUE(b.step());
        const Eigen::Matrix4d expected =
            c.moves ? Eigen::Matrix4d(b.currentCameraPose().inverse() * mapPose) : Eigen::Matrix4d::Identity();
        EXPECT_TRUE(b.transformer->mapToOdometry.isApprox(expected, 1e-9)) << b.transformer->mapToOdometry;
        EXPECT_TRUE(b.transformer->odometryToMap.isApprox(expected.inverse(), 1e-9));

        const odometry::SlamMapPoints &points = b.bridge->getSlamPoints();
        ASSERT_EQ(points.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector4d inMap(1.0 + i, -2.0, 0.25 * i, 1.0);
            EXPECT_LT((points[i].position - (expected * inMap).head<3>()).norm(), 1e-9);
            EXPECT_EQ(points[i].observations.at(0).second, static_cast<std::size_t>(i));
        }
        const odometry::SlamTrackIds &tracks = b.bridge->getSlamTrackIds();
        EXPECT_EQ(tracks, (odometry::SlamTrackIds{{7, 0}, {8, 1}}));
    }
}

// What the back end stored in place of a result leaves the due call.
TEST(SlamBridgeTest, AnErrorOfTheBackEndLeavesProcessFrame) {
    Bridge b([](odometry::Parameters &p) {
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 1;
        p.slam.keyframeCandidateInterval = 1;
    });
    b.fake->hold = true;
    EXPECT_FALSE(b.step());
    b.fake->handles[0]->promise.set_exception(std::make_exception_ptr(std::runtime_error("map lost")));
    EXPECT_THROW(
        {
            try {
                b.step();
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "map lost");
                throw;
            }
        },
        std::runtime_error);
}

// A track's range is the distance of its point from the centre of the camera
// the track names; a camera outside the frames to track is a range error.
TEST(SlamBridgeTest, TrackRangesAreDistancesFromTheTracksCameras) {
    Bridge b([](odometry::Parameters &p) {
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 0;
        p.slam.keyframeCandidateInterval = 1;
    });
    // The filter stands somewhere turned, so that the two cameras' centres differ from the IMU's.
    const Eigen::Vector4d orientation = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    b.filter->alignToPose(Eigen::Vector3d(1.0, -2.0, 0.5), orientation, -1);
    const auto track = [](int id, int camera) {
        tracker::Track t;
        t.id = id;
        t.camera = {camera, -1};
        return t;
    };
    b.trackPositions = {{1, Eigen::Vector3d(3.0, 1.0, 2.0)}, {2, Eigen::Vector3d(-1.0, 4.0, 0.0)}};
    // Track 3 has no position.
    b.trackerOutput.tracks = {track(1, 0), track(2, 1), track(3, 0)};
    b.step();
    ASSERT_TRUE(b.created);
    const std::vector<tracker::Track> &tracks = b.fake->inputs.back()->tracks;
    ASSERT_EQ(tracks.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d centre =
            b.currentCameraPose(b.frames.at(k)->getCameraMatrix()).inverse().topRightCorner<3, 1>();
        const float expected = static_cast<float>((b.trackPositions.at(k + 1) - centre).norm());
        EXPECT_FLOAT_EQ(tracks[k].range, expected) << k;
    }
    // The two cameras sit apart: a range from the wrong camera would show.
    EXPECT_NE(b.frames.at(0)->getCameraMatrix(), b.frames.at(1)->getCameraMatrix());
    EXPECT_EQ(tracks[2].range, -1.0f);

    b.trackerOutput.tracks = {track(1, 2)};
    EXPECT_THROW(
        {
            try {
                b.step();
            } catch (const std::out_of_range &error) {
                EXPECT_STREQ(error.what(), "invalid vector subscript");
                throw;
            }
        },
        std::out_of_range);
}

namespace {

// The blank rig's frame set whose frames carry ORB descriptor features instead of optical flow.
std::shared_ptr<tracker::FrameSet> descriptorFrameSet(const Bridge &b,
    const std::shared_ptr<tracker::FrameSetConfig> &config, int frameNumber) {
    config->setDescriptorFrames({0, 1}, tracker::FrameDescriptorKind::ORB);
    return slam_bridge::makeFrameSet(b.cameras, config, b.bitmap, frameNumber);
}

// A frame set with features tracked outside the engine and no picture: no
// tracking frames, no prepared image with pixels, no descriptor frames.
std::shared_ptr<tracker::FrameSet> preTrackedFrameSet(const Bridge &b,
    const std::shared_ptr<tracker::FrameSetConfig> &config, int frameNumber) {
    const std::vector<Eigen::Matrix4d> imuToCameras = {b.cameras[0].imuToCamera};
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(1);
    frameSet->images[0] = tracker::Image::PreTrackedFactory::build(b.parameters)
                              ->createImage(b.cameras[0].width, b.cameras[0].height, {}, b.cameras[0].model,
                                  imuToCameras);
    tracker::Frame &frame = *frameSet->frames[0];
    frame.camera = b.cameras[0].model;
    frame.setWidth(b.cameras[0].width);
    frame.setHeight(b.cameras[0].height);
    config->configure(*frameSet, imuToCameras, {}, b.parameters);
    frameSet->config = config;
    frameSet->frameNumber = frameNumber;
    return frameSet;
}

} // namespace

// A frame set that says nothing of which frames are worth mapping makes every
// later frame a candidate; from then on each frame set with descriptor frames
// warns of the switch.
TEST(SlamBridgeTest, FramesWithoutTrackingFramesMakeEveryFrameACandidate) {
    const std::string warning = "Vexolan WARN: Switching SLAM mode.\n";
    const std::shared_ptr<tracker::FrameSetConfig> descriptorConfig = tracker::FrameSetConfig::build();
    {
        // Descriptor frames alone: candidates every 8th frame, no warning.
        Bridge b([](odometry::Parameters &) {});
        b.makeSet = [&](int n) { return descriptorFrameSet(b, descriptorConfig, n); };
        for (int n = 0; n < 3; ++n) {
            testing::internal::CaptureStderr();
            b.step();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << n;
            EXPECT_EQ(b.created, n == 0) << n;
        }
    }
    Bridge b([](odometry::Parameters &) {});
    const std::shared_ptr<tracker::FrameSetConfig> preTrackedConfig = tracker::FrameSetConfig::build();
    const std::shared_ptr<tracker::FrameSetConfig> otherDescriptorConfig = tracker::FrameSetConfig::build();
    b.makeSet = [&](int n) {
        return n == 1 ? preTrackedFrameSet(b, preTrackedConfig, n) : descriptorFrameSet(b, otherDescriptorConfig, n);
    };
    const struct {
        bool created;
        std::string stderrText;
    } expected[] = {{true, ""}, {false, ""}, {true, warning}, {true, warning}, {true, warning}};
    for (int n = 0; n < 5; ++n) {
        testing::internal::CaptureStderr();
        b.step();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected[n].stderrText) << n;
        EXPECT_EQ(b.created, expected[n].created) << n;
    }
}

TEST(SlamBridgeTest, LinkUncertaintyIsTheConditionedPoseCovariance) {
    odometry::Parameters parameters;
    const std::unique_ptr<odometry::EKF> filter = odometry::EKF::build(parameters);
    const int size = filter->getStateSize();
    const Eigen::MatrixXd root = 0.1 * Eigen::MatrixXd::Random(size, size);
    const Eigen::MatrixXd covariance = root * root.transpose() + Eigen::MatrixXd::Identity(size, size);
    filter->setCovariance(covariance);
    const odometry::EkfStateLayout &layout = filter->getLayout();
    for (const int i : {0, 3}) {
        const int a = layout.positionIndex(i), b = layout.positionIndex(i + 1);
        const Eigen::MatrixXd c = covariance.block(a, a, 7, 7) -
                                  covariance.block(a, b, 7, 7) * covariance.block(b, b, 7, 7).inverse() *
                                      covariance.block(b, a, 7, 7);
        double squares = 0;
        for (int r = 3; r < 7; ++r)
            for (int k = 3; k < 7; ++k) squares += c(r, k) * c(r, k);
        const Eigen::Matrix<double, 3, 6> link = odometry::linkUncertainty(*filter, i, i + 1);
        EXPECT_LT((link.leftCols<3>() - std::sqrt(squares) * Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_LT((link.rightCols<3>() - c.topLeftCorner(3, 3)).norm(), 1e-12);
    }
    // Indices outside the trail are refused rather than read past the covariance.
    const int count = filter->getCamPoseCount();
    for (const auto &pair : {std::pair<int, int>{-1, 0}, {count - 1, count}, {count, count + 1}}) {
        EXPECT_THROW(
            {
                try {
                    odometry::linkUncertainty(*filter, pair.first, pair.second);
                } catch (const std::out_of_range &error) {
                    EXPECT_STREQ(error.what(), "invalid vector subscript");
                    throw;
                }
            },
            std::out_of_range)
            << pair.first;
    }
}

} // namespace
