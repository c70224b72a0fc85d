/*
 * Computes the rigid motion that moves reading points onto their matched reference points, by one
 * direct solve per call. Both minimisers first reduce the matches to weighted pairs, then sum over
 * them in double precision and return a float 4x4 matrix. Six-element vectors and covariances hold
 * the rotation first and the translation second. compute stores the covariance as a side effect,
 * so getCovariance describes the latest solve and is zero before the first.
 */
#include <memory>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "slam/pm/errors.hpp"
#include "slam/pm/module_makers.hpp"
#include "slam/pm/module_parameters.hpp"

namespace slam::pm {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// One usable match, widened to double; referenceIndex lets the plane minimiser look up the normal
// of the matched point.
struct Pair {
    Eigen::Vector3d reading, reference;
    int referenceIndex;
    double weight;
};

std::vector<Pair> weightedPairs(const DataPoints &reading, const DataPoints &reference,
    const OutlierWeights &weights, const Matches &matches) {
    std::vector<Pair> pairs;
    for (int i = 0; i < reading.getNbPoints(); ++i) {
        const int j = matches.ids[i];
        // A negative id marks a point without a match. The negated test drops NaN weights as well
        // as zero and negative ones.
        if (j < 0 || !(weights[i] > 0)) continue;
        pairs.push_back({reading.features.col(i).head<3>().cast<double>(),
            reference.features.col(j).head<3>().cast<double>(), j, static_cast<double>(weights[i])});
    }
    // Callers rely on at least one pair: the point-to-point means divide by the sum of the
    // weights.
    if (pairs.empty()) throw ConvergenceError("no matched point pair has a non-zero weight");
    return pairs;
}

// The least-norm inverse of a symmetric positive semi-definite matrix:
// directions the matrix does not constrain get no correction and no variance.
template <int N> Eigen::Matrix<double, N, N> pseudoInverse(const Eigen::Matrix<double, N, N> &matrix) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> solver(matrix);
    const auto &values = solver.eigenvalues();
    // The cut-off is relative to the largest eigenvalue: 4, 2 and 0 give 4e-12 and invert to 0.25,
    // 0.5 and 0. For a zero matrix it is 0, and the strict comparison below avoids 1 / 0.
    const double threshold = values.cwiseAbs().maxCoeff() * 1e-12;
    Eigen::Matrix<double, N, 1> inverted;
    for (int i = 0; i < N; ++i) inverted[i] = values[i] > threshold ? 1 / values[i] : 0;
    return solver.eigenvectors() * inverted.asDiagonal() * solver.eigenvectors().transpose();
}

Eigen::Matrix4f rigidMotion(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    const double angle = rotationVector.norm();
    // A zero vector has no axis to divide out, so the rotation stays the identity.
    if (angle > 0) motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    motion.topRightCorner<3, 1>() = translation;
    return motion.cast<float>();
}

// Minimises the weighted squared distances of reading points to the tangent
// planes of their matches, linearised in the rotation; with "force4DOF" 1 only
// the rotation about z and the translation move.
class PointToPlaneMinimizer : public ErrorMinimizer {
public:
    explicit PointToPlaneMinimizer(const Parameters &parameters) {
        const ModuleParameters read("PointToPlaneWithCovErrorMinimizer", parameters, {"force4DOF"});
        fourDof = read.flag("force4DOF", false);
    }

    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference, const OutlierWeights &weights,
        const Matches &matches) override {
        // Throws InvalidField when the reference has no normals.
        const auto normals = reference.getDescriptorViewByName("normals");
        const std::vector<Pair> pairs = weightedPairs(reading, reference, weights, matches);
        Matrix6d normal = Matrix6d::Zero();
        Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
        for (const Pair &pair : pairs) {
            const Eigen::Vector3d n = normals.col(pair.referenceIndex).cast<double>();
            Eigen::Matrix<double, 6, 1> row;
            // A small rotation w and translation t move the point along n by w.(p x n) + t.n,
            // which gives this row. For p (1, 0, 0) and n (0, 1, 0) it is (0, 0, 1, 0, 1, 0): yaw
            // and y shift both act along the normal.
            row << pair.reading.cross(n), n;
            normal += pair.weight * row * row.transpose();
            // The target is the signed distance from the reading point to the plane, so a pair
            // already on its plane adds nothing here but still adds to the matrix.
            gradient += pair.weight * row * n.dot(pair.reference - pair.reading);
        }
        Eigen::Matrix<double, 6, 1> solution;
        if (fourDof) {
            // Rows and columns of the yaw and the translation.
            const int kept[4] = {2, 3, 4, 5};
            // Leaving out roll and pitch before solving holds them at zero and gives the best
            // motion under that limit, which cutting them from a full solution would not.
            Eigen::Matrix4d reduced;
            Eigen::Vector4d reducedGradient;
            for (int r = 0; r < 4; ++r) {
                reducedGradient[r] = gradient[kept[r]];
                for (int c = 0; c < 4; ++c) reduced(r, c) = normal(kept[r], kept[c]);
            }
            const Eigen::Matrix4d inverse = pseudoInverse<4>(reduced);
            const Eigen::Vector4d reducedSolution = inverse * reducedGradient;
            // Clearing removes values of an earlier call; the roll and pitch entries stay zero.
            covariance.setZero();
            solution.setZero();
            for (int r = 0; r < 4; ++r) {
                solution[kept[r]] = reducedSolution[r];
                for (int c = 0; c < 4; ++c) covariance(kept[r], kept[c]) = inverse(r, c);
            }
        } else {
            covariance = pseudoInverse<6>(normal);
            // The same inverse serves as covariance and as solver of the normal equations.
            solution = covariance * gradient;
        }
        return rigidMotion(solution.head<3>(), solution.tail<3>());
    }

    Matrix6d getCovariance() const override { return covariance; }

