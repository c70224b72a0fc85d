#ifndef VEXOLAN_REPLAY_REPLAY_OUTPUT_HPP
#define VEXOLAN_REPLAY_REPLAY_OUTPUT_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "replay/auxiliary_camera.hpp"
#include "replay/video_input.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/replay.hpp"

namespace tracker {
class Frame;
class FrameSet;
struct Undistorter;
} // namespace tracker

// Hands the engine's outputs to the replay's callbacks: measures the latency of
// tagged inputs, and for the extended callback attaches the frames the output
// was computed from (copied into pools of its own) and the auxiliary colour
// video's frame. deliver() runs on the engine's output thread,
// addFrameSet() on the thread that processes frame sets.
class ReplayOutputDelivery {
public:
    // latencyStatistics may be null (timing off) and must outlive the delivery.
    ReplayOutputDelivery(const odometry::TrackerParameters &tracker, std::unique_ptr<VideoInput> auxiliaryVideo,
        AuxiliaryCamera auxiliary, util::TimingStatistics *latencyStatistics);
    ~ReplayOutputDelivery();

    void setOutputCallback(vexolan::Replay::OutputCallback callback);
    void setExtendedOutputCallback(vexolan::Replay::ExtendedOutputCallback callback);
    bool hasExtendedOutputCallback() const;
    bool hasAuxiliaryVideo() const { return auxiliaryVideo != nullptr; }

    // Set by the dispatcher: features arrive with depth in camera 0's record (no colour frame is attached).
    void setDepthOnlyInput() { depthOnlyInput = true; }
    // Set by the dispatcher: the depth it feeds is aligned to camera 0.
    void setAlignedDepthInput() { alignedDepthInput = true; }

    // A tagged input dispatched at wallTime (steady clock, seconds) whose output is awaited.
    void addLatencyEntry(int tag, double wallTime);
    // Keeps the 5 newest frame sets the engine has processed.
    void addFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
    void deliver(std::shared_ptr<const vexolan::VioOutput> output);

    // A copy of the bitmap in a pooled buffer of its colour format. Past 100
    // buffers held at once the copy is not pooled, with a warning the first time.
    // For the output thread (one thread at a time).
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &bitmap);

private:
    // Copy buffers of one colour format; a buffer is free when only the pool holds it.
    struct BitmapPool {
        std::vector<std::shared_ptr<util::Bitmap>> buffers;
        // Index of the buffer handed out last.
        std::size_t cursor = 0;
    };

    // A tagged input awaiting its output.
    struct LatencyEntry {
        std::int32_t tag;
        // Steady clock, seconds.
        double wallTime;
    };

    void recordLatency(int tag);
    void appendAuxiliaryFrame(const vexolan::VioOutput &output, std::vector<std::shared_ptr<const vexolan::Frame>> &frames);
    void appendFrameSetFrames(const vexolan::VioOutput &output, std::vector<std::shared_ptr<const vexolan::Frame>> &frames);

    const odometry::TrackerParameters &tracker;
    util::TimingStatistics *latencyStatistics;

    // Guards the two callbacks, which the caller may set while outputs flow.
    mutable std::mutex callbackMutex;
    std::shared_ptr<const vexolan::Replay::OutputCallback> outputCallback;
    std::shared_ptr<const vexolan::Replay::ExtendedOutputCallback> extendedOutputCallback;

    // The auxiliary colour video and its camera; used on the output thread only.
    std::unique_ptr<VideoInput> auxiliaryVideo;
    AuxiliaryCamera auxiliary;
    // Next auxiliary frame to read, counted from 1.
    int auxiliaryFrameCounter = 1;
    // Built on the first distorted auxiliary frame.
    std::unique_ptr<tracker::Undistorter> auxiliaryUndistorter;
    std::shared_ptr<const vexolan::Camera> undistortedAuxiliaryCamera;

    std::atomic<bool> depthOnlyInput{false};
    std::atomic<bool> alignedDepthInput{false};

    // Guards frameSets; never held together with latencyMutex or during a callback.
    std::mutex frameSetMutex;
    // Oldest first, at most 5.
    std::deque<std::shared_ptr<const tracker::FrameSet>> frameSets;
    // Guards latencyQueue.
    std::mutex latencyMutex;
    std::deque<LatencyEntry> latencyQueue;

    // By colour format; used on the output thread only.
    std::map<int, BitmapPool> bitmapPools;
    // The copies stopped being pooled once already.
    bool unpooledWarningPrinted = false;
    // Reused list of a frame set's tracking frames.
    std::vector<const tracker::Frame *> trackingFrames;
};

#endif
