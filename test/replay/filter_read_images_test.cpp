/*
 * Tests the filter that gives the framed records of a recording their decoded pictures, or just
 * their sizes. A test writes pictures and JSON lines into a temporary folder; chain() builds the
 * reader, an optional repeat and the image filter on top, and drain() pulls records through until
 * the stream ends. Pictures must be on disk and parameters set before chain() runs, because it
 * opens the videos. The last test builds the same chain by hand, for a folder whose name is full
 * of shell syntax.
 */
#include "replay/filter_read_images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "odometry/input_filters.hpp"
#include "odometry/input_jsonl.hpp"
#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

using odometry::InputData;
using test_support::TemporaryFolder;
using testing::HasSubstr;

// The frames text is pasted between the brackets as it is, so the entries of several cameras have
// to be joined by commas.
std::string frameLineAt(double time, int number, const std::string &frames) {
    return R"({"time":)" + std::to_string(time) + R"(,"number":)" + std::to_string(number) + R"(,"frames":[)" +
           frames + "]}";
}

std::string frameLine(int number, const std::string &frames) { return frameLineAt(1.0 + 0.1 * number, number, frames); }

// A camera entry of a frames line with the given intrinsics.
std::string camera(int index, const std::string &extra = "") {
    // The extra text goes inside the entry after the intrinsics, so it must start with a comma.
    // The principal point 8, 6 is the centre of the default 16x12 picture.
    return R"({"cameraInd":)" + std::to_string(index) +
           R"(,"cameraParameters":{"focalLengthX":100,"focalLengthY":120,"principalPointX":8,"principalPointY":6})" +
           extra + "}";
}

// A recording in a folder, read through the image filter the way a replay builds it.
class ReadImagesTest : public ::testing::Test {
protected:
    // Camera 0 goes to frames1 and camera 1 to frames2. Picture k is drawn with number k + 10 *
    // cameraIndex, so picture 1 of camera 1 is number 11 and the two cameras share no number while
    // count is at most 10.
    void writePictures(int cameraIndex, int count, int width = 16, int height = 12) {
        for (int k = 0; k < count; ++k) {
            test_support::writePng(util::format("%s/frames%d/%08d.png", folder.path().c_str(), cameraIndex + 1, k),
                test_support::numberedPicture(k + 10 * cameraIndex, width, height));
        }
    }

    // Writes data.jsonl before the reader that needs it is built. The repeat sits below the image
    // filter, which therefore meets a second pass as further records whose frame numbers start
    // again. The filter gets the address of cameraIndices, which as a fixture member outlives it.
    std::unique_ptr<odometry::InputFilter> chain(const std::vector<std::string> &lines, int repeat = 1) {
        folder.writeLines("data.jsonl", lines);
        std::shared_ptr<odometry::InputI> reader = odometry::buildInputJSONL(folder.path(), parameters);
        std::unique_ptr<VideoInput> auxiliary;
        auto inputs = openVideoInputs(
            folder.path(), true, parameters, CommandLineOptions(), *reader, cameraIndices, auxiliary);
        std::shared_ptr<odometry::InputFilter> top = reader;
        if (repeat != 1) top = odometry::buildFilterRepeatInput(top, repeat);
        return odometry::buildFilterReadImages(top, &cameraIndices, std::move(inputs),
            parameters.tracker.replayAllCameras, parameters.tracker.secondCameraUpsideDown);
    }

    // One record is reused for all calls, so anything the filter fails to reset from the line
    // before would turn up in the copies.
    static std::vector<InputData> drain(odometry::InputFilter &filter) {
        std::vector<InputData> out;
        InputData data;
        while (filter.process(data)) out.push_back(data);
        return out;
    }

    // The largest difference of a pixel from numbered picture k, drawn at the size of the image at
    // hand: 0 means identical, and a bound of 1 allows one grey level.
    static double picture(const InputData &d, int cameraIndex, int k) {
        const cv::Mat &image = d.images.at(cameraIndex)->getOpenCvMat();
        return cv::norm(image, test_support::numberedPicture(k, image.cols, image.rows), cv::NORM_INF);
    }

    TemporaryFolder folder;
    odometry::Parameters parameters;
    std::vector<int> cameraIndices;
};

