/*
 * Holds replayed records back to the chosen playback speed: ReplayPacing keeps the speed and
 * builds a ReplayPacer from it, which compares recording time with the ReplayClock and sleeps off
 * the difference.
 */
#include "replay/replay_pacer.hpp"

#include <chrono>
#include <thread>

#include "util/time.hpp"

ReplayClock ReplayClock::steady() {
    ReplayClock clock;
    clock.now = util::currentTimeSeconds;
    clock.sleepUntil = [](double deadline) {
        // Sleeps can end early; repeat until the instant has passed.
        for (double now = util::currentTimeSeconds(); now < deadline; now = util::currentTimeSeconds()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(deadline - now));
        }
    };
    return clock;
}

double ReplayPacer::pace(double t, const ReplayClock &clock) {
    if (!(speed > 0)) return 0;
    const double now = clock.now();
    // At speed 2, a record 10 s past the origin with 4 s elapsed gives 10 / 2 - 4 = 1, which is
    // still slept out.
    const double due = (t - startTime) / speed - (now - startWallTime);
    if (due > 1.0) {
        startTime += due;
        return due;
    }
    if (due > 0) {
        clock.sleepUntil(now + due);
        return due;
    }
    return 0;
}

ReplayPacing::ReplayPacing(ReplayClock clock) : clock(std::move(clock)) {}

void ReplayPacing::setSpeed(double speed) {
    playbackSpeed.exchange(speed);
    // Raised after the speed is stored, so a pace() that takes the flag loads the new speed.
    speedChanged.exchange(true);
}

double ReplayPacing::pace(const odometry::InputData &record) {
    if (!record.hasFrames) return 0;
    const bool rebase = speedChanged.exchange(false);
    if (!pacer || rebase) {
        pacer = std::make_unique<ReplayPacer>(ReplayPacer{record.time, clock.now(), playbackSpeed.load()});
    }
    return pacer->pace(record.time, clock);
}
