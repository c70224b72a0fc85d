#ifndef VEXOLAN_ODOMETRY_EKF_IMPLEMENTATION_HPP
#define VEXOLAN_ODOMETRY_EKF_IMPLEMENTATION_HPP

// The filter's one implementation, shared by the source files that implement its
// operations by concern. Internal to the filter, its tests and its benchmarks.

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_ldlt.hpp"
#include "odometry/structured_jacobian.hpp"
#include "util/parameters.hpp"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {

// Matrix storage that grows but never shrinks and hands out top-left views, so that
// measurements of varying size reuse one allocation. A view is valid until the next
// call that grows the same storage.
class WorkMatrix {
public:
    void reserve(Eigen::Index rows, Eigen::Index cols) {
        if (rows > storage.rows() || cols > storage.cols())
            storage.resize(std::max(rows, storage.rows()), std::max(cols, storage.cols()));
    }
    Eigen::Block<Eigen::MatrixXd> view(Eigen::Index rows, Eigen::Index cols) {
        reserve(rows, cols);
        return storage.topLeftCorner(rows, cols);
    }

private:
    Eigen::MatrixXd storage;
};

// The first `size` entries of a vector buffer that grows but never shrinks.
inline Eigen::VectorBlock<Eigen::VectorXd> vectorView(Eigen::VectorXd &buffer, Eigen::Index size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.head(size);
}

// Jacobian of the gravity pseudo-measurement: 16 columns, 19 with the accelerometer scale.
using GravityJacobian = Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::ColMajor, 3, 19>;

// Residual f(x) of the gravity pseudo-measurement f(x) = BAA - R(q) g - a (.* BAT),
// observed value 0, and its Jacobian H.
Eigen::Vector3d gravityMeasurement(const Eigen::VectorXd &x, const EkfStateLayout &layout,
    const Eigen::Vector3d &meanAccelerometer, double gravity, GravityJacobian &H);

// Horizontal speed c = |(vx, vy)| and its Jacobian over the first VEL + 2 entries.
double horizontalSpeedMeasurement(const Eigen::VectorXd &x, Eigen::Matrix<double, 1, 5> &H);

struct EKFImplementation : EKF {
    // Propagation strategy, built last because it takes the finished initial covariance.
    std::unique_ptr<EKFInertial> inertial;
    // noiseScale^2, the factor of every variance the filter sets.
    double varianceScale;
    // Decayed, time-weighted sums of the IMU samples of a stationary period.
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    // State vector x.
    Eigen::VectorXd x;

private:
    // Covariance P; every write goes through writableCovariance(), which counts it.
    Eigen::MatrixXd covarianceStorage;
    // Bumped by every writableCovariance(): the products of a gate stay valid for the
    // update that follows while it has not moved.
    std::uint64_t covarianceVersion = 0;

public:
    // Covariance P, read-only.
    const Eigen::MatrixXd &P = covarianceStorage;
    // Covariance P for writing. Keep the reference no longer than the write: a write
    // through a reference taken before a gate would leave the gate's products stale.
    Eigen::MatrixXd &writableCovariance() {
        ++covarianceVersion;
        return covarianceStorage;
    }

