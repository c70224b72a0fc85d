#ifndef VEXOLAN_API_OUTPUT_PROCESSOR_HPP
#define VEXOLAN_API_OUTPUT_PROCESSOR_HPP

#include <functional>
#include <memory>

namespace vexolan {
class VioOutput;
namespace mapping {
struct MapperOutput;
}
} // namespace vexolan

namespace api {

// A mapper output waiting for delivery, with the mapper's completion action.
struct MapperOutputTask {
    // What the mapper callback receives.
    std::shared_ptr<const vexolan::mapping::MapperOutput> output;
    // Runs once the output has left the processor: on the delivery thread after
    // the callback, or on the producer's thread (the destroying thread for tasks
    // still queued at destruction) when the task is discarded, so that a mapper
    // waiting for its final output never waits forever.
    std::function<void()> onDelivered;
};

// Decouples the producers of outputs (output assembly, the mapper) from the
// user's callbacks: each kind goes into a bounded ring queue that a delivery
// thread of its own ("vioOutput", "mapperOutput") or one shared thread
// ("allOutput") empties into the callback. Items are queued only while their
// callback is set; destruction drops what is still queued. An error that a
// callback throws on a delivery thread is kept for the engine's caller, and
// from then on outputs are taken from the queues undelivered, so that no
// producer waits for a delivery that will not come.
class OutputProcessor {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const vexolan::VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const vexolan::mapping::MapperOutput>)>;

    // Inline, so that every library that sees the interface has its type
    // information: the SLAM library uses it without linking the API library.
    virtual ~OutputProcessor() = default;

    // Queues a mapper task, or completes it at once when there is no mapper callback.
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    // Queues an output; without an output callback it is dropped.
    virtual void addOutput(std::shared_ptr<const vexolan::VioOutput> output) = 0;
    // Replaces the output callback (empty: none); waits for a running callback to return.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    // Replaces the mapper callback (empty: none).
    virtual void setMapperCallback(MapperCallback callback) = 0;
    virtual bool hasMapperCallback() const = 0;
    // Returns once every output queued so far has reached the output callback
    // (the last one may still be in it); the producers must have stopped, or
    // the wait may last as long as they push.
    virtual void waitForDelivery() = 0;
    // Throws, once, the error that a callback threw on a delivery thread.
    virtual void rethrowFailure() = 0;

    // Creates both queues and starts the delivery threads. With dropOldest a full
    // queue discards its oldest item with a warning; otherwise the producer waits
    // for room. Capacities below 1 are fatal.
    static std::unique_ptr<OutputProcessor> build(int outputCapacity, int mapperCapacity, bool dropOldest,
        bool separateThreads);
};

} // namespace api

#endif
