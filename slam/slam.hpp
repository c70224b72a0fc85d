#ifndef VEXOLAN_SLAM_SLAM_HPP
#define VEXOLAN_SLAM_SLAM_HPP

// The SLAM interface's result handle and the synchronous pipeline behind the worker.

#include <future>
#include <memory>

#include "slam/slam_records.hpp"

namespace slam {

// The promised result of one submitted input. Handles come from a pool: the
// future is taken from a fresh promise each time a handle is handed out.
struct Slam::AsyncResult {
    std::promise<std::shared_ptr<Slam::Result>> promise;
    std::future<std::shared_ptr<Slam::Result>> future;
};

// The SLAM pipeline proper, run on one thread: the worker, or the caller when
// the worker is off.
class SyncSlam {
public:
    // Releases the pipeline; writes nothing.
    virtual ~SyncSlam() = default;
    // Turns one key-frame candidate into a result; false when the input was not used.
    virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;
    // The final work after the last input: final optimisation, the map and
    // key-frame files, the final mapper output and the mesh. Not called after
    // process has thrown, so that a map left half updated is never saved.
    virtual void finish() = 0;
};

} // namespace slam

#endif
