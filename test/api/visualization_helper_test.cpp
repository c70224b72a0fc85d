/*
 * Checks the records and pictures that a VisualizationHelper makes, on inputs small enough to work
 * out the expected pixels by hand. Some tests compose a record from frames and look at its image
 * and regions; others fill a record themselves and look at what render draws from it. The fixture
 * owns the parameters that its helpers point to, so a test can switch an overlay or mode even
 * after its helper was built. Expected colours are in blue, green, red order, and pixels are read
 * as row, then column.
 */
#include "api/visualization_helper.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace {

using api_visualization_helpers::VisualizationHelper;
using Record = odometry::FrameVisualization;

// All channels get the same value, so the swap from red-first to blue-first cannot change it and
// the tests that use this bitmap depend on placement alone.
std::shared_ptr<util::Bitmap> filled(int width, int height, int channels, std::uint8_t value) {
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createWithDataType(width, height, channels, util::Bitmap::DataType::UINT8);
    bitmap->getOpenCvMat().setTo(cv::Scalar::all(value));
    return bitmap;
}

// GoogleTest builds a new fixture for each test, so settings made in one test do not carry over to
// the next.
class VisualizationHelperTest : public ::testing::Test {
protected:
    // In this style a death test runs the test program again for the dying statement instead of
    // only forking, which matters once libraries have started threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    std::unique_ptr<VisualizationHelper> helper(int width, int height) {
        // The helper gets the address of the fixture's member, which outlives a helper held in a
        // test body.
        return VisualizationHelper::build(width, height, &parameters);
    }

    cv::Mat render(VisualizationHelper &h, const Record &record) {
        std::unique_ptr<util::Bitmap> target = util::Bitmap::createEmpty();
        h.render(record, *target);
        // The target is destroyed on return, so the caller gets a copy with pixels of its own.
        return target->getOpenCvMat().clone();
    }

    api::InternalAPI::DebugParameters parameters;
};

TEST_F(VisualizationHelperTest, FrameSetsLieOnAGridOfTheirLargestFrame) {
    tracker::FrameSet frameSet;
    frameSet.resize(5);
    // Grey levels 10, 20, 30, 40 and 50 tell the frames apart in the composed picture.
    for (std::size_t i = 0; i < 5; ++i)
        frameSet.frames[i]->bitmap = filled(640, 480, 1, static_cast<std::uint8_t>(10 * (i + 1)));
    // The helper is built with size 0 by 0, so the grid can only take its cell size from the
    // frames.
    const auto h = helper(0, 0);
    const std::unique_ptr<Record> record = h->visualizeFrameSet(frameSet);
    // Five frames need 3 columns and 2 rows: 3 * 640 = 1920 and 2 * 480 = 960.
    ASSERT_EQ(record->image.size(), cv::Size(1920, 960));
    ASSERT_EQ(record->image.type(), CV_8UC3);
    // Cells are column, row. The first four frames fill a 2 by 2 block and the fifth opens a third
    // column, so this is not plain row order: frame 2 lies at (0, 480) and frame 4 at (1280, 0).
    const cv::Point cells[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}};
    ASSERT_EQ(record->regions.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const cv::Rect cell(cells[i].x * 640, cells[i].y * 480, 640, 480);
        EXPECT_EQ(record->regions[i], cell) << i;
        const cv::Vec3b expected = cv::Vec3b::all(static_cast<std::uint8_t>(10 * (i + 1)));
        // The last pixel of the cell shows that the frame reaches its far corner, and that one
        // grey channel became three equal ones.
        EXPECT_EQ(record->image.at<cv::Vec3b>(cell.y + 479, cell.x + 639), expected) << i;
    }
    // The sixth cell has no frame and must stay black. countNonZero accepts a single channel only,
    // hence the reshape.
    EXPECT_EQ(cv::countNonZero(record->image(cv::Rect(1280, 480, 640, 480)).reshape(1)), 0);
    // The render target now has the picture's shape.
    const std::unique_ptr<vexolan::Bitmap> target = h->createRenderTarget();
    EXPECT_EQ(target->getWidth(), 1920);
    EXPECT_EQ(target->getHeight(), 960);

    tracker::FrameSet none;
    // A set without frames is refused with an exception instead of giving an empty picture.
    EXPECT_THROW(h->visualizeFrameSet(none), std::out_of_range);
}

