/*
 * Checks the video input on PNG folders and generated videos: the order of pictures, how a failed
 * read is told, scaling, grey conversion and preloading. A plain input hands out the next picture
 * of the stream whatever number is asked for, while a preloaded input looks pictures up by number
 * and throws for one it does not hold. The numbered pictures are flat grey with the value 20 × (k
 * + 1), so comparing pixels shows which one came back. The two stream tests run with and without
 * reading ahead, as both must give the same results.
 */
#include "replay/video_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

using test_support::TemporaryFolder;

// A folder of `count` numbered grey PNG pictures.
std::string pictureFolder(const TemporaryFolder &folder, int count, int width = 8, int height = 6) {
    // The eight-digit names from 0 are relied on by tests that later overwrite a single picture,
    // such as frames1/00000001.png.
    for (int k = 0; k < count; ++k) {
        test_support::writePng(util::format("%s/%08d.png", folder.at("frames1").c_str(), k),
            test_support::numberedPicture(k, width, height));
    }
    return folder.at("frames1");
}

VideoInputOptions imageOptions(const std::string &path, bool readAhead) {
    VideoInputOptions options;
    options.path = path;
    options.isImageFolder = true;
    options.readAhead = readAhead;
    return options;
}

// An empty picture is a bitmap of size 0 by 0, not a null pointer; the pointer is followed without
// a check.
bool isEmpty(const std::shared_ptr<util::Bitmap> &bitmap) { return bitmap->getWidth() == 0 && bitmap->getHeight() == 0; }

TEST(VideoInputTest, ReadsInStreamOrderToTheEndAndAgainAfterRestart) {
    TemporaryFolder folder;
    const std::string path = pictureFolder(folder, 3);
    for (bool readAhead : {true, false}) {
        auto input = createVideoInput(imageOptions(path, readAhead));
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < 3; ++k) {
                // The numbers 100 to 102 match no picture in the folder, which shows that the
                // argument does not select one here.
                std::shared_ptr<util::Bitmap> picture = input->read(100 + k);
                ASSERT_FALSE(isEmpty(picture)) << "read ahead " << readAhead << ", picture " << k;
                EXPECT_EQ(cv::norm(picture->getOpenCvMat(), test_support::numberedPicture(k, 8, 6), cv::NORM_INF),
                    0.0);
            }
            // Past the end, every read gives an empty picture.
            EXPECT_TRUE(isEmpty(input->read(0)));
            // A second read shows that the end lasts until restart() and that the stream does not
            // wrap round.
            EXPECT_TRUE(isEmpty(input->read(0)));
            input->restart();
        }
    }
}

// Pictures decoded ahead on the worker carry why they are empty to the read
// that hands them out, and to no other: the pictures before and after tell nothing.
TEST(VideoInputTest, AnEmptyPictureComesWithItsFileAndCause) {
    TemporaryFolder folder;
    const std::string path = pictureFolder(folder, 4);
    folder.write("frames1/00000001.png", "");
    // A file with no bytes and a file without the PNG signature fail in different ways, so a cause
    // attached to the wrong picture would show. Intact pictures on both sides catch a cause that
    // comes early or lingers.
    folder.write("frames1/00000002.png", std::string(100, 'g'));
    const std::string cause[] = {"",
        "Could not read " + folder.at("frames1/00000001.png") +
            ": decode() error 48: empty input buffer given to decoder. Maybe caused by non-existing file?",
        "Could not read " + folder.at("frames1/00000002.png") +
            ": decode() error 28: incorrect PNG signature, it's no PNG or corrupted",
        ""};
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read ahead" : "no read ahead");
        auto input = createVideoInput(imageOptions(path, readAhead));
        for (int pass = 0; pass < 2; ++pass) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            for (int k = 0; k < 4; ++k) {
                std::shared_ptr<util::Bitmap> picture = input->read(k);
                EXPECT_EQ(isEmpty(picture), !cause[k].empty()) << "picture " << k;
                // readProblem() tells about the latest read, so it is asked before the next one.
                EXPECT_EQ(input->readProblem(), cause[k]) << "picture " << k;
            }
            EXPECT_TRUE(isEmpty(input->read(4)));
            // An empty picture with no problem text means the end; this is how a caller tells it
            // from a broken file.
            EXPECT_EQ(input->readProblem(), "") << "the end of the stream";
            // Nothing may be printed: the cause is handed over through readProblem() alone.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            input->restart();
        }
    }
}

