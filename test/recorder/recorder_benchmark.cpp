#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recorder/recorder.hpp"
#include "test/recorder/recorder_fixtures.hpp"

namespace {

using test_support::TemporaryFolder;

// The caller's cost of one accelerometer sample: the line is queued, not written.
void BM_RecordAccCaller(benchmark::State &state) {
    TemporaryFolder folder("vexolan_recorder_benchmark");
    auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
    double t = 0;
    for (auto _ : state) {
        recorder->recordAcc(t, {0.1, -0.2, 9.81});
        t += 0.005;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAccCaller);

// Lines written per second by the worker: 10,000 samples queued, then the
// recorder's destruction waits until all of them are on disk.
void BM_RecordAccWorker(benchmark::State &state) {
    constexpr int lines = 10000;
    TemporaryFolder folder("vexolan_recorder_benchmark");
    for (auto _ : state) {
        auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
        for (int i = 0; i < lines; ++i) recorder->recordAcc(i * 0.005, {0.1, -0.2, 9.81});
        recorder.reset();
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_RecordAccWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 752x480 grey stereo pair through two encoder processes: the caller
// waits while an encoder's pipe is full, so this is the encoders' pace.
void recordStereo(benchmark::State &state, const std::string &encoder) {
    constexpr int width = 752, height = 480;
    std::vector<std::uint8_t> left(width * height), right(width * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            left[y * width + x] = static_cast<std::uint8_t>(128 + 100 * std::sin(0.05 * x) * std::cos(0.07 * y));
            right[y * width + x] = static_cast<std::uint8_t>(128 + 100 * std::sin(0.05 * x + 0.3) * std::cos(0.07 * y));
        }
    }
    TemporaryFolder folder("vexolan_recorder_benchmark");
    auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(false, encoder));
    // The first pair starts the two encoder processes; the loop measures the steady state.
    recorder->recordStereoFrame(0, width, height, left.data(), right.data(), nullptr, nullptr,
        vexolan::ColorFormat::GRAY, 30);
    double t = 1.0 / 30;
    for (auto _ : state) {
        recorder->recordStereoFrame(t, width, height, left.data(), right.data(), nullptr, nullptr,
            vexolan::ColorFormat::GRAY, 30);
        t += 1.0 / 30;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_RecordStereoFrameLossless(benchmark::State &state) { recordStereo(state, "ffv1"); }
void BM_RecordStereoFrameDefaultEncoder(benchmark::State &state) { recordStereo(state, "libx264 -crf 15"); }
BENCHMARK(BM_RecordStereoFrameLossless)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordStereoFrameDefaultEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's cost of a frame set of two feature-only frames with 200 FREAK descriptors each.
void BM_RecordFrameSet(benchmark::State &state) {
    constexpr int count = 200;
    std::vector<vexolan::InputFreakDescriptor> descriptors(count);
    std::vector<vexolan::MonocularFeature> features(count);
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 64; ++b) descriptors[i].descriptor[b] = static_cast<std::uint8_t>(i * 7 + b);
        descriptors[i].x = static_cast<float>(i % 40) * 18.5f;
        descriptors[i].y = static_cast<float>(i / 40) * 90.25f;
        descriptors[i].level = i % 4;
        features[i] = {i, descriptors[i].x, descriptors[i].y};
    }
    const vexolan::InputFreakDescriptorList list{descriptors.data(), descriptors.size()};
    vexolan::InputFrame frames[2] = {};
    for (vexolan::InputFrame &frame : frames) {
        frame = {nullptr, 752, 480, 0, vexolan::ColorFormat::GRAY, false, 1.0f, features.data(), features.size(), &list,
            vexolan::InputFrame::FREAK_DESCRIPTORS};
    }
    TemporaryFolder folder("vexolan_recorder_benchmark");
    auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
    double t = 0;
    for (auto _ : state) {
        recorder->recordFrameSet({frames, 2, t, 0}, 30);
        t += 1.0 / 30;
    }
    state.SetItemsProcessed(state.iterations());
}
// Bounded: every queued frame set holds its descriptor records until the worker writes them.
BENCHMARK(BM_RecordFrameSet)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
