/*
 * Checks what the front end serves, and when, by feeding it hand-made IMU pairs, back-end outputs
 * and requests and then draining its queue. A back-end output gives the starting state, pairs
 * carry it forward, and a request is answered once a pair at or after its time has arrived. The
 * order of calls within a test therefore decides whether a request waits, is answered at once or
 * is dropped. Times are mostly multiples of the 0.005 s pair step, with requests often set half a
 * step off to fix which pair they fall behind.
 */
#include "odometry/front_end.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <unsupported/Eigen/MatrixFunctions>

#include "odometry/imu_pairing.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

namespace {

// Must agree with the gravity the front end subtracts: a level rig measuring (0, 0, gravity) has
// to stand still, and several tests expect its position to stay put to within rounding or exactly.
constexpr double gravity = 9.819;

odometry::ImuPair pair(double t, const Eigen::Vector3d &gyroscope = Eigen::Vector3d::Zero(),
    const Eigen::Vector3d &accelerometer = Eigen::Vector3d(0, 0, gravity)) {
    odometry::ImuPair p;
    p.time = t;
    p.accelerometerTime = t;
    p.gyroscope = gyroscope;
    p.accelerometer = accelerometer;
    return p;
}

// A back-end output at rest at the origin, or at the given position.
odometry::Output backEndOutput(double t, const Eigen::Vector3d &position = Eigen::Vector3d::Zero()) {
    odometry::Output output;
    output.time = t;
    output.setPosition(position);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return output;
}

// A visualisation record whose destruction the test can observe.
struct ObservedRecord {
    std::unique_ptr<odometry::FrameVisualization> record = std::make_unique<odometry::FrameVisualization>();
    // Expires when the record is destroyed, because after the constructor the record's
    // `trackerImage` is the sole owner of the marker.
    std::weak_ptr<tracker::Image> alive;
    // Kept because `record` is emptied when it is handed to the front end. It is initialised from
    // `record`, so it must stay declared after it.
    odometry::FrameVisualization *address = record.get();

    ObservedRecord() {
        // A shared pointer made from a null pointer and a deleter still has an owner count, so its
        // lifetime can be watched without making an image. The deleter has nothing to free.
        std::shared_ptr<tracker::Image> marker(static_cast<tracker::Image *>(nullptr), [](tracker::Image *) {});
        record->trackerImage = marker;
        alive = marker;
    }
};

class FrontEndTest : public ::testing::Test {
protected:
    // Uses the parameters as they are now, so a test changes them first. A second call replaces
    // the front end and all its state with a fresh one.
    void build() { frontEnd = odometry::FrontEnd::build(parameters); }

    // Pairs every `step` seconds in (from, to].
    void addPairs(double from, double to, double step = 1.0 / 200,
        const Eigen::Vector3d &gyroscope = Eigen::Vector3d::Zero(),
        const Eigen::Vector3d &accelerometer = Eigen::Vector3d(0, 0, gravity)) {
        // Rounds, since the division can land just below a whole number and a plain cast would
        // lose the last pair. From 0.995 to 1.5 gives 101 pairs, the first at 1.0.
        const int count = static_cast<int>(std::lround((to - from) / step));
        for (int i = 1; i <= count; ++i) frontEnd->addImu(pair(from + i * step, gyroscope, accelerometer));
    }

