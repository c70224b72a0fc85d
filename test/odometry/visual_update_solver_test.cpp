/*
 * Tests how a track is linearized against the filter state, from camera pose records up to the
 * dense and structured Jacobians. A scene supplies the filter, frames and state layout; a track
 * over a list of frame choices supplies the records and a point that is fixed, read from the state
 * or triangulated. The request refers to that track, so a test may change the track between runs
 * but must fill its point before running. Analytic derivatives are compared with numeric
 * differences, and the structured form with the dense one.
 */
#include "odometry/structured_jacobian.hpp"
#include "odometry/visual_update_solver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "test/odometry/track_scene.hpp"
#include "test/support/jacobian_check.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::CameraPoseRecord;
using odometry::EkfVariable;
using odometry::FrameChoice;
using odometry::LinearizationRequest;
using odometry::TrackPoint;
using odometry::VisualUpdateSolver;
using track_scene::Track;
using track_scene::TrackScene;

// Camera 0 of the scene with a lever arm, for the paths through it.
void giveLeverArm(TrackScene &scene) {
    Eigen::Matrix4d M = scene.frames[0]->getCameraMatrix();
    M.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.03);
    scene.frameStore[0]->setCameraMatrix(M);
}

TEST(CameraPoseRecordTest, RecordsFollowTheFilterPoses) {
    TrackScene scene;
    giveLeverArm(scene);
    const std::vector<FrameChoice> choice = {{0, 0}, {5, 1}, {20, 0}};
    // Starts longer than the choice list, so the size check shows that old entries are dropped and
    // not kept behind the new ones.
    std::vector<CameraPoseRecord> records(7);
    odometry::buildCameraPoseRecords(*scene.filter.ekf, scene.frames, choice, records);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < choice.size(); ++i) {
        // Element 0 is the current pose, which the layout addresses as -1; element 5 is trail pose
        // 4 and element 20 is trail pose 19.
        const int pose = choice[i].element - 1;
        const Eigen::Vector3d p = scene.state().segment<3>(scene.layout().positionIndex(pose));
        const Eigen::Vector4d q = scene.state().segment<4>(scene.layout().orientationIndex(pose));
        const Eigen::Matrix4d M = scene.frames[choice[i].camera]->getCameraMatrix();
        const Eigen::Matrix4d worldToCamera = util::inversePoseMatrixTimes(p, q, M);
        const CameraPoseRecord &r = records[i];
        EXPECT_TRUE(r.worldToCamera.isApprox(worldToCamera.topLeftCorner<3, 3>(), 1e-12));
        EXPECT_TRUE((-r.worldToCamera * r.center).isApprox(worldToCamera.topRightCorner<3, 1>(), 1e-12));
        EXPECT_EQ(r.imuToCameraTranslation, Eigen::Vector3d(M.topRightCorner<3, 1>()));
        EXPECT_FALSE(r.hasStereo);

        // Column k holds the 3x3 derivative of the rotation by quaternion component k, flattened
        // in Eigen's column-major order so that it lines up with the values of the function below.
        Eigen::Matrix<double, 9, 4> derivative;
        for (int k = 0; k < 4; ++k) {
            derivative.col(k) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(r.worldToCameraDerivative[k].data());
        }
        // The spelled-out return type copies the nine values into a vector; returning the map
        // itself would leave it pointing at C, which dies with the call.
        const auto rotation = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            const Eigen::Matrix3d C = M.topLeftCorner<3, 3>() * util::quaternionToRotationMatrix(x);
            return Eigen::Map<const Eigen::VectorXd>(C.data(), 9);
        };
        EXPECT_TRUE(test_support::jacobianMatches(derivative, rotation, q));

        Eigen::Vector3d center;
        Eigen::Matrix3d rotationOnly;
        odometry::computeCameraPose(*scene.filter.ekf, scene.frames, choice[i], center, rotationOnly);
        EXPECT_EQ(center, r.center);
        EXPECT_EQ(rotationOnly, r.worldToCamera);
    }
    // Camera 2 and element 21 lie one past the largest values accepted above. Element -1 checks
    // the lower end, where element - 1 would give the pose index -2.
    for (const FrameChoice &bad : {FrameChoice{0, 2}, FrameChoice{21, 0}, FrameChoice{-1, 0}}) {
        EXPECT_THROW(odometry::buildCameraPoseRecords(*scene.filter.ekf, scene.frames, {bad}, records),
            std::out_of_range);
    }
}