// Layout 5 must act as 1 and layout -1 as 3. The C++ remainder of -1 by 4 is -1, so a bare % would
// not pass the negative case.
TEST_F(VisualizationHelperTest, StereoLayoutsAreTakenModuloFour) {
    struct Case {
        int layout;
        cv::Size size;
        cv::Rect left;
        cv::Rect right;
    };
    const int W = 4;
    const int H = 3;
    // Layouts 0 to 3 put the left picture at the left, bottom, right and top. Region 0 belongs to
    // the left camera wherever its picture lies.
    const Case cases[] = {
        {0, {2 * W, H}, {0, 0, W, H}, {W, 0, W, H}},
        {1, {W, 2 * H}, {0, H, W, H}, {0, 0, W, H}},
        {5, {W, 2 * H}, {0, H, W, H}, {0, 0, W, H}},
        {2, {2 * W, H}, {W, 0, W, H}, {0, 0, W, H}},
        {-1, {W, 2 * H}, {0, 0, W, H}, {0, H, W, H}},
        {3, {W, 2 * H}, {0, 0, W, H}, {0, H, W, H}},
    };
    for (const Case &c : cases) {
        parameters.parameters.odometry.stereoVisualizationLayout = c.layout;
        const auto h = helper(W, H);
        const std::unique_ptr<Record> record = h->visualizeStereoFrame(filled(W, H, 3, 10), filled(W, H, 3, 20));
        ASSERT_EQ(record->image.size(), c.size) << c.layout;
        ASSERT_EQ(record->regions.size(), 2u);
        EXPECT_EQ(record->regions[0], c.left) << c.layout;
        EXPECT_EQ(record->regions[1], c.right) << c.layout;
        // The first pixel of the left picture and the last of the right one are checked, so a
        // shifted or cropped copy shows up.
        EXPECT_EQ(record->image.at<cv::Vec3b>(c.left.y, c.left.x), cv::Vec3b::all(10)) << c.layout;
        EXPECT_EQ(record->image.at<cv::Vec3b>(c.right.y + H - 1, c.right.x + W - 1), cv::Vec3b::all(20)) << c.layout;
    }
}

TEST_F(VisualizationHelperTest, TrackDotsFadeFromGreyToTheirColourOverTenFrames) {
    parameters.parameters.tracker.useStereo = false;
    parameters.displaySettings.showTrackDots = true;
    struct Case {
        std::uint64_t age;
        std::array<std::int32_t, 2> status;
        cv::Vec3b colour;
    };
    // At age 1 the dot is grey, 153 in each channel, and from age 11 on it has its full colour;
    // age 0 gets the full colour too. First statuses 1 and 2 give green, a second status of 2
    // gives magenta even without a region in the second camera, and with status 3 the pixel stays
    // black.
    const Case cases[] = {
        {1, {1, 0}, {153, 153, 153}},
        {11, {1, 0}, {0, 255, 0}},
        {40, {2, 0}, {0, 255, 0}},
        {0, {1, 0}, {0, 255, 0}},
        {11, {1, 2}, {255, 0, 255}},
        {11, {3, 0}, {0, 0, 0}},
    };
    const auto h = helper(100, 100);
    for (const Case &c : cases) {
        Record record;
        record.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
        record.regions = {cv::Rect(0, 0, 100, 100)};
        Record::TrackSpot spot;
        // Region -1 and the point (-1, -1) stand for a camera in which the track is not seen.
        spot.region = {0, -1};
        spot.status = c.status;
        spot.point = {cv::Point2f(50, 50), cv::Point2f(-1, -1)};
        spot.age = c.age;
        record.stereoTracks.push_back(spot);
        const cv::Mat picture = render(*h, record);
        // Radius max(1, round(6 * 100 / 1280)) = 1 around (50, 50).
        EXPECT_EQ(picture.at<cv::Vec3b>(50, 51), c.colour) << "age " << c.age;
        // The dot is an open circle, so its centre keeps the background.
        EXPECT_EQ(picture.at<cv::Vec3b>(50, 50), cv::Vec3b(0, 0, 0));
    }
}

