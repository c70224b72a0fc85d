/*
 * Checks the images that hand feature detection and tracking to a pluggable front end. A scripted
 * front end stands in for a real one: a test writes the answers into a shared Script, calls the
 * image, and then reads from the same Script what the front end was given. The factory owns the
 * front end, so the Script has to outlive the factory. Questions about depth and tracking an image
 * against itself end the process.
 */
#include "tracker/image.hpp"

#include "frame_fixtures.hpp"
#include "tracker/camera.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "vexolan/frontend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using test_fixtures::pinhole;
using tracker::TrackStatus;

constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;

// What the front end saw, and what it answers.
struct Script {
    std::vector<cv::Point2f> detections;
    // Positions written by track(), and its flags (possibly fewer than the points).
    std::vector<cv::Point2f> tracked;
    // May be shorter than the list of source points; a point without a flag counts as not
    // observed.
    std::vector<bool> flags;
    int detectWidth = 0, detectHeight = 0;
    std::uint8_t firstPixel = 0;
    // Kept for comparing addresses, not for reading pixels. Null means that track() has not been
    // called since the field was last cleared.
    const std::uint8_t *previousPixels = nullptr;
    const std::uint8_t *currentPixels = nullptr;
    bool useInitialGuess = false;
    bool destroyed = false;
};

// Holds its Script by reference because the factory takes the object over, which leaves the test
// no other way to reach it.
class ScriptedFrontend : public vexolan::Frontend {
public:
    explicit ScriptedFrontend(Script &script) : script(script) {}
    // Lets a test see the end of an object it no longer has a pointer to.
    ~ScriptedFrontend() override { script.destroyed = true; }

    void detect(int width, int height, const std::uint8_t *pixels, std::vector<cv::Point2f> &points) override {
        script.detectWidth = width;
        script.detectHeight = height;
        script.firstPixel = pixels[0];
        // Appends and does not clear, so points already in the vector would survive unless the
        // image removes them itself.
        points.insert(points.end(), script.detections.begin(), script.detections.end());
    }

    void track(int, int, const std::uint8_t *previousPixels, const std::uint8_t *pixels,
        const std::vector<cv::Point2f> &, std::vector<cv::Point2f> &points, std::vector<bool> &tracked,
        bool useInitialGuess) override {
        script.previousPixels = previousPixels;
        script.currentPixels = pixels;
        script.useInitialGuess = useInitialGuess;
        // Overwrites the vector even when the script is shorter than the source list, so the image
        // has to cope with missing entries.
        points = script.tracked;
        tracked = script.flags;
    }

private:
    Script &script;
};

class FrontendImageTest : public ::testing::Test {
protected:
    FrontendImageTest()
        : factory(tracker::Image::FrontendFactory::build(std::make_unique<ScriptedFrontend>(script), parameters)) {}

    // The source bitmap goes out of scope on return, so the tests rely on the image holding pixels
    // of its own.
    std::unique_ptr<tracker::Image> image(std::uint8_t value) {
        auto pixels = test_fixtures::greyBitmap(WIDTH, HEIGHT, value);
        return factory->createImage(*pixels, camera, 1, extrinsics);
    }

    // Declared before the factory, and that order matters twice: the front end is built with a
    // reference to it, and on teardown the factory goes first, whose front end still writes the
    // destroyed flag here.
    Script script;
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = pinhole(50, 32, 24, WIDTH, HEIGHT);
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    std::unique_ptr<tracker::Image::FrontendFactory> factory;
};