    std::vector<odometry::Output> drain() {
        std::vector<odometry::Output> outputs;
        odometry::Output out;
        while (frontEnd->popOutput(out)) outputs.push_back(out);
        return outputs;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::FrontEnd> frontEnd;
};

// The step must equal exp(-dt/2 * omega), with omega the antisymmetric matrix of the turn rate.
// The cases reach from a turn of about 0.7 rad in one step down to a rate of 1e-12 and exactly
// zero, where a formula dividing by the rate's norm would lose accuracy or give NaN.
TEST(OrientationStepTest, ClosedFormEqualsTheMatrixExponential) {
    const std::vector<std::pair<Eigen::Vector3d, double>> cases = {
        {Eigen::Vector3d(0, 0, 1), 0.005},
        {Eigen::Vector3d(0.3, -2.0, 0.7), 0.01},
        {Eigen::Vector3d(5, 4, -3), 0.1},
        {Eigen::Vector3d(1e-12, 0, 0), 0.005},
        {Eigen::Vector3d::Zero(), 0.005},
    };
    for (const auto &c : cases) {
        const Eigen::Vector3d &w = c.first;
        Eigen::Matrix4d omega;
        omega << 0, -w(0), -w(1), -w(2), w(0), 0, -w(2), w(1), w(1), w(2), 0, -w(0), w(2), -w(1), w(0), 0;
        const Eigen::Matrix4d expected = (-0.5 * c.second * omega).exp();
        EXPECT_LT((odometry::orientationStep(w, c.second) - expected).cwiseAbs().maxCoeff(), 1e-14)
            << w.transpose() << " dt " << c.second;
    }
}

TEST_F(FrontEndTest, NothingIsServedBeforeABackEndOutputAndOlderRequestsGoSilently) {
    build();
    // Capturing starts before the first request, so a warning about dropping it at any later point
    // would fail the test.
    testing::internal::CaptureStderr();
    frontEnd->addTrigger(0.5, 1);
    addPairs(0, 1.0);
    EXPECT_TRUE(drain().empty());

    // A request after the newest pair waits for the first pair at or after it.
    frontEnd->addTrigger(1.0125, 2);
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    EXPECT_TRUE(drain().empty()) << "not handled until the IMU passes its time";
    frontEnd->addImu(pair(1.005));
    frontEnd->addImu(pair(1.01));
    EXPECT_TRUE(drain().empty());
    frontEnd->addImu(pair(1.015));
    const std::vector<odometry::Output> outputs = drain();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(outputs.size(), 1u);
    // The output carries the requested time, not that of the pair at 1.015 that released it.
    EXPECT_EQ(outputs[0].time, 1.0125);
    EXPECT_EQ(outputs[0].tag, 2);
}

TEST_F(FrontEndTest, FrameRequestsAreShiftedAndTriggersAreNot) {
    build();
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    addPairs(0.995, 1.5);
    // The shift is subtracted from frame times: the frame at 2.0 is served as 1.99, while the
    // trigger at 2.0 keeps its time. The frame therefore still comes first in the queue.
    frontEnd->setTimeShift(0.01);
    std::unique_ptr<odometry::FrameVisualization> none;
    frontEnd->addFrame(2.0, 7, none);
    frontEnd->addTrigger(2.0, 8);
    addPairs(1.5, 2.1);
    const std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_DOUBLE_EQ(outputs[0].time, 1.99);
    EXPECT_EQ(outputs[0].tag, 7);
    EXPECT_EQ(outputs[1].time, 2.0);
    EXPECT_EQ(outputs[1].tag, 8);
}

TEST_F(FrontEndTest, VisualisationRecordsGoOnlyToTheOutputOfTheirExactTime) {
    build();
    ObservedRecord dropped;
    ObservedRecord served;
    // Its request is older than the first back-end output and is dropped.
    frontEnd->addFrame(0.5, 1, dropped.record);
    EXPECT_FALSE(dropped.record) << "the caller's pointer is emptied";
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    addPairs(0, 1.2);
    frontEnd->addFrame(1.25, 2, served.record);
    frontEnd->addTrigger(1.3, 3);
    addPairs(1.2, 1.4);
    const std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(dropped.alive.expired()) << "a record older than a served request is destroyed";
    // Comparing addresses shows that the very record passed in comes out again, not a copy of it.
    EXPECT_EQ(outputs[0].frameVisualization.get(), served.address);
    EXPECT_FALSE(outputs[1].frameVisualization);
}

TEST_F(FrontEndTest, TheBackEndsFilledRecordGoesWithTheNextOutputOnly) {
    build();
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    addPairs(0.995, 1.2);
    std::unique_ptr<odometry::FrameVisualization> none;
    // Frame 1.1 is served from the IMU before the back end has reached it.
    frontEnd->addFrame(1.1, 1, none);
    addPairs(1.2, 1.25);
    // The back end's outputs of frames 1.1 and 1.15 arrive with the pictures
    // it drew; only the newer one is still waiting when the next request comes.
    auto first = std::make_shared<odometry::FrameVisualization>();
    auto second = std::make_shared<odometry::FrameVisualization>();
    odometry::Output withFirst = backEndOutput(1.1);
    withFirst.frameVisualization = first;
    odometry::Output withSecond = backEndOutput(1.15);
    withSecond.frameVisualization = second;
    frontEnd->addBackEndOutput(withFirst, true);
    frontEnd->addBackEndOutput(withSecond, true);
    frontEnd->addFrame(1.3, 2, none);
    frontEnd->addFrame(1.35, 3, none);
    addPairs(1.25, 1.4);
    const std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].tag, 1);
    EXPECT_FALSE(outputs[0].frameVisualization) << "served before any picture was drawn";
    EXPECT_EQ(outputs[1].tag, 2);
    EXPECT_EQ(outputs[1].frameVisualization, second) << "the newest drawn picture";
    EXPECT_EQ(outputs[2].tag, 3);
    EXPECT_FALSE(outputs[2].frameVisualization) << "each picture goes out once";
    // The two holders are `first` and `withFirst`. A front end still keeping the replaced picture
    // would make it three.
    EXPECT_EQ(first.use_count(), 2) << "the replaced picture is held only by the caller's outputs";
}

