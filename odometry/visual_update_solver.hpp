#ifndef VEXOLAN_ODOMETRY_VISUAL_UPDATE_SOLVER_HPP
#define VEXOLAN_ODOMETRY_VISUAL_UPDATE_SOLVER_HPP

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/frame_trail.hpp"
#include "tracker/debug_api.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct EKF;
struct EkfStateLayout;
class StructuredJacobian;
struct OdometryParameters;

// The pose of one chosen camera in the world, from a filter pose and the
// camera's extrinsics: a world point P has camera coordinates C (P - c).
struct CameraPoseRecord {
    // Camera centre c, world frame, metres.
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    // C = R_ic R(q): world-to-camera rotation.
    Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
    // R_ic dR/dq_k for the quaternion components k = w, x, y, z.
    std::array<Eigen::Matrix3d, 4> worldToCameraDerivative = {};
    // t_ic, the translation of the IMU-to-camera matrix; c = p - C^T t_ic.
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // The three stereo fields below hold this observation's stereo point.
    bool hasStereo = false;
    // Inverse-depth point (x/z, y/z, 1/z) in this camera.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // d stereoPoint / d(x0, y0, x1, y1) over both observations of the stereo pair.
    Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    // Covariance of stereoPoint.
    Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
};

// One track as its triangulation sees it; the per-entry vectors have one entry
// per frame-choice entry.
struct TriangulationRequest {
    // The track's frame choice.
    std::vector<FrameChoice> frameChoice;
    // Measured normalized coordinates per entry.
    const std::vector<Eigen::Vector2d> *normalizedCoords = nullptr;
    // Their time derivative, 1/s.
    const std::vector<Eigen::Vector2d> *normalizedVelocities = nullptr;
    // Camera pose per entry.
    const std::vector<CameraPoseRecord> *cameraPoses = nullptr;
    // The frame trail's frame-choice mode; 1 lays a stereo track out as its first
    // camera's m entries followed by the same frames in its second camera.
    std::int32_t choiceMode = 0;
    // The track qualifies for stereo fusion.
    bool useStereoFusion = false;
    // The point's pose derivatives are wanted.
    bool computeDerivatives = false;
    // The time-offset derivative is wanted.
    bool estimateTimeOffset = false;
};

// A triangulated point and its derivatives with respect to the observing poses.
struct TrackPoint {
    // The point P, world frame, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // dP/dp_j per frame-choice entry j; empty when P does not depend on the poses.
    std::vector<Eigen::Matrix3d> positionDerivatives;
    // dP/dq_j (columns w, x, y, z) per frame-choice entry; empty like positionDerivatives.
    std::vector<Eigen::Matrix<double, 3, 4>> orientationDerivatives;
    // dP / d(camera-IMU time offset), metres per second.
    Eigen::Vector3d timeOffsetDerivative = Eigen::Vector3d::Zero();

    // Some record sees the point at strictly negative depth; zero depth counts as in front.
    bool isBehindAnyCamera(const std::vector<CameraPoseRecord> &cameraPoses) const;
};

// What linearizeTrack needs of one track.
struct LinearizationRequest {
    // The point and its derivatives.
    const TrackPoint *point = nullptr;
    // Time derivative of the normalized coordinates per entry, 1/s.
    const std::vector<Eigen::Vector2d> *normalizedVelocities = nullptr;
    // Camera pose per entry.
    const std::vector<CameraPoseRecord> *cameraPoses = nullptr;
    // One entry per record.
    const std::vector<FrameChoice> *frameChoice = nullptr;
    // Column count when not compact: the filter's state size.
    std::int32_t stateSize = 0;
    // Use the smallest column count that holds every written column.
    bool compact = false;
    // First state index of the point when it occupies a filter point slot; below 1 otherwise.
    std::int32_t pointStateIndex = -1;
    // Fill the time-offset column.
    bool estimateTimeOffset = false;
};

// Triangulation status codes: 5 is the visual update's own distance test.
enum TriangulationStatus : std::uint8_t {
    TRIANGULATION_OK = 0,
    TRIANGULATION_BEHIND_CAMERA = 2,
    TRIANGULATION_ILL_CONDITIONED = 3,
    TRIANGULATION_NOT_CONVERGED = 4,
    TRIANGULATION_INVALID_POINT = 6,
};

// Workspace of the visual update's triangulation, one per visual update. Its
// buffers are reused from track to track, so warm calls do not allocate.
class VisualUpdateSolver {
public:
    // Keeps a pointer to the group; the derivative buffers of the iterative
    // method are sized for two cameras on every trail element.
    explicit VisualUpdateSolver(const OdometryParameters &parameters);

