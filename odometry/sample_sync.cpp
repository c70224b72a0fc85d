#include "odometry/sample_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tracker/frame.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/rate_estimator.hpp"
#include "util/system.hpp"
#include "util/thread_failure.hpp"
#include "util/time.hpp"

namespace odometry {
namespace {

// Seconds. An auxiliary sample joins a sample or frame whose time lies in
// [sample time, sample time + window]; lidar scans older than their limit are dropped.
constexpr double altitudeWindow = 1.0;
constexpr double vpsWindow = 5.0;
constexpr double gnssWindow = 0.1;
constexpr double lidarMaxAge = 3.0;
// Seconds: gaps and offsets worth a warning.
constexpr double imuGapWarning = 0.1;
constexpr double frameImuOffsetWarning = 0.05;

void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

struct GnssElement {
    double time;
    // Local east-north-up, metres.
    Eigen::Vector3d position;
    Eigen::Matrix3d covariance;
};

struct AltitudeElement {
    double time;
    float altitude;
};

struct VpsElement {
    // Seconds, as given: the time shift is taken off when the element is attached.
    double time;
    std::vector<VpsMatch> matches;
};

struct FrameEntry {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The set's time as given, seconds, kept beside it for the heap's comparisons.
    double time;
};

// A min-heap by the element's time, in a vector that keeps its storage.
template <class T, class Allocator = std::allocator<T>>
class TimeHeap {
public:
    bool empty() const { return items.empty(); }
    std::size_t size() const { return items.size(); }
    const T &earliest() const { return items.front(); }
    void push(T item) {
        items.push_back(std::move(item));
        std::push_heap(items.begin(), items.end(), later);
    }
    T popEarliest() {
        std::pop_heap(items.begin(), items.end(), later);
        T item = std::move(items.back());
        items.pop_back();
        return item;
    }

private:
    static bool later(const T &a, const T &b) { return a.time > b.time; }
    std::vector<T, Allocator> items;
};

// Counts the drops of one queue; warns at the first drop and then at every
// capacity-th, so a steady overflow does not flood the output.
class DropCounter {
public:
    explicit DropCounter(const char *queueName) : queueName(queueName) {}
    void count(std::uint64_t capacity) {
        if (drops % capacity == 0) util::warn("dropping %s", queueName);
        drops++;
    }

private:
    const char *queueName;
    std::uint64_t drops = 0;
};

// Drops the oldest element of a deque, or the earliest of a heap, beyond a
// capacity; 0 is unbounded.
template <class T>
void limit(std::deque<T> &queue, std::uint64_t capacity, DropCounter &counter) {
    if (capacity == 0 || queue.size() <= capacity) return;
    queue.pop_front();
    counter.count(capacity);
}
template <class Heap>
void limit(Heap &queue, std::uint64_t capacity, DropCounter &counter) {
    if (capacity == 0 || queue.size() <= capacity) return;
    queue.popEarliest();
    counter.count(capacity);
}

bool inWindow(double t, double start, double window) { return start <= t && t <= start + window; }

class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Parameters &parameters, ProcessingCallback callback)
        : parameters(parameters.odometry), callback(std::move(callback)), useThread(parameters.odometry.vioThread) {
        if (useThread) thread = std::thread([this] { run(); });
    }

    ~SampleSyncImplementation() override {
        stopThread();
        // Nobody is left to throw it to: said once, here, unless another error
        // is on its way out, which is the one to read.
        if (std::uncaught_exceptions() > 0) return;
        try {
            failure.rethrowOnce();
        } catch (const std::exception &error) {
            util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
        } catch (...) {
            util::printError("Vexolan ERROR: unknown error\n");
        }
    }

    void finish() final {
        stopThread();
        failure.rethrowOnce();
    }