TEST_F(FrontEndTest, ConstantRotationAndSpecificForceFollowTheEulerSteps) {
    build();
    frontEnd->addBackEndOutput(backEndOutput(0.0), true);
    // A specific force of (1, 0, g) at rest orientation accelerates 1 m/s^2 along x.
    const Eigen::Vector3d accelerometer(1, 0, gravity);
    addPairs(0, 1.0, 1.0 / 200, Eigen::Vector3d::Zero(), accelerometer);
    // Lies between the 200th pair at 1.0 and the next at 1.005. The next pair releases the
    // request, but the state served is the one after 200 steps, so its own measurement doesn't
    // enter the expected values.
    frontEnd->addTrigger(1.0025, 1);
    frontEnd->addImu(pair(1.005, Eigen::Vector3d::Zero(), accelerometer));
    std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 1u);
    // 200 Euler steps of dt: v = 200 dt a, and the position takes the velocity before each step.
    const double dt = 1.0 / 200;
    EXPECT_NEAR(outputs[0].getVelocity().x(), 200 * dt, 1e-12);
    // Step k, counted from 0, adds dt times the velocity k * dt, and 0 to 199 add up to 19900.
    // That gives 0.000025 * 19900 = 0.4975 m, a little short of the 0.5 m of exact integration.
    EXPECT_NEAR(outputs[0].getPosition().x(), dt * dt * 200 * 199 / 2, 1e-12);
    EXPECT_NEAR(outputs[0].acceleration.x(), 1.0, 1e-6);
    EXPECT_NEAR(outputs[0].getPosition().z(), 0.0, 1e-12);

    // Turning at 1 rad/s about z for 1 s.
    build();
    frontEnd->addBackEndOutput(backEndOutput(0.0), true);
    addPairs(0, 1.0, 1.0 / 200, Eigen::Vector3d(0, 0, 1));
    frontEnd->addTrigger(1.0025, 1);
    frontEnd->addImu(pair(1.005, Eigen::Vector3d(0, 0, 1)));
    outputs = drain();
    ASSERT_EQ(outputs.size(), 1u);
    const Eigen::Vector4d q = outputs[0].getOrientation();
    // The first component is the cosine of half the angle, here cos(0.5), hence the doubling. The
    // absolute value is needed because q and -q are the same rotation.
    EXPECT_NEAR(2 * std::acos(std::abs(q(0))), 1.0, 1e-9);
    EXPECT_NEAR(q(1), 0.0, 1e-15);
    EXPECT_NEAR(q(2), 0.0, 1e-15);
    EXPECT_NEAR(outputs[0].angularVelocity.z(), 1.0, 1e-6);
}

TEST_F(FrontEndTest, SmoothingStartsAtTheOldStateAndEndsAtTheNewOne) {
    parameters.odometry.frontEndSmoothing = true;
    build();
    frontEnd->addBackEndOutput(backEndOutput(0.0), true);
    addPairs(0, 0.2);
    // The pairs already reach 0.2 s, so this is answered at once. It brings the propagated state
    // to 0.1 s, the time of the back-end output that follows.
    frontEnd->addTrigger(0.1, 1);
    ASSERT_EQ(drain().size(), 1u);

    // The back end says the rig was 5 cm further along x at 0.1 s than the
    // propagation, which stands still at the origin.
    frontEnd->addBackEndOutput(backEndOutput(0.1, Eigen::Vector3d(0.05, 0, 0)), true);
    // Served from the pair at 0.1 s, before any of the correction has faded. Without smoothing the
    // position would already be 0.05.
    frontEnd->addTrigger(0.1025, 2);
    std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NEAR(outputs[0].getPosition().x(), 0.0, 1e-15) << "the served state starts at the old one";

    // The duration is 0.1 / 0.1f, just under a second: the correction fades out by 1.1 s.
    const double duration = 0.1 / parameters.odometry.frontEndSmoothingTime;
    // The checks below need the correction to be over by 1.2 s, 1.1 s after it began. A changed
    // default that made it last longer stops the test here rather than in a puzzling position
    // check.
    ASSERT_LT(duration, 1.0);
    frontEnd->addTrigger(0.6025, 3);
    frontEnd->addTrigger(1.2025, 4);
    addPairs(0.2, 1.25);
    outputs = drain();
    ASSERT_EQ(outputs.size(), 2u);
    // Served at 0.6 s, half a second into the correction.
    EXPECT_NEAR(outputs[0].getPosition().x(), 0.05 * 0.5 / duration, 1e-9);
    // Exact equality: past its duration the correction must be gone altogether, not merely small.
    EXPECT_EQ(outputs[1].getPosition().x(), 0.05) << "the correction has run out";

    // A jump over the limit is served at once.
    frontEnd->addBackEndOutput(backEndOutput(1.25, Eigen::Vector3d(0.35, 0, 0)), true);
    frontEnd->addTrigger(1.2525, 5);
    frontEnd->addImu(pair(1.255));
    outputs = drain();
    ASSERT_EQ(outputs.size(), 1u);
    // The rig was last served at 0.05, so the jump is 0.3 m. Smoothing would have begun at the old
    // position instead of giving 0.35 straight away.
    EXPECT_EQ(outputs[0].getPosition().x(), 0.35);
}

