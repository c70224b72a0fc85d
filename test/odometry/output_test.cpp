/*
 * Pins down the odometry output record and the function that fills it from the filter. The first
 * tests build records by hand to check unset values, index checks, trail growth and sharing
 * between copies; one more checks how integer labels become public tracking states. The fill tests
 * replace the filter and the frame trail by two fakes whose trail values follow from the index, so
 * a wrong value shows which element it was read from.
 */
#include "odometry/output.hpp"
#include "odometry/output_fill.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using odometry::Output;

// With no trail set, the size is 0 and an accessor throws instead of following the null pointer.
TEST(OutputTest, DefaultRecordIsUnset) {
    const Output output;
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.tag, -1);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.pose.frameNumber, -1);
    // All zero, not the identity: no orientation has been estimated.
    EXPECT_EQ(output.getOrientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(output.poseTrail, nullptr);
    EXPECT_EQ(output.poseTrailSize(), 0);
    EXPECT_THROW(output.getPoseTrailTime(0), std::out_of_range);
}

// Two elements make 0 and 1 valid, so -1 and 2 are the nearest indices outside. The exception is
// caught by hand because its text is compared as well as its type.
TEST(OutputTest, TrailAccessorsRejectIndicesOutsideTheTrail) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>(2));
    EXPECT_NO_THROW(output.getPoseTrailPosition(1));
    for (int i : {-1, 2}) {
        try {
            output.getPoseTrailFrameNumber(i);
            ADD_FAILURE() << "index " << i << " was accepted";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

// Writing index 3 into an empty trail must grow it to 4 elements, with zero poses at 0 to 2.
// Writing index 1 afterwards must neither shrink the trail nor touch element 3.
TEST(OutputTest, SetPoseTrailPoseWritesElementIGrowingWithZeroPoses) {
    Output output;
    output.setPoseTrailPose(0, 1.0, Eigen::Vector3d::Ones(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(output.poseTrail, nullptr) << "without a trail nothing is written";

    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q(0, 1, 0, 0);
    output.setPoseTrailPose(3, 4.5, p, q);
    ASSERT_EQ(output.poseTrailSize(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(output.getPoseTrailTime(i), 0.0);
        EXPECT_EQ(output.getPoseTrailPosition(i), Eigen::Vector3d::Zero());
        EXPECT_EQ(output.getPoseTrailOrientation(i), Eigen::Vector4d::Zero());
    }
    EXPECT_EQ(output.getPoseTrailTime(3), 4.5);
    EXPECT_EQ(output.getPoseTrailPosition(3), p);
    EXPECT_EQ(output.getPoseTrailOrientation(3), q);

    // On a longer trail element i itself is written and the frame number kept.
    (*output.poseTrail)[1].frameNumber = 7;
    output.setPoseTrailPose(1, 2.0, p, q);
    EXPECT_EQ(output.poseTrailSize(), 4);
    EXPECT_EQ(output.getPoseTrailTime(1), 2.0);
    EXPECT_EQ(output.getPoseTrailFrameNumber(1), 7);
    EXPECT_EQ(output.getPoseTrailTime(3), 4.5);
}

// A copy holds the same trail pointer, so a write through a shows up in b, although b is const.
// Whoever needs a snapshot must copy the trail itself.
TEST(OutputTest, CopiesShareTheTrail) {
    Output a;
    a.setPoseTrail(std::make_shared<Output::PoseTrail>(1));
    const Output b = a;
    a.setPoseTrailPose(0, 3.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    EXPECT_EQ(b.getPoseTrailTime(0), 3.0);
}

// EXPECT_DEATH runs the call in a child process and matches the pattern against its error output,
// where ^ demands that the message come first.
TEST(TrackingStatusTest, LabelsMapToPublicStatus) {
    EXPECT_EQ(odometry::toTrackingStatus(0), vexolan::TrackingStatus::INIT);
    EXPECT_EQ(odometry::toTrackingStatus(1), vexolan::TrackingStatus::INIT);
    EXPECT_EQ(odometry::toTrackingStatus(2), vexolan::TrackingStatus::TRACKING);
    EXPECT_EQ(odometry::toTrackingStatus(3), vexolan::TrackingStatus::LOST_TRACKING);
    EXPECT_DEATH(odometry::toTrackingStatus(4), "^Vexolan ERROR: invalid label\n");
    EXPECT_DEATH(odometry::toTrackingStatus(-1), "^Vexolan ERROR: invalid label\n");
}

// The parts of the filter that the output fill reads; trail pose i has
// position (i, 0, 0) and a rotation of 0.1 i radians about z.
struct FakeFilter {
    int trailSize = 1;
    Eigen::Vector3d getVelocity() const { return {1, 2, 3}; }
    Eigen::Matrix3d getPositionCovariance() const { return Eigen::Matrix3d::Identity(); }
    // Twice the identity, so that a mix-up with the position covariance would show.
    Eigen::Matrix3d getVelocityCovariance() const { return 2 * Eigen::Matrix3d::Identity(); }
    Eigen::Vector3d getGyroBias() const { return {0.1, 0, 0}; }
    Eigen::Vector3d getAccBias() const { return {0, 0.2, 0}; }
    Eigen::Vector3d getAccScale() const { return Eigen::Vector3d::Ones(); }
    Eigen::Vector3d getGyroBiasVariance() const { return Eigen::Vector3d::Constant(1e-4); }
    Eigen::Vector3d getAccBiasVariance() const { return Eigen::Vector3d::Constant(1e-3); }
    Eigen::Vector3d getAccScaleVariance() const { return Eigen::Vector3d::Zero(); }
    // Off the trail, whose y and z are 0, so a position taken from a trail pose would be noticed.
    Eigen::Vector3d getPosition() const { return {9, 9, 9}; }
    Eigen::Vector4d getOrientation() const { return rotationAboutZ(0.5); }
    int getTrailSize() const { return trailSize; }
    Eigen::Vector3d getTrailPosition(int i) const { return {double(i), 0, 0}; }
    Eigen::Vector4d getTrailOrientation(int i) const { return rotationAboutZ(0.1 * i); }

    // A turn by the angle about world z; R(q) maps world to local, hence the sign.
    static Eigen::Vector4d rotationAboutZ(double angle) {
        return {std::cos(angle / 2), 0, 0, -std::sin(angle / 2)};
    }
};

// Element i has frame number 100 + i and time 10 - 0.5 i.
struct FakeFrameTrail {
    int elements = 1;
    int size() const { return elements; }
    // Time falls as the index rises: 10.0, 9.5, 9.0. Such steps are exact in binary, so the tests
    // can compare with EXPECT_EQ.
    double getTime(int i) const { return 10.0 - 0.5 * i; }
    int getFrameNumber(int i) const { return 100 + i; }
};

// The expected length is the smaller of filterTrail - 1 and frames - 2. Element k takes its time
// from frame element k + 1 but its frame number from k + 2, which costs two frame elements: 8 and
// 8 give min(7, 6) = 6, 5 and 8 give min(4, 6) = 4.
TEST(FillOutputFromEkfTest, TrailStopsAtTheShorterTrailAndOneShortOfTheFrames) {
    struct Case {
        int filterTrail;
        int frames;
        int expected;
    };
    for (const Case &c : {Case{5, 8, 4}, Case{8, 8, 6}, Case{20, 3, 1}, Case{2, 8, 1}}) {
        Output output;
        // Starts with 3 elements, so the fill has to grow it in two cases and cut it in the other
        // two.
        auto trail = std::make_shared<Output::PoseTrail>(3);
        odometry::fillOutputFromEkf(output, FakeFilter{c.filterTrail}, FakeFrameTrail{c.frames}, trail);
        ASSERT_EQ(output.poseTrail, trail);
        ASSERT_EQ(output.poseTrailSize(), c.expected) << c.filterTrail << " / " << c.frames;
        for (int k = 0; k < c.expected; ++k) {
            // Element k comes from filter trail pose k + 1.
            const int i = k + 1;
            EXPECT_EQ(output.getPoseTrailTime(k), 10.0 - 0.5 * i);
            EXPECT_EQ(output.getPoseTrailFrameNumber(k), 100 + i + 1);
            EXPECT_EQ(output.getPoseTrailPosition(k), Eigen::Vector3d(i, 0, 0));
        }
    }
}

TEST(FillOutputFromEkfTest, FillsStateAndAngularVelocity) {
    Output output;
    output.pose.time = 4.0;
    output.pose.frameNumber = 12;
    odometry::fillOutputFromEkf(output, FakeFilter{8}, FakeFrameTrail{8}, nullptr);
    EXPECT_EQ(output.poseTrail, nullptr);
    EXPECT_EQ(output.getPosition(), Eigen::Vector3d(9, 9, 9));
    EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(output.getVelocityCovariance(), 2 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(output.getAccelerometerBias(), Eigen::Vector3d(0, 0.2, 0));
    EXPECT_EQ(output.getGyroscopeBiasVariance(), Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(output.pose.time, 4.0) << "the pose time is the caller's";
    EXPECT_EQ(output.pose.frameNumber, 12);
    // From trail orientation 0 (no rotation) to the current 0.5 rad over the
    // 0.5 s between frame-trail elements 0 and 1.
    EXPECT_NEAR(output.angularVelocity.z(), 1.0f, 1e-5f);
    EXPECT_NEAR(output.angularVelocity.head<2>().norm(), 0.0f, 1e-6f);

    // Ones make a skipped write visible. With one frame there is no second time to form an
    // interval, and the trail must end up empty rather than keep its 2 elements.
    output.angularVelocity.setOnes();
    auto trail = std::make_shared<Output::PoseTrail>(2);
    odometry::fillOutputFromEkf(output, FakeFilter{8}, FakeFrameTrail{1}, trail);
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero()) << "one frame has no motion";
    EXPECT_EQ(output.poseTrailSize(), 0);
}

} // namespace
