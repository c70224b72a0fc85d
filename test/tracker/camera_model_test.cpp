/*
 * Checks the camera models through the factory that builds them: which model a number and a
 * coefficient count select, which calibrations stop the program, and how pixels map to rays and
 * back. Most tests build a camera from a few numbers and compare it with a closed formula or with
 * a simpler model it must reduce to. Others probe the limits: the edge of the field of view, rays
 * beside or behind the camera, pixels that are huge or not numbers, and an inversion that does not
 * converge. Several fill the output ray with sevens first, to see whether a failing call leaves it
 * untouched.
 */
#include "tracker/camera.hpp"
#include "test/support/camera_intrinsics.hpp"

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using test_support::cameraIntrinsics;

using tracker::Camera;
using tracker::CameraIntrinsics;


// Coefficients of the fisheye polynomial θ(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸), in the order k1 to k4.
const std::vector<double> KB4 = {0.05, -0.01, 0.002, -0.0005};

TEST(CameraIntrinsicsTest, DefaultsMarkEverythingUnset) {
    // Unset focal lengths and principal point are -1, while the model and the field of view start
    // with usable values: pinhole and 180 degrees.
    const CameraIntrinsics defaults;
    EXPECT_EQ(defaults.focalLengthX, -1);
    EXPECT_EQ(defaults.focalLengthY, -1);
    EXPECT_EQ(defaults.principalPointX, -1);
    EXPECT_EQ(defaults.principalPointY, -1);
    EXPECT_EQ(defaults.model, 0);
    EXPECT_TRUE(defaults.distortionCoefficients.empty());
    EXPECT_EQ(defaults.fieldOfView, 180.0f);
}

TEST(CameraFactoryTest, ModelNumberAndCoefficientCountChooseTheModel) {
    struct Case {
        int model;
        std::vector<double> coefficients;
        int reportedModel;
        std::size_t reportedCount;
    };
    // Eight coefficients turn a model 0 request into model 2, so the reported model can differ
    // from the requested one.
    const std::vector<double> eight = {0.1, 0.01, 0, 0, 0, 0, 0, 0};
    // For model 1, none or one coefficient gives the ideal lens, reported as four values, and six
    // are cut to four, while 18 select the larger model. The cylindrical camera drops whatever it
    // is given.
    const std::vector<Case> cases = {
        {0, {}, 0, 0},
        {0, {0.1, 0.01, 0.001}, 0, 3},
        {0, eight, 2, 8},
        {2, eight, 2, 8},
        {1, {}, 1, 4},
        {1, {0.3}, 1, 4},
        {1, KB4, 1, 4},
        {1, {0.05, -0.01, 0.002, -0.0005, 7, 8}, 1, 4},
        {1, std::vector<double>(18, 0.0), 1, 18},
        {3, {1, 2, 3}, 3, 0},
        {4, {0, 0, 1.5, 0.5, 0, 0}, 4, 6},
    };
    for (const Case &c : cases) {
        const auto camera = Camera::build(cameraIntrinsics(400, 400, 320, 240, c.model, c.coefficients, 120), 640, 480);
        const CameraIntrinsics reported = camera->getIntrinsics();
        EXPECT_EQ(reported.model, c.reportedModel) << "model " << c.model;
        EXPECT_EQ(reported.distortionCoefficients.size(), c.reportedCount) << "model " << c.model;
        // The field of view does not survive the round trip: 120 goes in and 180 is reported.
        // Rebuilding a camera from its reported intrinsics would therefore lose a narrower field.
        EXPECT_EQ(reported.fieldOfView, 180.0f);
    }
}

TEST(CameraFactoryTest, ReportedCoefficients) {
    for (const std::vector<double> &ideal : {std::vector<double>{}, std::vector<double>{0.3}}) {
        const auto camera = Camera::build(cameraIntrinsics(400, 400, 320, 240, 1, ideal), 640, 480);
        // The single value 0.3 is discarded, not used as a first coefficient, so both lists report
        // four zeros.
        EXPECT_THAT(camera->getIntrinsics().distortionCoefficients, ::testing::ElementsAre(0, 0, 0, 0));
    }
    const auto extra = Camera::build(cameraIntrinsics(400, 400, 320, 240, 1, {1e-3, 2e-3, 3e-3, 4e-3, 5e-3}), 640, 480);
    // The fifth value, 5e-3, is dropped without an error.
    EXPECT_THAT(extra->getIntrinsics().distortionCoefficients, ::testing::ElementsAre(1e-3, 2e-3, 3e-3, 4e-3));
    const auto omnidir = Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0.1, 0.2, 1.5, 0.5, 0.3, 0.4}), 640, 480);
    EXPECT_THAT(omnidir->getIntrinsics().distortionCoefficients, ::testing::ElementsAre(0.1, 0.2, 1.5, 0.5, 0.3, 0.4));
}