private:
    bool fourDof = false;
    Matrix6d covariance = Matrix6d::Zero();
};

// The closed-form weighted rigid motion between matched points (through the
// SVD of their cross-covariance).
class PointToPointMinimizer : public ErrorMinimizer {
public:
    explicit PointToPointMinimizer(const Parameters &parameters) {
        const ModuleParameters read("PointToPointWithCovErrorMinimizer", parameters, {});
    }

    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference, const OutlierWeights &weights,
        const Matches &matches) override {
        const std::vector<Pair> pairs = weightedPairs(reading, reference, weights, matches);
        double total = 0;
        Eigen::Vector3d readingMean = Eigen::Vector3d::Zero(), referenceMean = Eigen::Vector3d::Zero();
        for (const Pair &pair : pairs) {
            total += pair.weight;
            readingMean += pair.weight * pair.reading;
            referenceMean += pair.weight * pair.reference;
        }
        readingMean /= total;
        referenceMean /= total;
        Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
        Matrix6d normal = Matrix6d::Zero();
        for (const Pair &pair : pairs) {
            // Reading on the left and reference on the right is what makes V * U^T below the
            // rotation from reading to reference; swapping them would give its inverse.
            cross += pair.weight * (pair.reading - readingMean) * (pair.reference - referenceMean).transpose();
            // Residual R p + t - q linearised at the identity: d/dω = -[p]×, d/dt = I.
            Eigen::Matrix<double, 3, 6> jacobian;
            jacobian << -skew(pair.reading), Eigen::Matrix3d::Identity();
            normal += pair.weight * jacobian.transpose() * jacobian;
        }
        // Used only for getCovariance; the motion itself comes from the SVD.
        covariance = pseudoInverse<6>(normal);
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
        // A negative determinant means a reflection, which can occur with coplanar points.
        // Flipping the third axis, that of the smallest singular value, gives a proper rotation at
        // the least cost in fit.
        fix(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1 : 1;
        const Eigen::Matrix3d rotation = svd.matrixV() * fix * svd.matrixU().transpose();
        Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
        motion.topLeftCorner<3, 3>() = rotation;
        // Takes the rotated reading mean onto the reference mean: without rotation, means (1, 0,
        // 0) and (3, 0, 0) give (2, 0, 0).
        motion.topRightCorner<3, 1>() = referenceMean - rotation * readingMean;
        return motion.cast<float>();
    }

    Matrix6d getCovariance() const override { return covariance; }

private:
    // The matrix for which skew(v) * w equals v x w: v (0, 0, 1) takes (1, 0, 0) to (0, 1, 0).
    static Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
        Eigen::Matrix3d m;
        m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
        return m;
    }

    Matrix6d covariance = Matrix6d::Zero();
};

} // namespace

std::shared_ptr<ErrorMinimizer> makePointToPlaneMinimizer(const Parameters &parameters) {
    return std::make_shared<PointToPlaneMinimizer>(parameters);
}
std::shared_ptr<ErrorMinimizer> makePointToPointMinimizer(const Parameters &parameters) {
    return std::make_shared<PointToPointMinimizer>(parameters);
}

} // namespace slam::pm
