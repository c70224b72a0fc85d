/*
 * Checks triangulation of map points from two rays, from a stereo pair, from two key frames and
 * from a depth frame. The first two tests call free functions with hand-made numbers; the others
 * use RigFixture, which supplies the frames, the map, the parameters and the id counter. Those
 * tests share an order: settle the parameters and frames, build the triangulator, begin key frame
 * 1, pass in key points, then read the new points back from the map by id. The triangulator
 * advances nextMapPointId through a pointer, so the tests can compare the counter with the number
 * of points created.
 */
#include "slam/triangulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/map.hpp"
#include "test/slam/rig_scene.hpp"
#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::FOCAL;
using slam_test::RigFixture;
using slam_test::shiftedView;
using slam_test::translationMatrix;

TEST(TwoRayTriangulationTest, RecoversPointsAndRejectsBadGeometry) {
    // Frame B sits 0.11 m to the right of frame A.
    const Eigen::Matrix4d bToA = translationMatrix(0.11, 0, 0);
    struct Case {
        // Position in metres in the coordinates of frame A, which is also the frame the result is
        // expected in.
        Eigen::Vector3d point;
        bool ok;
        // The rays point away from the point: it lies behind both cameras.
        bool behind = false;
    };
    // The 0.24 m point is about 0.264 m from frame B, since sqrt(0.24² + 0.11²) = 0.264. Its
    // rejection therefore cannot come from the length of B's ray alone.
    const Case cases[] = {
        {{0.3, -0.2, 2.0}, true},
        {{0.0, 0.0, 0.26}, true},
        {{0.0, 0.0, 0.24}, false},   // nearer than the minimum
        {{0.1, 0.0, 900.0}, true},
        {{0.1, 0.0, 1.1e6}, false},  // further than the maximum
        {{0.3, -0.2, 2.0}, false, true},
    };
    for (const Case &c : cases) {
        const double sign = c.behind ? -1 : 1;
        // f1 is the unit ray from A. f0 starts at B, so the 0.11 m offset is subtracted before
        // normalizing. A sign of -1 flips both rays, so their lines still cross at the point, but
        // at negative distances.
        const Eigen::Vector3d f1 = sign * c.point.normalized();
        const Eigen::Vector3d f0 = sign * (c.point - Eigen::Vector3d(0.11, 0, 0)).normalized();
        Eigen::Vector3d x(-1, -1, -1);
        EXPECT_EQ(slam::triangulateTwoRays(f1, f0, bToA, 0.25, 1e6, x), c.ok) << c.point.transpose();
        if (c.ok) {
            // The tolerance grows with distance: about 2 micrometres for the point at 2 m and 0.9
            // mm for the one at 900 m.
            EXPECT_LT((x - c.point).norm(), 1e-6 * c.point.norm()) << x.transpose();
        }
    }
    Eigen::Vector3d x;
    const Eigen::Vector3d ray = Eigen::Vector3d(0.1, 0.2, 1).normalized();
    // Limits of 0 and 1e100 keep the range check from deciding the outcome, so the geometry must.
    // Equal directions from two separate origins are parallel and never meet.
    EXPECT_FALSE(slam::triangulateTwoRays(ray, ray, bToA, 0, 1e100, x)) << "identical rays";
    // Here the rays differ but share one origin, so they meet only at the camera itself, at
    // distance zero.
    EXPECT_FALSE(slam::triangulateTwoRays(ray, Eigen::Vector3d(0, 0, 1), Eigen::Matrix4d::Identity(), 0, 1e100, x))
        << "no baseline";
}

TEST(LogDistanceTest, NoScaleWithoutADistance) {
    EXPECT_FLOAT_EQ(slam::logDistanceOf(2.0, 400.0, 0, 1.2f), static_cast<float>(std::log(2.0 / 400.0)));
    // The level multiplies the distance by 1.2 per step: 1.2² = 1.44, so the ratio is 2.88 / 400 =
    // 0.0072.
    EXPECT_FLOAT_EQ(slam::logDistanceOf(2.0, 400.0, 2, 1.2f), static_cast<float>(std::log(1.44 * 2.0 / 400.0)));
    // A zero distance or focal length has no usable logarithm, so -1 is returned as a marker
    // instead.
    EXPECT_EQ(slam::logDistanceOf(0.0, 400.0, 0, 1.2f), -1.0f);
    EXPECT_EQ(slam::logDistanceOf(2.0, 0.0, 0, 1.2f), -1.0f);
}

