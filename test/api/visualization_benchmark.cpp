/*
 * Times four pieces of work on synthetic input with Google Benchmark: an exposure controller fed
 * with frames, a stereo record built and rendered, pose trails drawn, and a covariance matrix
 * turned into an image. Each function prepares its fixed input before the state loop, since the
 * loop body is what gets timed, and hands a result to DoNotOptimize so that the compiler cannot
 * drop the work. The stereo case also fills its record inside the loop, so its figure includes
 * drawing random points and growing vectors.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "api/covariance_view.hpp"
#include "api/pose_view.hpp"
#include "api/visualization_helper.hpp"
#include "util/auto_exposure.hpp"
#include "util/bitmap.hpp"

namespace {

using Record = odometry::FrameVisualization;

// One measured frame of 1280x720 grey pixels per iteration (frames 0.2 s apart).
void autoExposureFrame(benchmark::State &state) {
    odometry::Parameters parameters;
    int corrections = 0;
    // The callback holds corrections by reference, so the counter is declared first and outlives
    // the controller.
    const auto controller = util::AutoExposure::build(parameters, [&](const vexolan::AutoExposureOutput &) {
        corrections++;
    });
    cv::Mat image(720, 1280, CV_8UC1);
    // The same noise serves all iterations, so only the timestamp differs from one call to the
    // next.
    cv::randu(image, 0, 255);
    double t = 0;
    for (auto _ : state) {
        controller->onFrame(t, image.cols, image.rows, image.data, static_cast<int>(vexolan::ColorFormat::GRAY), 0, 0);
        t += 0.2;
    }
    benchmark::DoNotOptimize(corrections);
}
BENCHMARK(autoExposureFrame);

// A 752x480 stereo pair composed into a record with 200 tracks in both
// cameras, trails, flow, overlays, tints, masks, correspondences and rings,
// then rendered in mode 2 with every overlay on.
void stereoVisualizationAndRender(benchmark::State &state) {
    api::InternalAPI::DebugParameters parameters;
    api::DisplaySettings &display = parameters.displaySettings;
    // display refers into parameters, whose address the helper gets, so these switches reach the
    // renderer without a further call.
    display.showTrackDots = display.showTrackOverlays = display.showTintRectangles = display.showRegionMasks = true;
    display.showAllTrails = display.showFlowToMap = display.showFlowByStatus = true;
    display.showStereoCorrespondences = display.showPointRings = true;
    const int W = 752;
    const int H = 480;
    const auto helper = api_visualization_helpers::VisualizationHelper::build(W, H, &parameters);
    std::shared_ptr<util::Bitmap> left = util::Bitmap::createWithDataType(W, H, 3, util::Bitmap::DataType::UINT8);
    std::shared_ptr<util::Bitmap> right = util::Bitmap::createWithDataType(W, H, 3, util::Bitmap::DataType::UINT8);
    cv::randu(left->getOpenCvMat(), 0, 255);
    cv::randu(right->getOpenCvMat(), 0, 255);
    std::unique_ptr<util::Bitmap> target = util::Bitmap::createEmpty();
    // A fixed seed repeats the same points in each run, which keeps timings comparable between
    // runs.
    cv::RNG rng(1);
    // The upper bound is exclusive: x stays below 751 and y below 479, so each point lies inside
    // its camera picture.
    const auto point = [&] { return cv::Point2f(rng.uniform(0.f, W - 1.f), rng.uniform(0.f, H - 1.f)); };
    for (auto _ : state) {
        // The record must be new in each iteration: the lists below only grow, so a reused one
        // would hold 400 tracks in the second pass.
        std::unique_ptr<Record> record = helper->visualizeStereoFrame(left, right);
        // Each entry gives a channel, a region and two opposite corners: the first tints channel 0
        // of region 0 from (100, 100) to (400, 300).
        record->tintRectangles = std::make_shared<std::vector<Record::TintRectangle>>(
            std::vector<Record::TintRectangle>{{0, 0, 100, 100, 400, 300}, {2, 1, 50, 50, 300, 200}});
        // The all-zero second mask puts the whole right picture outside its mask, so the tint
        // there covers every pixel.
        record->regionMasks = {cv::Mat(H, W, CV_8UC1, cv::Scalar(1)), cv::Mat(H, W, CV_8UC1, cv::Scalar(0))};
        // Both entries must exist before the loop below appends to regionPoints[0].
        record->regionPoints = {{}, {}};
        record->trackPositionMaps.resize(2);
        for (int i = 0; i < 200; ++i) {
            Record::TrackSpot spot;
            spot.trackId = i;
            spot.region = {0, 1};
            spot.status = {1 + i % 2, 1};
            spot.point = {point(), point()};
            // Ages 0 to 14 fall on both sides of the ten-frame fade of the track dots.
            spot.age = static_cast<std::uint64_t>(i % 15);
            record->stereoTracks.push_back(spot);
            record->previousTracks.push_back(spot);
            // The spot keeps its id, regions and status and gets new points, so entry i of
            // previousTracks and currentTracks describes one track that moved.
            spot.point = {point(), point()};
            record->currentTracks.push_back(spot);
            record->regionPoints[0].push_back(point());
            record->regionPointIndex.push_back(i);
            Record::TrackTrail &trail = record->trails[i];
            trail.active = i % 3 != 0;
            for (int k = 0; k < 8; ++k) {
                const cv::Point2f p = point();
                // Pixels are stored flat as x, y pairs, so eight points make 16 numbers.
                trail.pixels.insert(trail.pixels.end(), {p.x, p.y});
            }
            Record::TrackOverlay overlay;
            overlay.valid = true;
            overlay.region0 = 0;
            overlay.region1 = 1;
            for (std::vector<double> *path :
                {&overlay.path0, &overlay.referencePath0, &overlay.path1, &overlay.referencePath1}) {
                for (int k = 0; k < 6; ++k) {
                    const cv::Point2f p = point();
                    path->insert(path->end(), {p.x, p.y});
                }
            }
            record->trackOverlays.push_back(overlay);
        }
        for (int i = 0; i < 20; ++i) {
            record->epipolarSourcePoints.push_back(point());
            record->epipolarTargetPoints.push_back(point());
            record->epipolarCurves.push_back({point(), point(), point(), point()});
            record->ringPoints.push_back(point());
            record->ringTargetsFirst.push_back(point());
            record->ringTargetsSecond.push_back(point());
            record->ringFlags.push_back(i % 2);
        }
        helper->render(*record, *target);
        benchmark::DoNotOptimize(target->getOpenCvMat().data);
    }
}
BENCHMARK(stereoVisualizationAndRender)->Unit(benchmark::kMillisecond);

// The pose view of a 500x1000 target over three trails of 7,500 poses.
void poseViewDraw(benchmark::State &state) {
    const auto history = api::PoseHistoryHandler::build();
    for (int type : {0, 1, 5}) {
        std::vector<vexolan::Pose> trail;
        for (int i = 0; i < 7500; ++i) {
            vexolan::Pose pose;
            pose.time = 0.01 * i;
            // The type shifts the phase in radians, so the three trails do not coincide; over
            // 7,500 steps a grows by about 7.5, a little more than one turn.
            const double a = 0.001 * i + type;
            pose.position = {50 * std::cos(a), 30 * std::sin(2 * a), 0.01 * i};
            // The half angle gives a unit quaternion, scalar last, for a turn of a about the z
            // axis.
            pose.orientation = {0, 0, std::sin(a / 2), std::cos(a / 2)};
            trail.push_back(pose);
        }
        history->setTrail(type, trail);
    }
    cv::Mat target(1000, 500, CV_8UC3);
    for (auto _ : state) {
        api::drawPoseView(target, nullptr, *history, 0);
        benchmark::DoNotOptimize(target.data);
    }
}
BENCHMARK(poseViewDraw)->Unit(benchmark::kMillisecond);

// The correlation image of a 157-entry state with points from entry 130.
void covarianceImage(benchmark::State &state) {
    api::InternalAPI::DebugParameters parameters;
    const int n = 157;
    Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
    // A matrix times its own transpose is symmetric with no negative variances, as a covariance
    // must be. Entries of a lie in [-1, 1], so a diagonal value is near 157 / 3 * 0.001 = 0.05.
    const Eigen::MatrixXd covariance = a * a.transpose() * 1e-3;
    cv::Mat image;
    for (auto _ : state) {
        api::drawCovarianceView(image, covariance, 130, state.range(0) != 0, &parameters);
        benchmark::DoNotOptimize(image.data);
    }
}
// The argument becomes the flag passed to drawCovarianceView, so both of its settings are timed.
BENCHMARK(covarianceImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
