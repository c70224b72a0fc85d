#ifndef VEXOLAN_DAI_PLUGIN_QUEUE_SYNC_HPP
#define VEXOLAN_DAI_PLUGIN_QUEUE_SYNC_HPP

// Groups the messages of the device's image streams by capture instant. Every
// stream has its own device queue, so one frame's primary image, depth and tracked
// features arrive separately; the reader needs them together. Every call touches
// Python objects: the caller holds the GIL.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace vexolan {
namespace daiPlugin {
namespace internal {

namespace py = pybind11;

// One synchronised set of device messages.
struct MessageGroup {
    struct FrameEntry {
        bool present = false;
        py::object message;
    };
    struct FeatureEntry {
        bool present = false;
        py::object message;
        // The message's `trackedFeatures` value, read once when it joined.
        py::object trackedFeatures;
    };

    std::int64_t sequenceNumber = 0;
    // Device time, seconds; -1 when no message has set it yet.
    double time = -1;
    bool hasTime = false;
    // One image message per required or optional stream, by stream name.
    std::map<std::string, FrameEntry> frames;
    // One tracked-features message per feature stream, by stream name.
    std::map<std::string, FeatureEntry> features;
};

// Fills one message group at a time from the registered device queues. Messages
// belong together when their sequence numbers are equal or, with a tolerance of 0
// or more, when their device times lie within the tolerance of the group's time.
// Older messages are dropped; a newer one abandons the group being filled.
class QueueSync {
public:
    // `toleranceSeconds` below 0 groups by sequence number.
    static std::unique_ptr<QueueSync> build(py::object device, double toleranceSeconds);

    virtual ~QueueSync() = default;
    // Opens the device output queue "vexolan_<name>"; a group needs its message unless `optional`.
    virtual void addQueue(const std::string &name, unsigned queueSize, bool optional) = 0;
    // Opens a tracked-features queue; a group needs its message.
    virtual void addFeatureQueue(const std::string &name, unsigned queueSize) = 0;
    // Takes at most one message from each queue whose stream the group lacks; true
    // when a required or feature queue added one to the group.
    virtual bool poll() = 0;
    // True when the group holds a message of every required and feature queue.
    virtual bool isComplete() const = 0;
    // The group as it is; the next one expects the following sequence number.
    virtual MessageGroup takeGroup() = 0;
};

} // namespace internal
} // namespace daiPlugin
} // namespace vexolan

#endif
