/*
 * Measures how long tracking one frame set takes, for a stereo and a one-camera rig, next to the
 * plain OpenCV calls on the same images. RoomSequence renders and configures its frame sets up
 * front, so rendering stays out of the timed loops. There, next picks a frame set and input wraps
 * it for the tracker together with the overlap rectangles and the predictor. The true camera pose
 * travels in each frame's auxiliary pointer, from which the predictor works out where points will
 * appear.
 */
#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/renderer.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <Eigen/Geometry>

#include <chrono>
#include <memory>
#include <vector>

// One frame set of a hand-held rig moving through the textured room, tracked
// in steady state: about the target count of tracks held, every frame's
// pyramids built anew. Everything runs on one thread.

namespace {

constexpr int FRAMES = 30;
constexpr double FRAME_RATE = 30.0;
// After the recording trajectory's rest and fade-in.
constexpr double START_SECONDS = 3.5;

// Initialised at namespace scope, so OpenCV is limited to one thread before the benchmarks run.
const bool singleThreaded = [] {
    cv::setNumThreads(1);
    return true;
}();

// A sequence of rendered frame sets and a predictor that knows the true
// geometry, as a well-converged filter would.
class RoomSequence {
public:
    explicit RoomSequence(bool stereo)
        : room(synthetic::createRecordingRoom(1)),
          rig(synthetic::createRig(synthetic::LensModel::RadialTangential, stereo)) {
        const auto trajectory = synthetic::createRecordingTrajectory();
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (const synthetic::RigCamera &camera : rig) imuToCameras.push_back(camera.imuToCamera);
        for (int f = 0; f < FRAMES; ++f) {
            const synthetic::MotionState motion = trajectory->at(START_SECONDS + f / FRAME_RATE);
            auto frameSet = std::make_shared<tracker::FrameSet>();
            frameSet->resize(rig.size());
            for (std::size_t k = 0; k < rig.size(); ++k) {
                const synthetic::Renderer renderer(room, *rig[k].model);
                auto pose = std::make_shared<Eigen::Matrix4d>(
                    synthetic::cameraToWorld(rig[k], motion.imuToWorld, motion.position));
                cv::Mat image;
                renderer.render(*pose, image, 4);
                tracker::Frame &frame = *frameSet->frames[k];
                frame.bitmap = util::Bitmap::createLike(image);
                image.copyTo(frame.bitmap->getOpenCvMat());
                frame.camera = rig[k].model;
                frame.setPrimary(true);
                // Stored without its type; predict casts it back to Eigen::Matrix4d, so the two
                // places must agree.
                frame.auxiliary = pose;
            }
            frameSet->config = config;
            config->configure(*frameSet, imuToCameras, {}, parameters);
            frameSets.push_back(frameSet);
        }
        // Collected once the loop has configured the frame sets, because the overlaps are read
        // from the camera records of the config.
        for (const auto &record : config->getCameras()) {
            rects.insert(rects.end(), record.overlaps.begin(), record.overlaps.end());
        }
        // The lambda holds this, and input hands out pointers to members, so a sequence must stay
        // where it was built while a tracker uses its input; a copy would still predict through
        // the first object.
        predictor = [this](const std::vector<cv::Point2f> &points, const std::vector<int> &,
                        const tracker::Frame *from, const tracker::Frame *to, int, int,
                        std::vector<cv::Point2f> &predicted) { predict(points, *from, *to, predicted); };
    }

    // Frame sets back and forth along the sequence, so that the motion stays smooth forever.
    std::shared_ptr<tracker::FrameSet> next() {
        // With 30 frames the period is 58: phases 0 to 29 run forward, phase 30 gives frame 28 and
        // phase 57 gives frame 1, after which 0 follows. Neither end is shown twice in a row, so
        // the pyramids dropped below never belong to the frame set handed out just before.
        const int period = 2 * (FRAMES - 1);
        const int phase = step % period;
        ++step;
        const auto &frameSet = frameSets[static_cast<std::size_t>(phase < FRAMES ? phase : period - phase)];
        // A frame's pyramid is part of each frame's work.
        for (auto &frame : frameSet->frames) frame->pyramid.reset();
        // Number and time keep rising even while the images run backwards, and overwrite the
        // values from the last use of this frame set.
        frameSet->frameNumber = step;
        frameSet->time = step / FRAME_RATE;
        return frameSet;
    }

    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &frameSet) const {
        return {frameSet, &rects, &predictor, nullptr};
    }