    // Stereo fusion for stereo requests, else the closed-form or the iterative method.
    std::uint8_t triangulate(const TriangulationRequest &request, TrackPoint &point, const DebugAPI *debug);
    // Information-weighted fusion of the track's stereo points: 0, 2 or 3.
    std::uint8_t triangulateStereo(const TriangulationRequest &request, TrackPoint &point, const DebugAPI *debug);
    // Inverse-depth Gauss-Newton anchored in the first entry, carrying the
    // derivative of every step: 0, 2, 3, 4 or 6.
    std::uint8_t triangulateIterative(
        const TriangulationRequest &request, TrackPoint &point, const DebugAPI *debug);
    // The point closest to every ray, in closed form: 0 or 2.
    static std::uint8_t triangulateLinear(const TriangulationRequest &request, TrackPoint &point);

private:
    // The odometry parameter group; not owned.
    const OdometryParameters *parameters;
    // Iterative method: derivative of the inverse-depth parameters, 3 x (7n + 1) in its first columns.
    Eigen::Matrix<double, 3, Eigen::Dynamic> parameterJacobian;
    // Iterative method: derivative of the gradient, one column per state column.
    Eigen::Matrix<double, 3, Eigen::Dynamic> gradientJacobian;
    // Iterative method: derivative of the normal matrix, one 3x3 block per state column.
    Eigen::Matrix<double, 3, Eigen::Dynamic> normalMatrixJacobian;
    // Stereo fusion: derivative of the information vector, 3 x (7m + 1).
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationVectorJacobian;
    // Stereo fusion: derivative of the information matrix, 3 x 3(7m + 1).
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationMatrixJacobian;
    // Stereo fusion: entry pairs on one element.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stereoPairs;
    // Stereo fusion: elements already paired.
    std::vector<std::int32_t> pairedElements;
};

// One record per frame-choice entry, from the filter pose of its element and
// the extrinsics of its camera. A camera index outside frames throws std::out_of_range.
void buildCameraPoseRecords(const EKF &filter, const std::vector<const tracker::Frame *> &frames,
    const std::vector<FrameChoice> &frameChoice, std::vector<CameraPoseRecord> &cameraPoses);

// Centre and world-to-camera rotation of one entry, without derivatives.
void computeCameraPose(const EKF &filter, const std::vector<const tracker::Frame *> &frames,
    const FrameChoice &choice, Eigen::Vector3d &center, Eigen::Matrix3d &worldToCamera);

// Predicted normalized coordinates h (two per record) and their Jacobian H with
// respect to the filter state. Returns 0, or 1 (zero depth) / 2 (negative depth)
// at the first record that fails, with the rows before it written.
int linearizeTrack(
    const LinearizationRequest &request, Eigen::MatrixXd &H, Eigen::VectorXd &h, const EkfStateLayout &layout);
// The same h and H, with H kept in its structure: per record the observing pose's
// own blocks (and the time-offset and point columns), and the chain through the
// triangulated point as the rank-3 term JC (one per row pair) times the point's
// derivative with respect to the observing poses. Equal to the dense H to rounding.
int linearizeTrack(const LinearizationRequest &request, StructuredJacobian &H, Eigen::VectorXd &h,
    const EkfStateLayout &layout);

// Two views of a track: the anchor, in whose camera the point is returned, and a partner.
struct AnchorPair {
    // Camera of the anchor view; its lever arm is not read (centres move with the position only).
    const CameraPoseRecord *anchorCamera = nullptr;
    // Camera of the partner view.
    const CameraPoseRecord *partnerCamera = nullptr;
    // Normalized coordinates of the anchor observation.
    const Eigen::Vector2d *anchorObservation = nullptr;
    // Normalized coordinates of the partner observation.
    const Eigen::Vector2d *partnerObservation = nullptr;
    // Image velocity of the anchor observation, 1/s; read only for the time-offset column.
    const Eigen::Vector2d *anchorVelocity = nullptr;
    // Image velocity of the partner observation, 1/s.
    const Eigen::Vector2d *partnerVelocity = nullptr;
    // Fill the Jacobian.
    bool computeDerivatives = false;
    // Fill the Jacobian's time-offset column.
    bool estimateTimeOffset = false;
};

// The point on the anchor ray whose depth, together with the partner depth,
// best explains the baseline in the least-squares sense, in anchor camera
// coordinates. With derivatives, jacobian is d point / d(anchor position,
// anchor quaternion w x y z, partner position, partner quaternion, time offset).
// No status: the caller judges the depth (zero baseline gives the anchor centre).
Eigen::Vector3d triangulateInAnchorFrame(const AnchorPair &pair, Eigen::Matrix<double, 3, 15> *jacobian);

// The Moore-Penrose pseudo-inverse of a 3x2 matrix.
Eigen::Matrix<double, 2, 3> leastSquaresInverse3x2(const Eigen::Matrix<double, 3, 2> &A);

// Directional derivative of the pseudo-inverse X of A along dA (for constant rank).
Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &A,
    const Eigen::Matrix<double, 2, 3> &X, const Eigen::Matrix<double, 3, 2> &dA);

// delta_1 H_1 + delta_2 H_2 + delta_3 H_3 for three 3x3 blocks stored one after
// the other, as inverseDepthProjection gives its second derivatives.
Eigen::Matrix3d weightedHessianSum(const Eigen::Matrix3d *blocks, const Eigen::Vector3d &delta);

} // namespace odometry

#endif