TEST(CameraFactoryDeathTest, RefusesUnknownModelsAndUnusableCalibrations) {
    // A turn of 0.1 radians is far above the size at which a rotation is ignored, so a model
    // without rotation support has to refuse it.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Each death assertion runs its statement in a child process and matches the error output
    // against a regular expression, so the messages are part of what is tested.
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 7), 640, 480),
        "Vexolan ERROR: unrecognized camera model 7");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, -1), 640, 480), "unrecognized camera model -1");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 0, {0.1}), 640, 480), "pinhole.*got 1");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 0, {0.1, 0.2}), 640, 480), "pinhole.*got 2");
    // Two and three are the counts with no meaning for model 1: none or one gives the ideal lens,
    // and four or more are accepted.
    for (std::size_t count : {2, 3}) {
        EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 1, std::vector<double>(count, 0.0)), 640, 480),
            "kannala-brandt4 camera needs 4 distortion coefficients, got " + std::to_string(count));
    }
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 2, {0.1, 0.2}), 640, 480), "brown-conrady.*got 2");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, 0.5, 0}), 640, 480), "omnidir.*got 5");
    // Index 3 holds xi, which must lie between 0 and 1. The values 1.2 and -0.1 fall outside at
    // either end, and both ends themselves are accepted by a later test.
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, 1.2, 0, 0}), 640, 480), "omnidir.*xi");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, -0.1, 0, 0}), 640, 480), "omnidir.*xi");
    // A rectifying rotation is refused by the models tested from here on, while the pinhole camera
    // accepts one.
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 1, KB4), 640, 480, &rotation), "kannala-brandt4.*rotation");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 1, std::vector<double>(18, 0.0)), 640, 480, &rotation),
        "kannala-brandt18.*rotation");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 2, std::vector<double>(8, 0.0)), 640, 480, &rotation),
        "brown-conrady.*rotation");
    EXPECT_DEATH(Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, 0.5, 0, 0}), 640, 480, &rotation),
        "omnidir.*rotation");
}

// A calibration with a value that is not finite, or whose fisheye radius at the
// edge of the field overflows, is refused when the camera is built rather than
// failing later, per pixel.
TEST(CameraFactoryDeathTest, RefusesCalibrationsThatAreNotFinite) {
    struct Case {
        CameraIntrinsics intrinsics;
        std::string message;
    };
    const double inf = INFINITY;
    std::vector<double> eighteen(18, 0.0);
    // The position is chosen so that the message has to name index 11, beyond the first four
    // coefficients.
    eighteen[11] = NAN;
    // The first case overflows at 90 degrees: (π/2)⁹ is about 58, and 58 times 1e308 exceeds the
    // largest double. The second needs its 360-degree field: 1e305 gives about 6e306 at 90
    // degrees, still finite, but π⁹ is about 29800 and overflows at 180 degrees. Parentheses are
    // escaped because the messages are regular expressions.
    const std::vector<Case> cases = {
        {cameraIntrinsics(1, 1, 0, 0, 1, {0, 0, 0, 1e308}), "kannala-brandt4 camera: the distorted radius at half "
                                                            "the field of view \\(90 degrees\\) is not finite"},
        {cameraIntrinsics(400, 400, 320, 240, 1, {0, 0, 0, 1e305}, 360), "kannala-brandt4 camera: the distorted "
                                                                         "radius at half the field of view \\(180"},
        {cameraIntrinsics(400, 400, 320, 240, 1, {0.1, NAN, 0, 0}), "kannala-brandt4 camera needs finite distortion "
                                                                  "coefficients, got nan at index 1"},
        {cameraIntrinsics(400, 400, 320, 240, 1, KB4, NAN), "kannala-brandt4 camera needs a finite field of view"},
        {cameraIntrinsics(400, 400, 320, 240, 1, eighteen), "kannala-brandt18 camera needs finite distortion "
                                                            "coefficients, got nan at index 11"},
        {cameraIntrinsics(400, 400, 320, 240, 0, {0.1, inf, 0}), "pinhole camera needs finite distortion coefficients"},
        {cameraIntrinsics(400, 400, 320, 240, 2, {0, 0, 0, 0, 0, 0, 0, -inf}), "brown-conrady camera needs finite"},
        {cameraIntrinsics(400, 400, 320, 240, 4, {0, NAN, 0, 0.5, 0, 0}), "omnidir camera needs finite"},
        {cameraIntrinsics(400, 400, 320, 240, 3, {}, inf), "cylindrical camera needs a finite field of view, got inf"},
        {cameraIntrinsics(inf, 400, 320, 240, 0), "camera needs a finite focal length and principal point, got fx inf"},
        {cameraIntrinsics(400, 400, 320, NAN, 1), "camera needs a finite focal length and principal point.*cy nan"},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(Camera::build(c.intrinsics, 640, 480), "Vexolan ERROR: " + c.message) << c.message;
    }
}

