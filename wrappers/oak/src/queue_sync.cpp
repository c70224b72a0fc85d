/*
 * Gathers messages from several device output queues into one group at a time, matched by sequence
 * number or by device time. The caller adds queues, calls `poll` repeatedly, and takes the group
 * once `isComplete` says so; `takeGroup` does not check this itself. Every message passes through
 * `accept`, which may empty the group and start a newer one. Nearly all of this calls into Python,
 * so the caller must hold the GIL.
 */
#include "wrappers/oak/src/queue_sync.hpp"

#include <cstdio>
#include <utility>

namespace vexolan {
namespace daiPlugin {
namespace internal {

namespace {

using QueueMap = std::map<std::string, py::object>;

double deviceSeconds(const py::handle &message) {
    return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
}

std::int64_t sequenceNumberOf(const py::handle &message) {
    return message.attr("getSequenceNum")().cast<std::int64_t>();
}

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(py::object device, double toleranceSeconds)
        : device(std::move(device)), tolerance(toleranceSeconds) {}

    // Optional frames land in the same `group.frames` as required ones, but `isComplete` does not
    // wait for them.
    void addQueue(const std::string &name, unsigned queueSize, bool optional) override {
        (optional ? optionalQueues : requiredQueues)[name] = openQueue(name, queueSize);
    }

    void addFeatureQueue(const std::string &name, unsigned queueSize) override {
        featureQueues[name] = openQueue(name, queueSize);
    }

    // Takes at most one message from each queue. A queue whose slot is filled is left unread, so
    // its next message waits for the next group. An optional frame does not affect the result, yet
    // a newer one can still replace the group.
    bool poll() override {
        bool contributed = false;
        for (const auto &[name, queue] : requiredQueues) {
            if (pollFrame(name, queue)) contributed = true;
        }
        for (const auto &[name, queue] : optionalQueues) pollFrame(name, queue);
        for (const auto &[name, queue] : featureQueues) {
            if (group.features.count(name) > 0 || !queue.attr("has")().cast<bool>()) continue;
            py::object message = queue.attr("get")();
            if (!accept(message)) continue;
            py::object features = message.attr("trackedFeatures");
            // Stored only after `accept`, which may clear both maps to start a newer group.
            group.features[name] = MessageGroup::FeatureEntry{true, std::move(message), std::move(features)};
            contributed = true;
        }
        return contributed;
    }

    bool isComplete() const override {
        for (const auto &entry : requiredQueues) {
            if (group.frames.count(entry.first) == 0) return false;
        }
        for (const auto &entry : featureQueues) {
            if (group.features.count(entry.first) == 0) return false;
        }
        return true;
    }

    MessageGroup takeGroup() override {
        MessageGroup taken = group;
        // By number, the next group expects at least the following one: after taking 41, a late 41
        // is dropped and 44 starts group 44. The time -1 means none, so by time the next message
        // sets it.
        startGroup(taken.sequenceNumber + 1, -1);
        if (tolerance < 0 && !allNumbered(taken)) {
            std::fprintf(stderr, "Vexolan SDK: WARN: Frames are not synchronized!\n");
        }
        return taken;
    }

private:
    py::object openQueue(const std::string &name, unsigned queueSize) {
        // The last argument makes the queue non-blocking: when full, it drops old messages instead
        // of stalling the device.
        return device.attr("getOutputQueue")(py::str("vexolan_" + name), queueSize, false);
    }

    // True when the message joined the group under `name`.
    bool pollFrame(const std::string &name, const py::object &queue) {
        if (group.frames.count(name) > 0 || !queue.attr("has")().cast<bool>()) return false;
        py::object message = queue.attr("get")();
        // A refused message has already left its queue and is lost.
        if (!accept(message)) return false;
        group.frames[name] = MessageGroup::FrameEntry{true, std::move(message)};
        return true;
    }

    // Decides whether the message belongs to the group being filled, to a newer
    // group (which then replaces it) or to an older one (dropped).
    bool accept(const py::handle &message) {
        double time = deviceSeconds(message);
        std::int64_t number = sequenceNumberOf(message);
        if (tolerance < 0) {
            // With group 42, number 41 is dropped, 42 joins, and 43 discards what was collected
            // and starts group 43.
            if (number < group.sequenceNumber) return false;
            if (number > group.sequenceNumber) startGroup(number, time);
            return true;
        }
        if (!group.hasTime) {
            group.time = time;
            group.hasTime = true;
            return true;
        }
        // Measured from the group's first message, so the window does not drift. With tolerance
        // 0.01 and group time 5.000, a message at 5.008 joins, 4.980 is dropped and 5.020 starts a
        // new group.
        double difference = time - group.time;
        if (difference < -tolerance) return false;
        if (difference > tolerance) startGroup(number, time);
        return true;
    }

    void startGroup(std::int64_t sequenceNumber, double time) {
        group.sequenceNumber = sequenceNumber;
        group.time = time;
        group.hasTime = time != -1;
        group.frames.clear();
        group.features.clear();
    }

    // Whether every message still reports the group's own sequence number.
    static bool allNumbered(const MessageGroup &taken) {
        for (const auto &entry : taken.frames) {
            if (sequenceNumberOf(entry.second.message) != taken.sequenceNumber) return false;
        }
        for (const auto &entry : taken.features) {
            if (sequenceNumberOf(entry.second.message) != taken.sequenceNumber) return false;
        }
        return true;
    }

    py::object device;
    // Seconds; a negative value selects matching by sequence number, and 0 demands equal times.
    double tolerance;
    QueueMap requiredQueues;
    QueueMap optionalQueues;
    QueueMap featureQueues;
    MessageGroup group;
};

} // namespace

std::unique_ptr<QueueSync> QueueSync::build(py::object device, double toleranceSeconds) {
    return std::make_unique<QueueSyncImpl>(std::move(device), toleranceSeconds);
}

} // namespace internal
} // namespace daiPlugin
} // namespace vexolan
