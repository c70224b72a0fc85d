#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "test/odometry/slam_bridge_fixture.hpp"

namespace {

using slam_bridge::Bridge;
using slam_bridge::FakeSlam;
using slam::Slam;

// Every frame becomes an input that is completed, submitted and answered in
// the same call, with 200 stereo tracks to copy and range and a full trail of
// 20 poses to fill; the answer is the input's own key frame. The filter's
// prediction and trail step of each frame are part of the measure.
void configure(odometry::Parameters &p) {
    p.slam.delayFrames = 0;
    p.slam.waitForResultsFrames = 0;
    p.slam.keyframeCandidateInterval = 1;
    p.odometry.cameraTrailLength = 20;
}

void addTracks(Bridge &b) {
    for (int i = 0; i < 200; ++i) {
        tracker::Track track;
        track.id = 1 + i;
        track.camera = {0, 1};
        track.point = {tracker::Feature::Point{10.0f + i, 20.0f}, tracker::Feature::Point{8.0f + i, 20.0f}};
        b.trackerOutput.tracks.push_back(track);
    }
}

void warmUp(Bridge &b) {
    b.fake->record = false;
    addTracks(b);
    // Fill the trail first.
    for (int i = 0; i < 25; ++i) b.step();
}

void BM_MakeAndCompleteInput(benchmark::State &state) {
    Bridge b(configure);
    warmUp(b);
    for (auto _ : state) benchmark::DoNotOptimize(b.step());
    state.counters["stateSize"] = b.filter->getStateSize();
}
BENCHMARK(BM_MakeAndCompleteInput);

// As above, with each answer carrying 5 key frames of the trail and 500 map
// points: the difference is the cost of applying a result.
void BM_MakeCompleteAndApplyLargeResult(benchmark::State &state) {
    Bridge b(configure);
    b.fake->answer = [](const Slam::Input &input) {
        Slam::Result result = FakeSlam::ownKeyFrame(input);
        for (std::size_t k = 1; k < 5 && k < input.poseTrail.size(); ++k) {
            Slam::Result::KeyFrameOutput keyFrame;
            keyFrame.frameNumber = input.poseTrail[k].frameNumber;
            keyFrame.worldToCamera = input.poseTrail[k].worldToCamera;
            result.keyFrames.push_back(keyFrame);
        }
        for (int i = 0; i < 500; ++i) {
            Slam::Result::PointOutput point;
            point.id = i;
            point.trackId = i % 2 ? i : -1;
            point.position = {0.01 * i, 1.0, 2.0};
            point.links.push_back({0, static_cast<std::uint64_t>(i)});
            result.points.push_back(point);
        }
        return result;
    };
    warmUp(b);
    for (auto _ : state) benchmark::DoNotOptimize(b.step());
    state.counters["mapPoints"] = static_cast<double>(b.bridge->getSlamPoints().size());
}
BENCHMARK(BM_MakeCompleteAndApplyLargeResult);

} // namespace