// The largest distortion that still keeps the edge of the field finite: pixels at
// any distance, and pixels that are not numbers, must neither crash the table
// look-up nor give a ray that is not one.
TEST(FisheyeCameraTest, ExtremePixelsOfAnExtremeLensAreSafe) {
    // At 90 degrees the radius is about 58 times 1e300, which still fits in a double, so this
    // calibration passes the check made when the camera is built.
    const auto camera = Camera::build(cameraIntrinsics(1, 1, 0, 0, 1, {0, 0, 0, 1e300}), 640, 480);
    const double inf = INFINITY;
    // Finite pixels at both extremes: squaring 1e200 overflows to infinity, and squaring 3e-200
    // underflows to zero.
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(1e200, 0), Eigen::Vector2d(1e308, -1e308),
             Eigen::Vector2d(-3e-200, 1e-300), Eigen::Vector2d(0.7, 0.1)}) {
        Eigen::Vector3d ray(7, 7, 7);
        ::testing::internal::CaptureStderr();
        // Either result is acceptable here. Error output is captured and dropped, because the
        // inversion may warn that it did not converge.
        const bool valid = camera->pixelToRay(pixel, ray);
        ::testing::internal::GetCapturedStderr();
        // The ray is checked also after a failure if it was written, since some models hand out a
        // ray together with false.
        if (valid || ray != Eigen::Vector3d(7, 7, 7)) {
            EXPECT_TRUE(ray.allFinite()) << pixel.transpose();
            EXPECT_NEAR(ray.norm(), 1, 1e-12) << pixel.transpose();
        }
    }
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(inf, 0), Eigen::Vector2d(-inf, inf),
             Eigen::Vector2d(NAN, 0), Eigen::Vector2d(1, -inf)}) {
        Eigen::Vector3d ray(7, 7, 7);
        // Infinite coordinates and NaN must be refused by both calls, and the ray must keep its
        // old value.
        EXPECT_FALSE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
        EXPECT_FALSE(camera->isValidPixel(pixel)) << pixel.transpose();
        EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7)) << pixel.transpose();
    }
}

TEST(CameraFactoryTest, OmnidirAcceptsTheEndsOfTheMirrorRange) {
    // The range of xi is closed: 0 and 1 build a camera, and the value is reported back unchanged.
    for (double xi : {0.0, 1.0}) {
        const auto camera = Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, xi, 0, 0}), 640, 480);
        EXPECT_EQ(camera->getIntrinsics().distortionCoefficients[3], xi);
    }
}

TEST(PinholeCameraTest, PrincipalPointFocalLengthAndBounds) {
    const auto camera = Camera::build(cameraIntrinsics(500, 502, 320.5, 240.25, 0), 640, 480);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320.5, 240.25), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 5), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(320.5, 240.25));
    // The single focal length is the mean of the two: (500 + 502) / 2.
    EXPECT_EQ(camera->getFocalLength(), 501);

    // Pixel centres lie on whole numbers, so the image reaches from -0.5 to 639.5 across and to
    // 479.5 down, with the borders themselves excluded: -0.4 is inside and -0.5 is not.
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(-0.4, 0)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-0.5, 0)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(640 - 0.5, 0)));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(640 - 0.6, 480 - 0.6)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(0, 480 - 0.5)));
    // The pinhole model projects anything in front of it, inside the image or not.
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(10, 0, 1), pixel));
    // A ray in the image plane (z = 0) has no projection, just as one pointing backwards has none.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 1, 0), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 1, -1), pixel));
}