TEST_F(ReadImagesTest, DecodedPicturesAreAttachedWithScaledIntrinsics) {
    writePictures(0, 2);
    writePictures(1, 2);
    // Width 8 halves the 16x12 pictures to 8x6 and the intrinsics with them: focal lengths 100 and
    // 120 become 50 and 60, the principal point 8, 6 becomes 4, 3.
    parameters.tracker.replayTargetWidths = {8};
    parameters.tracker.secondCameraUpsideDown = true;
    // Picture 11 with a dark 2x2 block at the top left, which the halving shrinks to one pixel. It
    // replaces a file of writePictures, so it has to be written after that call.
    const cv::Mat marked = [] {
        cv::Mat m = test_support::numberedPicture(11, 16, 12);
        m(cv::Rect(0, 0, 2, 2)).setTo(0);
        return m;
    }();
    test_support::writePng(folder.at("frames2/00000001.png"), marked);
    auto filter = chain({
        frameLine(0, camera(0) + "," + camera(1)),
        R"({"time":1.05,"sensor":{"type":"gyroscope","values":[1,2,3]}})",
        frameLine(1, camera(0) + "," + camera(1)),
    });
    const std::vector<InputData> out = drain(*filter);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[1].hasImages) << "records without frames pass unchanged";
    for (const InputData *d : {&out[0], &out[2]}) {
        ASSERT_TRUE(d->hasImages);
        ASSERT_EQ(d->images.size(), 2u);
        EXPECT_EQ(d->images.at(0)->getWidth(), 8);
        EXPECT_EQ(d->images.at(0)->getHeight(), 6);
        const api::CameraParameters &intrinsics = d->frames[1].cameraParameters;
        EXPECT_EQ(intrinsics.focalLengthX, 50);
        EXPECT_EQ(intrinsics.focalLengthY, 60);
        EXPECT_EQ(intrinsics.principalPointX, 4);
        EXPECT_EQ(intrinsics.principalPointY, 3);
        EXPECT_EQ(d->frames[0].colorFormat, vexolan::ColorFormat::GRAY);
    }
    EXPECT_LE(picture(out[0], 0, 0), 1.0);
    EXPECT_LE(picture(out[2], 0, 1), 1.0);
    // The second camera is turned half a turn: its dark mark moves to the far corner.
    const cv::Mat &second = out[2].images.at(1)->getOpenCvMat();
    // Row 5, column 7 is the last pixel of the 8x6 result, where the mark from (0, 0) lands after
    // the half turn.
    EXPECT_LT(second.at<std::uint8_t>(5, 7), 60);
    EXPECT_GT(second.at<std::uint8_t>(0, 0), 200);
}

// A preloaded input serves pictures by the line's frame number rather than in
// stream order: line n must get picture n, up to the last line.
TEST_F(ReadImagesTest, PreloadedPicturesGoToTheLineOfTheirNumber) {
    writePictures(0, 4);
    parameters.tracker.useStereo = false;
    parameters.odometry.replayPreloadVideo = true;
    std::vector<std::string> lines;
    for (int n = 0; n < 4; ++n) lines.push_back(frameLine(n, camera(0)));
    const std::vector<InputData> out = drain(*chain(lines));
    ASSERT_EQ(out.size(), 4u);
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(out[n].hasImages) << "line " << n;
        EXPECT_EQ(picture(out[n], 0, n), 0.0) << "line " << n;
    }
}

TEST_F(ReadImagesTest, MissingAndBrokenPicturesAreReplacedOrBlankTheRecord) {
    writePictures(0, 1);
    writePictures(1, 3);
    testing::internal::CaptureStderr();
    auto filter = chain({
        frameLine(0, camera(0, R"(,"missingBitmap":true)") + "," + camera(1)),
        frameLine(1, camera(0) + "," + camera(1)),
        // Camera 0 has one picture, taken by the line before: this one is missing from its stream.
        frameLine(2, camera(0) + "," + camera(1)),
    });
    const std::vector<InputData> out = drain(*filter);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 3u);
    // The recorder had no picture: a black one of the video's size stands in, and the stream does not advance.
    ASSERT_TRUE(out[0].hasFrames);
    EXPECT_EQ(cv::countNonZero(out[0].images.at(0)->getOpenCvMat()), 0);
    EXPECT_EQ(out[0].images.at(0)->getWidth(), 16);
    EXPECT_LE(picture(out[1], 0, 0), 1.0);
    // The record is still returned, but without frames and with number -1, although camera 1 had
    // its picture: one failing camera discards the whole set.
    EXPECT_FALSE(out[2].hasFrames);
    EXPECT_FALSE(out[2].hasImages);
    EXPECT_EQ(out[2].number, -1);
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Discarding a bad frame 2 of camera 0."));
}