    // Work storage of the updates and the gate, meaningless between calls.
    // Measurement noise R, m x m.
    WorkMatrix workR;
    // H P over the first k rows of P, m x n.
    WorkMatrix workHP;
    // The transposed gain K^T = S^-1 H P, m x n.
    WorkMatrix workGainT;
    // I - K H of the Joseph form, n x n.
    WorkMatrix workJoseph;
    // (I - K H) P of the Joseph form, n x n.
    WorkMatrix workJosephProduct;
    // R K^T of the Joseph form, m x n.
    WorkMatrix workNoiseGain;
    // Jacobians the typed updates build, starting empty.
    WorkMatrix workH;
    // The other half of the covariance's double buffer for symmetrisation.
    Eigen::MatrixXd workSymmetric;
    // Innovation covariance S and its factorisation.
    PivotedLdlt innovation;
    // Residual y and the solve S^-1 y of the gate.
    Eigen::VectorXd workResidual;
    Eigen::VectorXd workSolve;
    // Columns of the last measurement's H that hold a nonzero entry, in order: a
    // visual track touches only the IMU pose and the trail poses that saw it.
    std::vector<Eigen::Index> touchedColumns;
    // H restricted to the touched columns, m x t.
    WorkMatrix workTouchedH;
    // The rows of P of the touched columns, t x n.
    WorkMatrix workTouchedP;
    // HP restricted to the touched columns, m x t.
    WorkMatrix workTouchedHP;
    // H P H^T without the noise, m x m.
    WorkMatrix workHPHt;
    // The H of the products held in workHP and workHPHt, and whether they are valid.
    WorkMatrix workProductH;
    Eigen::Index productRows = 0, productCols = 0;
    bool productsValid = false;
    // The covariance version the products held in workHP and workHPHt were formed from.
    std::uint64_t productCovarianceVersion = 0;
    // The structured Jacobian of the products in workHP and workHPHt, and whether they are valid.
    StructuredJacobian productJacobian;
    bool structuredProductsValid = false;
    // Per column of a structured Jacobian: touched by a block or by the low-rank term.
    std::vector<unsigned char> workColumnMark;
    // The right factor times P (r x n), and HP times the right factor's transpose (m x r).
    WorkMatrix workVP;
    WorkMatrix workHPVt;
    // The transposed half gain W^T of the symmetric downdate, n x m.
    WorkMatrix workHalfGain;
    // A structured Jacobian written out, for the updates that need H itself.
    WorkMatrix workStructuredDense;
    // A stacked measurement compressed to its triangular factor, t x k, and its residual.
    WorkMatrix workCompressedH;
    Eigen::VectorXd workCompressedResidual;
    // Householder reflections of the compression: the coefficient and the scratch row.
    Eigen::VectorXd workHouseholder;
    // Measurement z of the typed updates.
    Eigen::VectorXd workMeasurement;
    // The state before a trail move or a re-anchoring, n entries.
    Eigen::VectorXd workState;
    // The unit heading direction of one quaternion in the state: the direction of a
    // turn about the world vertical, at its first state index.
    struct HeadingBlock {
        int index;
        Eigen::Vector4d direction;
    };
    std::vector<HeadingBlock> headingBlocks;
    // Per heading direction u, conditioned on the headings before it and scaled to
    // unit heading variance: H P u (m x b) and P u (n x b).
    WorkMatrix workHeadingHP;
    WorkMatrix workHeadingColumns;

    // Row-major, so that the transpose that trail moves multiply by is column-major and
    // the product gathers whole columns.
    using TrailMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor>;
    // Per drop index a, the map that copies the current pose into trail pose 0 and drops pose a.
    std::vector<TrailMatrix> augmentationMatrices;
    // Tiny noise on trail pose 0 that keeps P positive definite after the exact copy.
    Eigen::SparseMatrix<double> augmentationNoise;
    // The map by which each trail pose takes the next older one.
    TrailMatrix shiftMatrix;
    // The filter's own copy of the odometry group.
    const OdometryParameters parameters;
    const EkfStateLayout layout;
    // Number of trail poses.
    const int camPoseCount;
    // 3 per point kept in the state.
    const int pointEntries;
    // State size n.
    const int n;
    // Time of each trail pose, seconds, the newest first.
    std::vector<double> trailTimeStamps;
    // Last prediction time minus the first, seconds.
    double elapsedTime = 0.0;
    // Filter time of the last start-up zero-velocity prior, seconds.
    double lastInitialZeroVelocityTime = -1.0;
    // Current stationarity, as set by setStationary.
    bool stationary = false;
    // Stationarity at the last prediction that advanced time.
    bool wasStationary = false;
    // A real zero-velocity update has ended the start-up prior.
    bool zeroVelocityApplied = false;
    // Decayed sum of the time steps of the current stationary period.
    double stationaryWeight = 0.0;
    // Time of the last prediction, seconds.
    double lastTime = -1.0;
    // Time of the first prediction, seconds.
    double timeOrigin = -1.0;
    // The filter has a time.
    bool timeInitialized = false;
    // 0.95 chi-square quantiles above the table's 200 degrees of freedom, by m - 201; NaN until computed.
    std::vector<double> largeChiSquareQuantiles;

    explicit EKFImplementation(const Parameters &parameters);
    // P refers to this filter's own storage, which a copy or a move would not carry over.
    EKFImplementation(const EKFImplementation &) = delete;
    EKFImplementation &operator=(const EKFImplementation &) = delete;

