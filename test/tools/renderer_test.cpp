#include "tools/synthetic/landmarks.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Bilinear value of an 8-bit image at a sub-pixel position (integer values at pixel centres).
double bilinear(const cv::Mat &image, const Eigen::Vector2d &pixel) {
    const int x = static_cast<int>(std::floor(pixel.x()));
    const int y = static_cast<int>(std::floor(pixel.y()));
    const double fx = pixel.x() - x, fy = pixel.y() - y;
    auto at = [&](int r, int c) { return static_cast<double>(image.at<unsigned char>(r, c)); };
    const double top = (1 - fx) * at(y, x) + fx * at(y, x + 1);
    const double bottom = (1 - fx) * at(y + 1, x) + fx * at(y + 1, x + 1);
    return (1 - fy) * top + fy * bottom;
}

struct LensCase {
    synthetic::LensModel lens;
    const char *name;
};

void PrintTo(const LensCase &param, std::ostream *out) { *out << param.name; }

class RendererLens : public ::testing::TestWithParam<LensCase> {};

// A point drawn on a wall and projected through the lens model lands on the
// pixel where the rendered image shows that point's texture, to a fraction of
// a pixel; two pixels away the texture no longer matches, so the agreement is
// not a property of any pixel. Both cameras of the stereo rig, at rest and in
// motion; rendering on several threads gives the same image.
TEST_P(RendererLens, LandmarksProjectWhereTheirTextureIsRendered) {
    const synthetic::Room room = synthetic::createRecordingRoom(3);
    const auto trajectory = synthetic::createRecordingTrajectory();
    const std::vector<synthetic::RigCamera> rig = synthetic::createRig(GetParam().lens, true);
    synthetic::RandomSource random(5);
    for (const synthetic::RigCamera &camera : rig) {
        const synthetic::Renderer renderer(room, *camera.model);
        for (double t : {0.0, 4.35, 9.8}) {
            SCOPED_TRACE(t);
            const synthetic::MotionState state = trajectory->at(t);
            const Eigen::Matrix4d cameraToWorld = synthetic::cameraToWorld(camera, state.imuToWorld, state.position);
            cv::Mat image, threaded;
            renderer.render(cameraToWorld, image);
            renderer.render(cameraToWorld, threaded, 3);
            ASSERT_EQ(cv::countNonZero(image != threaded), 0);

            const std::vector<synthetic::Landmark> landmarks =
                synthetic::sampleVisibleLandmarks(room, *camera.model, cameraToWorld, 300, 4, random);
            ASSERT_EQ(landmarks.size(), 300u);
            // Mean absolute difference between the texture at each landmark
            // and the rendered image at its projection moved by `shift`.
            auto meanError = [&](const Eigen::Vector2d &shift) {
                double sum = 0;
                for (const synthetic::Landmark &landmark : landmarks) {
                    const double texture = room.intensity(landmark.plane, landmark.point);
                    sum += std::abs(bilinear(image, landmark.pixel + shift) - texture);
                }
                return sum / landmarks.size();
            };
            const double error = meanError(Eigen::Vector2d::Zero());
            // What remains is the interpolation between pixel samples of a sharp texture.
            EXPECT_LT(error, 4.0);
            EXPECT_GT(meanError(Eigen::Vector2d(2, -1)), 5 * error);
            // Sub-pixel registration: a third of a pixel off in any direction is worse.
            for (const Eigen::Vector2d &shift : {Eigen::Vector2d(0.3, 0), Eigen::Vector2d(-0.3, 0),
                     Eigen::Vector2d(0, 0.3), Eigen::Vector2d(0, -0.3)}) {
                EXPECT_GT(meanError(shift), error) << shift.transpose();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lenses, RendererLens,
    ::testing::Values(LensCase{synthetic::LensModel::RadialTangential, "RadialTangential"},
        LensCase{synthetic::LensModel::KannalaBrandt, "KannalaBrandt"}),
    [](const ::testing::TestParamInfo<LensCase> &info) { return std::string(info.param.name); });

// Along the whole recording every pixel of both cameras sees a textured face
// (the texture never reaches 0, which marks pixels without a surface) and
// every image has high contrast.
TEST(Renderer, EveryFrameOfTheRecordingIsFullyTexturedWithHighContrast) {
    const synthetic::Room room = synthetic::createRecordingRoom(1);
    const auto trajectory = synthetic::createRecordingTrajectory();
    for (synthetic::LensModel lens : {synthetic::LensModel::RadialTangential, synthetic::LensModel::KannalaBrandt}) {
        for (const synthetic::RigCamera &camera : synthetic::createRig(lens, true)) {
            const synthetic::Renderer renderer(room, *camera.model);
            cv::Mat image;
            for (double t = 0; t < 30; t += 0.75) {
                const synthetic::MotionState state = trajectory->at(t);
                renderer.render(synthetic::cameraToWorld(camera, state.imuToWorld, state.position), image, 2);
                cv::Scalar mean, deviation;
                cv::meanStdDev(image, mean, deviation);
                ASSERT_EQ(cv::countNonZero(image == 0), 0) << t;
                EXPECT_GT(deviation[0], 50) << t;
            }
        }
    }
}

} // namespace