// A damaged picture file drops its frame set with one warning that names the
// file and why; the frames around it keep their pictures.
TEST_F(ReadImagesTest, ADamagedPictureIsToldOnceWithItsFileAndCause) {
    writePictures(0, 4);
    writePictures(1, 4);
    folder.write("frames1/00000001.png", "");
    folder.write("frames2/00000002.png", std::string(100, 'g'));
    // Decoded ahead but never asked for: nothing to tell.
    folder.write("frames1/00000004.png", "");
    std::vector<std::string> lines;
    for (int n = 0; n < 4; ++n) lines.push_back(frameLine(n, camera(0) + "," + camera(1)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::vector<InputData> out = drain(*chain(lines));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(out.size(), 4u);
    for (int n : {0, 3}) {
        ASSERT_TRUE(out[n].hasImages) << n;
        EXPECT_LE(picture(out[n], 0, n), 1.0) << n;
        EXPECT_LE(picture(out[n], 1, n + 10), 1.0) << n;
    }
    EXPECT_FALSE(out[1].hasFrames);
    EXPECT_FALSE(out[2].hasFrames);
    // Compared in full, so a repeated warning, another order or a word about file 4 would fail the
    // test.
    EXPECT_EQ(warnings,
        "Vexolan WARN: Discarding a bad frame 1 of camera 0. Could not read " + folder.at("frames1/00000001.png") +
            ": decode() error 48: empty input buffer given to decoder. Maybe caused by non-existing file?\n"
            "Vexolan WARN: Discarding a bad frame 2 of camera 1. Could not read " +
            folder.at("frames2/00000002.png") +
            ": decode() error 28: incorrect PNG signature, it's no PNG or corrupted\n");
}

TEST_F(ReadImagesTest, ANewPassRestartsEveryInput) {
    writePictures(0, 2);
    // Two lines read twice need pictures 0, 1, 0, 1; without a restart the third record would find
    // no picture left.
    auto filter = chain({frameLine(0, camera(0)), frameLine(1, camera(0))}, 2);
    const std::vector<InputData> out = drain(*filter);
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(out[i].hasFrames) << i;
        EXPECT_LE(picture(out[i], 0, i % 2), 1.0) << i;
    }
}

// The 20x10 pictures are not decoded and serve to tell a size. Camera 0 has 640x480 on the first
// line and keeps it on the second, which records none. Camera 1 has no size on the first line, so
// it takes 20x10 from its input, and the 5x5 of the second line is ignored.
TEST_F(ReadImagesTest, WithoutDecodingOnlySizesAreFilledIn) {
    writePictures(0, 1, 20, 10);
    writePictures(1, 1, 20, 10);
    parameters.tracker.replayAllCameras = false;
    auto filter = chain({
        frameLine(0, camera(0, R"(,"width":640,"height":480)") + "," + camera(1)),
        frameLine(1, camera(0) + "," + camera(1, R"(,"width":5,"height":5)")),
    });
    const std::vector<InputData> out = drain(*filter);
    ASSERT_EQ(out.size(), 2u);
    for (const InputData &d : out) {
        // The flag does not promise pixels: it is true here while images is empty.
        EXPECT_TRUE(d.hasImages);
        EXPECT_TRUE(d.images.empty());
        // Decided on the first framed record: recorded sizes, else the input's.
        EXPECT_EQ(d.frames[0].width, 640);
        EXPECT_EQ(d.frames[0].height, 480);
        EXPECT_EQ(d.frames[1].width, 20);
        EXPECT_EQ(d.frames[1].height, 10);
    }
}

// With no video in the folder, the cameras come from the lines, and the sizes of the first line
// carry over to the second, which records none.
TEST_F(ReadImagesTest, WithoutVideosEveryFramedCameraGetsItsRecordedSize) {
    auto filter = chain({
        frameLine(0, camera(0, R"(,"width":64,"height":48)") + "," + camera(1, R"(,"width":32,"height":24)")),
        frameLine(1, camera(0) + "," + camera(1)),
    });
    const std::vector<InputData> out = drain(*filter);
    EXPECT_EQ(cameraIndices, (std::vector<int>{0, 1}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].images.empty());
    EXPECT_EQ(out[1].frames[0].width, 64);
    EXPECT_EQ(out[1].frames[1].height, 24);
}

TEST_F(ReadImagesTest, WithoutVideosALineWithoutSizesKeepsItsRecordedValues) {
    // Nothing to ask the size of: the recorded values stand, and the records go on
    // to the replay, which refuses a frame only when it needs the picture.
    auto filter = chain({frameLine(0, camera(0, R"(,"colorFormat":"gray")")), frameLine(1, camera(0))});
    const std::vector<InputData> out = drain(*filter);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].images.empty());
    EXPECT_EQ(out[1].frames[0].width, -1);
}