TEST_F(FrontendImageTest, DetectionIsTheFrontEndsAlone) {
    auto current = image(9);
    EXPECT_EQ(current->cameraIndex, 1);
    EXPECT_EQ(current->getCamera(), camera);
    EXPECT_EQ(current->getMat().at<std::uint8_t>(0, 0), 9);
    EXPECT_TRUE(current->hasOwnPixels());
    EXPECT_TRUE(current->allowsEpipolarCheck());
    EXPECT_FALSE(current->isPreTracked());
    EXPECT_FALSE(current->hasDisparity());
    EXPECT_FALSE(current->getDepthFrame());
    EXPECT_FALSE(current->getSharedDepthBitmap());
    // True even for two images filled with the same grey value, so this kind of image does not
    // detect duplicates.
    EXPECT_TRUE(current->differsFrom(*image(9)));

    // One point coincides with the existing feature and the other is half a pixel away, far below
    // the spacing of 20. Both must come through unfiltered.
    script.detections = {{3, 4}, {3.5f, 4}};
    // The stale point must be gone afterwards, so detectFeatures replaces the contents of the
    // vector.
    std::vector<cv::Point2f> detected = {{-1, -1}};
    current->detectFeatures({{3, 4}}, 20, detected, nullptr);
    EXPECT_EQ(detected, script.detections) << "existing features and spacing are not the front end's concern";
    EXPECT_EQ(script.detectWidth, WIDTH);
    EXPECT_EQ(script.detectHeight, HEIGHT);
    EXPECT_EQ(script.firstPixel, 9);
}

TEST_F(FrontendImageTest, TrackingAnswersOncePerSourcePoint) {
    auto previous = image(1);
    auto current = image(2);
    const std::vector<cv::Point2f> source = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    // The front end moves every point but flags only the first and third, and
    // writes neither a flag nor a position for the last.
    script.tracked = {{11, 11}, {12, 12}, {13, 13}};
    script.flags = {true, false, true};
    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    current->trackFrom(*previous, source, points, statuses, true, 0);
    EXPECT_EQ(script.previousPixels, previous->getBitmapPointer()->getData());
    EXPECT_EQ(script.currentPixels, current->getBitmapPointer()->getData());
    EXPECT_TRUE(script.useInitialGuess);
    // The second point was moved to (12, 12) but flagged false, so it falls back to its source (2,
    // 2). The fourth got no answer at all and falls back to (4, 4).
    EXPECT_EQ(points, std::vector<cv::Point2f>({{11, 11}, {2, 2}, {13, 13}, {4, 4}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({TrackStatus::OBSERVED, TrackStatus::NOT_OBSERVED,
                            TrackStatus::OBSERVED, TrackStatus::NOT_OBSERVED}));

    // An image of another kind is not handed to the front end.
    auto preTracked = tracker::Image::PreTrackedFactory::build(parameters);
    auto other = preTracked->createImage(WIDTH, HEIGHT, {}, camera, extrinsics);
    // Cleared so that a call to the front end would leave a visible trace.
    script.previousPixels = nullptr;
    current->trackFrom(*other, source, points, statuses, false, 0);
    EXPECT_EQ(script.previousPixels, nullptr);
    // Overwrites the results of the first call: all four points return to their sources and none
    // is observed.
    EXPECT_EQ(points, source);
    EXPECT_EQ(statuses, std::vector<TrackStatus>(4, TrackStatus::NOT_OBSERVED));
}

TEST_F(FrontendImageTest, TheFactoryOwnsTheFrontEnd) {
    EXPECT_FALSE(script.destroyed);
    // Nothing else holds the front end, so dropping the factory destroys it at once.
    factory.reset();
    EXPECT_TRUE(script.destroyed);
}

using FrontendImageDeathTest = FrontendImageTest;

// These images have no depth data, so the depth getters stop the process instead of returning a
// made-up value. A caller has to test getSharedDepthBitmap() first.
TEST_F(FrontendImageDeathTest, DepthQuestionsAndSelfTrackingAreRefused) {
    auto current = image(3);
    EXPECT_DEATH(current->getRange(Eigen::Vector2f(1, 1)), "^Vexolan ERROR: x:116\n");
    EXPECT_DEATH(current->getPointCloud(), "^Vexolan ERROR: x:365\n");
    EXPECT_DEATH(current->getDepthScale(),
        "^Vexolan ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) exists first\n");
    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // Source and target are the same object here, which is refused before any point is tracked.
    EXPECT_DEATH(current->trackFrom(*current, {{1, 1}}, points, statuses, false, 0), "^Vexolan ERROR: x:165\n");
}

} // namespace
