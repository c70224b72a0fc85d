/*
 * Times the costly steps that turn lidar scans, map matches and stereo pictures into points and
 * filter updates. The benchmarks build their scene before the timed loop and set their counters
 * after it, so neither is part of the measured time. Where a pass changes its own input, that
 * input is put back with the clock paused. The last benchmark runs OpenCV's matcher on the same
 * picture pair as the frame set benchmark, as a baseline for it.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "odometry/lidar_point_cloud.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update.hpp"
#include "test/odometry/trail_adapter.hpp"
#include "test/odometry/visual_scene.hpp"
#include "tools/synthetic/rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

namespace {

// A 32 x 2000 scan of 0.1 s taken while the rig walks at 1.5 m/s and turns,
// inside a 12 m room, on a trail of 21 poses 5 ms apart.
struct LidarBench {
    odometry::Parameters parameters;
    trail_adapter::TrailAdapter adapter;
    util::LidarSample scan;
    odometry::LidarCalibration calibration;
    // The cloud and the scratch outlive the timed loop, so a pass starts with whatever the
    // previous one left in them.
    util::PointCloud cloud;
    odometry::LidarScratch scratch;

    explicit LidarBench(bool normals) {
        parameters.tracker.estimatePointNormals = normals;
        parameters.tracker.normalMaxDistance = 0.5f;
        calibration.model = static_cast<std::uint32_t>(util::LidarModel::HESAI_PANDAR_XT_32);
        // Poses run from 0.1 s back to 0 s. Point times run from 0.0001 s to about 0.09985 s, so
        // they lie inside the span of the trail and have a pose on both sides.
        for (int i = 0; i <= 20; ++i) {
            const double t = 0.1 - 0.005 * i;
            adapter.add(t, Eigen::Vector3d(1.5 * t, 0, 0),
                Eigen::AngleAxisd(0.5 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix());
        }
        scan.model = calibration.model;
        // The 32 points of a column share one time, so times do not fall along the scan.
        for (int column = 0; column < 2000; ++column) {
            const double t = 0.0001 + 0.0998 * column / 2000.0;
            const double azimuth = 2 * M_PI * column / 2000.0;
            for (int row = 0; row < 32; ++row) {
                const double elevation = -0.27 + 0.54 * row / 31.0;
                // A unit ray, so the distance to a wall is the wall's offset divided by the ray's
                // component. Row 0 has z = -0.267: at column 0 the x wall wins with 6 / 0.964 =
                // 6.23 m, at column 250, towards a corner, the floor with 2 / 0.267 = 7.5 m. Where
                // a component is 0, the floor of 1e-9 gives a huge distance that loses the
                // minimum.
                const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth),
                    std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
                // The nearest wall of a box 12 x 12 x 4 m around the sensor.
                const double range = std::min({6.0 / std::max(std::abs(d.x()), 1e-9),
                    6.0 / std::max(std::abs(d.y()), 1e-9), 2.0 / std::max(std::abs(d.z()), 1e-9)});
                util::LidarSample::Point point;
                point.x = static_cast<float>(range * d.x());
                point.y = static_cast<float>(range * d.y());
                point.z = static_cast<float>(range * d.z());
                point.time = t;
                point.intensity = 50;
                scan.points.push_back(point);
            }
        }
    }
};

// Argument: 0 without normals, 1 with them.
void BM_LidarToPointCloudPandarScan(benchmark::State &state) {
    LidarBench b(state.range(0) != 0);
    for (auto _ : state) {
        odometry::lidarToPointCloud(
            b.scan, Eigen::Matrix4d::Identity(), b.cloud, b.calibration, b.adapter, b.parameters, b.scratch);
        benchmark::DoNotOptimize(b.cloud.positions.data());
    }
    state.counters["points"] = static_cast<double>(b.cloud.positions.size());
}
BENCHMARK(BM_LidarToPointCloudPandarScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 50 matches of the newest frame on a full trail of 21 frames; the filter is
// restored between samples so that every one starts from the same state.
void BM_VpsUpdate50(benchmark::State &state) {
    odometry::Parameters parameters;
    visual_scene::Scene scene(parameters);
    scene.build(21);
    std::unique_ptr<odometry::VisualUpdate> update = odometry::VisualUpdate::build(parameters);
    // Moves the state off the pose from which the matches are made, so that the update has an
    // error to correct.
    scene.filter->x.head<3>() += Eigen::Vector3d(0.02, -0.01, 0.01);
    const Eigen::Matrix4d cameraToWorld =
        synthetic::cameraToWorld(scene.rig.cameras[0], visual_scene::imuToWorldAt(20), visual_scene::positionAt(20));
    std::vector<odometry::VpsMatch> matches;
    for (int i = 0; i < 50; ++i) {
        // The points go from depth 3.0 m to 5.45 m and cross the view from x = -0.4 to 0.384, so
        // all are in front of the camera.
        const Eigen::Vector3d camera(-0.4 + 0.016 * i, 0.3 - 0.012 * i, 3.0 + 0.05 * i);
        matches.push_back({camera.normalized(), (cameraToWorld * camera.homogeneous()).head<3>()});
    }
    // Copies, not references: vpsUpdate works on the filter itself, and these must keep the values
    // from before the first pass.
    const Eigen::VectorXd x = scene.filter->x;
    const Eigen::MatrixXd P = scene.filter->P;
    for (auto _ : state) {
        benchmark::DoNotOptimize(update->vpsUpdate(*scene.filter, *scene.trail, scene.rig.frames, 2.0, matches, nullptr));
        state.PauseTiming();
        scene.filter->x = x;
        scene.filter->writableCovariance() = P;
        state.ResumeTiming();
    }
    state.counters["state"] = scene.filter->getStateSize();
}
BENCHMARK(BM_VpsUpdate50)->Unit(benchmark::kMicrosecond);

// The stereo points of the newest frame's 200 tracks.
void BM_CollectTrackPoints200(benchmark::State &state) {
    odometry::Parameters parameters;
    visual_scene::Scene scene(parameters);
    scene.build(4);
    scene.rig.frameSet.config = scene.rig.config;
    std::unique_ptr<odometry::EKFVioAdapter> adapter =
        odometry::EKFVioAdapter::build(*scene.filter, *scene.trail, parameters);
    std::unique_ptr<odometry::PointCloudHandler> handler = odometry::PointCloudHandler::build(parameters);
    std::vector<odometry::PointFeature> points;
    const tracker::Camera &camera = *scene.rig.frames[0]->camera;
    for (auto _ : state) {
        handler->collectTrackPoints(*adapter, *scene.trail, camera, scene.rig.frames, scene.rig.frameSet, points);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["tracks"] = static_cast<double>(scene.trail->getFrame(0).observations.size());
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_CollectTrackPoints200)->Unit(benchmark::kMicrosecond);

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

// Blurred noise, and the same picture 8 pixels to the left: a rectified pair.
void texturedPair(cv::Mat &left, cv::Mat &right) {
    // The fixed seed gives the same picture in both stereo benchmarks and on repeated runs, which
    // keeps their times comparable.
    std::mt19937 engine(3);
    left.create(HEIGHT, WIDTH, CV_8UC1);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) left.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(engine());
    }
    cv::GaussianBlur(left, left, cv::Size(5, 5), 1.5);
    right = cv::Mat(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
    // Left column x lands in right column x - 8, a disparity of 8; the last 8 columns stay black.
    // Both ranges must have the same width, since copyTo would otherwise allocate a new image and
    // leave right unchanged.
    left.colRange(8, WIDTH).copyTo(right.colRange(0, WIDTH - 8));
}

// Stereo depth of a rectified 752 x 480 pair and the ranges of 200 tracks,
// the depth computed afresh for every frame set as it arrives.
void BM_ProcessFrameSet752x480(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.stereoDepthPointCloud = true;
    parameters.tracker.rectifiedInput = true;
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 460;
    intrinsics.principalPointX = 376;
    intrinsics.principalPointY = 240;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, WIDTH, HEIGHT);

    tracker::FrameSet frameSet;
    frameSet.resize(2);
    frameSet.config = tracker::FrameSetConfig::build();
    // The translation of -0.11 puts the second camera 0.11 m along the first one's x axis, which
    // fits a right picture shifted to the left.
    const std::vector<Eigen::Matrix4d> imuToCameras = {Eigen::Matrix4d::Identity(),
        util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.11, 0, 0))};
    cv::Mat left, right;
    texturedPair(left, right);
    for (std::size_t k = 0; k < 2; ++k) {
        tracker::Frame &frame = *frameSet.frames[k];
        frame.camera = camera;
        frame.setWidth(WIDTH);
        frame.setHeight(HEIGHT);
        const cv::Mat &image = k == 0 ? left : right;
        frame.bitmap = util::Bitmap::createLike(image);
        image.copyTo(frame.bitmap->getOpenCvMat());
    }
    frameSet.config->configure(frameSet, imuToCameras, {}, parameters);
    // Set after configure, so these values hold whatever it left there. The matrix takes (x, y,
    // disparity, 1) to (x - 376, y - 240, 460, disparity / 0.11); dividing by the last element
    // gives the depth 460 * 0.11 / disparity, so the pair's 8 pixels mean 6.325 m.
    Eigen::Matrix4d &q = frameSet.frames[0]->disparityToDepth;
    q.setZero();
    q(0, 0) = q(1, 1) = 1;
    q(0, 3) = -376;
    q(1, 3) = -240;
    q(2, 3) = 460;
    q(3, 2) = 1 / 0.11;
    std::vector<const tracker::Frame *> frames;
    frameSet.getFramesToTrack(frames);

    odometry::TrackerControl::Output output;
    for (int i = 0; i < 200; ++i) {
        tracker::Track &track = output.tracks.emplace_back();
        track.id = i + 1;
        track.camera = {0, 1};
        // Scatters the tracks without a random source: x stays within 40 to 709 and y within 30 to
        // 449, inside the picture. Track 0 is at (40, 30), track 1 at (77, 83).
        track.point[0] = {static_cast<float>(40 + (i * 37) % 670), static_cast<float>(30 + (i * 53) % 420)};
    }
    std::unique_ptr<odometry::PointCloudHandler> handler = odometry::PointCloudHandler::build(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        // Drops the depth of the previous pass, so that it cannot be reused; the pause keeps
        // freeing it out of the time.
        frameSet.frames[0]->depthFrame.reset();
        state.ResumeTiming();
        handler->processFrameSet(frameSet, frames, output);
        benchmark::DoNotOptimize(output.tracks.data());
    }
    int ranged = 0;
    for (const tracker::Track &track : output.tracks) ranged += track.range > 0;
    state.counters["ranged"] = ranged;
}
// Wall-clock time, because OpenCV may spread work over several threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_ProcessFrameSet752x480)->Unit(benchmark::kMicrosecond)->UseRealTime();

// OpenCV's block matcher alone on the same pair with the same settings.
void BM_OpenCvStereoBM752x480(benchmark::State &state) {
    cv::Mat left, right;
    texturedPair(left, right);
    // Searches 96 disparities, which must be a multiple of 16, with an odd block size of 21. The
    // pair's shift of 8 lies well inside that search.
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(96, 21);
    matcher->setSpeckleWindowSize(500);
    matcher->setSpeckleRange(10);
    // Allocated once in the type that compute writes, 16-bit fixed point with 4 fractional bits,
    // so the loop does not pay for a new image; a disparity of 8 is stored as 128.
    cv::Mat disparity(HEIGHT, WIDTH, CV_16SC1);
    for (auto _ : state) {
        matcher->compute(left, right, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}
BENCHMARK(BM_OpenCvStereoBM752x480)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