TEST_F(FrontEndTest, SmoothingWithoutAPositiveDivisorIsRefused) {
    parameters.odometry.frontEndSmoothing = true;
    parameters.odometry.frontEndSmoothingTime = 0;
    // The death test runs `build()` in a child process and matches the pattern against its error
    // output, so the test itself lives on with `frontEnd` still null.
    EXPECT_DEATH(build(), "^Vexolan ERROR: `frontEndSmoothingTime` must be above 0");
}

TEST_F(FrontEndTest, RequestsThatCannotBeServedAreDiscardedWithAWarning) {
    build();
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    addPairs(0.995, 1.1);
    // Sets the time of the last emitted output to 1.05, which is what makes the trigger at 1.04
    // below too old.
    frontEnd->addTrigger(1.05, 1);
    ASSERT_EQ(drain().size(), 1u);
    // A request beyond the IMU carries the propagation up to the newest pair.
    frontEnd->addTrigger(3.0, 2);
    addPairs(1.1, 2.0);

    testing::internal::CaptureStderr();
    // Older than the propagated state: nothing can serve it any more.
    frontEnd->addTrigger(1.5, 3);
    // Older than the last emitted output.
    frontEnd->addTrigger(1.04, 4);
    frontEnd->addBackEndOutput(backEndOutput(2.5), true);
    frontEnd->addImu(pair(2.55));
    // The warnings come in the opposite order to the requests. The trigger at 1.04 is refused as
    // it is added, whereas 1.5 is newer than the last output, so it is accepted first and
    // discarded later.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: unexpected trigger time, discarding\n"
        "Vexolan WARN: discarding trigger 1.5\n");
    // The request for 3.0 is still waiting, as the newest pair is at 2.55.
    EXPECT_TRUE(drain().empty());
}

TEST_F(FrontEndTest, EmittedPointsHaveNoPixelAndTheBackEndsListIsUntouched) {
    build();
    odometry::Output output = backEndOutput(1.0);
    auto points = std::make_shared<std::vector<odometry::PointFeature>>(2);
    (*points)[0].pixel = {10.0f, 20.0f};
    (*points)[1].pixel = {30.0f, 40.0f};
    output.pointCloud = points;
    frontEnd->addBackEndOutput(output, true);
    frontEnd->addTrigger(1.02, 1);
    frontEnd->addTrigger(1.03, 2);
    addPairs(0.995, 1.1);
    const std::vector<odometry::Output> outputs = drain();
    ASSERT_EQ(outputs.size(), 2u);
    for (const odometry::Output &out : outputs) {
        ASSERT_TRUE(out.pointCloud);
        // Clearing the pixels calls for a separate list, since the caller still holds the one it
        // passed in. Two requests are served so that a list reused for later outputs is checked
        // too.
        EXPECT_NE(out.pointCloud, points);
        for (const odometry::PointFeature &point : *out.pointCloud) {
            EXPECT_EQ(point.pixel[0], -1.0f);
            EXPECT_EQ(point.pixel[1], -1.0f);
        }
    }
    EXPECT_EQ((*points)[0].pixel[0], 10.0f);
    EXPECT_EQ((*points)[1].pixel[1], 40.0f);
}

TEST_F(FrontEndTest, OneMoreOutputIsDeliveredAfterTheDeliverFlagTurnsFalse) {
    build();
    frontEnd->addBackEndOutput(backEndOutput(1.0), true);
    frontEnd->addTrigger(1.02, 1);
    addPairs(0.995, 1.05);
    // The flag turns false here, yet the request at 1.07 is still answered and only the one at
    // 1.08 is lost. Tag 3 doesn't turn up after the flag is true again either: it is dropped, not
    // held back.
    frontEnd->addBackEndOutput(backEndOutput(1.05), false);
    frontEnd->addTrigger(1.07, 2);
    frontEnd->addTrigger(1.08, 3);
    addPairs(1.05, 1.1);
    frontEnd->addBackEndOutput(backEndOutput(1.1), true);
    frontEnd->addTrigger(1.12, 4);
    addPairs(1.1, 1.15);
    std::vector<int> tags;
    for (const odometry::Output &out : drain()) tags.push_back(out.tag);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 4}));
}

} // namespace