// Preloading ends at a picture that cannot be read; why is told then, as the
// replay later only finds the picture missing.
TEST(VideoInputTest, PreloadingToldWhereAndWhyItStopped) {
    TemporaryFolder folder;
    const std::string path = pictureFolder(folder, 3);
    folder.write("frames1/00000001.png", "");
    VideoInputOptions options = imageOptions(path, true);
    options.preload = true;
    auto input = createVideoInput(options);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    input->preload();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Preloading stopped at picture 1. Could not read " + folder.at("frames1/00000001.png") +
            ": decode() error 48: empty input buffer given to decoder. Maybe caused by non-existing file?\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Picture 0 was loaded before the stop and is still served; picture 1 throws, though its file
    // exists.
    EXPECT_EQ(cv::norm(input->read(0)->getOpenCvMat(), test_support::numberedPicture(0, 8, 6), cv::NORM_INF), 0.0);
    EXPECT_THAT([&] { input->read(1); },
        testing::ThrowsMessage<std::runtime_error>("Frame 1 missing from preloaded video input"));

    // A whole sequence preloads without a word.
    TemporaryFolder intact;
    options.path = pictureFolder(intact, 3);
    auto whole = createVideoInput(options);
    testing::internal::CaptureStderr();
    whole->preload();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv::norm(whole->read(2)->getOpenCvMat(), test_support::numberedPicture(2, 8, 6), cv::NORM_INF), 0.0);
}

TEST(VideoInputTest, ConfiguredSizeScalesColourBicubicAndDepthNearest) {
    TemporaryFolder folder;
    const std::string video = folder.at("colour.mkv");
    ASSERT_TRUE(test_support::makeColourVideo(video, 2, 128, 80));
    VideoInputOptions options;
    options.path = video;
    auto colour = createVideoInput(options);
    colour->configure(64, 40);
    std::shared_ptr<util::Bitmap> picture = colour->read(0);
    EXPECT_EQ(picture->getWidth(), 64);
    EXPECT_EQ(picture->getHeight(), 40);
    EXPECT_EQ(picture->getColorFormat(), vexolan::ColorFormat::RGB);
    int width = 0, height = 0;
    colour->getResolution(width, height);
    EXPECT_EQ(width, 128) << "the source size, not the configured one";
    vexolan::ColorFormat format;
    ASSERT_TRUE(colour->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::RGB);

    // A grey version of the same video, through the grey conversion.
    options.convertToGray = true;
    // configure() is not called on this input, so its pictures keep the source width of 128.
    auto grey = createVideoInput(options);
    ASSERT_TRUE(grey->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::GRAY);
    std::shared_ptr<util::Bitmap> greyPicture = grey->read(0);
    EXPECT_EQ(greyPicture->getColorFormat(), vexolan::ColorFormat::GRAY);
    EXPECT_EQ(greyPicture->getWidth(), 128);

    // 16-bit depth keeps its 16 bits and its exact values.
    cv::Mat depth(4, 4, CV_16UC1, cv::Scalar(0));
    // The edge between 1000 and 60000 lies between columns 1 and 2. Scaled to three columns, the
    // middle one has its centre at (1 + 0.5) × 4 / 3 - 0.5 = 1.5, right on that edge, so a
    // blending filter would give a value near 30500 there.
    depth(cv::Rect(0, 0, 2, 4)).setTo(1000);
    depth(cv::Rect(2, 0, 2, 4)).setTo(60000);
    test_support::writePng(folder.at("depth/00000000.png"), depth);
    VideoInputOptions depthOptions = imageOptions(folder.at("depth"), true);
    // Asking for grey must not reduce 16-bit depth to 8 bits.
    depthOptions.convertToGray = true;
    auto depthInput = createVideoInput(depthOptions);
    ASSERT_TRUE(depthInput->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::GRAY16);
    depthInput->configure(3, 3);
    const cv::Mat scaled = depthInput->read(0)->getOpenCvMat();
    ASSERT_EQ(scaled.type(), CV_16UC1);
    ASSERT_EQ(scaled.size(), cv::Size(3, 3));
    for (int i = 0; i < 9; ++i) {
        const std::uint16_t v = scaled.at<std::uint16_t>(i / 3, i % 3);
        EXPECT_TRUE(v == 1000 || v == 60000) << "no blended depth: " << v;
    }
}

TEST(VideoInputTest, PreloadedInputServesGreyPicturesByNumber) {
    TemporaryFolder folder;
    const std::string path = pictureFolder(folder, 6);
    VideoInputOptions options = imageOptions(path, true);
    options.preload = true;
    // With maxFrames at 3, pictures 0 to 3 are held, four of the six: 3 can be read below and 4 is
    // missing.
    options.maxFrames = 3;
    auto input = createVideoInput(options);
    input->preload();
    for (int k : {3, 0, 2, 1}) {
        EXPECT_EQ(cv::norm(input->read(k)->getOpenCvMat(), test_support::numberedPicture(k, 8, 6), cv::NORM_INF), 0.0);
    }
    EXPECT_THAT([&] { input->read(4); },
        testing::ThrowsMessage<std::runtime_error>("Frame 4 missing from preloaded video input"));
    // A recording may number its frames below 0; that is refused, not an internal fault.
    for (int k : {-1, -2147483647 - 1}) {
        EXPECT_THAT([&] { input->read(k); },
            testing::ThrowsMessage<std::runtime_error>("Frame " + std::to_string(k) +
                " of data.jsonl has a negative number, but a preloaded video (replayPreloadVideo) serves pictures "
                "by their numbers from 0."));
    }
    int width = 0, height = 0;
    input->getResolution(width, height);
    EXPECT_EQ(width, 8);
    double fps = 1;
    // A folder of pictures has no frame rate to report, so the call returns false.
    EXPECT_FALSE(input->getFps(fps));
}

} // namespace