TEST(CameraPoseRecordTest, BehindCameraTestCountsZeroDepthAsInFront) {
    TrackPoint point;
    EXPECT_FALSE(point.isBehindAnyCamera({}));
    std::vector<CameraPoseRecord> records(2);
    records[1].center = Eigen::Vector3d(5, 5, 0);
    point.position = Eigen::Vector3d(1, 2, 0);
    EXPECT_FALSE(point.isBehindAnyCamera(records));
    // A step of 1e-12 below the plane is enough to flip the answer, so the comparison has no
    // tolerance.
    point.position.z() = -1e-12;
    EXPECT_TRUE(point.isBehindAnyCamera(records));
}

// What the visual update passes for one track: the scene's state, the track and its point.
struct Linearization {
    // Refers to the track's point and frame choices instead of holding copies, so the track must
    // outlive this object, and later edits to it take effect at the next run.
    LinearizationRequest request;
    Eigen::MatrixXd H;
    Eigen::VectorXd h;

    Linearization(TrackScene &scene, Track &track, bool compact = true) : request(track.linearization(scene)) {
        request.compact = compact;
    }

    // Returns 0 when every record was linearized, otherwise the one-based position of the first
    // record whose depth is not positive. H and h are filled anew by each run.
    int run(const odometry::EkfStateLayout &layout) { return odometry::linearizeTrack(request, H, h, layout); }
};