TEST(PinholeCameraTest, SingleZeroCoefficientMeansNoDistortion) {
    const auto plain = Camera::build(cameraIntrinsics(500, 502, 320, 240, 0), 640, 480);
    // A lone zero is accepted as no distortion, whereas a lone 0.1 is refused by the factory.
    const auto zero = Camera::build(cameraIntrinsics(500, 502, 320, 240, 0, {0}), 640, 480);
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(0, 0), Eigen::Vector2d(600, 17), Eigen::Vector2d(-30, 700)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(plain->pixelToRay(pixel, a));
        ASSERT_TRUE(zero->pixelToRay(pixel, b));
        EXPECT_EQ(a, b);
        Eigen::Vector2d pa, pb;
        Eigen::Matrix<double, 2, 3> ja, jb;
        ASSERT_TRUE(plain->rayToPixel(a, pa, &ja));
        // Both cameras project the same ray, so pixels and Jacobians can be compared exactly. The
        // samples include a pixel outside the image, which still has a ray.
        ASSERT_TRUE(zero->rayToPixel(a, pb, &jb));
        EXPECT_EQ(pa, pb);
        EXPECT_EQ(ja, jb);
    }
}

TEST(PinholeCameraTest, RotationBelowThresholdIsIgnored) {
    Eigen::Matrix3d nearlyIdentity = Eigen::Matrix3d::Identity();
    // A deviation of 1e-9 counts as no rotation. The camera then reports the exact identity, and
    // its rays equal those of a camera built without a rotation to the last bit.
    nearlyIdentity(0, 1) = 1e-9;
    const auto camera = Camera::build(cameraIntrinsics(500, 500, 320, 240, 0), 640, 480, &nearlyIdentity);
    EXPECT_EQ(camera->getRotation(), Eigen::Matrix3d::Identity());
    const auto plain = Camera::build(cameraIntrinsics(500, 500, 320, 240, 0), 640, 480);
    Eigen::Vector3d a, b;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(10, 400), a));
    ASSERT_TRUE(plain->pixelToRay(Eigen::Vector2d(10, 400), b));
    EXPECT_EQ(a, b);
}

TEST(PinholeCameraTest, RotationTurnsRaysIntoTheUnrectifiedFrame) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const auto camera = Camera::build(cameraIntrinsics(500, 500, 320, 240, 0), 640, 480, &R);
    EXPECT_TRUE(camera->getRotation().isApprox(R, 1e-15));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    // The principal point looks along (0, 0, 1) in the rectified frame, and R times that vector is
    // R's third column. Projection applies the inverse turn, which is why that column projects
    // below.
    EXPECT_LT((ray - R.col(2)).norm(), 1e-15);
    // z is tested after the rotation: the axis of the rectified camera is in front of it.
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera->rayToPixel(R.col(2), pixel));
    EXPECT_FALSE(camera->rayToPixel(-R.col(2), pixel));
    // The first column turns back to the x axis, which lies in the image plane and so has no
    // projection.
    EXPECT_FALSE(camera->rayToPixel(R.col(0), pixel));
}

TEST(CameraTest, PixelToNormalizedDividesByZAndFailsBehindTheCamera) {
    const auto pinhole = Camera::build(cameraIntrinsics(500, 500, 320, 240, 0, {-0.1, 0.01, 0}), 640, 480);
    Eigen::Vector2d normalized;
    Eigen::Vector3d ray;
    ASSERT_TRUE(pinhole->pixelToRay(Eigen::Vector2d(600, 50), ray));
    ASSERT_TRUE(pinhole->pixelToNormalized(Eigen::Vector2d(600, 50), normalized));
    // Exact equality holds because the normalised point is the ray divided by its z.
    EXPECT_EQ(normalized, Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z()));
    // A 360-degree cylinder has pixels that look backwards.
    const auto cylinder = Camera::build(cameraIntrinsics(100, 100, 320, 240, 3, {}, 360), 640, 480);
    // 250 pixels at focal length 100 is an azimuth of 2.5 radians, about 143 degrees. That is
    // inside the half field of 180, but z is cos 2.5, about -0.8, so the ray exists and the
    // normalised point does not.
    ASSERT_TRUE(cylinder->pixelToRay(Eigen::Vector2d(320 + 100 * 2.5, 240), ray));
    EXPECT_LT(ray.z(), 0);
    EXPECT_FALSE(cylinder->pixelToNormalized(Eigen::Vector2d(320 + 100 * 2.5, 240), normalized));
    // A failing ray fails too.
    const auto narrow = Camera::build(cameraIntrinsics(100, 100, 320, 240, 3, {}, 90), 640, 480);
    // An azimuth of 1 radian is about 57 degrees, beyond the half field of 45.
    EXPECT_FALSE(narrow->pixelToNormalized(Eigen::Vector2d(320 + 100 * 1.0, 240), normalized));
}

