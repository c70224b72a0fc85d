/*
 * Checks which RANSAC model judges each group of tracks and which status slots its verdict
 * reaches. Tests generate two views of a scene, with or without planted outliers, set the switches
 * in parameters and send the tracks through run(), which filters them in place. They then compare
 * the statuses in current with the outlier flags and, where the model matters, read lastResult().
 * Tracks are matched by index across previous, current and outlier, so these vectors must stay
 * aligned when tracks are added or erased.
 */
#include "tracker/ransac_pipeline.hpp"

#include "test/tracker/two_view_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/overlap_rect.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <vector>

namespace {

using test_fixtures::ConfiguredPair;
using test_fixtures::makeTwoViewTracks;
using test_fixtures::motion;
using test_fixtures::TrackSceneOptions;
using test_fixtures::TwoViewTracks;
using tracker::RansacPipeline;
using tracker::Track;
using tracker::TrackStatus;

constexpr TrackStatus OBSERVED = TrackStatus::OBSERVED;
constexpr TrackStatus OUTLIER = TrackStatus::RANSAC_OUTLIER;

class RansacPipelineTest : public ::testing::Test {
protected:
    // The pipeline is built from parameters at the first call and then kept, so a test that
    // changes parameters between runs must call pipeline.reset() to get one built from the new
    // values. The same frames serve as previous and current, since the motion lies in the track
    // points.
    void run(TwoViewTracks &tracks, const Eigen::Matrix4d *poseData = nullptr) {
        if (!pipeline) pipeline = RansacPipeline::build(parameters);
        pipeline->filter(tracks.previous, tracks.current, frames, frames, overlaps, poseData);
    }

    // Outliers rejected in the given slots, everything else left observed.
    static void expectOutliersRejected(const TwoViewTracks &tracks, bool bothSlots) {
        for (std::size_t i = 0; i < tracks.current.size(); ++i) {
            const TrackStatus expected = tracks.outlier[i] ? OUTLIER : OBSERVED;
            EXPECT_EQ(tracks.current[i].status[0], expected) << i;
            // Slot 1 is compared on request: single-camera tracks hold NONE there, which matches
            // neither expected value.
            if (bothSlots) {
                EXPECT_EQ(tracks.current[i].status[1], expected) << i;
            }
        }
    }

    const ConfiguredPair rig = test_fixtures::stereoRig();
    // Takes addresses from rig, and members are initialised in declaration order, so rig has to
    // stay declared above.
    const std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};
    odometry::Parameters parameters;
    std::unique_ptr<RansacPipeline> pipeline;
    // The translation moves near points further than far ones, so no single rotation fits the
    // scene and the relative pose has to decide.
    const Eigen::Matrix4d sideways = motion(0.05, Eigen::Vector3d::UnitY(), Eigen::Vector3d(-0.4, 0.05, 0.1));
};

TEST_F(RansacPipelineTest, AllChecksOffChangesNothing) {
    parameters.tracker.twoViewRansac = false;
    parameters.tracker.stereoPoseRansac = false;
    parameters.tracker.uprightRansac = false;
    for (const bool stereo : {false, true}) {
        // The options are track count, stereo, planted outliers and seed. With outliers present, a
        // check that still ran would show up as a changed status.
        TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {50, stereo, true, 2});
        run(tracks);
        for (const Track &track : tracks.current) {
            EXPECT_EQ(track.status[0], OBSERVED);
            EXPECT_EQ(track.status[1], stereo ? OBSERVED : TrackStatus::NONE);
        }
    }
}

TEST_F(RansacPipelineTest, PureRotationIsExplainedByTheRotationModel) {
    // Without translation a point's depth has no effect on where it moves, so one rotation
    // accounts for the whole scene.
    TwoViewTracks tracks = makeTwoViewTracks(rig, motion(0.06, Eigen::Vector3d(1, 2, 0.3), Eigen::Vector3d::Zero()), {});
    run(tracks);
    expectOutliersRejected(tracks, false);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_ROTATION);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 200u);
}

TEST_F(RansacPipelineTest, TranslationWithOutliersIsJudgedByTheRelativePose) {
    for (const bool fivePoint : {true, false}) {
        parameters.tracker.useFivePointSolver = fivePoint;
        // Without the reset, run() would keep the pipeline built for the five-point solver and the
        // second pass would not test the other one.
        pipeline.reset();
        TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {200, false, true, 3});
        run(tracks);
        expectOutliersRejected(tracks, false);
        EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_RELATIVE_POSE) << fivePoint;
        EXPECT_EQ(pipeline->lastResult().inlierCount, 160u) << fivePoint;
    }
}

