/*
 * Collects timing values per label and keeps a process-wide table of such collectors. record()
 * fills the maps that the getters copy from, under the collector's own mutex, while a second mutex
 * guards only the table's shared pointers. The slots are null until createGlobalTimers() runs, and
 * a caller that fetched a collector before a replacement goes on recording into the old one.
 */
#include "util/timing_statistics.hpp"

#include <array>
#include <utility>

namespace util {

TimingStatistics::TimingStatistics(std::string name, bool perFrameEnabled)
    : perFrameEnabled(perFrameEnabled), name(std::move(name)) {}

void TimingStatistics::record(const std::string &label, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    lastValues[label] = value;
    Total &total = totals[label];
    total.sum += value;
    total.count += 1;
    if (!perFrameEnabled) return;
    samples[label].push_back(value);
    std::vector<double> &series = perFrame[label];
    // A label's series starts at its first value, not at frame 0. Recording 2 and 3, calling
    // nextFrame(), then recording 4 gives {5, 4}.
    if (series.empty()) series.push_back(0);
    series.back() += value;
}

void TimingStatistics::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frameCount += 1;
    if (!perFrameEnabled) return;
    // Labels not yet recorded get no entry here. A known label that stays silent in a frame keeps
    // its 0, which holds later frames in step.
    for (auto &entry : perFrame) entry.second.push_back(0);
}

double TimingStatistics::getFrameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frameCount;
}

std::vector<std::string> TimingStatistics::getLabels() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> labels;
    // totals is filled whether or not per-frame series are enabled, so it knows every label. The
    // hash map gives them in no fixed order.
    for (const auto &entry : totals) labels.push_back(entry.first);
    return labels;
}

double TimingStatistics::getLastValue(const std::string &label) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = lastValues.find(label);
    return it == lastValues.end() ? 0 : it->second;
}

double TimingStatistics::getSum(const std::string &label) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = totals.find(label);
    return it == totals.end() ? 0 : it->second.sum;
}

double TimingStatistics::getCount(const std::string &label) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = totals.find(label);
    return it == totals.end() ? 0 : it->second.count;
}

std::vector<double> TimingStatistics::getSamples(const std::string &label) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = samples.find(label);
    return it == samples.end() ? std::vector<double>() : it->second;
}

std::vector<double> TimingStatistics::getPerFrame(const std::string &label) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perFrame.find(label);
    return it == perFrame.end() ? std::vector<double>() : it->second;
}

namespace {

// Must equal the number of GlobalTimer enumerators, whose values 0 to 4 index the array.
constexpr int GLOBAL_TIMER_COUNT = 5;

struct GlobalTimers {
    std::mutex mutex;
    std::array<std::shared_ptr<TimingStatistics>, GLOBAL_TIMER_COUNT> timers;
};

GlobalTimers &globalTimers() {
    // Built on first use, which the language makes thread-safe.
    static GlobalTimers instance;
    return instance;
}

} // namespace

const char *globalTimerName(GlobalTimer timer) {
    switch (timer) {
    case GlobalTimer::VIO_FUNCTIONS: return "VIO functions";
    case GlobalTimer::VIO_TOTAL: return "VIO total";
    case GlobalTimer::SLAM: return "SLAM";
    case GlobalTimer::RECONSTRUCTION: return "Reconstruction";
    case GlobalTimer::AUTO_EXPOSURE: return "Auto exposure";
    }
    return "";
}

std::shared_ptr<TimingStatistics> globalTimer(GlobalTimer timer) {
    GlobalTimers &globals = globalTimers();
    std::lock_guard<std::mutex> lock(globals.mutex);
    // The pointer is copied while the lock is held, so a concurrent replacement cannot free the
    // collector first.
    return globals.timers[static_cast<int>(timer)];
}

void createGlobalTimers(bool perFrameEnabled) {
    // Declared before the lock: after the swap it holds the old timers, and it releases them only
    // once the mutex is unlocked.
    std::array<std::shared_ptr<TimingStatistics>, GLOBAL_TIMER_COUNT> created;
    for (int i = 0; i < GLOBAL_TIMER_COUNT; ++i) {
        created[i] = std::make_shared<TimingStatistics>(
            globalTimerName(static_cast<GlobalTimer>(i)), perFrameEnabled);
    }
    GlobalTimers &globals = globalTimers();
    std::lock_guard<std::mutex> lock(globals.mutex);
    // The previous timers live on as long as a thread still holds them.
    globals.timers.swap(created);
}

} // namespace util