    void initializeOrientation(const Eigen::Vector3d &accelerometer) override;
    void predict(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) override;
    Eigen::Vector3d getPosition() const override;
    Eigen::Vector3d getVelocity() const override;
    Eigen::Vector4d getOrientation() const override;
    Eigen::Vector3d getGyroBias() const override;
    Eigen::Vector3d getAccBias() const override;
    Eigen::Vector3d getAccScale() const override;
    Eigen::Vector3d getGyroBiasVariance() const override;
    Eigen::Vector3d getAccBiasVariance() const override;
    Eigen::Vector3d getAccScaleVariance() const override;
    Eigen::Matrix3d getPositionCovariance() const override;
    Eigen::Matrix3d getVelocityCovariance() const override;
    int getCamPoseCount() const override;
    Eigen::Vector3d getTrailPosition(int trailIndex) const override;
    Eigen::Vector4d getTrailOrientation(int trailIndex) const override;
    double getTrailTime(int trailIndex) const override;
    double getSpeed() const override;
    double getHorizontalSpeed() const override;
    void velocityUpdate(const Eigen::Vector3d &velocity, double variance) override;
    void zeroVelocityUpdate(double variance) override;
    void initialZeroVelocityUpdate() override;
    void gyroBiasUpdate(const Eigen::Vector3d &bias, double variance) override;
    void stationaryRigUpdate(const Eigen::Vector3d &gyroscope, double velocityVariance,
        double gyroBiasVariance, bool restConfirmed) override;
    void horizontalSpeedUpdate(double speed, double variance) override;
    void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int trailIndex) override;
    void positionUpdate(const Eigen::Vector3d &position, double variance, int trailIndex) override;
    void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) override;
    void orientationUpdate(const Eigen::Vector4d &orientation, double variance) override;
    void poseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool useOrientation) override;
    void relativePoseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool useOrientation) override;
    void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override;
    void setInertialState(const Eigen::VectorXd &state, const Eigen::MatrixXd &covariance) override;
    double getTimeOffset() const override;
    void setPosition(const Eigen::Vector3d &position) override;
    void alignToPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int trailIndex) override;
    int outlierTest(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) override;
    void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) override;
    int outlierTest(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) override;
    void update(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) override;
    void augmentPoseTrail(int dropIndex) override;
    void removeNewestTrailPose() override;
    Eigen::Vector3d getPoint(int slot) const override;
    void initializePoint(int slot, const Eigen::Vector3d &position) override;
    int getPointStateIndex(int slot) const override;
    void conditionOnLastPose() override;
    void lockBiases() override;
    void normalizeQuaternions(bool currentOnly) override;
    void setTime(double t) override;
    bool isPositiveSemiDefinite() const override;
    void symmetrizeCovariance() override;
    void setState(const Eigen::VectorXd &state) override;
    void setCovariance(const Eigen::MatrixXd &covariance) override;
    bool getTime(double &t) const override;
    int getTrailSize() const override;
    const Eigen::VectorXd &getState() const override;
    Eigen::MatrixXd getStateCovariance() const override;
    const Eigen::MatrixXd &getCovariance() const override;
    Eigen::MatrixXd getAugmentationMatrix() const override;
    Eigen::MatrixXd getInertialTransitionMatrix() const override;
    std::string getStatusString() const override;
    int getStateSize() const override;
    void setStationary(bool stationary) override;
    bool isStationary() const override;
    const EkfStateLayout &getLayout() const override;

    // Linear measurement z = H x[0:k] + noise of covariance R (already scaled by
    // varianceScale); normalises the current quaternion only. False when the
    // measurement was refused and nothing changed.
    bool denseUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::MatrixXd> &H,
        const Eigen::Ref<const Eigen::MatrixXd> &R);
    // Linear measurement that corrects only the `count` state entries from
    // `first`: the gain of every other entry is zero, and the covariance is the
    // Joseph form of that gain, so those entries keep their variances and
    // correlations among themselves. False when the measurement was refused.
    bool partialUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::MatrixXd> &H,
        const Eigen::Ref<const Eigen::MatrixXd> &R, int first, int count);
    // Linear measurement that moves the heading of no quaternion (the current
    // pose's and the trail poses'). With conditionOnHeadings it neither depends on
    // them: the gain is the Kalman gain of the covariance conditioned on every
    // heading, whose heading rows are zero; without, it is the plain Kalman gain
    // with its heading rows dropped. The covariance follows in the Joseph form of
    // the gain used, so no heading variance shrinks. Does not normalise. False when
    // the measurement was refused and nothing changed.
    bool headingFreeUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::MatrixXd> &H,
        const Eigen::Ref<const Eigen::MatrixXd> &R, bool conditionOnHeadings);
    // Pose measurement with variance per row, then every quaternion normalised and the
    // covariance symmetrised, unless the measurement is refused.
    void poseUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::MatrixXd> &H,
        double variance);
    // A zeroed Jacobian of `rows` rows wide enough for every listed trail pose.
    Eigen::Block<Eigen::MatrixXd> trailPoseJacobian(const std::vector<TrailPoseMeasurement> &poses,
        Eigen::Index rows);
    // Pulls the accelerometer mean of a stationary period towards the gravity reaction.
    void gravityUpdate(const Eigen::Vector3d &meanAccelerometer, double variance);

    // HP = H P[0:k, :] and H P H^T over the touched columns of H only, in workHP and
    // workHPHt. Kept as they are when H and the rows of P they read are exactly those
    // of the previous call, as when a gate is followed by the update of the same rows.
    void computeProducts(const Eigen::Ref<const Eigen::MatrixXd> &H);
    // The same products for a structured Jacobian, block by block and through its
    // low-rank term; touchedColumns holds the columns it reads. Kept as they are under
    // the same condition as computeProducts.
    void computeProducts(const StructuredJacobian &H);
    // S = H P H^T + R from the products in workHPHt, factorised; false as for
    // computeInnovationCovariance.
    bool factorizeInnovation(const Eigen::Ref<const Eigen::MatrixXd> &R);
    // The gate's checks on the residual z - h alone, which it leaves in workResidual:
    // the gate's result when they decide it, else -1 and the products are needed.
    int gateResidual(const Eigen::Ref<const Eigen::VectorXd> &h, const Eigen::Ref<const Eigen::VectorXd> &z,
        double sigma, double rmsThreshold);
    // The chi-square test of the residual in workResidual against the products of m rows.
    int gateStatistic(Eigen::Index m, double sigma);
    // Replaces a measurement of more rows than touched columns by the triangular
    // factor of its QR decomposition and the residual rotated alike (the noise, a
    // multiple of I, is unchanged by the rotation): the same information in fewer
    // rows. Returns the number of rows kept; H and y are then in workCompressedH and
    // workCompressedResidual. Reads touchedColumns of H, so computed after findTouchedColumns.
    Eigen::Index compressRows(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &y);
    // Fills touchedColumns from H.
    void findTouchedColumns(const Eigen::Ref<const Eigen::MatrixXd> &H);
    // x += HP^T S^-1 y after computeInnovationCovariance: K y without forming K.
    void correctState(const Eigen::Ref<const Eigen::VectorXd> &y);
    // P -= HP^T S^-1 HP after computeInnovationCovariance for m rows, as a symmetric
    // rank-m downdate of the lower triangle, mirrored into the upper one.
    void downdateCovariance(Eigen::Index m);
    // HP = H P[0:k, :] and S = HP[:, 0:k] H^T + R, factorised. False, with nothing
    // factorised, when S is not finite; false also when the factorisation fails or
    // finds S indefinite.
    bool computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
        const Eigen::Ref<const Eigen::MatrixXd> &R);
    // Factorises S and solves the transposed gain for a residual y of m rows; false
    // (after a once-only warning) when the residual or S is unusable, and then
    // nothing must be applied.
    bool computeGain(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R,
        const Eigen::Ref<const Eigen::VectorXd> &y);
    // The residual z - H x[0:k] of a linear measurement into the residual buffer
    // (its first H.rows() entries), then computeGain for it.
    bool linearResidualAndGain(const Eigen::Ref<const Eigen::VectorXd> &z,
        const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R);
    // x <- M x and P <- M P M^T for a trail move M.
    void moveTrail(const TrailMatrix &M);
    // x += K y with the gain of the last computeGain.
    void applyGain(const Eigen::Ref<const Eigen::VectorXd> &y);
    // P after the gain of the last computeGain: Joseph form or P - K H P.
    void updateCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R,
        bool josephForm);
    // 0.95 quantile of the chi-square distribution with m degrees of freedom.
    double chiSquareQuantile95(Eigen::Index m);
    // Divides the quaternion at index i by its norm when the squared norm is positive.
    void normalizeQuaternionAt(int i);
    // The quaternion measurement m as used against the filter quaternion q: m or -m,
    // whichever is closer to q (-m on a tie).
    static Eigen::Vector4d alignQuaternionSign(const Eigen::Vector4d &q, const Eigen::Vector4d &m);
    // Index of state block v (-1 when absent).
    int blockIndex(EkfVariable v) const { return layout.index(v); }
};

} // namespace odometry

#endif
