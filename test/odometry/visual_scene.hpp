#ifndef VEXOLAN_TEST_ODOMETRY_VISUAL_SCENE_HPP
#define VEXOLAN_TEST_ODOMETRY_VISUAL_SCENE_HPP

#include <Eigen/Geometry>

#include <memory>
#include <vector>

#include "odometry/ekf_implementation.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/output.hpp"
#include "test/odometry/filter_orientation.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tracker/track.hpp"
#include "util/parameters.hpp"

namespace visual_scene {

// The filter, recording the sigma of every gate it is asked for.
struct GateRecordingFilter : odometry::EKFImplementation {
    using EKFImplementation::EKFImplementation;
    int outlierTest(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) override {
        gateSigmas.push_back(sigma);
        return EKFImplementation::outlierTest(H, h, z, sigma, rmsThreshold);
    }
    int outlierTest(const odometry::StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) override {
        gateSigmas.push_back(sigma);
        return EKFImplementation::outlierTest(H, h, z, sigma, rmsThreshold);
    }
    std::vector<double> gateSigmas;
};

// The IMU pose of frame k: the rig walks sideways along y, 6 cm a frame, and
// turns slightly, looking along world x at a textured wall 4 m away.
inline Eigen::Matrix3d imuToWorldAt(int k) {
    return Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}
inline Eigen::Vector3d positionAt(int k) { return Eigen::Vector3d(0.01 * k, 0.06 * k, 0.005 * k); }

// A frame trail of `frames` elements filled with the tracks of wall landmarks,
// and a filter whose current and trail poses are the true poses of the
// elements. Frame k is element frames - 1 - k.
struct Scene {
    odometry::Parameters parameters;
    // A stereo pair, or one camera when the parameters track mono.
    synthetic_tracks::Rig rig{parameters.tracker.useStereo};
    std::unique_ptr<GateRecordingFilter> filter;
    std::unique_ptr<odometry::FrameTrail> trail;
    std::unique_ptr<synthetic_tracks::TrackGenerator> generator;
    std::vector<tracker::Track> tracks;
    std::vector<std::size_t> order;
    odometry::Output output;
    int frameCount = 0;

    explicit Scene(const odometry::Parameters &p, double pixelNoise = 0.0, int landmarkCount = 400)
        : parameters(p) {
        synthetic::RandomSource random(5);
        std::vector<Eigen::Vector3d> wall;
        for (int i = 0; i < landmarkCount; ++i)
            wall.emplace_back(4.0 + 0.3 * random.uniform(), random.uniform(-2.5, 4.5), random.uniform(-1.5, 1.5));
        generator = std::make_unique<synthetic_tracks::TrackGenerator>(wall, 200, pixelNoise, 9);
        filter = std::make_unique<GateRecordingFilter>(parameters);
        trail = std::make_unique<odometry::FrameTrail>(parameters);
    }

    // Runs `frames` frames through ingestion; element 0 ends as the newest
    // frame, with its tracks in `tracks` and `order`.
    void build(int frames) {
        for (int k = 0; k < frames; ++k) {
            if (k > 0) trail->addFrame(k, 0.1 * k);
            else trail->addFrame(0, 0.0);
            generator->tracks(rig, imuToWorldAt(k), positionAt(k), tracks);
            trail->addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
        }
        frameCount = frames;
        setTruePoses();
    }

    // One more frame: the trail moves on and the filter's trail with it.
    void advance() {
        trail->addFrame(frameCount, 0.1 * frameCount);
        generator->tracks(rig, imuToWorldAt(frameCount), positionAt(frameCount), tracks);
        trail->addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
        ++frameCount;
        setTruePoses();
    }

    void setTruePoses() {
        const odometry::EkfStateLayout &layout = filter->layout;
        for (std::size_t e = 0; e < trail->size() && static_cast<int>(e) <= layout.trailLength; ++e) {
            const int k = frameCount - 1 - static_cast<int>(e);
            const int pose = static_cast<int>(e) - 1;
            filter->x.segment<3>(layout.positionIndex(pose)) = positionAt(k);
            filter->x.segment<4>(layout.orientationIndex(pose)) = filter_orientation::fromImuToWorld(imuToWorldAt(k));
        }
    }

    // Moves the current position by `error` and gives the filter a 5 cm
    // position uncertainty and nearly none elsewhere.
    void perturbCurrentPosition(const Eigen::Vector3d &error) {
        const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        Eigen::MatrixXd &P = filter->writableCovariance();
        P.setZero();
        P.diagonal().setConstant(1e-8 * scale);
        P.diagonal().head<3>().setConstant(0.05 * 0.05 * scale);
        filter->x.head<3>() += error;
    }

    Eigen::Vector3d currentPosition() const { return filter->getPosition(); }
};

} // namespace visual_scene

#endif