// A recording of pre-tracked features has no video to restart when its frame
// numbers start again, whether a new pass or the recording itself starts them.
TEST_F(ReadImagesTest, FeaturesOnlyRecordingsRepeatAndTheirNumbersMayStartAgain) {
    const std::string features = R"(,"width":64,"height":48,"features":[{"id":3,"point":[1.0,2.0]}])";
    const std::string cameras = camera(0, features) + "," + camera(1, features);
    const std::vector<int> numbers = {0, 1, 2, 0, 1};
    std::vector<std::string> lines;
    // The time follows k and not the number, so the fourth line is frame 0 at 1.3 s.
    for (std::size_t k = 0; k < numbers.size(); ++k) lines.push_back(frameLineAt(1.0 + 0.1 * k, numbers[k], cameras));
    const std::vector<InputData> out = drain(*chain(lines, 2));
    EXPECT_EQ(cameraIndices, (std::vector<int>{0, 1}));
    ASSERT_EQ(out.size(), 2 * numbers.size());
    // The second pass starts at k = 5. The numbers starting again at k = 3, inside the recording,
    // leave the feature id at 3; the new pass turns it into 4.
    for (std::size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(out[k].hasFrames);
        EXPECT_EQ(out[k].number, numbers[k % numbers.size()]);
        EXPECT_TRUE(out[k].images.empty());
        ASSERT_EQ(out[k].frames.size(), 2u);
        EXPECT_EQ(out[k].frames[1].width, 64);
        EXPECT_EQ(out[k].frames[1].height, 48);
        ASSERT_EQ(out[k].frames[0].features.size(), 1u);
        // The second pass's tracks are new ones.
        EXPECT_EQ(out[k].frames[0].features[0].id, k < numbers.size() ? 3 : 4);
    }
}

// Numbers repeat, so the refusal names the frame by its time as well.
TEST_F(ReadImagesTest, AFramesLineWithoutACameraOfTheReplayIsRefusedNamingIt) {
    const std::string features = R"(,"width":64,"height":48)";
    auto filter = chain({frameLineAt(1.0, 0, camera(0, features) + "," + camera(1, features)),
                            frameLineAt(1.1, 1, camera(0, features) + "," + camera(1, features)),
                            frameLineAt(1.2, 0, camera(0, features))},
        2);
    // The third line is the one that lacks camera 1, so the chain is built and two records pass
    // before the third call throws. Number 0 also belongs to the first line, hence the time in the
    // message.
    InputData data;
    EXPECT_TRUE(filter->process(data));
    EXPECT_TRUE(filter->process(data));
    EXPECT_THAT([&] { filter->process(data); },
        testing::ThrowsMessage<std::runtime_error>(
            HasSubstr("Frame 0 of data.jsonl (time 1.200000 s) has no entry for camera 1, which the replay reads")));
}