// No coefficient and a single one both give the ideal equidistant fisheye.
TEST(FisheyeCameraTest, IdealModelIsEquidistant) {
    for (const std::vector<double> &coefficients : {std::vector<double>{}, std::vector<double>{0.3}}) {
        SCOPED_TRACE(coefficients.size());
        const auto camera = Camera::build(cameraIntrinsics(200, 200, 320, 240, 1, coefficients), 640, 480);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
        EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
        // Radius 1.2 in normalised units is an angle of 1.2 radians.
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 200 * 1.2, 240), ray));
        EXPECT_NEAR(ray.x(), std::sin(1.2), 1e-15);
        EXPECT_NEAR(ray.z(), std::cos(1.2), 1e-15);
        // Beyond π/2 the pixel is invalid and the ray points at the edge of the view.
        const Eigen::Vector2d beyond(320, 240 - 200 * 1.6);
        // The radius 1.6 is just above π/2, about 1.571. The call returns false yet writes a ray
        // clamped to 90 degrees, unlike the cylindrical and omnidirectional cameras, which leave
        // the ray alone.
        ASSERT_FALSE(camera->pixelToRay(beyond, ray));
        EXPECT_NEAR(ray.y(), -1, 1e-15);
        EXPECT_NEAR(ray.z(), 0, 1e-15);
        // Here x is 640, past both the field and the image. The next check, at x = 620, is inside
        // both.
        EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(320 + 200 * 1.6, 240)));
        EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(320 + 200 * 1.5, 240)));
        // Projection is the inverse: the angle is the normalised radius.
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(0.9), 0, std::cos(0.9)), pixel));
        EXPECT_NEAR(pixel.x(), 320 + 200 * 0.9, 1e-12);
    }
}

TEST(FisheyeCameraTest, RadiusAtTheEdgeOfTheTableStaysValid) {
    const double fieldOfView = 150;
    const auto camera = Camera::build(cameraIntrinsics(200, 200, 320, 240, 1, KB4, fieldOfView), 640, 480);
    // Half the field in radians: 150 degrees gives 75, or about 1.309.
    const double thetaMax = fieldOfView * 0.5 / 180 * M_PI;
    const double t2 = thetaMax * thetaMax;
    // The distorted radius at that angle, about 1.390 here. It is the largest radius for which a
    // pixel has a ray.
    const double rMax = thetaMax * (1 + t2 * (KB4[0] + t2 * (KB4[1] + t2 * (KB4[2] + t2 * KB4[3]))));
    Eigen::Vector3d ray;
    // A relative step of 1e-12 inside the limit succeeds, and 1e-9 outside it fails, so the
    // boundary is pinned closely on both sides.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 200 * rMax * (1 - 1e-12), 240), ray));
    EXPECT_NEAR(std::acos(ray.z()), thetaMax, 1e-9);
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(320 + 200 * rMax * (1 + 1e-9), 240), ray));
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(std::sin(thetaMax + 1e-6), 0, std::cos(thetaMax + 1e-6)), pixel));
    // With a unit camera matrix the radius is the pixel's x to the bit, so this is r = rMax
    // exactly: the last table entry seeds the inversion and the pixel is still valid.
    const auto unit = Camera::build(cameraIntrinsics(1, 1, 0, 0, 1, KB4, fieldOfView), 640, 480);
    ASSERT_TRUE(unit->pixelToRay(Eigen::Vector2d(rMax, 0), ray));
    EXPECT_NEAR(std::atan2(ray.x(), ray.z()), thetaMax, 1e-4);
}

// θd(θ) = θ - 2θ³/3 + θ⁵/5 has a flat point at θ = 1, where Newton's method
// converges too slowly for its 20 steps.
TEST(FisheyeCameraTest, InversionThatDoesNotConvergeWarnsAndUsesTheRadius) {
    const auto camera = Camera::build(cameraIntrinsics(2000, 2000, 0, 0, 1, {-2.0 / 3, 0.2, 0, 0}), 640, 480);
    // The distorted radius at θ = 1, about 0.533. The slope there is (1 - θ²)², which is zero, so
    // each Newton step removes only about a third of the remaining error.
    const double flatRadius = 1 - 2.0 / 3 + 0.2;
    Eigen::Vector3d ray;
    ::testing::internal::CaptureStderr();
    const bool valid = camera->pixelToRay(Eigen::Vector2d(2000 * flatRadius, 0), ray);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vexolan WARN: undistort() did not converge.\n");
    EXPECT_TRUE(valid);
    // After the warning the radius itself serves as the angle: the ray lies at 0.533 radians,
    // although the exact answer would be 1. The call still reports success, so a caller learns of
    // this from the warning alone.
    EXPECT_NEAR(ray.x(), std::sin(flatRadius), 1e-12);
    EXPECT_NEAR(ray.z(), std::cos(flatRadius), 1e-12);
    // Away from the flat point the inversion converges silently.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(2000 * 0.3, 0), ray));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel));
    EXPECT_NEAR(pixel.x(), 2000 * 0.3, 1e-6);
}