TEST_F(RigFixture, StereoPointsLieOnThePlane) {
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(leftImage);
    // Counted before the call, because triangulateStereo shrinks keyPoints to those that became
    // map points.
    const std::size_t detected = keyPoints.size();
    std::vector<slam::MultiLevelKeyPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    const std::size_t created = triangulator->triangulateStereo(map.get()[0], frameSet, map->camera(0), map->camera(1),
        static_cast<float>(FOCAL), keyPoints, nonOverlap, ids, keyFrame);
    ASSERT_GT(created, detected / 2);
    EXPECT_EQ(keyPoints.size(), created);
    ASSERT_EQ(ids.size(), created);
    EXPECT_TRUE(nonOverlap.empty());
    // Ids start at 1 and are handed out without gaps, so 50 new points leave the counter at 51.
    EXPECT_EQ(nextMapPointId, static_cast<int>(created) + 1);
    EXPECT_LT(medianDepthError(ids), 0.01);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const slam::MapPointObservation &o = map->observation(1, ids[i]);
        EXPECT_TRUE(o.fixedDepth);
        ASSERT_EQ(o.keyPoints.size(), 1u);
        EXPECT_EQ(o.keyPoints[0].cameraId, 0);
        // The stored depth is the length of the ray, not the z coordinate: a point at (0.3, -0.2,
        // 2.0) has a depth of about 2.032.
        EXPECT_NEAR(o.depth, map->mapPoint(ids[i], true).position.norm(), 1e-4);
        EXPECT_TRUE(map->hasDescriptors(ids[i]));
    }
}

TEST_F(RigFixture, StereoObservationsAsTwoKeyPointsKeepDepthFree) {
    // Has to be set before build, which receives the parameters.
    parameters.slam.stereoMapPoints = true;
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(leftImage);
    std::vector<slam::MultiLevelKeyPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    triangulator->triangulateStereo(map.get()[0], frameSet, map->camera(0), map->camera(1), static_cast<float>(FOCAL),
        keyPoints, nonOverlap, ids, keyFrame);
    ASSERT_FALSE(ids.empty());
    const slam::MapPointObservation &o = map->observation(1, ids[0]);
    // With this setting an observation holds a key point from each camera, first camera 0 and then
    // camera 1, and its depth is not fixed. The default mode tested above stores one key point and
    // a fixed depth.
    EXPECT_FALSE(o.fixedDepth);
    ASSERT_EQ(o.keyPoints.size(), 2u);
    EXPECT_EQ(o.keyPoints[1].cameraId, 1);
}

TEST_F(RigFixture, MonoPointsFromTwoKeyFramesLieOnThePlane) {
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    constexpr double step = 0.3;
    // Moving the camera sideways by step shifts a plane at DEPTH by focal length times step over
    // depth, in pixels. The synthetic image thus agrees with the pose given further down.
    const cv::Mat current = shiftedView(leftImage, FOCAL * step / DEPTH);
    const std::vector<slam::MultiLevelKeyPoint> previousKeyPoints = detect(leftImage);
    const std::vector<slam::MultiLevelKeyPoint> currentKeyPoints = detect(current);
    auto descriptors = slam::Descriptors::build(parameters.slam);
    std::vector<cv::DMatch> matches;
    descriptors->match(previousKeyPoints, currentKeyPoints, matches);
    // Weak matches are dropped, since a wrong pair would triangulate away from the plane. A
    // distance of exactly 40 is kept.
    matches.erase(std::remove_if(matches.begin(), matches.end(), [](const cv::DMatch &m) { return m.distance > 40; }),
        matches.end());
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    // The current camera sits `step` to the right of the previous one.
    const util::Pose previousToCurrent(Eigen::Vector3d(-step, 0, 0), Eigen::Quaterniond::Identity());
    // The pose maps coordinates, so a camera move to the right appears as a negative translation:
    // x = 0.3 in the previous frame becomes x = 0 in the current one.
    const std::size_t created = triangulator->triangulateMono(map.get()[0], map->camera(0), static_cast<float>(FOCAL),
        matches, previousKeyPoints, currentKeyPoints, previousToCurrent, keyFrame);
    ASSERT_GT(created, 50u);
    std::vector<std::int32_t> ids;
    // triangulateMono returns only a count, so the ids are rebuilt from the counter, which started
    // at 1.
    for (int id = 1; id < nextMapPointId; ++id) ids.push_back(id);
    EXPECT_EQ(ids.size(), created);
    EXPECT_LT(medianDepthError(ids), 0.03);
    EXPECT_FALSE(map->observation(1, ids[0]).fixedDepth);
    // No motion: no baseline, no points.
    const int before = nextMapPointId;
    EXPECT_EQ(triangulator->triangulateMono(map.get()[0], map->camera(0), static_cast<float>(FOCAL), matches,
                  previousKeyPoints, currentKeyPoints, util::Pose(), keyFrame),
        0u);
    // Rejected matches must not use up ids.
    EXPECT_EQ(nextMapPointId, before);
}

} // namespace

