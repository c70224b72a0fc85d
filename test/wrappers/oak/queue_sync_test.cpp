/*
 * Feeds QueueSync from a scripted Python device and checks how it gathers messages of several
 * streams into groups. A test opens its streams with build, puts messages on their queues with
 * send, lets poll read them, and collects the outcome with takeGroup. A negative tolerance matches
 * messages by sequence number, a positive one by device time. Since poll does the reading, the
 * points at which a test calls it decide which messages meet in one pass.
 */
#include "wrappers/oak/src/queue_sync.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/wrappers/oak/embedded_python.hpp"

namespace {

namespace py = pybind11;
using vexolan::daiPlugin::internal::MessageGroup;
using vexolan::daiPlugin::internal::QueueSync;

// A device with scripted queues, smaller than the fake package's: messages carry
// a sequence number and a device time, and a test can change them after the fact.
const char *const deviceScript = R"(
import datetime

class Message:
    def __init__(self, number, seconds):
        self.number = number
        self.seconds = seconds
        self.trackedFeatures = ['features of %d' % number]
    def getSequenceNum(self):
        return self.number
    def getTimestampDevice(self):
        return datetime.timedelta(seconds=self.seconds)

class Queue:
    def __init__(self):
        self.messages = []
        self.gets = 0
    def has(self):
        return len(self.messages) > 0
    def get(self):
        self.gets += 1
        return self.messages.pop(0)

class Device:
    def __init__(self):
        self.queues = {}
        self.opened = []
    def getOutputQueue(self, name, maxSize, blocking):
        self.opened.append((name, maxSize, blocking))
        return self.queues.setdefault(name, Queue())
)";

class DaiPluginQueueSync : public ::testing::Test {
protected:
    // Has to run before send or any use of `sync`. Streams are registered as required, then
    // optional, then features, and within a list in the given order; some tests depend on which
    // queue a pass reads first.
    void build(double tolerance, const std::vector<std::string> &required, const std::vector<std::string> &optional,
        const std::vector<std::string> &features = {}) {
        test_support::startPythonWithFakeDepthai();
        py::dict scope;
        // The script runs in a dict of its own, which needs the builtins for `import`, `class` and
        // `len` to resolve.
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(deviceScript, scope);
        messageClass = scope["Message"];
        device = scope["Device"]();
        sync = QueueSync::build(device, tolerance);
        for (const std::string &name : required) sync->addQueue(name, 8, false);
        for (const std::string &name : optional) sync->addQueue(name, 8, true);
        for (const std::string &name : features) sync->addFeatureQueue(name, 20);
    }

    // Queues a message on the stream and returns it.
    py::object send(const std::string &stream, long number, double seconds = 0) {
        py::object message = messageClass(number, seconds);
        // The queue exists only once build has opened the stream, so an unknown name raises a
        // KeyError. The list holds the same object that is returned, so later changes to it are
        // visible to QueueSync.
        device.attr("queues")[py::str("vexolan_" + stream)].attr("messages").attr("append")(message);
        return message;
    }

    static long numberOf(const MessageGroup::FrameEntry &entry) {
        return entry.message.attr("number").cast<long>();
    }

    static double secondsOf(const MessageGroup::FrameEntry &entry) {
        return entry.message.attr("seconds").cast<double>();
    }

    py::object messageClass;
    py::object device;
    // Null until build. Declared last, it is destroyed first, while the device object is still
    // held.
    std::unique_ptr<QueueSync> sync;
};

TEST_F(DaiPluginQueueSync, OpensEachStreamsQueueByItsPrefixedName) {
    build(-1.0, {"primary"}, {"primaryScript"}, {"trackedFeatures"});
    py::list opened = device.attr("opened");
    ASSERT_EQ(opened.size(), 3u);
    // The last value is the blocking flag passed to the device, not the optional flag of addQueue:
    // it is False for the required stream as well.
    EXPECT_EQ(py::str(opened[0]).cast<std::string>(), "('vexolan_primary', 8, False)");
    EXPECT_EQ(py::str(opened[1]).cast<std::string>(), "('vexolan_primaryScript', 8, False)");
    EXPECT_EQ(py::str(opened[2]).cast<std::string>(), "('vexolan_trackedFeatures', 20, False)");
}

