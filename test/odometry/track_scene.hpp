#ifndef VEXOLAN_TEST_ODOMETRY_TRACK_SCENE_HPP
#define VEXOLAN_TEST_ODOMETRY_TRACK_SCENE_HPP

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "odometry/visual_update_solver.hpp"
#include "test/odometry/ekf_fixture.hpp"
#include "test/support/synthetic_geometry.hpp"
#include "tracker/frame.hpp"
#include "tracker/two_view_triangulation.hpp"

namespace track_scene {

// A frame that knows only its IMU-to-camera matrix, all that camera pose records read.
class CameraMatrixFrame : public tracker::Frame {
public:
    explicit CameraMatrixFrame(const Eigen::Matrix4d &imuToCamera) : imuToCamera(imuToCamera) {}

    void setWidth(int) override {}
    void setHeight(int) override {}
    void setCameraMatrix(const Eigen::Matrix4d &matrix) override { imuToCamera = matrix; }
    void setExtraPair(double, bool) override {}
    void setPrimary(bool) override {}
    void setPartnerIndex(int) override {}
    void setRelatedCameras(const std::vector<std::size_t> &) override {}
    void clear() override {}
    void setInput(const vexolan::InputFrame &) override {}
    void assign(const Frame &) override {}
    int getCameraIndex() const override { return 0; }
    int getImageWidth() const override { return 640; }
    int getImageHeight() const override { return 480; }
    int getFrameWidth() const override { return 640; }
    int getFrameHeight() const override { return 480; }
    Eigen::Matrix4d getCameraMatrix() const override { return imuToCamera; }
    tracker::RollingShutter getRollingShutter() const override { return {}; }
    bool isPrimary() const override { return true; }
    int getPartnerIndex() const override { return -1; }

private:
    Eigen::Matrix4d imuToCamera;
};

// A unit quaternion, w first, of a rotation by up to maxAngle radians.
inline Eigen::Vector4d randomOrientation(test_support::SyntheticGeometry &random, double maxAngle) {
    const Eigen::Quaterniond q(random.rotation(maxAngle));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// A filter whose poses walk sideways under a world point some metres ahead
// (every camera looks roughly along world +z), and a stereo rig: camera 0 turned
// slightly and placed at the IMU (the triangulation derivatives move camera
// centres with the position only), camera 1 a baseline to its right.
struct TrackScene {
    odometry::Parameters parameters;
    ekf_test::Filter filter;
    std::vector<std::unique_ptr<CameraMatrixFrame>> frameStore;
    std::vector<const tracker::Frame *> frames;
    Eigen::Vector3d point;
    test_support::SyntheticGeometry random;

    explicit TrackScene(const odometry::Parameters &p = odometry::Parameters(), std::uint32_t seed = 1,
        double baseline = 0.1)
        : parameters(p), filter(parameters), random(seed) {
        Eigen::Matrix4d camera0 = Eigen::Matrix4d::Identity();
        camera0.topLeftCorner<3, 3>() = random.rotation(0.05);
        Eigen::Matrix4d camera1 = camera0;
        camera1(0, 3) = -baseline;
        for (const Eigen::Matrix4d &m : {camera0, camera1}) {
            frameStore.push_back(std::make_unique<CameraMatrixFrame>(m));
            frames.push_back(frameStore.back().get());
        }
        point = Eigen::Vector3d(0.4, -0.3, 5.0) + 0.5 * random.unitVector();
        const odometry::EkfStateLayout &layout = filter.impl.layout;
        for (int pose = -1; pose < static_cast<int>(layout.trailLength); ++pose) {
            const double e = pose + 1;
            state().segment<3>(layout.positionIndex(pose)) =
                Eigen::Vector3d(-0.12 * e, 0.03 * e + 0.002 * e * e, 0.01 * e) + 0.01 * random.unitVector();
            state().segment<4>(layout.orientationIndex(pose)) = randomOrientation(random, 0.08);
        }
    }

    Eigen::VectorXd &state() { return filter.impl.x; }
    const odometry::EkfStateLayout &layout() const { return filter.impl.layout; }

    // Entries (e, camera) for the elements, in order.
    static std::vector<odometry::FrameChoice> choice(const std::vector<int> &elements, std::uint64_t camera) {
        std::vector<odometry::FrameChoice> out;
        for (int e : elements) out.push_back({e, camera});
        return out;
    }
    // The stereo layout: the elements in camera 0, then the same elements in camera 1.
    static std::vector<odometry::FrameChoice> stereoLayout(const std::vector<int> &elements) {
        std::vector<odometry::FrameChoice> out = choice(elements, 0);
        for (int e : elements) out.push_back({e, 1});
        return out;
    }
    // Every element of the default trail, in one camera or in the stereo layout.
    static std::vector<odometry::FrameChoice> fullTrail(bool stereo) {
        return stereo ? stereoLayout(range(21)) : choice(range(21), 0);
    }
    static std::vector<int> range(int count) {
        std::vector<int> out;
        for (int e = 0; e < count; ++e) out.push_back(e);
        return out;
    }

    // Projections of `point` through the records, plus noise.
    std::vector<Eigen::Vector2d> project(
        const std::vector<odometry::CameraPoseRecord> &records, const std::vector<Eigen::Vector2d> &noise) const {
        std::vector<Eigen::Vector2d> coords(records.size());
        for (std::size_t k = 0; k < records.size(); ++k) {
            const Eigen::Vector3d y = records[k].worldToCamera * (point - records[k].center);
            coords[k] = Eigen::Vector2d(y.x() / y.z(), y.y() / y.z()) + noise[k];
        }
        return coords;
    }

    double timeOffset() {
        const int column = layout().index(odometry::EkfVariable::SFT);
        return column < 0 ? 0.0 : state()(column);
    }

    std::vector<Eigen::Vector2d> randomVectors(std::size_t count, double scale) {
        std::vector<Eigen::Vector2d> out;
        for (std::size_t k = 0; k < count; ++k) out.emplace_back(random.gaussian(scale), random.gaussian(scale));
        return out;
    }

    // Stereo points of every entry pair (a, b) on one element, from the pair's
    // observations, with covariance J J^T scaled by the variance.
    static void addStereo(const std::vector<odometry::FrameChoice> &frameChoice,
        const std::vector<Eigen::Vector2d> &coords, std::vector<odometry::CameraPoseRecord> &records,
        const std::vector<const tracker::Frame *> &frames, double variance) {
        for (std::size_t a = 0; a < frameChoice.size(); ++a) {
            for (std::size_t b = a + 1; b < frameChoice.size(); ++b) {
                if (frameChoice[b].element != frameChoice[a].element) continue;
                const Eigen::Matrix4d secondToFirst = frames[frameChoice[a].camera]->getCameraMatrix() *
                                                      frames[frameChoice[b].camera]->getCameraMatrix().inverse();
                odometry::CameraPoseRecord &r = records[a];
                r.hasStereo = odometry::triangulateTwoViews(
                    coords[a], coords[b], secondToFirst, r.stereoPoint, &r.stereoCovariance, &r.stereoJacobian);
                r.stereoCovariance *= variance;
                break;
            }
        }
    }
};

// One track through the scene, observed once from the poses the scene starts
// with. refresh() rebuilds the records from the filter state and moves the
// observations along their velocities by the state's time offset, so finite
// differences over the state see every path of a triangulation.
struct Track {
    std::vector<odometry::FrameChoice> frameChoice;
    std::vector<odometry::CameraPoseRecord> records;
    // Observations at time offset 0, and as the time offset of the state moves them.
    std::vector<Eigen::Vector2d> measured, coords;
    std::vector<Eigen::Vector2d> velocities;
    odometry::TriangulationRequest request;
    odometry::TrackPoint point;
    bool stereo;
    // Stereo covariances as first computed: measurement noise that the poses and
    // the time offset do not change.
    std::vector<Eigen::Matrix3d> stereoCovariances;

    Track(TrackScene &scene, std::vector<odometry::FrameChoice> choice, std::int32_t choiceMode, bool stereo,
        double noiseSigma)
        : frameChoice(std::move(choice)), stereo(stereo) {
        velocities = scene.randomVectors(frameChoice.size(), 0.05);
        odometry::buildCameraPoseRecords(*scene.filter.ekf, scene.frames, frameChoice, records);
        measured = scene.project(records, scene.randomVectors(frameChoice.size(), noiseSigma));
        request.frameChoice = frameChoice;
        request.normalizedCoords = &coords;
        request.normalizedVelocities = &velocities;
        request.cameraPoses = &records;
        request.choiceMode = choiceMode;
        request.useStereoFusion = stereo;
        request.computeDerivatives = true;
        request.estimateTimeOffset = scene.parameters.odometry.estimateTimeShift;
        refresh(scene);
        for (const odometry::CameraPoseRecord &r : records) stereoCovariances.push_back(r.stereoCovariance);
    }

    // The compact linearisation of this track's point, as the visual update asks for it.
    odometry::LinearizationRequest linearization(TrackScene &scene) {
        odometry::LinearizationRequest r;
        r.point = &point;
        r.normalizedVelocities = &velocities;
        r.cameraPoses = &records;
        r.frameChoice = &frameChoice;
        r.stateSize = scene.filter.ekf->getStateSize();
        r.compact = true;
        r.estimateTimeOffset = true;
        return r;
    }

    void refresh(TrackScene &scene) {
        odometry::buildCameraPoseRecords(*scene.filter.ekf, scene.frames, frameChoice, records);
        coords.resize(measured.size());
        for (std::size_t k = 0; k < measured.size(); ++k) coords[k] = measured[k] + velocities[k] * scene.timeOffset();
        if (!stereo) return;
        TrackScene::addStereo(frameChoice, coords, records, scene.frames, 1e-6);
        for (std::size_t k = 0; k < stereoCovariances.size(); ++k) records[k].stereoCovariance = stereoCovariances[k];
    }
};

// Keeps every triangulation report that reaches its hook.
struct RecordingDebug : odometry::DebugSink {
    std::vector<Eigen::Vector3d> iterates;
    std::vector<Eigen::Vector3f> points;
    // The hook to hand to the solver; it reports to this sink.
    odometry::DebugAPI hook{this};

    RecordingDebug() = default;
    RecordingDebug(const RecordingDebug &) = delete;
    RecordingDebug &operator=(const RecordingDebug &) = delete;
    void addTriangulationIterate(const Eigen::Vector3d &p) override { iterates.push_back(p); }
    void addTriangulatedPoint(const Eigen::Vector3f &p) override { points.push_back(p); }
};

// f(x) for finite differences: evaluate() with the listed state columns set to x.
inline std::function<Eigen::VectorXd(const Eigen::VectorXd &)> overColumns(
    TrackScene &scene, const std::vector<int> &columns, const std::function<Eigen::VectorXd()> &evaluate) {
    return [&scene, columns, evaluate](const Eigen::VectorXd &x) {
        const Eigen::VectorXd saved = scene.state();
        for (std::size_t i = 0; i < columns.size(); ++i) scene.state()(columns[i]) = x(i);
        const Eigen::VectorXd out = evaluate();
        scene.state() = saved;
        return out;
    };
}

inline Eigen::VectorXd columnValues(TrackScene &scene, const std::vector<int> &columns) {
    Eigen::VectorXd x(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) x(i) = scene.state()(columns[i]);
    return x;
}

// The derivative blocks of a point as one 3 x state-size matrix; entries that
// share a pose add up.
inline Eigen::MatrixXd pointJacobian(const odometry::TrackPoint &point,
    const std::vector<odometry::FrameChoice> &frameChoice, const odometry::EkfStateLayout &layout) {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3, layout.size());
    for (std::size_t i = 0; i < frameChoice.size(); ++i) {
        const int pose = frameChoice[i].element - 1;
        J.middleCols<3>(layout.positionIndex(pose)) += point.positionDerivatives.at(i);
        J.middleCols<4>(layout.orientationIndex(pose)) += point.orientationDerivatives.at(i);
    }
    const int timeColumn = layout.index(odometry::EkfVariable::SFT);
    if (timeColumn >= 0) J.col(timeColumn) = point.timeOffsetDerivative;
    return J;
}

// The state columns of the poses of the frame choice, then the time offset.
inline std::vector<int> poseColumns(
    const std::vector<odometry::FrameChoice> &frameChoice, const odometry::EkfStateLayout &layout) {
    std::vector<int> columns;
    std::vector<int> seen;
    for (const odometry::FrameChoice &c : frameChoice) {
        if (std::find(seen.begin(), seen.end(), c.element) != seen.end()) continue;
        seen.push_back(c.element);
        for (int i = 0; i < 3; ++i) columns.push_back(layout.positionIndex(c.element - 1) + i);
        for (int i = 0; i < 4; ++i) columns.push_back(layout.orientationIndex(c.element - 1) + i);
    }
    const int timeColumn = layout.index(odometry::EkfVariable::SFT);
    if (timeColumn >= 0) columns.push_back(timeColumn);
    return columns;
}

inline Eigen::MatrixXd selectColumns(const Eigen::MatrixXd &M, const std::vector<int> &columns) {
    Eigen::MatrixXd out(M.rows(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) out.col(i) = M.col(columns[i]);
    return out;
}

} // namespace track_scene

#endif