TEST_F(VisualizationHelperTest, FlowLinesJoinEachTracksPreviousAndCurrentPixel) {
    parameters.parameters.tracker.useStereo = false;
    parameters.displaySettings.renderMode = 2;
    struct Case {
        bool byStatus;
        cv::Vec3b moved;     // on the line of the track that moved
        cv::Vec3b appeared;  // beside the current pixel of the track without a previous one
    };
    // By status, status 4 is green and a track without a previous pixel is left out; to
    // the map every track is blue.
    const Case cases[] = {
        {true, {0, 255, 0}, {0, 0, 0}},
        {false, {255, 0, 0}, {255, 0, 0}},
    };
    const auto h = helper(100, 100);
    for (const Case &c : cases) {
        // Just one of the two flow switches is on in each case, so a colour can only come from the
        // one under test. The helper already exists, so render has to read them afresh.
        parameters.displaySettings.showFlowByStatus = c.byStatus;
        parameters.displaySettings.showFlowToMap = !c.byStatus;
        Record record;
        record.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
        record.regions = {cv::Rect(0, 0, 100, 100)};
        // Only current gets a region and a status; previous supplies nothing but its pixel.
        Record::TrackSpot previous, current;
        current.region = {0, -1};
        current.status = {4, 0};
        previous.point = {cv::Point2f(20, 50), cv::Point2f(-1, -1)};
        current.point = {cv::Point2f(80, 50), cv::Point2f(-1, -1)};
        // The two lists are filled in step, so that equal positions hold the same track.
        record.previousTracks.push_back(previous);
        record.currentTracks.push_back(current);
        // Negative coordinates mark a track that had no pixel in the previous frame.
        previous.point = {cv::Point2f(-1, -1), cv::Point2f(-1, -1)};
        current.point = {cv::Point2f(50, 20), cv::Point2f(-1, -1)};
        record.previousTracks.push_back(previous);
        record.currentTracks.push_back(current);
        // A track without a status in its region draws nothing.
        current.status = {0, 0};
        current.point = {cv::Point2f(50, 80), cv::Point2f(-1, -1)};
        record.previousTracks.push_back(previous);
        record.currentTracks.push_back(current);

        const cv::Mat picture = render(*h, record);
        // The line runs from (20, 50) to (80, 50), so its middle is far from the markers at its
        // ends.
        EXPECT_EQ(picture.at<cv::Vec3b>(50, 50), c.moved) << "by status " << c.byStatus;
        // Marker radius max(1, 100 / 120) = 1 around (50, 20).
        EXPECT_EQ(picture.at<cv::Vec3b>(20, 51), c.appeared) << "by status " << c.byStatus;
        EXPECT_EQ(picture.at<cv::Vec3b>(80, 51), cv::Vec3b(0, 0, 0)) << "by status " << c.byStatus;
    }
}

TEST_F(VisualizationHelperTest, RenderModesWithoutTheirOverlaysShowThePictureUnchanged) {
    parameters.parameters.tracker.useStereo = false;
    const auto h = helper(8, 6);
    Record record;
    record.image = cv::Mat(6, 8, CV_8UC3);
    // On random pixels a stray mark of any one colour can hardly go unnoticed, as it could on a
    // flat picture.
    cv::randu(record.image, 0, 255);
    record.regions = {cv::Rect(0, 0, 8, 6)};
    Record::TrackSpot spot;
    spot.region = {0, -1};
    spot.status = {1, 0};
    spot.point = {cv::Point2f(4, 3), cv::Point2f(-1, -1)};
    // The record holds a drawable track, so an unchanged picture means that the mode left it out
    // and not that there was nothing to draw.
    record.stereoTracks.push_back(spot);
    for (int mode : {1, 2, 3, 4, 5, 6, 7, 8}) {
        parameters.displaySettings.renderMode = mode;
        // Mode 1 must show the bare picture even with dots asked for; the other modes run with
        // dots off.
        parameters.displaySettings.showTrackDots = mode == 1;
        const cv::Mat picture = render(*h, record);
        ASSERT_EQ(picture.size(), record.image.size());
        // NORM_INF is the largest difference in any channel of any pixel, so zero means equal
        // pictures.
        EXPECT_EQ(cv::norm(picture, record.image, cv::NORM_INF), 0.0) << "mode " << mode;
    }
}