TEST_F(DaiPluginQueueSync, EqualSequenceNumbersCompleteAGroupAndTheNextExpectsTheFollowingNumber) {
    build(-1.0, {"primary", "depth"}, {});
    send("primary", 7);
    send("depth", 7);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    ::testing::internal::CaptureStderr();
    // Taking the group also moves the expected number on, here from 7 to 8.
    MessageGroup group = sync->takeGroup();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(group.sequenceNumber, 7);
    ASSERT_EQ(group.frames.size(), 2u);
    EXPECT_TRUE(group.frames["primary"].present);
    EXPECT_EQ(numberOf(group.frames["depth"]), 7);

    // The next group is number 8: a late 7 is dropped, 8 joins.
    EXPECT_FALSE(sync->isComplete());
    send("primary", 7);
    // False, because a message that is read and dropped does not count as progress.
    EXPECT_FALSE(sync->poll());
    send("primary", 8);
    send("depth", 8);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    EXPECT_EQ(sync->takeGroup().sequenceNumber, 8);
}

TEST_F(DaiPluginQueueSync, ANewerNumberAbandonsTheGroupAndOlderOnesAreDropped) {
    build(-1.0, {"primary", "depth"}, {});
    send("primary", 7);
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isComplete());

    // Depth 9 is newer than the open group 7, so primary 7 is thrown away and the group becomes 9.
    // Primary 8 is then too old, and primary 9 completes it.
    send("depth", 9);
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    send("primary", 8);
    EXPECT_FALSE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    send("primary", 9);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    MessageGroup group = sync->takeGroup();
    EXPECT_EQ(group.sequenceNumber, 9);
    ASSERT_EQ(group.frames.size(), 2u);
    EXPECT_EQ(numberOf(group.frames["primary"]), 9);
    EXPECT_EQ(numberOf(group.frames["depth"]), 9);
}

TEST_F(DaiPluginQueueSync, ANewerMessageDiscardsWhatTheSamePassTookBeforeIt) {
    // Depth is registered first on purpose: the pass takes depth 3 into the group, then meets
    // primary 4 and has to discard it again.
    build(-1.0, {"depth", "primary"}, {});
    send("depth", 3);
    send("primary", 4);
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    // An incomplete group can be taken too, which is how the test looks inside it.
    MessageGroup group = sync->takeGroup();
    EXPECT_EQ(group.sequenceNumber, 4);
    ASSERT_EQ(group.frames.size(), 1u);
    EXPECT_EQ(numberOf(group.frames["primary"]), 4);
}

TEST_F(DaiPluginQueueSync, ThePollingPassTakesOneMessagePerQueueAndNoneFromAFilledStream) {
    build(-1.0, {"primary", "depth"}, {});
    send("primary", 0);
    send("primary", 1);
    EXPECT_TRUE(sync->poll());
    // Primary 1 is waiting, but its stream is already filled in group 0, so the queue is left
    // alone and `gets` stays at 1.
    EXPECT_FALSE(sync->poll());
    py::object queue = device.attr("queues")["vexolan_primary"];
    EXPECT_EQ(queue.attr("gets").cast<int>(), 1);
    send("depth", 0);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    sync->takeGroup();
    // Group 1 reads the primary queue again.
    send("depth", 1);
    // Primary 1, held back earlier, is read now together with depth 1.
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->isComplete());
    EXPECT_EQ(queue.attr("gets").cast<int>(), 2);
}

