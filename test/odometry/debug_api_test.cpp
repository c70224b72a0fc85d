/*
 * Checks that a DebugAPI hook hands each report on to the matching operation of its sink, once and
 * without copying the argument, and does nothing when it has no sink. A sink that notes the name
 * and argument address of each call serves as the probe, and a table pairs every call with the
 * name and address to expect. Each entry goes first through a hook without a sink and then through
 * a connected one. A second test covers the publisher and the questions a hook answers about its
 * sink.
 */
#include "tracker/debug_api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "odometry/sample_sync.hpp"
#include "tracker/track.hpp"
#include "util/color_array.hpp"

namespace {

// Records which report arrived and the address of its first argument.
struct NamingSink : odometry::DebugSink {
    // Appends to both lists, so that entry i of one belongs to entry i of the other. A report
    // without an argument to compare leaves a null there.
    void note(const char *name, const void *argument = nullptr) {
        reports.push_back(name);
        arguments.push_back(argument);
    }

    void reportTrackingStatus(vexolan::TrackingStatus) override { note("reportTrackingStatus"); }
    void reportFrameEnd() override { note("reportFrameEnd"); }
    // The parameter is a reference, so its address is that of the caller's own object unless a
    // copy was made on the way. The other overrides rely on the same.
    void addTriangulationIterate(const Eigen::Vector3d &p) override { note("addTriangulationIterate", &p); }
    void addTriangulatedPoint(const Eigen::Vector3f &p) override { note("addTriangulatedPoint", &p); }
    void reportImuSample(double, const Eigen::Vector3f &w, const Eigen::Vector3f &) override {
        note("reportImuSample", &w);
    }
    void reportOutputMotion(const Eigen::Vector3f &w, const Eigen::Vector3f &) override {
        note("reportOutputMotion", &w);
    }
    void reportMesh(const std::shared_ptr<reconstruction::Mesh> &m) override { note("reportMesh", &m); }
    void reportOutputPose(double, const Eigen::Vector3d &p, const Eigen::Vector4d &) override {
        note("reportOutputPose", &p);
    }
    void reportDeliveredPose(double, const Eigen::Vector3d &p, const Eigen::Vector4d &) override {
        note("reportDeliveredPose", &p);
    }
    void reportVpsSample(double, const std::vector<odometry::VpsMatch> &m) override { note("reportVpsSample", &m); }
    slam::DebugPublisher *getDebugPublisher(bool) override {
        note("getDebugPublisher");
        return publisher;
    }
    void publishTracks(const std::vector<tracker::Track> &t) override { note("publishTracks", &t); }
    void addCandidatePoint(const Eigen::Vector3f &p) override { note("addCandidatePoint", &p); }
    void addPointCloud(int, const std::vector<Eigen::Vector3f> &p, const util::ColorArray *, int) override {
        note("addPointCloud", &p);
    }
    void clearSlamPoses() override { note("clearSlamPoses"); }
    void addSlamPose(const Eigen::Matrix4f &m) override { note("addSlamPose", &m); }
    void addStereoInitializationPoints(const std::vector<Eigen::Vector3f> &p) override {
        note("addStereoInitializationPoints", &p);
    }
    void addStereoInitializationPose(const Eigen::Matrix4f &m) override { note("addStereoInitializationPose", &m); }