TEST(CameraTest, NotANumberPixelsHaveNoRay) {
    // One entry for each kind of model, with model 1 in both its 4 and its 18 coefficient forms.
    const std::vector<CameraIntrinsics> models = {
        cameraIntrinsics(400, 400, 320, 240, 0, {-0.1, 0.01, 0}),
        cameraIntrinsics(400, 400, 320, 240, 1, KB4),
        cameraIntrinsics(400, 400, 320, 240, 1, std::vector<double>(18, 0.01)),
        cameraIntrinsics(400, 400, 320, 240, 2, std::vector<double>(8, 0.01)),
        cameraIntrinsics(400, 400, 320, 240, 3),
        cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 0, 0.5, 0, 0}),
    };
    for (const CameraIntrinsics &model : models) {
        const auto camera = Camera::build(model, 640, 480);
        Eigen::Vector3d ray;
        // Every comparison with NaN is false, so a range check of the form r > limit would let
        // such a pixel through.
        EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(NAN, 100), ray)) << "model " << model.model;
        EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(100, NAN))) << "model " << model.model;
    }
}

// Far outside the calibrated area the inversions may diverge; they must then
// fail rather than hand out a ray that is not one.
TEST(CameraTest, PixelsFarOutsideGiveAFiniteUnitRayOrNone) {
    const std::vector<CameraIntrinsics> models = {
        cameraIntrinsics(400, 400, 320, 240, 0, {-0.5, 0, 0}),
        cameraIntrinsics(400, 400, 320, 240, 0, {-0.3, 0.1, -0.02}),
        cameraIntrinsics(300, 300, 320, 240, 1, {0.3, -0.4, 0.2, -0.1}),
        cameraIntrinsics(300, 300, 320, 240, 1, {0.05, -0.01, 0.002, -0.0005, 0.01, -0.002, 0.0005, 0.005, -0.001, 0.0002,
                                              0.3, -0.2, 0.1, 0.05, -0.1, 0.2, 0.05, -0.03}),
        cameraIntrinsics(400, 400, 320, 240, 2, {-0.4, 0.1, 0.01, -0.01, 0, 0.2, 0, 0}),
        cameraIntrinsics(400, 400, 320, 240, 3),
        cameraIntrinsics(400, 400, 320, 240, 4, {-0.3, 0.05, 0.5, 0.9, 0.01, -0.01}, 220),
    };
    for (const CameraIntrinsics &model : models) {
        const auto camera = Camera::build(model, 640, 480);
        int failed = 0;
        // A grid of 41 by 41 pixels, reaching thousands of pixels past the 640 by 480 image on
        // each side.
        for (double y = -3000; y <= 3000; y += 150) {
            for (double x = -3000; x <= 3000; x += 150) {
                Eigen::Vector3d ray;
                if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray)) {
                    ++failed;
                    continue;
                }
                ASSERT_TRUE(ray.allFinite()) << "model " << model.model << " at " << x << ", " << y;
                ASSERT_NEAR(ray.norm(), 1, 1e-12) << "model " << model.model << " at " << x << ", " << y;
            }
        }
        // The grid reaches well beyond every model's field.
        if (model.model == 1 || model.model == 3 || model.model == 4) {
            EXPECT_GT(failed, 0) << "model " << model.model;
        }
    }
}

TEST(FisheyeCameraTest, RaysOnTheImagePlaneFailEvenWithAWideField) {
    for (std::size_t count : {std::size_t(4), std::size_t(18)}) {
        std::vector<double> coefficients(count, 0.0);
        // Half of 270 degrees is 135, so both rays below, at 90 and about 96 degrees off axis, lie
        // within the field. They are refused because z is not positive, for 4 and 18 coefficients
        // alike.
        const auto camera = Camera::build(cameraIntrinsics(200, 200, 320, 240, 1, coefficients, 270), 640, 480);
        Eigen::Vector2d pixel;
        EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, 0), pixel)) << count;
        EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, -0.1), pixel)) << count;
    }
}