namespace {

// Depth mode: the range comes from the depth frame and must lie in (0.25, 1e6] metres.
TEST_F(RigFixture, DepthRangesOutsideTheIntervalAreDropped) {
    struct Case {
        double range;
        bool kept;
    };
    // The depth frame works in single precision, so the cases keep clear of the limits.
    const Case cases[] = {{0.24, false}, {0.26, true}, {0.99e6, true}, {1.01e6, false}};
    for (const Case &c : cases) {
        auto depth = tracker::DepthFrame::build(parameters);
        const auto camera = frameSet.frames[0]->camera;
        depth->reset(slam_test::WIDTH, slam_test::HEIGHT, c.range, true, camera, camera, Eigen::Matrix4d::Identity(),
            nullptr);
        auto depthImage = util::Bitmap::createWithDataType(slam_test::WIDTH, slam_test::HEIGHT, 1,
            util::Bitmap::DataType::UINT16);
        // Each pixel holds 1 and c.range is the scale given to reset, so the depth read is 1 ×
        // c.range metres. Ranges near 1e6 would not fit in 16 bits as plain metres.
        depthImage->getOpenCvMat().setTo(1);
        depth->setDepthImage(std::move(depthImage), nullptr);
        frameSet.frames[0]->depthFrame = std::move(depth);
        auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
        // A fresh map lets each case begin key frame 1 again. The id counter is not reset between
        // cases, so the point is looked up through ids[0].
        map = slam::Map::build();
        for (int i = 0; i < 2; ++i) {
            slam::Camera &mapCamera = map->addCamera(i);
            mapCamera.model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[i]->camera);
        }
        slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
        // The principal point: its ray is the optical axis, so range and depth agree.
        slam::MultiLevelKeyPoint keyPoint;
        // Pixel centres have whole coordinates, so the middle of the image is at (size - 1) / 2; a
        // width of 640 would give 319.5.
        keyPoint.x = (slam_test::WIDTH - 1) / 2.0f;
        keyPoint.y = (slam_test::HEIGHT - 1) / 2.0f;
        keyPoint.levels.resize(1);
        std::vector<slam::MultiLevelKeyPoint> keyPoints = {keyPoint}, nonOverlap;
        std::vector<std::int32_t> ids;
        const std::size_t created = triangulator->triangulateStereo(*map, frameSet, map->camera(0), map->camera(1),
            static_cast<float>(FOCAL), keyPoints, nonOverlap, ids, keyFrame);
        EXPECT_EQ(created, c.kept ? 1u : 0u) << c.range;
        // EXPECT_EQ does not end the test on failure, so this check keeps ids[0] from being read
        // when no point was made.
        if (c.kept && created == 1) {
            EXPECT_NEAR(map->mapPoint(ids[0], true).position.z(), c.range, 1e-5 * c.range);
            EXPECT_TRUE(map->observation(1, ids[0]).fixedDepth);
        }
    }
}

} // namespace

namespace {

TEST_F(RigFixture, KeyPointsOutsideTheOverlapAreSetAside) {
    parameters.slam.stereoOverlapOnly = true;
    // Fixed pairs: the second camera sees the right 70 % of the first one's image.
    parameters.tracker.stereoOverlapMode = 3;
    parameters.tracker.stereoOverlapFraction = 0.7f;
    // The rig is built again so that its cameras take up the overlap settings changed above.
    buildRig();
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(leftImage);
    const std::size_t detected = keyPoints.size();
    std::vector<slam::MultiLevelKeyPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    const std::size_t created = triangulator->triangulateStereo(*map, frameSet, map->camera(0), map->camera(1),
        static_cast<float>(FOCAL), keyPoints, nonOverlap, ids, keyFrame);
    ASSERT_FALSE(nonOverlap.empty());
    EXPECT_GT(created, 0u);
    // The sum may fall short of detected, because key points inside the overlap that yield no
    // point are dropped from both lists.
    EXPECT_LE(created + nonOverlap.size(), detected);
    for (const auto &k : nonOverlap) {
        // An overlap of 0.7 on the right leaves the left 1 - 0.7 = 0.3 of the width outside.
        EXPECT_LT(k.x, 0.3f * slam_test::WIDTH);
        // Key points set aside keep their levels, so they remain usable after the call.
        EXPECT_FALSE(k.levels.empty());
    }
    for (const auto &k : keyPoints) EXPECT_GE(k.x, 0.3f * slam_test::WIDTH);
    for (int id : ids) EXPECT_TRUE(map->hasDescriptors(id));
}

} // namespace