    std::vector<std::string> reports;
    std::vector<const void *> arguments;
    // Null unless a test sets it; handed out as it is by getDebugPublisher.
    slam::DebugPublisher *publisher = nullptr;
};

TEST(DebugApiTest, HookPassesEachReportToTheSameOperationOfItsSink) {
    const Eigen::Vector3d point3d(1, 2, 3);
    const Eigen::Vector3f point3f(1, 2, 3);
    const Eigen::Vector4d orientation(1, 0, 0, 0);
    const Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
    // Stays empty, since only the address of the shared pointer itself is compared; a report of a
    // null mesh has to be passed on like the others.
    const std::shared_ptr<reconstruction::Mesh> mesh;
    const std::vector<odometry::VpsMatch> matches(2);
    const std::vector<tracker::Track> tracks(3);
    const std::vector<Eigen::Vector3f> points(4);
    util::ColorArray colors;

    // Each report with the argument the sink must receive by reference (null: none to compare).
    struct Case {
        // Has to match the text that the sink's override notes, as this is how a report sent to
        // the wrong operation is found.
        const char *name;
        std::function<void(const odometry::DebugAPI &)> report;
        const void *argument;
    };
    // The lambdas hold references to the locals above, and the addresses in the third column point
    // to the same objects, so those must live as long as the table.
    const std::vector<Case> cases = {
        {"reportTrackingStatus", [](const odometry::DebugAPI &d) { d.reportTrackingStatus({}); }, nullptr},
        {"reportFrameEnd", [](const odometry::DebugAPI &d) { d.reportFrameEnd(); }, nullptr},
        {"addTriangulationIterate", [&](const odometry::DebugAPI &d) { d.addTriangulationIterate(point3d); },
            &point3d},
        {"addTriangulatedPoint", [&](const odometry::DebugAPI &d) { d.addTriangulatedPoint(point3f); }, &point3f},
        {"reportImuSample", [&](const odometry::DebugAPI &d) { d.reportImuSample(1.0, point3f, point3f); }, &point3f},
        {"reportOutputMotion", [&](const odometry::DebugAPI &d) { d.reportOutputMotion(point3f, point3f); },
            &point3f},
        {"reportMesh", [&](const odometry::DebugAPI &d) { d.reportMesh(mesh); }, &mesh},
        {"reportOutputPose", [&](const odometry::DebugAPI &d) { d.reportOutputPose(1.0, point3d, orientation); },
            &point3d},
        {"reportDeliveredPose",
            [&](const odometry::DebugAPI &d) { d.reportDeliveredPose(1.0, point3d, orientation); }, &point3d},
        {"reportVpsSample", [&](const odometry::DebugAPI &d) { d.reportVpsSample(1.0, matches); }, &matches},
        {"getDebugPublisher", [](const odometry::DebugAPI &d) { d.getDebugPublisher(true); }, nullptr},
        {"publishTracks", [&](const odometry::DebugAPI &d) { d.publishTracks(tracks); }, &tracks},
        {"addCandidatePoint", [&](const odometry::DebugAPI &d) { d.addCandidatePoint(point3f); }, &point3f},
        {"addPointCloud", [&](const odometry::DebugAPI &d) { d.addPointCloud(5, points, &colors, 1); }, &points},
        {"clearSlamPoses", [](const odometry::DebugAPI &d) { d.clearSlamPoses(); }, nullptr},
        {"addSlamPose", [&](const odometry::DebugAPI &d) { d.addSlamPose(pose); }, &pose},
        {"addStereoInitializationPoints",
            [&](const odometry::DebugAPI &d) { d.addStereoInitializationPoints(points); }, &points},
        {"addStereoInitializationPose", [&](const odometry::DebugAPI &d) { d.addStereoInitializationPose(pose); },
            &pose},
    };

    NamingSink sink;
    const odometry::DebugAPI hook(&sink);
    const odometry::DebugAPI silent;
    for (const Case &c : cases) {
        // Goes first, while the lists are empty, so the check after it cannot be upset by the
        // connected hook's report.
        c.report(silent);
        ASSERT_TRUE(sink.reports.empty()) << c.name << " reached a sink through a hook without one";
        c.report(hook);
        // Stops the test on any other count, since the next lines read entry 0; two reports for
        // one call fail here as well.
        ASSERT_EQ(sink.reports.size(), 1u) << c.name;
        EXPECT_EQ(sink.reports[0], c.name);
        if (c.argument) {
            EXPECT_EQ(sink.arguments[0], c.argument) << c.name << " passes its argument on uncopied";
        }
        // Both lists are emptied together, so the next case again finds its report at index 0.
        sink.reports.clear();
        sink.arguments.clear();
    }
}

TEST(DebugApiTest, PublisherComesFromTheSinkAndIsNullWithoutOne) {
    NamingSink sink;
    // Any address that is not null will do, as the pointer is compared and never dereferenced
    // here.
    sink.publisher = reinterpret_cast<slam::DebugPublisher *>(&sink);
    EXPECT_EQ(odometry::DebugAPI(&sink).getDebugPublisher(true), sink.publisher);
    EXPECT_EQ(odometry::DebugAPI().getDebugPublisher(true), nullptr);
    // A sink that overrides nothing accepts every report and has no publisher.
    odometry::DebugSink quiet;
    const odometry::DebugAPI hook(&quiet);
    // A connected sink may still have no publisher, so a null publisher does not tell that the
    // hook is unconnected; hasSink() does.
    EXPECT_TRUE(hook.hasSink());
    EXPECT_EQ(hook.getSink(), &quiet);
    EXPECT_EQ(hook.getDebugPublisher(true), nullptr);
    EXPECT_FALSE(odometry::DebugAPI().hasSink());
}

} // namespace