TEST(FullKannalaBrandtCameraTest, WithoutDirectionalTermsEqualsTheFourCoefficientModel) {
    std::vector<double> full(18, 0.0);
    // The first four of the 18 coefficients are the same polynomial, and the remaining 14 stay
    // zero.
    std::copy(KB4.begin(), KB4.end(), full.begin());
    const auto four = Camera::build(cameraIntrinsics(280, 281, 321, 239, 1, KB4), 640, 480);
    const auto eighteen = Camera::build(cameraIntrinsics(280, 281, 321, 239, 1, full), 640, 480);
    int compared = 0;
    // Steps of 0.25 are exact in binary, so the loop reaches 2 and gives 17 values per axis, with
    // one ray exactly on the optical axis.
    for (double x = -2; x <= 2; x += 0.25) {
        for (double y = -2; y <= 2; y += 0.25) {
            const Eigen::Vector3d ray(x, y, 1);
            Eigen::Vector2d a, b;
            Eigen::Matrix<double, 2, 3> ja, jb;
            ASSERT_TRUE(four->rayToPixel(ray, a, &ja));
            ASSERT_TRUE(eighteen->rayToPixel(ray, b, &jb));
            EXPECT_LT((a - b).norm(), 1e-9) << ray.transpose();
            // On the axis the direction around it is undefined, so the Jacobians are not compared
            // there. The projected positions are.
            if (x * x + y * y > 1e-6) {
                EXPECT_LT((ja - jb).norm(), 1e-6) << ray.transpose();
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 17 * 17);
}

TEST(FullKannalaBrandtCameraTest, PixelsBeyondTheUnitDiscFail) {
    const auto camera = Camera::build(cameraIntrinsics(200, 200, 320, 240, 1, std::vector<double>(18, 0.0)), 640, 480);
    Eigen::Vector3d ray(7, 7, 7);
    // The 18-coefficient model inverts only up to a normalised radius of 1, even with zero
    // distortion. The four-coefficient model accepts 1.2 in the test of the ideal lens.
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(320 + 200 * 1.01, 240), ray));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(320 + 200 * 1.01, 240)));
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(320, 240)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(640, 240)));
}

TEST(BrownConradyCameraTest, ZeroCoefficientsEqualAnIdealPinholeInsideTheField) {
    const auto pinhole = Camera::build(cameraIntrinsics(500, 498, 320, 240, 0), 640, 480);
    // Half of the 100-degree field is 50. The farthest sample, the corner (0, 0), is about 39
    // degrees off axis, so the limit does not interfere with the comparison.
    const auto brown = Camera::build(cameraIntrinsics(500, 498, 320, 240, 2, std::vector<double>(8, 0.0), 100), 640, 480);
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(0, 0), Eigen::Vector2d(320, 240), Eigen::Vector2d(639, 100)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(pinhole->pixelToRay(pixel, a));
        ASSERT_TRUE(brown->pixelToRay(pixel, b));
        EXPECT_LT((a - b).norm(), 1e-15);
        Eigen::Vector2d pa, pb;
        ASSERT_TRUE(pinhole->rayToPixel(a, pa));
        ASSERT_TRUE(brown->rayToPixel(a, pb));
        EXPECT_LT((pa - pb).norm(), 1e-12);
    }
}

TEST(BrownConradyCameraTest, FieldOfViewLimitsBothDirections) {
    const auto camera = Camera::build(cameraIntrinsics(100, 100, 320, 240, 2, std::vector<double>(8, 0.0), 90), 640, 480);
    Eigen::Vector3d ray(7, 7, 7);
    // Normalised x = 2: 63 degrees off axis; the ray is still written.
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(520, 240), ray));
    EXPECT_LT((ray - Eigen::Vector3d(2, 0, 1).normalized()).norm(), 1e-15);
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(2, 0, 1), pixel));
    // 0.9 is about 42 degrees off axis, just inside the half field of 45.
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.9, 0, 1), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.1, 0, -1), pixel));
    // The default field accepts everything in front of the camera.
    const auto wide = Camera::build(cameraIntrinsics(100, 100, 320, 240, 2, std::vector<double>(8, 0.0)), 640, 480);
    // 1000 to 1 is about 89.94 degrees, so even a ray this flat stays below the limit of 90.
    EXPECT_TRUE(wide->rayToPixel(Eigen::Vector3d(1000, 0, 1), pixel));
    EXPECT_TRUE(wide->pixelToRay(Eigen::Vector2d(1e5, 240), ray));
}

