#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <memory>
#include <vector>

#include "test/api/vio_room_run.hpp"
#include "util/lidar_sample.hpp"

namespace {

using vio_room::VioRoomRun;

// Without SLAM the clouds reach only the debug hook, in the first camera's
// coordinates at the frame. Put in the room with the camera's true pose, the
// motion-compensated cloud of every scan lies on the room's faces while the
// rig walks and turns, played 10 % faster so that it passes 1.5 m/s; the raw cloud,
// moved with the newest pose alone, does so while the rig is at rest.
TEST(VioPointCloudTest, LidarCloudsLieOnTheRoomWhileWalkingAndRawOnesAtRest) {
    VioRoomRun run("useLidar: true\n", 60, 1.1);
    // Each scan reaches the engine two frames after it ended, as a lidar driver delivers it late.
    std::vector<std::shared_ptr<util::LidarSample>> scans;
    const double end = VioRoomRun::restSeconds + 11.5;
    run.run(end, [&](double t) {
        scans.push_back(run.views->scan(t));
        if (scans.size() > 2) run.vio->addLidar(*scans[scans.size() - 3]);
    });
    run.finish();

    int processed = 0, raw = 0;
    double worstMoving = 0, worstRawAtRest = 0, fastest = 0;
    for (const room_scene::CloudSink::Cloud &cloud : run.sink.clouds) {
        const auto frame = run.sink.frameTimes.find(cloud.frameNumber);
        ASSERT_NE(frame, run.sink.frameTimes.end());
        const double t = frame->second;
        const double worst = run.views->worstFaceDistance(cloud.positions, t);
        if (cloud.flag == 0) {
            ++processed;
            EXPECT_GT(cloud.positions.size(), 100u);
            worstMoving = std::max(worstMoving, worst);
            fastest = std::max(fastest, run.scene->trajectory().at(t).velocity.norm());
        } else if (t < VioRoomRun::restSeconds - 0.2) {
            ++raw;
            worstRawAtRest = std::max(worstRawAtRest, worst);
        }
    }
    EXPECT_GT(processed, 100);
    EXPECT_GT(raw, 5);
    EXPECT_GT(fastest, 1.5);
    EXPECT_LT(worstMoving, 0.03);
    EXPECT_LT(worstRawAtRest, 0.03);
}

// The stereo points of the frame's tracks come with the outputs as points of
// kind 1, under the engine's own track ids. Stereo depth errors grow with the
// square of the range: with 0.1 px of pixel noise the points of far landmarks
// scatter by more than 10 cm, so nine in ten points and every point within
// 2.5 m are held to it; with 0.02 px every point is.
TEST(VioPointCloudTest, TrackPointsLieOnTheirLandmarks) {
    struct Case {
        double pixelNoise;
        bool everyPoint;
    };
    for (const Case &c : {Case{0.1, false}, Case{0.02, true}}) {
        SCOPED_TRACE(c.pixelNoise);
        // The tracker's published tracks give the pixel of each id in each frame.
        VioRoomRun run("computeTrackPointCloud: true\npublishTracks: true\n", 60, 1.0, c.pixelNoise);
        run.run(VioRoomRun::restSeconds + 4.0, [](double) {});

        room_scene::TrackPointErrors errors;
        std::size_t outputs = 0;
        for (const VioRoomRun::Delivered &output : run.finish()) {
            ++outputs;
            const int frameNumber = run.sink.frameAt(output.time);
            ASSERT_GE(frameNumber, 0);
            for (const vexolan::FeaturePoint &point : output.points) {
                EXPECT_EQ(point.kind, 1);
                const auto pixel = run.sink.trackPixels.find({frameNumber, point.trackId});
                ASSERT_NE(pixel, run.sink.trackPixels.end()) << "track " << point.trackId;
                const Eigen::Vector3d position(point.position.x, point.position.y, point.position.z);
                ASSERT_TRUE(run.views->addTrackPointError(
                    errors, output.time, pixel->second, position, output.imuToWorld, output.position));
            }
        }
        ASSERT_GT(outputs, 30u);
        ASSERT_GT(errors.errors.size(), 500u);
        EXPECT_LT(errors.ninetiethPercentile(), 0.1);
        EXPECT_LT(errors.nearWorst, 0.1);
        if (c.everyPoint) {
            EXPECT_LT(*std::max_element(errors.errors.begin(), errors.errors.end()), 0.1);
        }
    }
}

} // namespace
