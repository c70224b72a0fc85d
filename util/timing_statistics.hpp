#ifndef VEXOLAN_UTIL_TIMING_STATISTICS_HPP
#define VEXOLAN_UTIL_TIMING_STATISTICS_HPP

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

// A named, thread-safe collector of timing values: per label the last value, a
// running sum and count, and, with per-frame series enabled, every value and a
// per-frame sum that advances with nextFrame().
class TimingStatistics {
public:
    TimingStatistics(std::string name, bool perFrameEnabled);

    void record(const std::string &label, double value);
    // Counts a frame and, with per-frame series, opens a new zero entry in
    // every label's series.
    void nextFrame();

    // Read access; each call copies under the mutex. Unknown labels give 0 or
    // an empty series.
    const std::string &getName() const { return name; }
    bool isPerFrameEnabled() const { return perFrameEnabled; }
    double getFrameCount() const;
    std::vector<std::string> getLabels() const;
    double getLastValue(const std::string &label) const;
    double getSum(const std::string &label) const;
    double getCount(const std::string &label) const;
    std::vector<double> getSamples(const std::string &label) const;
    std::vector<double> getPerFrame(const std::string &label) const;

private:
    // Running sum and number of values of one label.
    struct Total {
        double sum = 0;
        double count = 0;
    };

    // The last value recorded per label.
    std::unordered_map<std::string, double> lastValues;
    // Running sum and count per label.
    std::unordered_map<std::string, Total> totals;
    // Every value recorded per label, in order (per-frame series only).
    std::unordered_map<std::string, std::vector<double>> samples;
    // Entry k: the sum of the label's values in the k-th frame since its first value.
    std::unordered_map<std::string, std::vector<double>> perFrame;
    // Number of nextFrame() calls.
    double frameCount = 0;
    // Guards everything above.
    mutable std::mutex mutex;
    // Whether samples and perFrame are kept; fixed at construction.
    const bool perFrameEnabled;
    // The timer's name.
    const std::string name;
};

// The process-wide timers. Owners hold them through shared pointers so that a
// timer that a thread still uses outlives its replacement by a new replay.
enum class GlobalTimer { VIO_FUNCTIONS, VIO_TOTAL, SLAM, RECONSTRUCTION, AUTO_EXPOSURE };

// "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure".
const char *globalTimerName(GlobalTimer timer);
// The timer in the slot, or null when timing is off.
std::shared_ptr<TimingStatistics> globalTimer(GlobalTimer timer);
// Replaces all five process-wide timers with new empty ones.
void createGlobalTimers(bool perFrameEnabled);

// Adds the seconds of one stage of the per-frame work, from construction to
// destruction, to a process-wide timer ("VIO functions" unless said otherwise)
// under the stage's label. When timing is off it costs one look-up and reads no clock.
class StageTimer {
public:
    // The label must outlive the timer (a string literal).
    explicit StageTimer(const char *label, GlobalTimer slot = GlobalTimer::VIO_FUNCTIONS)
        : timer(globalTimer(slot)), label(label),
          start(timer ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point()) {}
    ~StageTimer() {
        if (!timer) return;
        timer->record(label, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    StageTimer(const StageTimer &) = delete;
    StageTimer &operator=(const StageTimer &) = delete;

private:
    const std::shared_ptr<TimingStatistics> timer;
    const char *label;
    const std::chrono::steady_clock::time_point start;
};

} // namespace util

#endif