TEST(OmnidirCameraTest, WithoutMirrorAndDistortionItIsAPinholeLimitedByTheField) {
    // With xi, skew and distortion all zero the mirror model reduces to a pinhole, while the
    // 120-degree field still limits it to 60 degrees off axis.
    const auto omnidir = Camera::build(cameraIntrinsics(400, 402, 320, 240, 4, {0, 0, 0, 0, 0, 0}, 120), 640, 480);
    const auto pinhole = Camera::build(cameraIntrinsics(400, 402, 320, 240, 0), 640, 480);
    Eigen::Vector3d ray, expected;
    ASSERT_TRUE(omnidir->pixelToRay(Eigen::Vector2d(320, 240), ray));
    EXPECT_LT((ray - Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);
    ASSERT_TRUE(omnidir->pixelToRay(Eigen::Vector2d(10, 400), ray));
    ASSERT_TRUE(pinhole->pixelToRay(Eigen::Vector2d(10, 400), expected));
    EXPECT_LT((ray - expected).norm(), 1e-12);
    // 70 degrees off axis is outside a 120-degree field: the ray stays untouched.
    ray = Eigen::Vector3d(7, 7, 7);
    EXPECT_FALSE(omnidir->pixelToRay(Eigen::Vector2d(320 + 400 * std::tan(70 * M_PI / 180), 240), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    Eigen::Vector2d pixel;
    // 1.22 radians is about 70 degrees, so projection applies the same limit as the inverse
    // direction.
    EXPECT_FALSE(omnidir->rayToPixel(Eigen::Vector3d(std::sin(1.22), 0, std::cos(1.22)), pixel));
    // This point is on the optical axis, so it is its tiny distance from the camera and not its
    // angle that is refused.
    EXPECT_FALSE(omnidir->rayToPixel(Eigen::Vector3d(0, 0, 1e-6), pixel));
}

TEST(OmnidirCameraTest, SkewCouplesXToY) {
    const auto camera = Camera::build(cameraIntrinsics(400, 400, 320, 240, 4, {0, 0, 1.5, 0, 0, 0}), 640, 480);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0.2, 1), pixel));
    // The skew at index 2 is in pixels per unit of normalised y: 1.5 times 0.2 moves x by 0.3
    // although the ray has no x component.
    EXPECT_NEAR(pixel.x(), 320 + 1.5 * 0.2, 1e-12);
    EXPECT_NEAR(pixel.y(), 240 + 400 * 0.2, 1e-12);
    EXPECT_EQ(camera->getIntrinsics().distortionCoefficients[2], 1.5);
}

TEST(CylindricalCameraTest, AzimuthAndHeightOnTheCylinder) {
    const auto camera = Camera::build(cameraIntrinsics(300, 300, 320, 240, 3, {}, 120), 640, 480);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 300 * M_PI / 4, 240), ray));
    EXPECT_LT((ray - Eigen::Vector3d(std::sqrt(0.5), 0, std::sqrt(0.5))).norm(), 1e-15);
    Eigen::Vector2d pixel;
    // A ray along the cylinder's axis has no azimuth and never meets the cylinder.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 1, 0), pixel));
    // Projection does not apply the field of view: a ray straight backwards gets a pixel at an
    // azimuth of π, x about 1262, although this camera covers 120 degrees. Only the inverse
    // direction checks the limit.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, -1), pixel));
    EXPECT_NEAR(pixel.x(), 320 + 300 * M_PI, 1e-12);
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0.5, 1), pixel));
    // The height is y divided by the horizontal distance from the axis, here 0.5 / 1, which puts
    // the pixel 150 below the principal point.
    EXPECT_NEAR(pixel.y(), 240 + 300 * 0.5, 1e-12);
    // Azimuth 70 degrees is outside the 60-degree half field: false, ray untouched.
    ray = Eigen::Vector3d(7, 7, 7);
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(320 + 300 * 70 * M_PI / 180, 240), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    // Inside the field but beyond the image.
    const auto wide = Camera::build(cameraIntrinsics(300, 300, 320, 240, 3), 640, 480);
    EXPECT_TRUE(wide->pixelToRay(Eigen::Vector2d(640, 240), ray));
    EXPECT_FALSE(wide->isValidPixel(Eigen::Vector2d(640, 240)));
    EXPECT_TRUE(wide->isValidPixel(Eigen::Vector2d(639, 240)));
    const auto narrow = Camera::build(cameraIntrinsics(100, 100, 320, 240, 3, {}, 60), 640, 480);
    // Inside the image but 2.8 radians from the centre, far past the half field of 30 degrees. A
    // valid pixel needs both the image and the field.
    EXPECT_FALSE(narrow->isValidPixel(Eigen::Vector2d(600, 240)));
}

} // namespace