TEST_F(DaiPluginQueueSync, TimeModeJoinsMessagesWithinTheToleranceOfTheGroupsTime) {
    // Nothing is ever sent on "e", so no group completes and each can be inspected half filled.
    build(0.01, {"a", "b", "c", "d", "e"}, {});
    struct Case {
        const char *stream;
        double seconds;
        bool joins;
    };
    // The first message sets the group's time to 10.000 and the rest are measured against it, not
    // against each other: 10.010 and 9.990 both join although they lie 20 ms apart. 9.985 is 15 ms
    // early and is dropped.
    const Case cases[] = {{"a", 10.000, true}, {"b", 10.010, true}, {"c", 9.990, true}, {"d", 9.985, false}};
    for (const Case &c : cases) {
        send(c.stream, 0, c.seconds);
        EXPECT_EQ(sync->poll(), c.joins) << c.stream;
    }
    // 15 ms late is beyond the tolerance in the other direction, so this message abandons a, b and
    // c and starts a group at its own time.
    send("d", 0, 10.015);
    EXPECT_TRUE(sync->poll());
    MessageGroup group = sync->takeGroup();
    EXPECT_DOUBLE_EQ(group.time, 10.015);
    EXPECT_TRUE(group.hasTime);
    ASSERT_EQ(group.frames.size(), 1u);
    EXPECT_DOUBLE_EQ(secondsOf(group.frames["d"]), 10.015);

    // The next group takes the time of its first message, whatever it is.
    EXPECT_FALSE(sync->takeGroup().hasTime);
    send("a", 0, 3.0);
    send("b", 0, 3.005);
    EXPECT_TRUE(sync->poll());
    group = sync->takeGroup();
    // The time stays that of the first message; the one at 3.005 joins without shifting or
    // averaging it.
    EXPECT_DOUBLE_EQ(group.time, 3.0);
    EXPECT_EQ(group.frames.size(), 2u);
}

TEST_F(DaiPluginQueueSync, OptionalStreamsJoinGroupsButNeitherCompleteNorFeedThem) {
    build(-1.0, {"primary"}, {"primaryScript"}, {"trackedFeatures"});
    send("primaryScript", 0);
    // An optional message alone does not make poll report progress, though it still turns up in
    // the group taken below.
    EXPECT_FALSE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    send("trackedFeatures", 0);
    // A feature message does count as progress, but the group goes on waiting for the primary
    // image.
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    send("primary", 0);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    MessageGroup group = sync->takeGroup();
    EXPECT_EQ(group.frames.size(), 2u);
    EXPECT_TRUE(group.frames["primaryScript"].present);
    ASSERT_EQ(group.features.size(), 1u);
    const MessageGroup::FeatureEntry &features = group.features["trackedFeatures"];
    EXPECT_TRUE(features.present);
    EXPECT_EQ(py::str(features.trackedFeatures).cast<std::string>(), "['features of 0']");

    // Without the optional message the group is complete too.
    send("primary", 1);
    send("trackedFeatures", 1);
    EXPECT_TRUE(sync->poll());
    ASSERT_TRUE(sync->isComplete());
    EXPECT_EQ(sync->takeGroup().frames.count("primaryScript"), 0u);
}

TEST_F(DaiPluginQueueSync, TakingAGroupWhoseMessagesChangedTheirNumberWarns) {
    build(-1.0, {"primary"}, {}, {"trackedFeatures"});
    send("primary", 2);
    py::object features = send("trackedFeatures", 2);
    EXPECT_TRUE(sync->poll());
    // Changed after poll has accepted the message, so the warning shows that takeGroup asks the
    // messages for their numbers again. It still returns the group under number 2.
    features.attr("number") = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sync->takeGroup().sequenceNumber, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vexolan SDK: WARN: Frames are not synchronized!\n");
}

TEST_F(DaiPluginQueueSync, APythonErrorOfAQueueReachesTheCallerAndKeepsTheGroup) {
    build(-1.0, {"depth", "primary"}, {});
    send("depth", 1);
    send("primary", 1);
    // This string waits behind primary 1. A pass takes one message per queue, so the first poll
    // does not reach it.
    device.attr("queues")["vexolan_primary"].attr("messages").attr("append")(py::str("not a message"));
    EXPECT_TRUE(sync->poll());
    EXPECT_TRUE(sync->isComplete());
    sync->takeGroup();
    send("depth", 2);
    // The pass reads depth 2, then the string, which has no getSequenceNum; the Python error comes
    // out of poll as a C++ exception.
    EXPECT_THROW(sync->poll(), py::error_already_set);
    // The object can still be queried after the throw, and the failed message has not filled the
    // primary stream.
    EXPECT_FALSE(sync->isComplete());
}

} // namespace