TEST_F(VisualizationHelperTest, TintsAndMasksChangeOneChannelOfTheirRegion) {
    parameters.parameters.tracker.useStereo = false;
    parameters.displaySettings.showTintRectangles = true;
    parameters.displaySettings.showRegionMasks = true;
    const auto h = helper(10, 10);
    Record record;
    record.image = cv::Mat(10, 20, CV_8UC3, cv::Scalar(100, 100, 200));
    record.regions = {cv::Rect(0, 0, 10, 10), cv::Rect(10, 0, 10, 10)};
    record.tintRectangles = std::make_shared<std::vector<Record::TintRectangle>>();
    // The entry holds channel, region, then two corners. Its width is 5.0 - 2.7 = 2.3, cut to 2,
    // and its height 2, so in region 1 it covers picture columns 12 and 13 and rows 2 and 3.
    record.tintRectangles->push_back({4, 1, 2.7f, 2.0f, 5.0f, 4.0f});
    // An empty mask leaves its region untinted; the second mask has a single zero at its last
    // pixel, column 19 of the picture.
    record.regionMasks = {cv::Mat(), cv::Mat(10, 10, CV_8UC1, cv::Scalar(255))};
    record.regionMasks[1].at<std::uint8_t>(9, 9) = 0;
    const cv::Mat picture = render(*h, record);
    // Channel 4 mod 3 = 1 of 2 by 2 pixels from (10 + 2, 2), sizes truncated: 100 / 2 + 128.
    EXPECT_EQ(picture.at<cv::Vec3b>(2, 12), cv::Vec3b(100, 178, 200));
    EXPECT_EQ(picture.at<cv::Vec3b>(3, 13), cv::Vec3b(100, 178, 200));
    // One row below and one column to the right of the rectangle, the picture keeps its values.
    EXPECT_EQ(picture.at<cv::Vec3b>(4, 13), cv::Vec3b(100, 100, 200));
    EXPECT_EQ(picture.at<cv::Vec3b>(2, 14), cv::Vec3b(100, 100, 200));
    // Outside the mask the first channel gains 128.
    EXPECT_EQ(picture.at<cv::Vec3b>(9, 19), cv::Vec3b(228, 100, 200));
    EXPECT_EQ(picture.at<cv::Vec3b>(8, 19), cv::Vec3b(100, 100, 200));
}

TEST_F(VisualizationHelperTest, ARenderTargetBeforeAnyPictureIsFatal) {
    const auto h = helper(320, 200);
    // The size given to build does not stand in for a picture: the target's shape comes from the
    // last composed one, and without it the process ends. The statement runs in a child process,
    // whose error output must match the pattern.
    EXPECT_DEATH(h->createRenderTarget(),
        "Vexolan ERROR: The VIDEO visualization render target must not be created before first output from VIO "
        "API\\.");
}

TEST_F(VisualizationHelperTest, MonoFramesKeepTheirPixelsAndShapeAFourChannelTarget) {
    const auto h = helper(640, 480);
    const std::unique_ptr<Record> record = h->visualizeMonoFrame(filled(32, 24, 3, 7));
    // The region follows the 640 by 480 given to build, while the image and the target below
    // follow the 32 by 24 frame.
    EXPECT_EQ(record->regions, (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 480)}));
    EXPECT_EQ(record->image.at<cv::Vec3b>(23, 31), cv::Vec3b::all(7));
    const std::unique_ptr<vexolan::Bitmap> target = h->createRenderTarget();
    EXPECT_EQ(target->getWidth(), 32);
    EXPECT_EQ(target->getHeight(), 24);
    // The target has four channels although the picture has three.
    EXPECT_EQ(target->getColorFormat(), vexolan::ColorFormat::RGBA);
}

