#include "odometry/ekf_implementation.hpp"

#include "util/checked_access.hpp"
#include "util/error.hpp"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace odometry {
namespace {

constexpr int POS = 0, VEL = 3, ORI = 6;

// Matrix of right multiplication by d: Q(d) q = q * d (Hamilton product, w first).
Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &d) {
    Eigen::Matrix4d Q;
    Q << d(0), -d(1), -d(2), -d(3),
        d(1), d(0), d(3), -d(2),
        d(2), -d(3), d(0), d(1),
        d(3), d(2), -d(1), d(0);
    return Q;
}

} // namespace

void EKFImplementation::moveTrail(const TrailMatrix &M) {
    workState = x;
    x.noalias() = M * workState;
    // M P M^T as two products by M^T from the right, each gathering whole columns,
    // with transposes between: ((P M^T)^T M^T)^T.
    auto W = workJosephProduct.view(n, n);
    W.noalias() = P * M.transpose();
    W.transposeInPlace();
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance.noalias() = W * M.transpose();
    covariance.transposeInPlace();
}

void EKFImplementation::augmentPoseTrail(int dropIndex) {
    if (dropIndex == -1) dropIndex = camPoseCount - 1;
    // Any other negative index wraps to a huge one and fails the bounds check.
    const TrailMatrix &A = util::at(augmentationMatrices, static_cast<std::size_t>(dropIndex));
    double t;
    VEXOLAN_CHECK(getTime(t), 1275);

    moveTrail(A);
    // Trail pose 0 is an exact copy of the current pose; the tiny noise keeps P invertible.
    writableCovariance() += augmentationNoise;

    if (static_cast<std::size_t>(dropIndex) < trailTimeStamps.size())
        trailTimeStamps.erase(trailTimeStamps.begin() + dropIndex);
    trailTimeStamps.insert(trailTimeStamps.begin(), t);
}

void EKFImplementation::removeNewestTrailPose() {
    moveTrail(shiftMatrix);
    if (!trailTimeStamps.empty()) trailTimeStamps.erase(trailTimeStamps.begin());
}

void EKFImplementation::setPosition(const Eigen::Vector3d &position) {
    const Eigen::Vector3d shift = position - x.segment<3>(POS);
    x.segment<3>(POS) += shift;
    for (int i = 0; i < camPoseCount; ++i) x.segment<3>(layout.positionIndex(i)) += shift;
}

void EKFImplementation::alignToPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
    int trailIndex) {
    const int reference = trailIndex < 0 ? -1 : trailIndex;
    const Eigen::Vector3d pr = getTrailPosition(reference);
    const Eigen::Vector4d a = getTrailOrientation(reference);
    const Eigen::Vector4d &t = orientation;
    // d = conj(q_r) * q_t: applied on the right of every orientation it turns q_r into q_t.
    const Eigen::Vector4d d(a(0) * t(0) + a(1) * t(1) + a(2) * t(2) + a(3) * t(3),
        a(0) * t(1) - a(1) * t(0) + a(3) * t(2) - a(2) * t(3),
        a(0) * t(2) - a(2) * t(0) + a(1) * t(3) - a(3) * t(1),
        a(0) * t(3) - a(3) * t(0) + a(2) * t(1) - a(1) * t(2));
    // The filter's R(q) maps world into IMU coordinates, so the world rotates by R(d)^T.
    Eigen::Matrix3d D;
    D << 1 - 2 * (d(2) * d(2) + d(3) * d(3)), 2 * (d(1) * d(2) + d(0) * d(3)), 2 * (d(1) * d(3) - d(0) * d(2)),
        2 * (d(1) * d(2) - d(0) * d(3)), 1 - 2 * (d(1) * d(1) + d(3) * d(3)), 2 * (d(2) * d(3) + d(0) * d(1)),
        2 * (d(1) * d(3) + d(0) * d(2)), 2 * (d(2) * d(3) - d(0) * d(1)), 1 - 2 * (d(1) * d(1) + d(2) * d(2));
    const Eigen::Vector3d translation = position - D * pr;
    const Eigen::Matrix4d Q = rightProductMatrix(d);

    auto T = workJoseph.view(n, n);
    T.setIdentity();
    T.block<3, 3>(POS, POS) = D;
    T.block<3, 3>(VEL, VEL) = D;
    T.block<4, 4>(ORI, ORI) = Q;
    for (int i = 0; i < camPoseCount; ++i) {
        T.block<3, 3>(layout.positionIndex(i), layout.positionIndex(i)) = D;
        T.block<4, 4>(layout.orientationIndex(i), layout.orientationIndex(i)) = Q;
    }
    workState = x;
    x.noalias() = T * workState;
    auto TP = workJosephProduct.view(n, n);
    TP.noalias() = T * P;
    writableCovariance().noalias() = TP * T.transpose();
    setPosition(translation + x.segment<3>(POS));
}

void EKFImplementation::setInertialState(const Eigen::VectorXd &state, const Eigen::MatrixXd &covariance) {
    const int N = layout.index(EkfVariable::CAM);
    if (state.size() < N || covariance.rows() < N || covariance.cols() < N)
        util::fatal("setInertialState needs at least %d entries and %dx%d covariance, given %d and %dx%d.", N, N,
            N, static_cast<int>(state.size()), static_cast<int>(covariance.rows()),
            static_cast<int>(covariance.cols()));
    x.head(N) = state.head(N);
    writableCovariance().topLeftCorner(N, N) = covariance.topLeftCorner(N, N);
    trailTimeStamps.clear();
}

void EKFImplementation::setState(const Eigen::VectorXd &state) {
    // The layout is fixed at construction: a state of another size would put every
    // block that the operations address out of place.
    if (state.size() != n)
        util::fatal("setState needs %d entries, given %d.", n, static_cast<int>(state.size()));
    x = state;
}

void EKFImplementation::setCovariance(const Eigen::MatrixXd &covariance) {
    if (covariance.rows() != n || covariance.cols() != n)
        util::fatal("setCovariance needs %dx%d, given %dx%d.", n, n, static_cast<int>(covariance.rows()),
            static_cast<int>(covariance.cols()));
    writableCovariance() = covariance;
}

std::string EKFImplementation::getStatusString() const {
    std::ostringstream text;
    const struct {
        EkfVariable block;
        int length;
    } blocks[] = {{EkfVariable::POS, 3}, {EkfVariable::VEL, 3}, {EkfVariable::ORI, 4}, {EkfVariable::BGA, 3},
        {EkfVariable::BAA, 3}, {EkfVariable::BAT, 3}, {EkfVariable::SFT, 1}};
    for (const auto &b : blocks) {
        const int start = layout.index(b.block);
        if (start < 0) continue;
        text << util::at(ekfVariableNames, b.block) << " " << std::setprecision(3);
        for (int k = start; k < start + b.length; ++k) text << x(k) << " ";
        const auto variances = P.diagonal().segment(start, b.length);
        if ((variances.array() < 0).any()) text << " [NEGATIVE VARIANCE] ";
        const double root = std::sqrt(variances.maxCoeff());
        // The square root of a negative number may carry a sign bit; one spelling reads better.
        text << " [";
        if (std::isnan(root)) text << "nan";
        else text << std::setprecision(2) << root;
        text << "], ";
        if (b.block == EkfVariable::ORI) text << "\n ";
    }
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary) text << " [stat.]";
    return text.str();
}

} // namespace odometry