    void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) final {
        if (refuseAfterFailure()) return;
        std::unique_lock<std::mutex> lock(mutex);
        const std::uint64_t capacity = parameters.frameQueueSize;
        if (parameters.blockingReplay && useThread) {
            while (!stop && capacity != 0 && frames.size() >= capacity) {
                if (!isReady()) {
                    // Nothing queued can be processed, so waiting would never end.
                    util::warn("dropping frame instead of blocking to avoid deadlock");
                    frames.popEarliest();
                }
                lock.unlock();
                idle();
                lock.lock();
            }
        }
        const double time = frameSet->time;
        if (time == lastRawFrameTime) {
            util::warn("Received frame with duplicate timestamp (%f s), discarding it", time);
            return;
        }
        lastRawFrameTime = time;
        // The set keeps its time as given until it is attached to a sample: the
        // time shift, which the processing thread updates after every sample, is
        // taken off then, so that the shift a frame receives does not depend on
        // how far processing has come when the frame arrives.
        const double shifted = time - timeShift;

        if (capacity != 0 && frames.size() >= capacity) {
            warnFrameDrop(shifted);
            keepEverySecondFrame();
            frameDropEvents++;
        }
        checkInputRate(shifted);
        const std::uint64_t number = frameCount++;
        frameSet->frameNumber = static_cast<std::int32_t>(number);
        if (parameters.limitFrameRate) limitFrameRate(shifted, number);
        frames.push({std::move(frameSet), time});
    }

    void addImu(const ImuPair &pair) final {
        if (refuseAfterFailure()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const double gap = pair.time - newestImuTime;
            if (!imu.empty() && gap > imuGapWarning) {
                util::warn("Large time gap between IMU samples: %.4fs\n"
                           "  Gaps in IMU data may cause frame drops and degrade VIO accuracy.",
                    gap);
            }
            newestImuTime = imu.empty() ? pair.time : std::max(newestImuTime, pair.time);
            imu.push(pair);
            // Before the first frame only the newest pairs wait for it. Trimming
            // here rather than on the processing thread keeps the same pairs
            // whether or not a "vio" thread lags behind the input.
            if (parameters.syncImuWithFrames && frameCount == 0 && keptBeforeFirstFrameExceeded()) imu.popEarliest();
        }
        if (!useThread) processInline();
    }

    void addGnss(double t, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) final {
        if (refuseAfterFailure()) return;
        std::lock_guard<std::mutex> lock(mutex);
        gnss.push_back({t, position, covariance});
        limit(gnss, parameters.auxiliaryQueueSize, gnssDrops);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) final {
        if (refuseAfterFailure()) return;
        std::lock_guard<std::mutex> lock(mutex);
        lidar.push_back(std::move(sample));
        limit(lidar, parameters.lidarQueueSize, lidarDrops);
    }

    void addAltitude(double t, float altitude) final {
        if (refuseAfterFailure()) return;
        std::lock_guard<std::mutex> lock(mutex);
        altitudes.push_back({t, altitude});
        limit(altitudes, parameters.auxiliaryQueueSize, altitudeDrops);
    }

    void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) final {
        if (refuseAfterFailure()) return;
        VpsElement element{t, {}};
        element.matches.reserve(matches.size());
        for (const vexolan::CameraRayTo3DMatch &match : matches) {
            element.matches.push_back({Eigen::Vector3d(match.ray.x, match.ray.y, match.ray.z),
                Eigen::Vector3d(match.point.x, match.point.y, match.point.z)});
        }
        std::lock_guard<std::mutex> lock(mutex);
        vps.push_back(std::move(element));
        limit(vps, parameters.auxiliaryQueueSize, vpsDrops);
    }

    void addTrigger(double t, int tag) final {
        if (refuseAfterFailure()) return;
        std::lock_guard<std::mutex> lock(mutex);
        triggerQueue.push({t, tag});
        limit(triggerQueue, parameters.triggerQueueSize, triggerDrops);
    }

    void addPoses(const PoseSample &sample) final {
        if (refuseAfterFailure()) return;
        std::lock_guard<std::mutex> lock(mutex);
        poseQueue.push(sample);
        limit(poseQueue, parameters.auxiliaryQueueSize, poseDrops);
    }

    void setTimeShift(double shift) final {
        std::lock_guard<std::mutex> lock(mutex);
        timeShift = shift;
    }

    void enqueue(std::function<void()> task, bool wait) final {
        if (refuseAfterFailure()) return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (pendingTask && !failure.failed()) {
                lock.unlock();
                idle();
                lock.lock();
            }
            if (failure.failed()) {
                lock.unlock();
                failure.rethrowOnce();
                return;
            }
            pendingTask = std::move(task);
        }
        if (!useThread) processInline();
        if (!wait) return;
        // The task runs with the lock held, so an empty slot means it has finished.
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!pendingTask) return;
            }
            // A thread that failed runs no task: its error is what the caller gets.
            failure.rethrowOnce();
            idle();
        }
    }