TEST_F(VisualizationHelperTest, TrackOverlayPathsJoinOnlyFromAPresentFirstPoint) {
    parameters.parameters.tracker.useStereo = false;
    parameters.displaySettings.showTrackOverlays = true;
    const auto h = helper(100, 100);
    const cv::Vec3b green(0, 255, 0);
    const cv::Vec3b black(0, 0, 0);
    struct Case {
        std::vector<double> path;
        int region0;
        bool joined;
    };
    // Radii: max(2, round(10 * 100 / 1280)) = 2 at the first point, 1 at the others.
    const Case cases[] = {
        {{0, 0, 20, 20, 60, 20}, 0, false},
        {{20, 20, 60, 20}, 0, true},
        // No region for camera 0: only camera 1 is drawn, in region 0.
        {{20, 20, 60, 20}, -1, true},
    };
    for (const Case &c : cases) {
        Record record;
        record.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
        record.regions = {cv::Rect(0, 0, 100, 100)};
        Record::TrackOverlay overlay;
        overlay.valid = true;
        overlay.mode = 2;
        // With region0 at -1 the path goes to camera 1, which then uses region 0; otherwise camera
        // 1 gets -1 and is left out.
        overlay.region0 = c.region0;
        overlay.region1 = c.region0 < 0 ? 0 : -1;
        (c.region0 < 0 ? overlay.path1 : overlay.path0) = c.path;
        record.trackOverlays.push_back(overlay);
        const cv::Mat picture = render(*h, record);
        EXPECT_EQ(picture.at<cv::Vec3b>(20, 22), green) << c.path.size();
        EXPECT_EQ(picture.at<cv::Vec3b>(20, 61), green) << c.path.size();
        // Column 40 lies midway between the two points, out of reach of their markers, so only a
        // joining line can colour it.
        EXPECT_EQ(picture.at<cv::Vec3b>(20, 40), c.joined ? green : black) << c.path.size();
    }
}

} // namespace

// The engine's colour copies are red-first; every way a picture enters the drawing must swap it to the
// blue-first order the pictures are drawn, shown and written in, whatever its channel count.
TEST_F(VisualizationHelperTest, ColourPicturesEnterBlueFirst) {
    // Three different bytes make a missing or doubled swap visible.
    const cv::Vec3b redFirst(200, 100, 50);
    const cv::Vec3b blueFirst(50, 100, 200);
    const auto colour = [&](int channels) {
        std::shared_ptr<util::Bitmap> bitmap =
            util::Bitmap::createWithDataType(8, 6, channels, util::Bitmap::DataType::UINT8);
        // setTo uses as many values as the bitmap has channels, so the 255 matters only for four.
        bitmap->getOpenCvMat().setTo(cv::Scalar(redFirst[0], redFirst[1], redFirst[2], 255));
        return bitmap;
    };
    // A composed image may have three or four channels, and reading four-channel pixels as Vec3b
    // would step through memory by the wrong width.
    const auto firstThree = [](const cv::Mat &image, int row, int col) {
        if (image.channels() == 4) {
            const cv::Vec4b p = image.at<cv::Vec4b>(row, col);
            return cv::Vec3b(p[0], p[1], p[2]);
        }
        return image.at<cv::Vec3b>(row, col);
    };
    for (const int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const auto h = helper(8, 6);
        EXPECT_EQ(firstThree(h->visualizeMonoFrame(colour(channels))->image, 5, 7), blueFirst);
        const std::unique_ptr<Record> stereo = h->visualizeStereoFrame(colour(channels), colour(channels));
        // Two 8-pixel pictures side by side make columns 0 to 15, so column 15 belongs to the
        // second one.
        EXPECT_EQ(firstThree(stereo->image, 5, 15), blueFirst);

        tracker::FrameSet frameSet;
        frameSet.resize(2);
        for (auto &frame : frameSet.frames) frame->bitmap = colour(channels);
        EXPECT_EQ(firstThree(helper(0, 0)->visualizeFrameSet(frameSet)->image, 5, 15), blueFirst);

        const cv::Mat depth(6, 8, CV_16UC1, cv::Scalar(1000));
        // Both settings of the flag are run, so the colour order is checked with aligned and
        // unaligned depth.
        for (const bool aligned : {true, false}) {
            const std::unique_ptr<Record> rgbd =
                helper(8, 6)->visualizeRGBDFrame(colour(channels)->getOpenCvMat(), depth, 0.001, aligned);
            EXPECT_EQ(firstThree(rgbd->image, 5, 7), blueFirst) << aligned;
        }
    }
}
