#ifndef VEXOLAN_SLAM_MAP_OPTIMIZER_HPP
#define VEXOLAN_SLAM_MAP_OPTIMIZER_HPP

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map_slice.hpp"
#include "slam/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

// One map-point observation residual of the last problem.
struct ReprojectionResidualRecord {
    int keyFrameId = 0;
    int mapPointId = 0;
    int cameraId = 0;
    // The residual weighs the measured depth too (three rows instead of two).
    bool hasDepth = false;
    ProblemAdapter::ResidualBlockId residual = nullptr;
};

// The corner residuals of one landmark observation of the last problem.
struct LandmarkResidualRecord {
    int keyFrameId = 0;
    int landmarkId = 0;
    int cameraId = 0;
    std::vector<ProblemAdapter::ResidualBlockId> residuals;
};

// The residual of one odometry link of the last problem.
struct OdometryResidualRecord {
    int fromKeyFrameId = 0;
    int toKeyFrameId = 0;
    ProblemAdapter::ResidualBlockId residual = nullptr;
};

// Turns a window of a map into a least-squares problem over key-frame poses,
// map points, camera extrinsics and optionally intrinsics, solves it in place
// and classifies the residuals afterwards. The only place that decides which
// blocks vary and how each term is weighted. Not reentrant.
class MapOptimizer {
public:
    // Status of a solve, shared with the adapter and the bundle adjuster.
    enum Status { OPTIMIZED = 0, UNCHANGED = 1, FAILED = 2 };

    using ReprojectionCallback = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using OdometryCallback = std::function<void(int fromKeyFrameId, int toKeyFrameId, bool valid)>;
    using LandmarkCallback = std::function<void(int keyFrameId, int landmarkId, bool bad)>;

    // Backend 0 picks by the parameters (the alternative optimiser switch asks
    // for backend 2), 1 is the Ceres adapter; any other backend is fatal. The
    // parameters must outlive the optimiser.
    static std::unique_ptr<MapOptimizer> build(const odometry::Parameters &parameters, int backend);

    virtual ~MapOptimizer() = default;

    // Builds the problem of the slice (null or empty: the whole map) and solves
    // it in place: OPTIMIZED, UNCHANGED or FAILED (the values are then not to be trusted).
    virtual int optimize(Map &map, const MapSlice *slice) = 0;
    // Calls back once per reprojection record of the last problem whose
    // observation still exists in the map, in record order.
    virtual void classifyReprojectionResiduals(const Map &map, const ReprojectionCallback &callback) = 0;
    // Calls back once per odometry record of the last problem; the map is not read.
    virtual void classifyOdometryResiduals(const Map &map, const OdometryCallback &callback) = 0;
    // Calls back once per landmark record whose observation still exists.
    virtual void classifyLandmarkObservations(const Map &map, const LandmarkCallback &callback) = 0;
    virtual void noOperation() = 0;
    // Passes the arguments to the adapter's hook.
    virtual void forwardHook(int first, int second, const void *data) = 0;
    // Builds the problem of the slice and linearises it at the map's values (see
    // ProblemAdapter::linearize); returns the cost.
    virtual double linearize(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *negatedGradient) = 0;
    virtual int getBackend() const = 0;
};

} // namespace slam

#endif