    odometry::Parameters parameters;
    // Seconds spent predicting, which the filter does in a real run.
    double predictionSeconds = 0;

private:
    void predict(const std::vector<cv::Point2f> &points, const tracker::Frame &from, const tracker::Frame &to,
        std::vector<cv::Point2f> &predicted) {
        const auto start = std::chrono::steady_clock::now();
        const Eigen::Matrix4d &fromPose = *static_cast<const Eigen::Matrix4d *>(from.auxiliary.get());
        const Eigen::Matrix4d worldToTarget =
            static_cast<const Eigen::Matrix4d *>(to.auxiliary.get())->inverse();
        // One prediction is written per point, in the same order, so that the result lines up with
        // the input.
        predicted.clear();
        for (const cv::Point2f &point : points) {
            Eigen::Vector3d ray, hit;
            Eigen::Vector2d pixel;
            int plane = 0;
            cv::Point2f guess = point;
            // The pixel becomes a ray, the ray is turned into the world and meets the room, and
            // the hit is projected into the target camera. Each step fills what the next one
            // reads, so the order matters; if one fails, the point's own position serves as the
            // guess.
            if (from.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray) &&
                room.intersect(fromPose.block<3, 1>(0, 3), fromPose.topLeftCorner<3, 3>() * ray, plane, hit) &&
                to.camera->rayToPixel((worldToTarget * hit.homogeneous()).head<3>(), pixel)) {
                guess = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
            }
            predicted.push_back(guess);
        }
        // Added up over calls, so that the report can show how much of the measured time went into
        // predicting.
        predictionSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    const synthetic::Room room;
    const std::vector<synthetic::RigCamera> rig;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    std::vector<tracker::OverlapRect> rects;
    tracker::FeaturePredictor predictor;
    int step = 0;
};

void trackerProcess(benchmark::State &state, bool stereo) {
    RoomSequence sequence(stereo);
    const auto tracker = tracker::Tracker::build(sequence.parameters);
    std::vector<tracker::Track> output;
    // Into steady state: the list full and the spacing settled.
    for (int warmUp = 0; warmUp < 3 * FRAMES; ++warmUp) tracker->process(sequence.input(sequence.next()), output);
    // Drops the time spent predicting during the warm-up, so that the mean below covers the timed
    // iterations alone.
    sequence.predictionSeconds = 0;
    double tracks = 0, stereoTracks = 0;
    for (auto _ : state) {
        // Prediction happens inside this call and is part of the measured time; predictionMs tells
        // how much to take off for the tracker's own share.
        tracker->process(sequence.input(sequence.next()), output);
        tracks += static_cast<double>(output.size());
        for (const tracker::Track &track : output) stereoTracks += tracker::isValid(track.status[1]) ? 1 : 0;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["tracks"] = tracks / iterations;
    state.counters["stereoTracks"] = stereoTracks / iterations;
    state.counters["predictionMs"] = 1e3 * sequence.predictionSeconds / iterations;
}

void BM_TrackerProcessStereo(benchmark::State &state) { trackerProcess(state, true); }
BENCHMARK(BM_TrackerProcessStereo)->Unit(benchmark::kMillisecond);

void BM_TrackerProcessMono(benchmark::State &state) { trackerProcess(state, false); }
BENCHMARK(BM_TrackerProcessMono)->Unit(benchmark::kMillisecond);

// The bare OpenCV calls a stereo frame needs at least, on the same images:
// both pyramids, 200 points by flow in time and across the pair, and FAST in
// the first image. What the tracker spends beyond this is its own.
void BM_OpenCvStereoFrameCalls(benchmark::State &state) {
    RoomSequence sequence(true);
    const odometry::TrackerParameters &p = sequence.parameters.tracker;
    const cv::Size window(p.flowWindow, p.flowWindow);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p.flowMaxIterations, p.flowEpsilon);
    auto fast = cv::FastFeatureDetector::create(p.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16);
    std::vector<cv::Point2f> points;
    // Each row holds 17 points, so the 200th falls in the twelfth row. The points are fixed: every
    // iteration starts the flow from this grid and not from where the last one ended.
    for (int y = 40; y < 440 && points.size() < 200; y += 27) {
        for (int x = 40; x < 712 && points.size() < 200; x += 41) points.emplace_back(x + 0.3f, y + 0.6f);
    }
    std::vector<cv::Mat> previous, left, right;
    std::vector<cv::Point2f> tracked, matched;
    std::vector<std::uint8_t> status;
    std::vector<float> errors;
    std::vector<cv::KeyPoint> corners;
    // The first iteration needs a pyramid of the frame before it, so one is built outside the
    // timed loop.
    cv::buildOpticalFlowPyramid(sequence.next()->frames[0]->bitmap->getOpenCvMat(), previous, window, p.pyramidLevels,
        true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    for (auto _ : state) {
        const auto frameSet = sequence.next();
        const cv::Mat &first = frameSet->frames[0]->bitmap->getOpenCvMat();
        cv::buildOpticalFlowPyramid(first, left, window, p.pyramidLevels, true, cv::BORDER_REFLECT_101,
            cv::BORDER_CONSTANT, true);
        cv::buildOpticalFlowPyramid(frameSet->frames[1]->bitmap->getOpenCvMat(), right, window, p.pyramidLevels, true,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        cv::calcOpticalFlowPyrLK(previous, left, points, tracked, status, errors, window, p.pyramidLevels, criteria, 0,
            p.flowMinEigenvalue);
        cv::calcOpticalFlowPyrLK(left, right, points, matched, status, errors, window, p.pyramidLevels, criteria, 0,
            p.flowMinEigenvalue);
        fast->detect(first, corners);
        // This frame's first pyramid becomes the earlier one of the next iteration without a copy;
        // the other is rebuilt there.
        std::swap(previous, left);
        benchmark::DoNotOptimize(corners.data());
    }
}
BENCHMARK(BM_OpenCvStereoFrameCalls)->Unit(benchmark::kMillisecond);

} // namespace