// Takes the expected verdict from a direct OpenCV call and demands the same from the pipeline,
// track by track. This holds while both use the same points in the same order with the same
// method, confidence, threshold and iteration limit, so a change to those settings in the pipeline
// has to be repeated here.
TEST_F(RansacPipelineTest, OpenCvVariantRejectsExactlyWhatTheEssentialMatrixMaskRejects) {
    parameters.tracker.useFivePointSolver = false;
    // A noisy scene, so that the mask is not simply the set of planted outliers.
    TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {200, false, true, 4});
    std::mt19937 engine(9);
    std::normal_distribution<float> noise(0, 1.5f);
    for (Track &track : tracks.current) {
        track.point[0].x += noise(engine);
        track.point[0].y += noise(engine);
    }
    // These are normalized coordinates, hence focal length 1 and principal point (0, 0) in the
    // call below. Its threshold of 0.005 is in units of the focal length: at a focal length of 500
    // it would be 2.5 pixels.
    std::vector<cv::Point2d> previous, current;
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        Eigen::Vector2d p, c;
        ASSERT_TRUE(rig.a().camera->pixelToNormalized({tracks.previous[i].point[0].x, tracks.previous[i].point[0].y}, p));
        ASSERT_TRUE(rig.a().camera->pixelToNormalized({tracks.current[i].point[0].x, tracks.current[i].point[0].y}, c));
        previous.emplace_back(p.x(), p.y());
        current.emplace_back(c.x(), c.y());
    }
    std::vector<unsigned char> mask(previous.size(), 1);
    // The cv::Mat headers wrap the vectors' memory without copying it, so the vectors must not be
    // resized before the call returns.
    cv::findEssentialMat(cv::Mat(static_cast<int>(previous.size()), 1, CV_64FC2, previous.data()),
        cv::Mat(static_cast<int>(current.size()), 1, CV_64FC2, current.data()), 1.0, cv::Point2d(0, 0), cv::RANSAC,
        0.999, 0.005, 75, mask);

    run(tracks);
    ASSERT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_RELATIVE_POSE);
    std::size_t rejected = 0;
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        EXPECT_EQ(tracks.current[i].status[0], mask[i] ? OBSERVED : OUTLIER) << i;
        rejected += mask[i] ? 0 : 1;
    }
    EXPECT_GE(rejected, 40u);
}

TEST_F(RansacPipelineTest, SameSeedGivesTheSameVerdict) {
    // The threshold is tiny against a noise of one pixel, so the verdict depends strongly on which
    // samples are drawn, and a run with other samples would probably differ.
    parameters.tracker.relativePoseThreshold = 1e-6;
    TwoViewTracks first = makeTwoViewTracks(rig, sideways, {200, false, true, 5});
    std::mt19937 engine(2);
    std::normal_distribution<float> noise(0, 1.0f);
    for (Track &track : first.current) track.point[0].x += noise(engine);
    TwoViewTracks second = first;
    run(first);
    // A new pipeline gives the second run the same starting state as the first.
    pipeline.reset();
    run(second);
    for (std::size_t i = 0; i < first.current.size(); ++i) {
        EXPECT_EQ(first.current[i].status[0], second.current[i].status[0]) << i;
    }
}

TEST_F(RansacPipelineTest, SingleCameraGroupsWithoutTheTwoViewCheckStayAsTheyAre) {
    parameters.tracker.twoViewRansac = false;
    TwoViewTracks mono = makeTwoViewTracks(rig, sideways, {40, false, true, 6});
    TwoViewTracks stereo = makeTwoViewTracks(rig, sideways, {40, true, true, 7});
    TwoViewTracks tracks = mono;
    // Index 45 of the mixed set is stereo track 5, behind the 40 single-camera tracks. The three
    // vectors must grow together.
    for (std::size_t i = 0; i < stereo.current.size(); ++i) {
        tracks.previous.push_back(stereo.previous[i]);
        tracks.current.push_back(stereo.current[i]);
        tracks.outlier.push_back(stereo.outlier[i]);
    }
    run(tracks);
    // The stereo tracks are still checked by the absolute pose.
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        const bool isStereo = i >= mono.current.size();
        const TrackStatus expected = isStereo && tracks.outlier[i] ? OUTLIER : OBSERVED;
        EXPECT_EQ(tracks.current[i].status[0], expected) << i;
    }
}

