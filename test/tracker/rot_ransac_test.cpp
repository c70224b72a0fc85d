/*
 * Checks the estimator that fits one rotation to the viewing rays of matched pixels and marks each
 * match as agreeing (1) or not (4). Most scenes come from rotatedView(), which projects random
 * points before and after a known rotation and records which matches it displaced. Where rays must
 * be exact to the last bit, ListedRayCamera supplies them directly and no projection rounds them.
 * The caller owns the random engine, so the tests also check how far an estimate advances it.
 */
#include "tracker/rot_ransac.hpp"

#include "test/support/synthetic_geometry.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/camera.hpp"
#include "util/parameters.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using tracker::Feature;

// A camera whose pixel (i, 0) has the i-th listed ray, so tests can place rays
// exactly; any other pixel has no ray.
class ListedRayCamera : public tracker::Camera {
public:
    explicit ListedRayCamera(std::vector<Eigen::Vector3d> rays) : rays(std::move(rays)) {}
    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const int i = static_cast<int>(pixel.x());
        // The cast truncates, so the last comparison is what turns away fractional pixels: 0.5
        // becomes index 0, but 0.5 != 0, so there is no ray.
        if (pixel.y() != 0 || i < 0 || i >= static_cast<int>(rays.size()) || pixel.x() != i) return false;
        ray = rays[static_cast<std::size_t>(i)];
        return true;
    }
    bool isValidPixel(const Eigen::Vector2d &) const override { return true; }
    // Projection fails for any ray; the estimator is expected to reach its verdict through
    // pixelToRay() alone.
    bool rayToPixel(const Eigen::Vector3d &, Eigen::Vector2d &, Eigen::Matrix<double, 2, 3> *) const override {
        return false;
    }
    double getFocalLength() const override { return 1; }
    void getImageSize(int &width, int &height) const override { width = height = 1; }
    tracker::CameraIntrinsics getIntrinsics() const override { return {}; }
    Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

private:
    std::vector<Eigen::Vector3d> rays;
};

std::vector<Feature::Point> listedPixels(std::size_t count) {
    std::vector<Feature::Point> pixels;
    // Small integers are exact in float, so each pixel passes the equality test in pixelToRay().
    for (std::size_t i = 0; i < count; ++i) pixels.push_back({static_cast<float>(i), 0});
    return pixels;
}

struct RotatedView {
    std::vector<Feature::Point> first, second;
    std::vector<bool> outlier;
};

// Pixels of random directions and of the same directions turned by R; every
// fifth second pixel (when asked) is moved by 40 pixels.
RotatedView rotatedView(const tracker::Camera &camera, const Eigen::Matrix3d &R, std::size_t count, bool outliers) {
    // The fixed seed makes repeated calls with the same arguments return the same view.
    test_support::SyntheticGeometry random(11);
    RotatedView view;
    while (view.first.size() < count) {
        const Eigen::Vector3d point = random.pointInFrontOfCamera(1, 5, 0.5);
        Eigen::Vector2d a, b;
        if (!camera.rayToPixel(point, a) || !camera.rayToPixel(R * point, b)) continue;
        // The test uses the number of accepted points, so skipped candidates do not shift the
        // pattern. Indices 4, 9, 14 and so on are displaced: 40 of 200 points.
        const bool isOutlier = outliers && view.first.size() % 5 == 4;
        // The displacement is 50 pixels long, about 0.1 rad near the image centre at a focal
        // length of 500. It comes before the validity check, so a displaced pixel must also lie in
        // the image.
        if (isOutlier) b += Eigen::Vector2d(40, -30);
        if (!camera.isValidPixel(b)) continue;
        view.first.push_back({static_cast<float>(a.x()), static_cast<float>(a.y())});
        view.second.push_back({static_cast<float>(b.x()), static_cast<float>(b.y())});
        view.outlier.push_back(isOutlier);
    }
    return view;
}

