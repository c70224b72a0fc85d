/*
 * Finds the camera rotation that best explains how points moved between two frames, and marks them
 * as inliers or outliers. estimate turns the pixels into rays, fits rotations to random pairs of
 * rays, keeps the pair with the most support, refits to its supporters and then judges the points
 * again. The ray and index buffers are members refilled by each call, so one object can run only
 * one estimate at a time.
 */
#include "tracker/rot_ransac.hpp"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tracker/camera.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace tracker {

RotRansac::~RotRansac() = default;

namespace {

constexpr int STATUS_INLIER = static_cast<int>(TrackStatus::OBSERVED);
constexpr int STATUS_OUTLIER = static_cast<int>(TrackStatus::RANSAC_OUTLIER);

// Determinant expanded along the first row.
float determinant(const Eigen::Matrix3f &m) {
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

class RotRansacImpl : public RotRansac {
public:
    RotRansacImpl(float cosineThreshold, std::int64_t iterations)
        : cosineThreshold(cosineThreshold), iterations(iterations) {}

    // Needs at least two points: indices 0 and 1 are the starting sample, and draws are taken
    // modulo n. statuses must already hold n entries, since they are written by index and never
    // appended.
    void estimate(const std::vector<Feature::Point> &firstPoints, const std::vector<Feature::Point> &secondPoints,
        const Camera &firstCamera, const Camera &secondCamera, std::vector<int> &statuses, std::size_t &inlierCount,
        std::mt19937 &rng) override {
        const std::size_t n = firstPoints.size();
        firstRays.clear();
        secondRays.clear();
        inliers.clear();
        sample.clear();
        bestSample.clear();
        for (std::size_t i = 0; i < n; ++i) {
            firstRays.push_back(rayOf(firstCamera, firstPoints[i]));
            secondRays.push_back(rayOf(secondCamera, util::at(secondPoints, i)));
        }

        bestSample = {0, 1};
        std::size_t bestCount = 0;
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            const std::size_t i1 = static_cast<std::uint32_t>(rng()) % n;
            const std::size_t i2 = static_cast<std::uint32_t>(rng()) % n;
            // The same ray twice cannot fix a rotation; the draw still uses up an iteration.
            if (i1 == i2) continue;
            sample = {i1, i2};
            const Eigen::Matrix3f R = fitRotation(sample);
            const std::size_t count = countAgreeing(R, bestCount);
            // Strictly greater, so the first of equally good pairs wins and a count cut short by
            // countAgreeing is never taken.
            if (count > bestCount) {
                bestCount = count;
                bestSample = sample;
            }
            if (count == n) break;
        }

        // Only the sample was kept, so its rotation is fitted again. If no pair scored above zero,
        // this is still the pair 0 and 1.
        Eigen::Matrix3f R = fitRotation(bestSample);
        for (std::size_t i = 0; i < n; ++i) {
            if (agrees(R, i)) inliers.push_back(i);
        }
        // Spreads the fit over the agreeing rays instead of just two. The loop below tests against
        // this new rotation, so inlierCount can differ from inliers.size().
        if (inliers.size() >= 2) R = fitRotation(inliers);

        inlierCount = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (agrees(R, i)) {
                util::at(statuses, i) = STATUS_INLIER;
                ++inlierCount;
            } else {
                util::at(statuses, i) = STATUS_OUTLIER;
            }
        }
    }

private:
    // A pixel without a ray gets a NaN ray, which agrees with no rotation.
    static Eigen::Vector3f rayOf(const Camera &camera, const Feature::Point &point) {
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) {
            return Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
        }
        return ray.cast<float>();
    }

    // The rotation R with b ~ R a that best aligns the rays of the listed indices
    // (orthogonal Procrustes), kept proper.
    Eigen::Matrix3f fitRotation(const std::vector<std::size_t> &indices) const {
        Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
        for (const std::size_t i : indices) H += firstRays[i] * secondRays[i].transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3f R = svd.matrixV() * svd.matrixU().transpose();
        // Two rays give H a rank of at most two, so the sign of the last singular direction is
        // arbitrary and the product may be a mirror image. Flipping that direction, which has the
        // smallest singular value, restores a rotation at the least cost in alignment.
        if (determinant(R) < 0.0f) {
            R = svd.matrixV() * Eigen::Vector3f(1.0f, 1.0f, -1.0f).asDiagonal() * svd.matrixU().transpose();
        }
        return R;
    }

    bool agrees(const Eigen::Matrix3f &R, std::size_t i) const {
        // For unit rays the dot product is the cosine of their angle, so a limit of 60 degrees
        // would demand at least 0.5. NaN makes the comparison false.
        return (R * firstRays[i]).dot(secondRays[i]) >= cosineThreshold;
    }

    // The number of rays R aligns, or, as soon as the rays left could no longer lift
    // it above `best`, a partial count that is not above `best` either (so neither
    // above the best nor all of the rays, as `best` is below their number).
    std::size_t countAgreeing(const Eigen::Matrix3f &R, std::size_t best) const {
        const std::size_t n = firstRays.size();
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Only a miss lowers the reachable total. With n = 10 and best = 6, a miss at i = 6
            // with count 3 leaves three rays; 3 + 3 is not above 6, so counting stops.
            if (agrees(R, i)) {
                ++count;
            } else if (n - 1 - i + count <= best) {
                break;
            }
        }
        return count;
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    std::vector<Eigen::Vector3f> firstRays;
    std::vector<Eigen::Vector3f> secondRays;
    std::vector<std::size_t> inliers;
    std::vector<std::size_t> sample;
    std::vector<std::size_t> bestSample;
};

} // namespace

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters &parameters) {
    const odometry::TrackerParameters &tracker = parameters.tracker;
    // Zero is allowed: estimate then starts from the first two points alone.
    if (tracker.rotationRansacIterations < 0) {
        util::fatal("rotationRansacIterations must not be negative, got %d.", tracker.rotationRansacIterations);
    }
    const float radians = static_cast<float>(static_cast<double>(tracker.rotationRansacAngle) * M_PI / 180.0);
    return std::make_unique<RotRansacImpl>(std::cos(radians), tracker.rotationRansacIterations);
}

} // namespace tracker