TEST_F(RansacPipelineTest, StereoGroupsAreJudgedByTheAbsolutePoseInBothSlots) {
    // The edits below take tracks 0 and 1 to be good ones. If the scene planted an outlier at
    // either index, the inlier count at the end would no longer be 78.
    TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {100, true, true, 8});
    // A track that the previous pair cannot triangulate (its rays are
    // parallel) is rejected although the pose is found.
    tracks.previous[0].point[1] = tracks.previous[0].point[0];
    tracks.outlier[0] = true;
    // Not observed now: in no group, and keeps its status.
    tracks.current[1].status = {TrackStatus::NOT_OBSERVED, TrackStatus::NOT_OBSERVED};
    run(tracks);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_ABSOLUTE_POSE);
    EXPECT_EQ(tracks.current[1].status[0], TrackStatus::NOT_OBSERVED);
    EXPECT_EQ(tracks.current[1].status[1], TrackStatus::NOT_OBSERVED);
    // The helper expects either outlier or observed, so the unobserved track is removed once its
    // own checks are done.
    tracks.current.erase(tracks.current.begin() + 1);
    tracks.previous.erase(tracks.previous.begin() + 1);
    tracks.outlier.erase(tracks.outlier.begin() + 1);
    expectOutliersRejected(tracks, true);
    // 100 tracks less 20 outliers, the untriangulated one and the unobserved one.
    EXPECT_EQ(pipeline->lastResult().inlierCount, 78u);
}

// A camera pose from 3D points takes at least three of them. With two, the group is rejected in
// both slots although neither track is a planted outlier.
TEST_F(RansacPipelineTest, StereoGroupWithTooFewTriangulationsIsRejected) {
    TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {2, true, false, 9});
    run(tracks);
    for (const Track &track : tracks.current) {
        EXPECT_EQ(track.status[0], OUTLIER);
        EXPECT_EQ(track.status[1], OUTLIER);
    }
}

TEST_F(RansacPipelineTest, StereoTracksOutsideEveryStereoGroupAreCheckedAsSingleCameraTracks) {
    // Only the rectangle from the second camera remains, which makes no group.
    overlaps = {{1, 0, 0, 0, 640, 480}};
    TwoViewTracks tracks = makeTwoViewTracks(rig, sideways, {100, true, true, 10});
    // The second slot's outliers of the absolute pose would show here; the
    // single-camera stage never touches slot 1.
    for (Track &track : tracks.current) track.point[1].x += 50;
    run(tracks);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_RELATIVE_POSE);
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        // An outlier loses slot 0 alone, so expectOutliersRejected() with bothSlots set would not
        // fit here.
        EXPECT_EQ(tracks.current[i].status[0], tracks.outlier[i] ? OUTLIER : OBSERVED) << i;
        EXPECT_EQ(tracks.current[i].status[1], OBSERVED) << i;
    }
}

TEST_F(RansacPipelineTest, SmallSingleCameraGroups) {
    // One track: no rotation, too few points for a relative pose.
    TwoViewTracks one = makeTwoViewTracks(rig, sideways, {1, false, false, 11});
    run(one);
    EXPECT_EQ(one.current[0].status[0], OUTLIER);
    // Four tracks of a pure rotation: no relative pose, the rotation decides.
    TwoViewTracks four = makeTwoViewTracks(rig, motion(0.05, Eigen::Vector3d::UnitX(), Eigen::Vector3d::Zero()),
        {4, false, false, 12});
    // Four points are one short of the five a relative pose needs, while a rotation can be fitted
    // to two.
    run(four);
    for (const Track &track : four.current) EXPECT_EQ(track.status[0], OBSERVED);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_ROTATION);
}

TEST_F(RansacPipelineTest, UprightModelJudgesStereoGroupsWhenTheVerticalIsKnown) {
    parameters.tracker.stereoPoseRansac = false;
    parameters.tracker.uprightRansac = true;
    // The rig turns about the camera's y axis, which the pose data makes the vertical.
    const Eigen::Matrix4d turn = motion(0.08, Eigen::Vector3d::UnitY(), Eigen::Vector3d(-0.3, 0, 0.2));
    TwoViewTracks tracks = makeTwoViewTracks(rig, turn, {100, true, true, 13});
    // The turn by -90 degrees about x takes the camera's y axis (0, 1, 0) to (0, 0, -1), so the
    // rig's turn about y becomes a turn about z in the target frame. It leaves y itself in place,
    // so one matrix holds before and after the motion.
    const Eigen::Matrix4d cameraToVertical = util::rigidTransform(
        Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix(), Eigen::Vector3d::Zero());
    const Eigen::Matrix4d poseData[2] = {cameraToVertical, cameraToVertical};
    run(tracks, poseData);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_UPRIGHT);
    expectOutliersRejected(tracks, true);

    // Without pose data the stereo group falls back to the two-view check of its first camera.
    TwoViewTracks fallback = makeTwoViewTracks(rig, turn, {100, true, true, 14});
    run(fallback);
    EXPECT_EQ(pipeline->lastResult().model, RansacPipeline::MODEL_RELATIVE_POSE);
    // Both slots are rejected although one camera gave the verdict, because these tracks belong to
    // a stereo group. Without such a group, slot 1 keeps its status.
    expectOutliersRejected(fallback, true);
}

} // namespace