TEST(RotRansacTest, PureRotationExplainsEveryPointAndOutliersAreFound) {
    const auto camera = test_fixtures::pinhole(500, 640, 480);
    const auto ransac = tracker::RotRansac::build(odometry::Parameters());
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    for (const bool outliers : {false, true}) {
        const RotatedView view = rotatedView(*camera, R, 200, outliers);
        // One entry more than there are points, filled with a value that is neither verdict, so a
        // write past the last point would show.
        std::vector<int> statuses(view.first.size() + 1, -7);
        std::size_t count = 0;
        std::mt19937 rng(4649);
        ransac->estimate(view.first, view.second, *camera, *camera, statuses, count, rng);
        std::size_t expected = 0;
        for (std::size_t i = 0; i < view.first.size(); ++i) {
            EXPECT_EQ(statuses[i], view.outlier[i] ? 4 : 1) << i;
            expected += view.outlier[i] ? 0 : 1;
        }
        EXPECT_EQ(count, expected);
        // Entries past the points are not the estimator's.
        EXPECT_EQ(statuses.back(), -7);
    }
}

// Two rotations, 60 points of the larger group and 40 of the other, in either
// order: the larger group wins however early the other's points come, so a sample
// is not given up on while the points left could still lift it above the best.
TEST(RotRansacTest, LargerGroupWinsWhicheverComesFirst) {
    const auto camera = test_fixtures::pinhole(500, 640, 480);
    const auto ransac = tracker::RotRansac::build(odometry::Parameters());
    const Eigen::Matrix3d larger = Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    const Eigen::Matrix3d smaller = Eigen::AngleAxisd(-0.05, Eigen::Vector3d(1, 0.1, 0.3).normalized()).toRotationMatrix();
    const RotatedView largerView = rotatedView(*camera, larger, 60, false);
    const RotatedView smallerView = rotatedView(*camera, smaller, 40, false);
    for (const bool smallerFirst : {true, false}) {
        RotatedView view;
        std::vector<bool> inLarger;
        for (const RotatedView *part : smallerFirst ? std::vector<const RotatedView *>{&smallerView, &largerView}
                                                    : std::vector<const RotatedView *>{&largerView, &smallerView}) {
            view.first.insert(view.first.end(), part->first.begin(), part->first.end());
            view.second.insert(view.second.end(), part->second.begin(), part->second.end());
            // Comparing addresses tells which group this part is, and the flag is repeated for
            // each of its points in step with the inserts above.
            inLarger.insert(inLarger.end(), part->first.size(), part == &largerView);
        }
        for (const unsigned seed : {1u, 4649u}) {
            // The entries start at 0, which is neither verdict, so an entry the estimator skipped
            // would fail the comparison below.
            std::vector<int> statuses(view.first.size());
            std::size_t count = 0;
            std::mt19937 rng(seed);
            ransac->estimate(view.first, view.second, *camera, *camera, statuses, count, rng);
            EXPECT_EQ(count, 60u) << smallerFirst << " " << seed;
            for (std::size_t i = 0; i < statuses.size(); ++i) {
                EXPECT_EQ(statuses[i], inLarger[i] ? 1 : 4) << smallerFirst << " " << seed << " " << i;
            }
        }
    }
}

TEST(RotRansacTest, SameSeedGivesTheSameResultAndAdvancesTheEngineAlike) {
    const auto camera = test_fixtures::pinhole(500, 640, 480);
    const auto ransac = tracker::RotRansac::build(odometry::Parameters());
    const RotatedView view = rotatedView(*camera, Eigen::Matrix3d::Identity(), 60, true);
    std::vector<int> first(60), second(60);
    std::size_t firstCount = 0, secondCount = 0;
    std::mt19937 a(1), b(1);
    ransac->estimate(view.first, view.second, *camera, *camera, first, firstCount, a);
    // The same estimator is used again, so any state carried over from the first call could show
    // up here.
    ransac->estimate(view.first, view.second, *camera, *camera, second, secondCount, b);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstCount, secondCount);
    // Comparing the next draw shows that both calls consumed the engine equally, which matters to
    // a caller that goes on using it.
    EXPECT_EQ(a(), b());
}

