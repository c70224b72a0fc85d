#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/imu_pairing.hpp"
#include "odometry/imu_spike_filter.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "test/odometry/null_back_end.hpp"
#include "tracker/frame.hpp"
#include "util/parameters.hpp"

// Every allocation of the process is counted, to show that the IMU path stops
// allocating once its queues have grown.
namespace {
std::atomic<std::uint64_t> allocations{0};
}
void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts the samples and frames it is given; it estimates nothing.
struct CountingBackEnd : NullBackEnd {
    int processSample(odometry::SyncedSample &sample, odometry::Output &) override {
        samples++;
        if (!sample.frameSet) return 0;
        frames++;
        return 1;
    }

    std::uint64_t samples = 0;
    std::uint64_t frames = 0;
};

// The intake chain as the odometry control wires it: spike filters, pairing,
// then the synchroniser, processing inline.
struct Intake {
    explicit Intake(const odometry::Parameters &parameters)
        : gyroFilter(odometry::ImuAnomalyFilter::build(
              parameters.odometry.gyroSpikeThreshold, parameters.odometry.gyroSpikeCount)),
          accFilter(odometry::ImuAnomalyFilter::build(
              parameters.odometry.accSpikeThreshold, parameters.odometry.accSpikeCount)),
          pairing(odometry::ImuSampleSync::build(parameters)),
          sync(odometry::SampleSync::build(parameters,
              [this](odometry::SyncedSample &sample, const odometry::SampleSync::PoseSamples &,
                  const std::vector<odometry::SampleSync::Trigger> &) {
                  odometry::Output output;
                  return backEnd.processSample(sample, output) != 0 || backEnd.frames > 0;
              })) {}

    void addGyro(double t, const Eigen::Vector3d &value) {
        gyroFilter->add(t, value);
        bool added = false;
        while (gyroFilter->pop(t, scratch)) {
            pairing->addLeader(t, scratch);
            added = true;
        }
        if (added) drainPairs();
    }
    void addAcc(double t, const Eigen::Vector3d &value) {
        accFilter->add(t, value);
        bool added = false;
        while (accFilter->pop(t, scratch)) {
            pairing->addFollower(t, scratch);
            added = true;
        }
        if (added) drainPairs();
    }
    void drainPairs() {
        while (pairing->pop(pair)) sync->addImu(pair);
    }
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) { sync->addFrames(std::move(frameSet)); }

    CountingBackEnd backEnd;
    std::unique_ptr<odometry::ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<odometry::ImuAnomalyFilter> accFilter;
    std::unique_ptr<odometry::ImuSampleSync> pairing;
    std::unique_ptr<odometry::SampleSync> sync;
    Eigen::Vector3d scratch;
    odometry::ImuPair pair;
};

// One gyroscope and one accelerometer sample at 200 Hz, with a frame every
// tenth pair; frames are added ahead of the IMU, as a camera's are.
class Stream {
public:
    Stream() {
        for (auto &frameSet : frameSets) frameSet = std::make_shared<tracker::FrameSet>();
    }

    template <class Target>
    void step(Target &target) {
        const double t = k * dt;
        if (k % 10 == 0) {
            // Frame sets are reused as a pool would; at most three are queued at once.
            const std::shared_ptr<tracker::FrameSet> &frameSet = frameSets[(k / 10) % frameSets.size()];
            frameSet->time = t + 0.1;
            target.addFrameSet(frameSet);
        }
        target.addGyro(t, rate);
        target.addAcc(t, force);
        ++k;
    }

    // Warms the queues up, then times one step per iteration and counts its allocations.
    template <class Target>
    void measure(benchmark::State &state, Target &target) {
        for (int warm = 0; warm < 1000; ++warm) step(target);
        const std::uint64_t allocationsBefore = allocations.load();
        for (auto _ : state) step(target);
        state.counters["allocations/pair"] =
            benchmark::Counter(double(allocations.load() - allocationsBefore), benchmark::Counter::kAvgIterations);
    }

private:
    static constexpr double dt = 1.0 / 200;
    const Eigen::Vector3d rate{0.01, -0.02, 0.03};
    const Eigen::Vector3d force{0.1, 0.2, 9.81};
    std::array<std::shared_ptr<tracker::FrameSet>, 8> frameSets;
    std::uint64_t k = 0;
};

// The stream through the whole intake chain to the back end.
void BM_ImuPairThroughIntake(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    parameters.odometry.gyroSpikeFilter = true;
    parameters.odometry.accSpikeFilter = true;
    Intake intake(parameters);
    Stream().measure(state, intake);
    state.counters["samples"] = double(intake.backEnd.samples);
    state.counters["frames"] = double(intake.backEnd.frames);
}
BENCHMARK(BM_ImuPairThroughIntake);

// A back end that tracks from its first sample and answers each frame with
// an output, so that Control judges and delivers one output per frame.
struct TrackingBackEnd : NullBackEnd {
    int processSample(odometry::SyncedSample &sample, odometry::Output &output) override {
        time = sample.time;
        if (!sample.frameSet) return 0;
        output.status = 2;
        return 1;
    }
    bool getTime(double &t) const override {
        t = time;
        return true;
    }

    double time = 0;
};

// The same stream through the odometry control, processing inline: spike
// filters, pairing, synchroniser, then the back end and the delivery of each
// frame's output.
void BM_ImuPairThroughControl(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    parameters.odometry.gyroSpikeFilter = true;
    parameters.odometry.accSpikeFilter = true;
    odometry::Control::BackEndFactory factory;
    factory.build = [] { return std::make_unique<TrackingBackEnd>(); };
    factory.rebuild = [](std::unique_ptr<odometry::BackEnd>) { return std::make_unique<TrackingBackEnd>(); };
    std::uint64_t outputs = 0;
    const std::unique_ptr<odometry::Control> control =
        odometry::Control::build(parameters, [&outputs](const odometry::Output &) { outputs++; }, factory);
    Stream().measure(state, *control);
    state.counters["outputs"] = double(outputs);
}
BENCHMARK(BM_ImuPairThroughControl);

} // namespace
