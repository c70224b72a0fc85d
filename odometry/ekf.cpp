/*
 * Builds the filter's starting state, covariance, work storage and the constant sparse matrices
 * that later move the pose trail, and gives read access to the result. The constructor fills the
 * means first, then the variances as squared standard deviations, and scales the whole covariance
 * once before the propagation strategy receives it. The getters use the same fixed offsets for the
 * leading inertial blocks as the constructor, and ask the layout for blocks that may be absent or
 * repeat. Times are kept beside the state vector, not in it, so pose reads and time reads can
 * differ in what they accept.
 */
#include "odometry/ekf_implementation.hpp"
#include "odometry/ekf_unscented.hpp"

#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

// Entries not listed are zero, and setFromTriplets adds up entries that name the same cell, so
// each builder below must list a cell once to get the coefficient it means.
template <class Sparse = Eigen::SparseMatrix<double>>
Sparse sparseFrom(int n, const Triplets &entries) {
    Sparse matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    matrix.makeCompressed();
    return matrix;
}

} // namespace

EKF::~EKF() = default;

std::unique_ptr<EKF> EKF::build(const Parameters &parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

// Members are initialised in declaration order, so layout must stay declared above camPoseCount,
// pointEntries and n, which read it here.
EKFImplementation::EKFImplementation(const Parameters &record)
    : varianceScale(record.odometry.noiseScale * record.odometry.noiseScale),
      parameters(record.odometry),
      layout(record.odometry),
      camPoseCount(static_cast<int>(layout.trailLength)),
      pointEntries(static_cast<int>(3 * layout.pointCount)),
      n(static_cast<int>(layout.size())) {
    // The trail starts where the inertial blocks end, so N is both the first trail index and the
    // size of the inertial part. The literal offsets below must agree with the layout, as the
    // getters repeat them.
    const int N = layout.index(EkfVariable::CAM);
    const int POS = 0, VEL = 3, ORI = 6, BGA = 10, BAA = 13;
    const int BAT = layout.index(EkfVariable::BAT), SFT = layout.index(EkfVariable::SFT);

    x = Eigen::VectorXd::Zero(n);
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance = Eigen::MatrixXd::Zero(n, n);
    // Room for measurements of up to n rows; a taller one makes the view reallocate.
    for (WorkMatrix *work : {&workR, &workHP, &workGainT, &workJoseph, &workJosephProduct, &workNoiseGain})
        work->reserve(n, n);
    for (WorkMatrix *work : {&workTouchedH, &workTouchedP, &workTouchedHP, &workHPHt, &workProductH,
             &workCompressedH, &workHalfGain, &workStructuredDense})
        work->reserve(n, n);
    // The low-rank term of a visual track's structured Jacobian has rank 3.
    workVP.reserve(3, n);
    workHPVt.reserve(n, 3);
    // One heading per quaternion: the current pose's and each trail pose's.
    const auto quaternionCount = static_cast<Eigen::Index>(std::max(camPoseCount, 0) + 1);
    headingBlocks.reserve(static_cast<std::size_t>(quaternionCount));
    workHeadingHP.reserve(n, quaternionCount);
    workHeadingColumns.reserve(n, quaternionCount);
    workColumnMark.reserve(static_cast<std::size_t>(n));
    touchedColumns.reserve(static_cast<std::size_t>(n));
    workCompressedResidual = Eigen::VectorXd::Zero(n);
    workHouseholder = Eigen::VectorXd::Zero(n + 1);
    workSymmetric = Eigen::MatrixXd::Zero(n, n);
    innovation.reserve(n);
    workResidual = Eigen::VectorXd::Zero(n);
    workSolve = Eigen::VectorXd::Zero(n);
    workState = Eigen::VectorXd::Zero(n);
    // One stamp per trail pose at most, so moving the trail never reallocates.
    trailTimeStamps.reserve(static_cast<std::size_t>(std::max(camPoseCount, 0)));

    // w comes first. A zero quaternion is no rotation, and normalisation would leave it as it is
    // because its squared norm is not positive.
    const Eigen::Vector4d identity(1, 0, 0, 0);
    x.segment<4>(ORI) = identity;
    for (int i = 0; i < camPoseCount; ++i) x.segment<4>(layout.orientationIndex(i)) = identity;

    // Reads three entries without a bounds check, so callers test the size first. A bias list of
    // another size leaves that bias at zero.
    const auto fromList = [](const std::vector<double> &values) {
        return Eigen::Vector3d(values[0], values[1], values[2]);
    };
    if (parameters.initialGyroBias.size() == 3) x.segment<3>(BGA) = fromList(parameters.initialGyroBias);
    if (parameters.initialAccBias.size() == 3) x.segment<3>(BAA) = fromList(parameters.initialAccBias);
    if (BAT >= 0) {
        // The scale multiplies the accelerometer reading, so its neutral value is one, not the
        // zero that x was filled with.
        x.segment<3>(BAT) = parameters.initialAccTransform.size() == 3 ? fromList(parameters.initialAccTransform)
                                                                       : Eigen::Vector3d::Ones();
        const double scaleStd = parameters.initialAccTransformStd;
        covariance.block<3, 3>(BAT, BAT).diagonal().setConstant(scaleStd * scaleStd);
    }
    if (SFT >= 0) covariance(SFT, SFT) = parameters.initialTimeShiftStd * parameters.initialTimeShiftStd;

    // Takes a standard deviation and writes its square on the diagonal only, so the blocks start
    // uncorrelated.
    const auto setVariance = [&](int start, int length, double std) {
        covariance.block(start, start, length, length).diagonal().setConstant(std * std);
    };
    setVariance(POS, 3, parameters.initialPositionStd);
    setVariance(VEL, 3, parameters.initialVelocityStd);
    // Unit variance per quaternion component: the orientation is unknown until it is
    // initialised from gravity.
    setVariance(ORI, 4, 1.0);
    setVariance(BGA, 3, parameters.initialGyroBiasStd);
    setVariance(BAA, 3, parameters.initialAccBiasStd);
    for (int i = 0; i < camPoseCount; ++i) {
        setVariance(layout.positionIndex(i), 3, parameters.initialTrailPositionStd);
        setVariance(layout.orientationIndex(i), 4, parameters.initialTrailOrientationStd);
    }
    // Must follow the last variance written above, so that each gets the factor exactly once: with
    // noiseScale 10, a standard deviation of 0.1 gives 0.01 * 100 = 1. Point slots still have zero
    // variance here.
    covariance *= varianceScale;

    // In each matrix a row says where a new entry comes from. With four poses p0 to p3 and a = 1,
    // the trail becomes current, p0, p2, p3: p1 is lost because no row reads it.
    for (int a = 0; a < camPoseCount; ++a) {
        Triplets entries;
        for (int k = 0; k < N; ++k) entries.emplace_back(k, k, 1.0);
        for (int j = 0; j < 3; ++j) entries.emplace_back(N + j, POS + j, 1.0);
        for (int j = 0; j < 4; ++j) entries.emplace_back(N + 3 + j, ORI + j, 1.0);
        // Poses newer than the dropped one move one slot older; for a = 0 nothing moves and slot 0
        // is simply overwritten.
        for (int i = 0; i < a; ++i)
            for (int j = 0; j < 7; ++j) entries.emplace_back(N + 7 * (i + 1) + j, N + 7 * i + j, 1.0);
        // Poses older than the dropped one, and the points behind the trail, stay in place.
        for (int k = N + 7 * (a + 1); k < n; ++k) entries.emplace_back(k, k, 1.0);
        augmentationMatrices.push_back(sparseFrom<TrailMatrix>(n, entries));
    }

    Triplets shift;
    for (int k = 0; k < N; ++k) shift.emplace_back(k, k, 1.0);
    // Three poses p0, p1, p2 become p1, p2, 0. The oldest slot gets no row, so a move also clears
    // its covariance rows and columns.
    for (int i = 0; i + 1 < camPoseCount; ++i)
        for (int j = 0; j < 7; ++j) shift.emplace_back(N + 7 * i + j, N + 7 * (i + 1) + j, 1.0);
    for (int k = n - pointEntries; k < n; ++k) shift.emplace_back(k, k, 1.0);
    shiftMatrix = sparseFrom<TrailMatrix>(n, shift);

    Triplets noise;
    // Without a trail, index N would belong to a point or lie outside the matrix.
    if (camPoseCount > 0)
        for (int j = 0; j < 7; ++j) noise.emplace_back(N + j, N + j, 1e-12 * varianceScale);
    augmentationNoise = sparseFrom(n, noise);

    if (parameters.useUnscentedPropagation) inertial = std::make_unique<UKFInertialImpl>(parameters, P);
    else inertial = buildEKFInertial(parameters, P, layout);
}

Eigen::Vector3d EKFImplementation::getPosition() const { return x.segment<3>(0); }
Eigen::Vector3d EKFImplementation::getVelocity() const { return x.segment<3>(3); }
Eigen::Vector4d EKFImplementation::getOrientation() const { return x.segment<4>(6); }
Eigen::Vector3d EKFImplementation::getGyroBias() const { return x.segment<3>(10); }
Eigen::Vector3d EKFImplementation::getAccBias() const { return x.segment<3>(13); }

Eigen::Vector3d EKFImplementation::getAccScale() const {
    const int BAT = layout.index(EkfVariable::BAT);
    // The explicit Vector3d gives both branches a common type; a segment and Ones() are unrelated
    // Eigen expressions.
    return BAT >= 0 ? Eigen::Vector3d(x.segment<3>(BAT)) : Eigen::Vector3d::Ones();
}

Eigen::Vector3d EKFImplementation::getGyroBiasVariance() const { return P.block<3, 3>(10, 10).diagonal(); }
Eigen::Vector3d EKFImplementation::getAccBiasVariance() const { return P.block<3, 3>(13, 13).diagonal(); }

Eigen::Vector3d EKFImplementation::getAccScaleVariance() const {
    const int BAT = layout.index(EkfVariable::BAT);
    return BAT >= 0 ? Eigen::Vector3d(P.block<3, 3>(BAT, BAT).diagonal()) : Eigen::Vector3d::Zero();
}

Eigen::Matrix3d EKFImplementation::getPositionCovariance() const { return P.block<3, 3>(0, 0); }
Eigen::Matrix3d EKFImplementation::getVelocityCovariance() const { return P.block<3, 3>(3, 3); }
int EKFImplementation::getCamPoseCount() const { return camPoseCount; }

Eigen::Vector3d EKFImplementation::getTrailPosition(int trailIndex) const {
    return x.segment<3>(layout.positionIndex(trailIndex));
}

Eigen::Vector4d EKFImplementation::getTrailOrientation(int trailIndex) const {
    return x.segment<4>(layout.orientationIndex(trailIndex));
}

// Stamps exist only for poses recorded so far, so an index that getTrailPosition can read may
// still throw here.
double EKFImplementation::getTrailTime(int trailIndex) const {
    if (trailIndex == -1) {
        double t;
        // The call inside the check also fills t, so it has to be evaluated for the return value
        // to be set.
        VEXOLAN_CHECK(getTime(t), 871);
        return t;
    }
    // A negative index wraps to a huge one and fails the bounds check like any other.
    return util::at(trailTimeStamps, static_cast<std::size_t>(trailIndex));
}

double EKFImplementation::getSpeed() const { return x.segment<3>(3).norm(); }
// Leaves out vz: a velocity of (3, 4, 12) gives 5 here and 13 from getSpeed.
double EKFImplementation::getHorizontalSpeed() const { return std::sqrt(x(3) * x(3) + x(4) * x(4)); }

// Correlations of the inertial part with the trail and the points are not part of the copy.
void EKFImplementation::getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const {
    const int N = layout.index(EkfVariable::CAM);
    state = x.head(N);
    covariance = P.topLeftCorner(N, N);
}

double EKFImplementation::getTimeOffset() const {
    const int SFT = layout.index(EkfVariable::SFT);
    return SFT >= 0 ? x(SFT) : 0.0;
}

Eigen::Vector3d EKFImplementation::getPoint(int slot) const { return x.segment<3>(getPointStateIndex(slot)); }

// Points occupy the last pointEntries entries, three per slot: with n = 100 and four points, slot
// 2 starts at 100 - 12 + 6 = 94. The -1 passed through is no valid index, so getPoint needs a real
// slot.
int EKFImplementation::getPointStateIndex(int slot) const {
    return slot == -1 ? -1 : n - pointEntries + 3 * slot;
}

bool EKFImplementation::getTime(double &t) const {
    // t is written even when the result is false, so a caller that ignores the result sees -1.
    t = timeInitialized ? timeOrigin + elapsedTime : -1.0;
    return timeInitialized;
}

// Counts recorded poses, so it is 1 while no stamp exists, unlike getCamPoseCount, which is the
// fixed capacity.
int EKFImplementation::getTrailSize() const { return static_cast<int>(trailTimeStamps.size()) + 1; }
const Eigen::VectorXd &EKFImplementation::getState() const { return x; }
Eigen::MatrixXd EKFImplementation::getStateCovariance() const { return P; }
// Refers to the live matrix, whose values change with the next write; getStateCovariance returns a
// separate n x n copy.
const Eigen::MatrixXd &EKFImplementation::getCovariance() const { return P; }

Eigen::MatrixXd EKFImplementation::getAugmentationMatrix() const {
    // The last matrix drops the oldest pose. With no trail the index wraps to a huge value and the
    // bounds check throws.
    return Eigen::MatrixXd(util::at(augmentationMatrices, static_cast<std::size_t>(camPoseCount - 1)));
}

Eigen::MatrixXd EKFImplementation::getInertialTransitionMatrix() const { return inertial->getTransitionMatrix(); }
int EKFImplementation::getStateSize() const { return n; }
// Only stores the flag; state and covariance do not change here.
void EKFImplementation::setStationary(bool value) { stationary = value; }
bool EKFImplementation::isStationary() const { return stationary; }
const EkfStateLayout &EKFImplementation::getLayout() const { return layout; }

} // namespace odometry