TEST(LinearizeTrackTest, JacobianMatchesCentralDifferences) {
    enum class PointSource { FIXED, SLOT, ITERATIVE, STEREO };
    struct Case {
        const char *name;
        PointSource source;
        std::vector<FrameChoice> choice;
        std::int32_t choiceMode;
    };
    const std::vector<Case> cases = {
        // A stereo pair on element 5: two rows into the same pose columns.
        {"fixed point", PointSource::FIXED, {{0, 0}, {5, 0}, {5, 1}, {9, 0}}, 0},
        {"point slot", PointSource::SLOT, {{0, 0}, {3, 0}, {8, 1}}, 0},
        {"iterative point", PointSource::ITERATIVE, TrackScene::choice({0, 1, 4, 9, 15, 20}, 0), 0},
        {"fused point", PointSource::STEREO, TrackScene::stereoLayout({0, 2, 6, 11}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.statePointCount = c.source == PointSource::SLOT ? 1 : 0;
        TrackScene scene(parameters);
        // The triangulation derivatives leave the lever arm of the first camera out.
        const bool triangulated = c.source == PointSource::ITERATIVE || c.source == PointSource::STEREO;
        if (!triangulated) giveLeverArm(scene);
        const int slot = scene.filter.ekf->getPointStateIndex(0);
        if (c.source == PointSource::SLOT) scene.state().segment<3>(slot) = scene.point;
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, c.choice, c.choiceMode, c.source == PointSource::STEREO, 2e-3);
        Linearization linearization(scene, track);
        if (c.source == PointSource::SLOT) linearization.request.pointStateIndex = slot;

        // The prediction against observations that move with the time offset.
        const auto prediction = [&](TrackPoint &point) -> Eigen::VectorXd {
            // Must come first: the numeric differences change the state between calls, and the
            // records have to follow before the point is triangulated and projected.
            track.refresh(scene);
            switch (c.source) {
            case PointSource::FIXED: point.position = scene.point; break;
            case PointSource::SLOT: point.position = scene.state().segment<3>(slot); break;
            // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
            // this lambda returns a vector.
            default: EXPECT_EQ(solver.triangulate(track.request, point, nullptr), odometry::TRIANGULATION_OK);
            }
            Linearization at(scene, track);
            at.request.point = &point;
            EXPECT_EQ(at.run(scene.layout()), 0);
            // A point that does not move with the poses takes no time-offset column.
            if (triangulated) {
                // Record t owns rows 2t and 2t + 1. Subtracting velocity times offset contributes
                // a slope of minus the velocity to the numeric derivative there. The exact
                // comparison with linearization.h below needs this term to vanish at the starting
                // state, as nothing is subtracted from that vector.
                for (std::size_t t = 0; t < track.records.size(); ++t) {
                    at.h.segment<2>(2 * t) -= track.velocities[t] * scene.timeOffset();
                }
            }
            return at.h;
        };
        // Fills track.point, which the request of linearization refers to, so it has to precede
        // the run. The numeric evaluations later use a point of their own and leave this one as it
        // is.
        const Eigen::VectorXd h = prediction(track.point);
        ASSERT_EQ(linearization.run(scene.layout()), 0);
        EXPECT_EQ(linearization.h, h);

        std::vector<int> columns = track_scene::poseColumns(c.choice, scene.layout());
        if (c.source == PointSource::SLOT) {
            for (int i = 0; i < 3; ++i) columns.push_back(slot + i);
        }
        const auto evaluate = [&]() -> Eigen::VectorXd {
            TrackPoint point;
            return prediction(point);
        };
        ASSERT_GT(linearization.H.cols(), *std::max_element(columns.begin(), columns.end()));
        EXPECT_TRUE(test_support::jacobianMatches(track_scene::selectColumns(linearization.H, columns),
            track_scene::overColumns(scene, columns, evaluate), track_scene::columnValues(scene, columns)));
    }
}

// The compact width is the furthest end among the columns in use: the poses, the time offset when
// the point moves, and the point slot. A slot at 200 ends at 200 + 3 = 203; a slot at 0 ends at 3,
// below the 10 columns that the current pose needs.
TEST(LinearizeTrackTest, ColumnCount) {
    struct Case {
        const char *name;
        std::vector<FrameChoice> choice;
        bool compact, derivatives, timeOffset;
        int pointStateIndex;
        int width;  // -1: the state size
    };
    const odometry::Parameters defaults;
    const int sft = odometry::EkfStateLayout(defaults).index(EkfVariable::SFT);
    const int trailPose3 = odometry::EkfStateLayout(defaults).orientationIndex(3) + 4;
    const std::vector<Case> cases = {
        {"current pose only, fixed point", {{0, 0}, {0, 1}}, true, false, true, -1, 10},
        // Writing the time-offset column needs the matrix to reach it.
        {"current pose only, moving point", {{0, 0}, {0, 1}}, true, true, true, -1, sft + 1},
        {"current pose only, no time offset", {{0, 0}, {0, 1}}, true, true, false, 0, 10},
        {"trail pose", {{0, 0}, {4, 0}}, true, true, true, -1, trailPose3},
        {"point slot", {{0, 0}, {4, 0}}, true, false, true, 200, 203},
        {"full", {{0, 0}, {4, 0}}, false, true, true, 200, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrackScene scene;
        Track track(scene, c.choice, 0, false, 0.0);
        track.point.position = scene.point;
        if (c.derivatives) {
            // One entry per frame choice marks the point as moving with the poses, while empty
            // lists mark it as fixed. The values matter little here, as only the shape is checked
            // for these cases.
            track.point.positionDerivatives.assign(c.choice.size(), Eigen::Matrix3d::Identity());
            track.point.orientationDerivatives.assign(c.choice.size(), Eigen::Matrix<double, 3, 4>::Zero());
        }
        Linearization linearization(scene, track, c.compact);
        linearization.request.estimateTimeOffset = c.timeOffset;
        linearization.request.pointStateIndex = c.pointStateIndex;
        linearization.request.stateSize = 220;
        ASSERT_EQ(linearization.run(scene.layout()), 0);
        EXPECT_EQ(linearization.H.rows(), 4);
        EXPECT_EQ(linearization.H.cols(), c.width < 0 ? 220 : c.width);
        if (!c.derivatives && linearization.H.cols() > sft) {
            EXPECT_TRUE(linearization.H.col(sft).isZero());
        }
    }
}

TEST(LinearizeTrackTest, StructuredJacobianEqualsTheDenseOne) {
    struct Case {
        const char *name;
        std::vector<FrameChoice> choice;
        bool triangulated, stereo, slot, compact;
    };
    const std::vector<Case> cases = {
        {"fixed point", {{0, 0}, {5, 0}, {5, 1}, {9, 0}}, false, false, false, true},
        {"point slot, full width", {{0, 0}, {3, 0}, {8, 1}}, false, false, true, false},
        {"iterative point", TrackScene::choice({0, 1, 4, 9, 15, 20}, 0), true, false, false, true},
        {"fused point", TrackScene::stereoLayout({0, 2, 6, 11}), true, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.statePointCount = c.slot ? 1 : 0;
        TrackScene scene(parameters);
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, c.choice, c.stereo ? 1 : 0, c.stereo, 2e-3);
        if (c.triangulated) ASSERT_EQ(solver.triangulate(track.request, track.point, nullptr), odometry::TRIANGULATION_OK);
        else track.point.position = scene.point;
        Linearization linearization(scene, track, c.compact);
        if (c.slot) linearization.request.pointStateIndex = scene.filter.ekf->getPointStateIndex(0);
        linearization.request.stateSize = scene.filter.ekf->getStateSize();
        ASSERT_EQ(linearization.run(scene.layout()), 0);

        odometry::StructuredJacobian structured;
        Eigen::VectorXd h;
        ASSERT_EQ(odometry::linearizeTrack(linearization.request, structured, h, scene.layout()), 0);
        EXPECT_EQ(h, linearization.h);
        // A triangulated point depends on the poses through its three coordinates, hence rank 3; a
        // fixed point or one in a slot has no such chain.
        EXPECT_EQ(structured.rank(), c.triangulated ? 3 : 0);
        ASSERT_EQ(structured.rows(), linearization.H.rows());
        ASSERT_EQ(structured.cols(), linearization.H.cols());
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(structured.rows(), structured.cols());
        structured.addTo(H);
        EXPECT_LE((H - linearization.H).cwiseAbs().maxCoeff(), 1e-12 * linearization.H.cwiseAbs().maxCoeff());
        // Without the chain no sum is reordered: the same bits.
        if (!c.triangulated) {
            EXPECT_EQ(H, linearization.H);
        }
    }
}

TEST(LinearizeTrackTest, DepthFailuresStopAtTheirRecord) {
    TrackScene scene;
    Track track(scene, TrackScene::choice({0, 3, 7}, 0), 0, false, 0.0);
    // Axis-aligned cameras at depths 0, 5 and 10 along world z.
    for (std::size_t k = 0; k < 3; ++k) {
        track.records[k].worldToCamera.setIdentity();
        // With identity rotations the depth in camera k is the point's z minus 5k.
        track.records[k].center = Eigen::Vector3d(0, 0, 5.0 * k);
    }
    Linearization linearization(scene, track);
    // Wrong shape and filled with 9, to show that a run resizes to six rows and clears what was
    // there even when it fails at the first record.
    linearization.H.setConstant(2, 30, 9);
    // In the plane of the first camera: nothing is written.
    track.point.position = Eigen::Vector3d(1, 1, 0);
    EXPECT_EQ(linearization.run(scene.layout()), 1);
    EXPECT_TRUE(linearization.H.isZero());
    EXPECT_TRUE(linearization.h.isZero());
    // Behind the second camera: the first record's rows are written.
    track.point.position = Eigen::Vector3d(0.5, 0.2, 4);
    EXPECT_EQ(linearization.run(scene.layout()), 2);
    // The depth in the first camera is 4, giving 0.5 / 4 = 0.125 and 0.2 / 4 = 0.05; in the second
    // it is 4 - 5 = -1, which stops the run with 2. Dividing by a power of two loses no bits here,
    // so the exact comparison holds.
    EXPECT_EQ(linearization.h.head<2>(), Eigen::Vector2d(0.125, 0.05));
    EXPECT_FALSE(linearization.H.topRows<2>().isZero());
    EXPECT_TRUE(linearization.H.bottomRows<4>().isZero());
    EXPECT_TRUE(linearization.h.tail<4>().isZero());
}

TEST(LinearizeTrackTest, ShortListsAreRefused) {
    TrackScene scene;
    Track track(scene, TrackScene::choice({0, 3, 7}, 0), 0, false, 0.0);
    track.point.position = scene.point;
    track.point.positionDerivatives.assign(2, Eigen::Matrix3d::Zero());
    track.point.orientationDerivatives.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
    Linearization linearization(scene, track);
    EXPECT_THROW(linearization.run(scene.layout()), std::out_of_range);
    // Clearing turns the point into a fixed one, so the second exception can come only from the
    // frame choices, now two for three records.
    track.point.positionDerivatives.clear();
    track.frameChoice.pop_back();
    EXPECT_THROW(linearization.run(scene.layout()), std::out_of_range);
}

} // namespace