private:
    void stopThread() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        thread.join();
    }

    // After the "vio" thread failed, an input throws its error the first time
    // and is dropped afterwards: nothing would process it.
    bool refuseAfterFailure() {
        if (!failure.failed()) return false;
        failure.rethrowOnce();
        return true;
    }

    // Kept for the input side; the thread stops, and whatever waits for it
    // (a blocking frame input, a task) stops waiting.
    void stopAfterFailure(std::exception_ptr error) {
        failure.keep(std::move(error));
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        pendingTask = nullptr;
    }

    void run() {
        try {
            util::setThreadName("vio");
            if (!parameters.cpuAffinity.empty()) util::setCpuAffinity(parameters.cpuAffinity);
            while (true) {
                bool stopping = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stopping = stop;
                }
                if (processOne()) continue;
                // Asked to stop, the thread first finishes what it was handed, as
                // inline processing would have: an engine destroyed right after
                // its last input (a replay's end) still makes the outputs of
                // every sample that could be assembled.
                if (stopping) return;
                idle();
            }
        } catch (...) {
            // Nobody could catch it here: the input side throws it.
            stopAfterFailure(std::current_exception());
        }
    }

    // Several caller threads may process inline; one at a time keeps the
    // samples in order and the scratch record to one user.
    void processInline() {
        std::lock_guard<std::mutex> processing(processingMutex);
        while (processOne()) {
        }
    }

    bool processOne() {
        bool hadStarted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!assemble(hadStarted)) return false;
        }
        const bool hasOutput = callback(sample, poses, triggers);
        if (!hadStarted && hasOutput) {
            std::lock_guard<std::mutex> lock(mutex);
            outputsStarted = true;
        }
        return true;
    }

    // Whether the earliest IMU pair may be taken out: two pairs are queued and
    // the earliest is older than the reorder delay. Called with the lock held.
    bool imuReady() const {
        return imu.size() >= 2 && imu.earliest().time <= newestImuTime - static_cast<double>(parameters.imuLag);
    }

    // More pairs than those kept before the first frame are queued, and the
    // earliest may be taken out. Called with the lock held.
    bool keptBeforeFirstFrameExceeded() const {
        const int keptBeforeFirstFrame = parameters.imuSamplesBeforeFirstFrame;
        return keptBeforeFirstFrame >= 0 && imu.size() > static_cast<std::size_t>(keptBeforeFirstFrame) && imuReady();
    }

    // The earliest queued frame's time with the current time shift taken off.
    double earliestFrameTime() const { return frames.earliest().time - timeShift; }

    // Whether a synchronised sample can be assembled now. Called with the lock held.
    bool isReady() const {
        if (!imuReady()) return false;
        if (!parameters.syncImuWithFrames) return true;
        if (frameCount == 0 && keptBeforeFirstFrameExceeded()) return true;
        if (parameters.imuQueueMaxSize != 0 && imu.size() >= parameters.imuQueueMaxSize) return true;
        return !frames.empty() && newestImuTime >= earliestFrameTime();
    }

    // Fills the scratch sample, pose and trigger lists; false when nothing was
    // assembled. Runs a pending task first. Called with the lock held.
    bool assemble(bool &hadStarted) {
        resetScratch();
        hadStarted = outputsStarted;
        if (pendingTask) {
            std::function<void()> task = std::move(pendingTask);
            pendingTask = nullptr;
            task();
        }
        if (!isReady()) return false;

        const std::uint64_t imuLimit = parameters.imuQueueMaxSize;
        if (imuLimit != 0 && imu.size() >= imuLimit) {
            if (imuOverflows % imuLimit == 0) util::warn("IMU buffer max size exceeded, not waiting for more frames");
            imuOverflows++;
        }
        const ImuPair pair = imu.popEarliest();
        // Before the first frame only the newest pairs wait for it.
        const int keptBeforeFirstFrame = parameters.imuSamplesBeforeFirstFrame;
        if (frameCount == 0 && keptBeforeFirstFrame >= 0 && imu.size() >= static_cast<std::size_t>(keptBeforeFirstFrame)) {
            return false;
        }
        sample.time = pair.time;
        sample.accelerometerTime = pair.accelerometerTime;
        sample.gyroscope = pair.gyroscope;
        sample.accelerometer = pair.accelerometer;

        attachAltitude();
        if (attachFrame()) {
            const double frameTime = sample.frameSet->time;
            attachLidar();
            attachVps(frameTime);
            attachGnss(frameTime);
            while (!poseQueue.empty() && poseQueue.earliest().time <= frameTime) {
                poses.push_back(poseQueue.popEarliest());
            }
            if (parameters.limitFrameRate) processedFrameRate.add(sample.time);
        }
        // Triggers wait until the back end can answer them.
        if (hadStarted) {
            while (!triggerQueue.empty() && triggerQueue.earliest().time <= sample.time) {
                triggers.push_back(triggerQueue.popEarliest());
            }
        }
        return true;
    }

    void resetScratch() {
        poses.clear();
        triggers.clear();
        sample.frameSet.reset();
        sample.hasGnss = false;
        sample.hasAltitude = false;
        sample.hasVps = false;
        sample.vpsMatches.clear();
        sample.lidarSamples.clear();
    }

    void attachAltitude() {
        bool matched = false;
        for (const AltitudeElement &element : altitudes) {
            if (!inWindow(sample.time, element.time, altitudeWindow)) continue;
            sample.hasAltitude = true;
            sample.altitudeTime = element.time;
            sample.altitude = element.altitude;
            matched = true;
        }
        if (matched) altitudes.clear();
    }

    // A frame joins the pair it is strictly nearest to; on a tie it waits for
    // the later pair. It takes the time shift in force now, which only the
    // samples processed before this one have set.
    bool attachFrame() {
        if (frames.empty()) return false;
        const double frameTime = earliestFrameTime();
        if (std::abs(frameTime - sample.time) >= std::abs(frameTime - imu.earliest().time)) return false;
        sample.frameSet = frames.popEarliest().frameSet;
        sample.frameSet->time = frameTime;
        return true;
    }

    void attachLidar() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lidar.size(); ++i) {
            std::shared_ptr<util::LidarSample> &scan = lidar[i];
            if (scan->time > sample.time) {
                lidar[kept++] = std::move(scan);
            } else if (sample.time <= scan->time + lidarMaxAge) {
                sample.lidarSamples.push_back(std::move(scan));
            } else {
                util::warn("discarding lidar sample at %f", scan->time);
            }
        }
        lidar.resize(kept);
    }

    void attachVps(double frameTime) {
        bool matched = false;
        for (const VpsElement &element : vps) {
            const double elementTime = element.time - timeShift;
            if (!inWindow(frameTime, elementTime, vpsWindow)) continue;
            sample.hasVps = true;
            sample.vpsTime = elementTime;
            // Assigning keeps the scratch vector's storage.
            sample.vpsMatches.assign(element.matches.begin(), element.matches.end());
            matched = true;
        }
        if (matched) vps.clear();
    }

    void attachGnss(double frameTime) {
        bool matched = false;
        for (const GnssElement &element : gnss) {
            if (!inWindow(frameTime, element.time, gnssWindow)) continue;
            sample.hasGnss = true;
            sample.gnssTime = element.time;
            sample.gnssPosition = element.position;
            sample.gnssCovariance = element.covariance;
            matched = true;
        }
        if (matched) gnss.clear();
    }

    void warnFrameDrop(double frameTime) {
        std::string message = util::format("Dropping frames!\n"
                                           "  VIO may be running too slow, data is being input too fast, or IMU "
                                           "samples are missing / time-offset from frames. (buffer size %zu)",
            frames.size());
        if (frameTime - newestImuTime > frameImuOffsetWarning) {
            message += util::format("\n  Frames are ahead of IMU by %.4fs", frameTime - newestImuTime);
        } else if (newestImuTime - frameTime > frameImuOffsetWarning) {
            message += util::format("\n  IMU is ahead of frames by %.4fs", newestImuTime - frameTime);
        }
        util::warn("%s", message.c_str());
    }

    // Keeps the 1st, 3rd, 5th, ... queued frame in time order.
    void keepEverySecondFrame() {
        frameScratch.clear();
        while (!frames.empty()) frameScratch.push_back(frames.popEarliest());
        for (std::size_t i = 0; i < frameScratch.size(); i += 2) frames.push(std::move(frameScratch[i]));
        frameScratch.clear();
    }

    void checkInputRate(double frameTime) {
        const double now = util::currentTimeSeconds();
        if (frameCount == 0) {
            firstFrameTime = frameTime;
            firstFrameWallTime = now;
            return;
        }
        if (frameDropEvents == 0 || inputTooFastWarned || frameCount % 5 != 0) return;
        const double wallSpan = now - firstFrameWallTime;
        if (wallSpan <= 0) return;
        const double ratio = (frameTime - firstFrameTime) / wallSpan;
        if (ratio > 2) {
            util::warn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.\n"
                       "  If you are playing back data from the disk, please add delay between inputs, or set the "
                       "parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.",
                ratio);
            inputTooFastWarned = true;
        }
    }

    // Skips frames in proportion to how far processing lags behind the input.
    void limitFrameRate(double frameTime, std::uint64_t number) {
        inputFrameRate.add(frameTime);
        if (frames.size() <= 2) return;
        const float inputRate = inputFrameRate.rate();
        const float processedRate = processedFrameRate.rate();
        if (inputRate <= 0 || processedRate <= 0) return;
        const float lag = (1.0f - processedRate / inputRate) * 1.1f;
        if (lag <= 0) return;
        const auto n = static_cast<std::uint64_t>(std::ceil(1.0f / lag));
        if (number % n != 0) return;
        frames.popEarliest();
        util::warn("Dropping frames! VIO is running too slow or data is being input too fast. (warning from frame "
                   "rate limiter)");
    }

    const OdometryParameters parameters;
    const ProcessingCallback callback;
    const bool useThread;
    // What ended the "vio" thread's processing.
    util::ThreadFailure failure;
    std::thread thread;
    // Held by inline processing for a whole run of samples.
    std::mutex processingMutex;

    // Guards everything below.
    std::mutex mutex;
    bool stop = false;
    // The processing callback has reported an output.
    bool outputsStarted = false;
    // The single task slot.
    std::function<void()> pendingTask;
    // Seconds, subtracted from frame and VPS times when they are attached to a sample.
    double timeShift = 0;
    // Frames accepted so far, duplicates excluded.
    std::uint64_t frameCount = 0;
    // Greatest IMU pair time received, seconds.
    double newestImuTime = -1.0;
    bool inputTooFastWarned = false;
    // Times the frame queue overflowed.
    std::uint64_t frameDropEvents = 0;
    // Shifted time and steady-clock time of the first accepted frame.
    double firstFrameTime = -1.0;
    double firstFrameWallTime = -1.0;
    // Time of the last frame before the shift; no real frame has the smallest positive double.
    double lastRawFrameTime = std::numeric_limits<double>::min();
    DropCounter lidarDrops{"lidarSamples"};
    DropCounter poseDrops{"poseSamples"};
    DropCounter gnssDrops{"gnssSamples"};
    DropCounter altitudeDrops{"altitudeSamples"};
    DropCounter vpsDrops{"vpsSamples"};
    DropCounter triggerDrops{"triggers"};
    std::uint64_t imuOverflows = 0;
    // The queues: deques in arrival order, heaps by time.
    std::deque<GnssElement> gnss;
    std::deque<std::shared_ptr<util::LidarSample>> lidar;
    std::deque<AltitudeElement> altitudes;
    std::deque<VpsElement> vps;
    TimeHeap<ImuPair> imu;
    TimeHeap<FrameEntry> frames;
    TimeHeap<Trigger> triggerQueue;
    TimeHeap<PoseSample, Eigen::aligned_allocator<PoseSample>> poseQueue;
    util::RateEstimator inputFrameRate;
    util::RateEstimator processedFrameRate;
    std::vector<FrameEntry> frameScratch;

    // Touched only by the processing thread.
    SyncedSample sample;
    PoseSamples poses;
    std::vector<Trigger> triggers;
};

} // namespace

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::build(const Parameters &parameters, ProcessingCallback callback) {
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

} // namespace odometry