TEST_F(ReadImagesTest, RawFramesAreRefusedBeforeTheReplayNamingTheirFile) {
    struct Case {
        const char *name;
        // Camera 0 has PNG pictures.
        bool pictures;
        std::string rawFile;
        bool stereo;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"raw camera 0", false, "data.bin", false, true},
        {"raw camera 1 of a stereo replay", true, "data2.bin", true, true},
        {"raw camera 1 of a mono replay", true, "data2.bin", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        folder.write(c.rawFile, std::string(16 * 12, '\x10'));
        if (c.pictures) writePictures(0, 1);
        parameters.tracker.useStereo = c.stereo;
        // The fixture lives through all the cases, so the cameras of the case before are cleared
        // here and its files are removed at the end of the loop; a leftover data.bin or frames1
        // would change the next case.
        cameraIndices.clear();
        const std::vector<std::string> line = {frameLine(0, camera(0, R"(,"colorFormat":"gray")"))};
        if (c.refused) {
            // The refusal comes from chain() itself, before a record is drained.
            EXPECT_THAT([&] { chain(line); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr(folder.at(c.rawFile) +
                    " holds raw video frames, which a replay cannot read")));
        } else {
            // A mono replay does not read camera 1, so the raw file is no obstacle and the one
            // line goes through.
            auto filter = chain(line);
            EXPECT_EQ(drain(*filter).size(), 1u);
        }
        std::filesystem::remove(folder.at(c.rawFile));
        std::filesystem::remove_all(folder.at("frames1"));
    }
}

TEST(ReadImagesSafetyTest, FolderNamesReachNoShell) {
    TemporaryFolder scratch;
    // A shell would run the substitution in the working directory, or after the semicolon.
    struct WorkingDirectory {
        // The old path is saved before the body changes it. The object is declared after scratch
        // and so destroyed first, which takes the process out of the folder before scratch goes.
        explicit WorkingDirectory(const std::string &path) : previous(std::filesystem::current_path()) {
            std::filesystem::current_path(path);
        }
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
        std::filesystem::path previous;
    } workingDirectory(scratch.path());
    // A double quote that would end a quoted argument, then three forms in which a shell would run
    // touch, each with a marker file of its own to show which one was run.
    const std::string name = "we\"ird; touch marker2 $(touch marker) `touch marker3`";
    const std::string recording = scratch.at(name);
    std::filesystem::create_directories(recording);
    ASSERT_TRUE(test_support::makeColourVideo(recording + "/data.mp4", 3, 32, 24));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the reader opens it.
    std::ofstream(recording + "/data.jsonl") << frameLine(0, camera(0)) << "\n"
                                             << frameLine(1, camera(0)) << "\n"
                                             << frameLine(2, camera(0)) << "\n";
    odometry::Parameters parameters;
    parameters.tracker.replayVideoFilter = "hflip";
    std::shared_ptr<odometry::InputI> reader = odometry::buildInputJSONL(recording, parameters);
    std::vector<int> cameraIndices;
    std::unique_ptr<VideoInput> auxiliary;
    auto inputs =
        openVideoInputs(recording, true, parameters, CommandLineOptions(), *reader, cameraIndices, auxiliary);
    auto filter = odometry::buildFilterReadImages(reader, &cameraIndices, std::move(inputs), true, false);
    InputData data;
    int decoded = 0;
    while (filter->process(data)) {
        ASSERT_TRUE(data.hasFrames);
        EXPECT_EQ(data.images.at(0)->getWidth(), 32);
        EXPECT_EQ(data.frames[0].colorFormat, vexolan::ColorFormat::RGB);
        decoded++;
    }
    // Destroys the filter together with the inputs moved into it before the folders are examined.
    filter.reset();
    EXPECT_EQ(decoded, 3);
    // A marker could land in the working directory, which is scratch, or in the recording, so both
    // are searched.
    for (const char *marker : {"marker", "marker2", "marker3"}) {
        EXPECT_FALSE(std::filesystem::exists(scratch.at(marker))) << marker;
        EXPECT_FALSE(std::filesystem::exists(recording + "/" + marker)) << marker;
    }
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(scratch.path())) entries.push_back(entry.path().string());
    EXPECT_EQ(entries, (std::vector<std::string>{recording})) << "nothing else was created";
}

} // namespace