TEST(RotRansacTest, RayExactlyAtTheThresholdAgreesAndRaylessPixelsDoNot) {
    // With a zero angle the cosine threshold is exactly 1. Axis-aligned rays
    // give an exactly diagonal correlation, so the fitted rotation is exactly the
    // identity and unchanged rays lie exactly at the threshold.
    odometry::Parameters parameters;
    parameters.tracker.rotationRansacAngle = 0;
    const auto ransac = tracker::RotRansac::build(parameters);
    const std::vector<Eigen::Vector3d> first = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}};
    std::vector<Eigen::Vector3d> second = first;
    // This ray is tilted by about 0.001 rad, so its cosine to the unchanged ray is about 1 - 5e-7,
    // just below the threshold of 1.
    second[4] = Eigen::Vector3d(0, 0.001, 1).normalized();
    const ListedRayCamera firstCamera(first), secondCamera(second);
    std::vector<Feature::Point> firstPixels = listedPixels(5), secondPixels = listedPixels(5);
    // The fourth feature's later pixel has no ray.
    secondPixels[3] = {0.5f, 0};
    std::vector<int> statuses(5);
    std::size_t count = 0;
    std::mt19937 rng(3);
    ransac->estimate(firstPixels, secondPixels, firstCamera, secondCamera, statuses, count, rng);
    // The first three lie exactly at the threshold, so the comparison must include equality. The
    // fourth has no later ray and is still given 4, not left at 0; the fifth fails by its tilt.
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 1, 4, 4}));
    EXPECT_EQ(count, 3u);
}

TEST(RotRansacTest, WithoutIterationsTheFirstTwoPointsDecide) {
    const auto camera = test_fixtures::pinhole(500, 640, 480);
    // The first two features turn with the camera by 0.1 rad, all others stay:
    // sampling finds the motion of the many, the fit of {0, 1} that of the two.
    RotatedView view = rotatedView(*camera, Eigen::Matrix3d::Identity(), 30, false);
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Replaces the second pixels of features 0 and 1 with the projections of their turned rays,
    // making these two a small group with a motion of its own.
    for (std::size_t i : {0, 1}) {
        Eigen::Vector3d ray;
        Eigen::Vector2d moved;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(view.first[i].x, view.first[i].y), ray));
        ASSERT_TRUE(camera->rayToPixel(turn * ray, moved));
        view.second[i] = {static_cast<float>(moved.x()), static_cast<float>(moved.y())};
    }
    const std::vector<int> fewAgree = [&] {
        std::vector<int> s(30, 4);
        s[0] = s[1] = 1;
        return s;
    }();
    std::vector<int> manyAgree(30, 1);
    manyAgree[0] = manyAgree[1] = 4;

    // Of the 435 pairs among 30 points, 378 lie wholly within the 28 that stay, about 87%, so 100
    // random samples are practically certain to include one. With 0 iterations nothing is sampled
    // and the fit to points 0 and 1 stands.
    for (const int iterations : {0, 100}) {
        odometry::Parameters parameters;
        parameters.tracker.rotationRansacIterations = iterations;
        const auto ransac = tracker::RotRansac::build(parameters);
        std::vector<int> statuses(30);
        std::size_t count = 0;
        std::mt19937 rng(5);
        const std::mt19937 untouched = rng;
        ransac->estimate(view.first, view.second, *camera, *camera, statuses, count, rng);
        EXPECT_EQ(statuses, iterations == 0 ? fewAgree : manyAgree) << iterations;
        EXPECT_EQ(count, iterations == 0 ? 2u : 28u);
        // Engine equality compares the full state, so this shows that zero iterations draw no
        // number and that 100 iterations do draw.
        EXPECT_EQ(rng == untouched, iterations == 0);
    }
}

TEST(RotRansacDeathTest, NegativeIterationCountIsFatal) {
    odometry::Parameters parameters;
    parameters.tracker.rotationRansacIterations = -1;
    // The count is rejected in build(), before any estimate. Zero is still accepted, as the test
    // above relies on.
    EXPECT_DEATH(tracker::RotRansac::build(parameters), "^Vexolan ERROR: rotationRansacIterations must not be negative");
}

} // namespace
