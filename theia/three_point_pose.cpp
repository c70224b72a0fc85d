#include "theia/three_point_pose.hpp"

#include "theia/polynomial.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace theia {
namespace {

// The quartic and its roots, per thread so that RANSAC loops reuse their storage.
struct QuarticStorage {
    Eigen::VectorXd coefficients = Eigen::VectorXd(5);
    Eigen::VectorXd roots;
};

QuarticStorage &threadQuartic() {
    thread_local QuarticStorage storage;
    return storage;
}

// Rows e1 = f1, e3 = f1 x f2 (unit), e2 = e3 x e1: the intermediate camera frame.
Eigen::Matrix3d intermediateCameraFrame(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    const Eigen::Vector3d e1 = f1;
    Eigen::Vector3d e3 = f1.cross(f2);
    if (e3.squaredNorm() > 0) e3.normalize();
    const Eigen::Vector3d e2 = e3.cross(e1);
    Eigen::Matrix3d frame;
    frame.row(0) = e1.transpose();
    frame.row(1) = e2.transpose();
    frame.row(2) = e3.transpose();
    return frame;
}

} // namespace

// The parametrisation of Kneip, Scaramuzza and Siegwart (CVPR 2011): intermediate
// camera and world frames reduce the problem to a quartic in cos(theta).
bool ThreePointAbsolutePose(const Eigen::Vector2d imagePoints[3], const Eigen::Vector3d worldPoints[3],
                            std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
    Eigen::Vector3d f1 = imagePoints[0].homogeneous().normalized();
    Eigen::Vector3d f2 = imagePoints[1].homogeneous().normalized();
    const Eigen::Vector3d f3 = imagePoints[2].homogeneous().normalized();
    Eigen::Vector3d p1 = worldPoints[0];
    Eigen::Vector3d p2 = worldPoints[1];
    const Eigen::Vector3d p3 = worldPoints[2];

    // Nearly collinear points: twice the triangle's area is |cross| = L h, with L the
    // longest side and h the height over it. Refusing h / L below 1e-3 judges the
    // shape alone, so a 2 cm marker is solved like a 2 m one, and it also refuses
    // two coincident points and three equal ones.
    const double longestSideSq =
        std::max({(p2 - p1).squaredNorm(), (p3 - p1).squaredNorm(), (p3 - p2).squaredNorm()});
    if ((p2 - p1).cross(p3 - p1).squaredNorm() <= 1e-6 * longestSideSq * longestSideSq) return false;

    Eigen::Matrix3d t = intermediateCameraFrame(f1, f2);
    Eigen::Vector3d f3Prime = t * f3;
    if (f3Prime.z() > 0) {
        std::swap(f1, f2);
        std::swap(p1, p2);
        t = intermediateCameraFrame(f1, f2);
        f3Prime = t * f3;
    }

    Eigen::Vector3d n1 = p2 - p1;
    const double d12 = n1.norm();
    if (d12 > 0) n1 /= d12;
    Eigen::Vector3d n3 = n1.cross(p3 - p1);
    if (n3.norm() > 0) n3.normalize();
    const Eigen::Vector3d n2 = n3.cross(n1);
    Eigen::Matrix3d n;
    n.row(0) = n1.transpose();
    n.row(1) = n2.transpose();
    n.row(2) = n3.transpose();
    const Eigen::Vector3d p3Prime = n * (p3 - p1);

    const double phi1 = f3Prime.x() / f3Prime.z();
    const double phi2 = f3Prime.y() / f3Prime.z();
    const double q1 = p3Prime.x();
    const double q2 = p3Prime.y();
    const double cosBeta = f1.dot(f2);
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0) b = -b;

    const double phi1Sq = phi1 * phi1, phi2Sq = phi2 * phi2;
    const double q1Sq = q1 * q1, q1Cu = q1Sq * q1, q1Qu = q1Sq * q1Sq;
    const double q2Sq = q2 * q2, q2Cu = q2Sq * q2, q2Qu = q2Sq * q2Sq;
    const double d12Sq = d12 * d12, bSq = b * b;

    QuarticStorage &storage = threadQuartic();
    Eigen::VectorXd &quartic = storage.coefficients;
    quartic(0) = -phi2Sq * q2Qu - q2Qu * phi1Sq - q2Qu;
    quartic(1) = 2 * q2Cu * d12 * b + 2 * phi2Sq * q2Cu * d12 * b - 2 * phi2 * q2Cu * phi1 * d12;
    quartic(2) = -phi2Sq * q2Sq * q1Sq - phi2Sq * q2Sq * d12Sq * bSq - phi2Sq * q2Sq * d12Sq + phi2Sq * q2Qu +
                 q2Qu * phi1Sq + 2 * q1 * q2Sq * d12 + 2 * phi1 * phi2 * q1 * q2Sq * d12 * b -
                 q2Sq * q1Sq * phi1Sq + 2 * q1 * q2Sq * phi2Sq * d12 - q2Sq * d12Sq * bSq - 2 * q1Sq * q2Sq;
    quartic(3) = 2 * q1Sq * q2 * d12 * b + 2 * phi2 * q2Cu * phi1 * d12 - 2 * phi2Sq * q2Cu * d12 * b -
                 2 * q1 * q2 * d12Sq * b;
    quartic(4) = -2 * phi2 * q2Sq * phi1 * q1 * d12 * b + phi2Sq * q2Sq * d12Sq + 2 * q1Cu * d12 - q1Sq * d12Sq +
                 phi2Sq * q2Sq * q1Sq - q1Qu - 2 * phi2Sq * q2Sq * q1 * d12 + q2Sq * phi1Sq * q1Sq +
                 phi2Sq * q2Sq * d12Sq * bSq;

    // Emptied first: a root finder that fails leaves it as it was, and the roots of
    // an earlier call must not become this call's candidates.
    Eigen::VectorXd &roots = storage.roots;
    roots.resize(0);
    FindPolynomialRoots(quartic, &roots, nullptr);

    const Eigen::Index count = roots.size();
    rotations->resize(count);
    translations->resize(count);
    for (Eigen::Index i = 0; i < count; ++i) {
        const double cosTheta = roots(i);
        const double cotAlpha = (-phi1 * q1 / phi2 - cosTheta * q2 + d12 * b) /
                                (q1 - cosTheta * phi1 * q2 / phi2 - d12);
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
        if (cotAlpha < 0) cosAlpha = -cosAlpha;

        const double k = sinAlpha * b + cosAlpha;
        const Eigen::Vector3d centreIntermediate(d12 * cosAlpha * k, cosTheta * d12 * sinAlpha * k,
                                                 sinTheta * d12 * sinAlpha * k);
        const Eigen::Vector3d centre = p1 + n.transpose() * centreIntermediate;

        Eigen::Matrix3d q;
        q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta, //
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,   //
            0.0, -sinTheta, cosTheta;
        const Eigen::Matrix3d cameraToWorld = n.transpose() * q.transpose() * t;
        (*rotations)[i] = cameraToWorld.transpose();
        (*translations)[i] = -cameraToWorld.transpose() * centre;
    }
    return count > 0;
}

} // namespace theia
