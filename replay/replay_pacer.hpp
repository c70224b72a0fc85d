#ifndef VEXOLAN_REPLAY_REPLAY_PACER_HPP
#define VEXOLAN_REPLAY_REPLAY_PACER_HPP

#include <atomic>
#include <functional>
#include <memory>

#include "odometry/input_data.hpp"

// The wall clock the pacing reads and sleeps on, in seconds; replaceable so
// that pacing can be followed without waiting.
struct ReplayClock {
    // Current time, seconds.
    std::function<double()> now;
    // Returns once now() has reached the deadline.
    std::function<void(double deadline)> sleepUntil;

    // The steady clock.
    static ReplayClock steady();
};

// Holds framed records back until they are due at the playback speed.
struct ReplayPacer {
    // Recording time of the origin, seconds; moved forward over gaps.
    double startTime;
    // Wall time of the origin, seconds.
    double startWallTime;
    // Playback speed the pacer keeps; 0 or less: no pacing.
    double speed;

    // The record's delay in seconds at recording time t: sleeps it out when it
    // is at most one second; a longer gap in the recording is not waited out but
    // moves the origin; a late record gives 0.
    double pace(double t, const ReplayClock &clock);
};

// The replay's pacing state: the playback speed, set from any thread, and the
// pacer, made at the first framed record and re-based at the first framed
// record after the speed changes. pace() is for one thread.
class ReplayPacing {
public:
    explicit ReplayPacing(ReplayClock clock = ReplayClock::steady());

    void setSpeed(double speed);
    // The delay of the record; records without frames are not paced and give 0.
    double pace(const odometry::InputData &record);

private:
    ReplayClock clock;
    std::atomic<double> playbackSpeed{1.0};
    // Set by setSpeed, taken by the next framed record.
    std::atomic<bool> speedChanged{false};
    std::unique_ptr<ReplayPacer> pacer;
};

#endif
