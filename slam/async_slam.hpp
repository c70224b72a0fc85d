#ifndef VEXOLAN_SLAM_ASYNC_SLAM_HPP
#define VEXOLAN_SLAM_ASYNC_SLAM_HPP

// The SLAM interface's one implementation: the synchronous pipeline behind a
// worker thread with a FIFO queue, or inline on the caller's thread.

#include <functional>
#include <memory>

#include "slam/slam.hpp"

namespace api {
class OutputProcessor;
}

namespace slam {

// Makes the pipeline from the first input (its frame set fixes the cameras)
// with the output processor for mapper outputs and the publisher stored at
// that moment (may be null). Runs on the thread that processes the first input.
using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &parameters,
    const Slam::Input &firstInput, api::OutputProcessor &outputProcessor, DebugPublisher *publisher)>;

// With `slamThread` a worker processes the inputs in submission order and
// process() returns at once; otherwise process() runs the pipeline and returns
// a ready handle. Results and handles come from pools of at most 100 objects
// ("SLAM result store", "SLAM async result store"): holding more is fatal.
// Destruction stops the worker after the input it is processing; inputs still
// queued are never processed and their futures report a broken promise. The
// pipeline is destroyed last, on the destroying thread.
std::unique_ptr<Slam> buildAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor,
    SyncSlamFactory pipelineFactory);

} // namespace slam

#endif
