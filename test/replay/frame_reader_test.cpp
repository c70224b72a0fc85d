/*
 * Checks the ffprobe helpers and the readers that createReader returns, for videos decoded by
 * ffmpeg and for folders of numbered PNG files. The tests make their own input in a temporary
 * folder, open it through VideoInputOptions and compare the frames with known pictures or with
 * LodePNG's own decoding. A false readFrame has two meanings for an image folder: an empty
 * readProblem is the normal end, and a filled one names the picture that failed. Several tests
 * also capture the output streams, because what is printed, and what is not, is part of the
 * behaviour they fix.
 */
#include "replay/frame_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <sys/stat.h>

#include "replay/video_probe.hpp"
#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/file_output.hpp"

namespace {

using test_support::TemporaryFolder;
using testing::HasSubstr;

TEST(VideoProbeTest, ReportsSizeFormatAndRate) {
    TemporaryFolder folder;
    // A leading dash and shell characters in the name are only a path.
    const std::string grey = folder.at("-grey \"$(x)\";.mkv");
    const std::string colour = folder.at("colour.mkv");
    ASSERT_TRUE(test_support::makeGreyVideo(grey, 2, 32, 24, 25));
    // The rate is given as a fraction, about 29.97, so the probe below has to yield the exact
    // quotient and not a rounded decimal.
    ASSERT_TRUE(test_support::makeColourVideo(colour, 2, 64, 48, "30000/1001"));

    int width = 0, height = 0;
    EXPECT_TRUE(probeResolution(grey, width, height));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    std::string format;
    EXPECT_TRUE(probePixelFormat(grey, format));
    EXPECT_EQ(format, "gray");
    EXPECT_TRUE(probePixelFormat(colour, format));
    EXPECT_EQ(format, "yuv420p");
    EXPECT_DOUBLE_EQ(probeFps(grey), 25.0);
    EXPECT_DOUBLE_EQ(probeFps(colour), 30000.0 / 1001.0);

    const std::string notVideo = folder.write("text.mkv", "not a video");
    // The capture redirects the stream's file descriptor, so it also collects anything a child
    // process such as ffprobe writes there directly.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(probeResolution(notVideo, width, height));
    EXPECT_FALSE(probePixelFormat(notVideo, format));
    EXPECT_EQ(probeFps(notVideo), 0.0);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Failed to extract resolution information from video."));
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Failed to extract pixel format information from video."));
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Failed to extract fps information from video."));
    // Each warning is one line holding what ffprobe said of the file, and ffprobe prints nothing itself.
    std::istringstream lines(warnings);
    // Three failed probes must give exactly three lines. A stray line from ffprobe would break
    // both the prefix check and the count.
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_THAT(line, testing::StartsWith("Vexolan WARN: Failed to extract "));
        // The path goes into the pattern unescaped, so the dot in its name matches any character.
        // The closing anchor makes the quoted ffprobe message the last thing on the line.
        EXPECT_THAT(line, testing::ContainsRegex(" \\(ffprobe: .*" + notVideo + ": .*\\)$")) << line;
    }
    EXPECT_EQ(count, 3) << warnings;
}

TEST(VideoProbeTest, RunCommandGivesTheWholeOutput) {
    const std::string text(1000, 'z');
    EXPECT_EQ(runCommand({"printf", "%s", text}), text);
    // The death test runs the command in a child process, so the test program survives its exit.
    // The pattern is matched against what that child wrote to standard error, and the parentheses
    // are escaped because it is a regular expression.
    EXPECT_DEATH(runCommand({"vexolan-no-such-program"}), "Vexolan ERROR: popen\\(\\) failed");
}

// Sets the path alone. Whatever a test does not change afterwards keeps the default of
// VideoInputOptions, under which a path is opened as a video.
VideoInputOptions videoOptions(const std::string &path) {
    VideoInputOptions options;
    options.path = path;
    return options;
}

TEST(FrameReaderTest, GreyAndColourVideosDecodeInTheirFormats) {
    TemporaryFolder folder;
    ASSERT_TRUE(test_support::makeGreyVideo(folder.at("grey.mkv"), 3, 32, 24));
    ASSERT_TRUE(test_support::makeColourVideo(folder.at("colour.mkv"), 2, 64, 48));

    auto grey = createReader(videoOptions(folder.at("grey.mkv")));
    vexolan::ColorFormat format;
    ASSERT_TRUE(grey->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::GRAY);
    cv::Mat frame;
    // The infinity norm is the largest difference at a single pixel, so one wrong pixel fails the
    // check however good the rest is. Comparing with picture k also catches frames that are
    // skipped, repeated or out of order.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(grey->readFrame(frame)) << k;
        ASSERT_EQ(frame.type(), CV_8UC1);
        // The encoder's grey conversion may round a level by one.
        EXPECT_LE(cv::norm(frame, test_support::numberedPicture(k, 32, 24), cv::NORM_INF), 1.0) << k;
    }
    // The end of a whole stream is no failure.
    testing::internal::CaptureStderr();
    // This fourth read of a three-frame video meets the end of the stream, which must return false
    // and print nothing.
    EXPECT_FALSE(grey->readFrame(frame));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The file holds yuv420p, as the probe test shows for the same helper, yet the reader reports
    // RGB and hands out three interleaved 8-bit channels.
    auto colour = createReader(videoOptions(folder.at("colour.mkv")));
    ASSERT_TRUE(colour->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::RGB);
    int width = 0, height = 0;
    colour->getResolution(width, height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    double fps = 0;
    EXPECT_TRUE(colour->getFps(fps));
    EXPECT_EQ(fps, 30.0);
    ASSERT_TRUE(colour->readFrame(frame));
    EXPECT_EQ(frame.type(), CV_8UC3);
    // cv::Size takes width before height, the reverse of the row and column order of cv::Mat.
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
}

TEST(FrameReaderTest, ADecoderThatFailsIsWarnedOfOnceWithItsMessage) {
    TemporaryFolder folder;
    const std::string path = folder.at("grey.mkv");
    ASSERT_TRUE(test_support::makeGreyVideo(path, 2, 32, 24));
    VideoInputOptions options = videoOptions(path);
    // The decoder starts, then refuses the filter and ends without a frame.
    options.videoFilter = "vexolan_no_such_filter";
    testing::internal::CaptureStderr();
    {
        // The reader is destroyed at the end of this block, before the captured text is fetched,
        // so anything printed while it shuts down is judged too.
        auto reader = createReader(options);
        cv::Mat frame;
        EXPECT_FALSE(reader->readFrame(frame));
        // Reading again after the failure must stay false and must not start the decoder afresh or
        // repeat the warning.
        EXPECT_FALSE(reader->readFrame(frame));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // MatchesRegex has to match the text from its first character to its last. The status must
    // begin with a digit from 1 to 9, so an exit reported as 0 would fail.
    EXPECT_THAT(warnings, testing::MatchesRegex("Vexolan WARN: The video decoder of " + path +
                                                " ended with status [1-9][0-9]*: .*vexolan_no_such_filter.*\n"));
}

TEST(FrameReaderTest, VideoFilterIsOneArgumentOfTheDecoder) {
    TemporaryFolder folder;
    const std::string path = folder.at("grey.mkv");
    // Frame 0 is uniform, so draw a mark whose flip can be seen.
    ASSERT_TRUE(test_support::makeGreyVideo(path, 1, 32, 24));
    VideoInputOptions options = videoOptions(path);
    // The value holds a comma and a space, so it works only if it reaches the decoder unsplit. The
    // white box covers rows 0 to 3 and the flip moves it to rows 20 to 23 of the 24.
    options.videoFilter = "drawbox=x=0:y=0:w=4:h=4:color=white:t=fill, vflip";
    auto reader = createReader(options);
    cv::Mat frame;
    ASSERT_TRUE(reader->readFrame(frame));
    // Indices are row, then column. Without the flip the two results would be exchanged: 255 at
    // the top left and about 20, the plain level of frame 0, at the bottom left.
    EXPECT_EQ(frame.at<std::uint8_t>(23, 0), 255);
    EXPECT_NEAR(frame.at<std::uint8_t>(0, 0), 20, 1);
}

TEST(FrameReaderTest, RefusesWhatItCannotOpen) {
    TemporaryFolder folder;
    ASSERT_TRUE(test_support::makeGreyVideo(folder.at("grey.mkv"), 1, 16, 16));
    VideoInputOptions noFfmpeg = videoOptions(folder.at("grey.mkv"));
    // The file itself is a good video, so the refusal can come only from this switch.
    noFfmpeg.ffmpegAllowed = false;
    EXPECT_THAT([&] { createReader(noFfmpeg); },
        testing::ThrowsMessage<std::runtime_error>("Only ImageReader is supported in this build."));

    const std::string broken = folder.write("broken.mkv", "not a video");
    // The text captured here is thrown away unchecked; capturing it keeps the expected complaints
    // about the broken file out of the test's output.
    testing::internal::CaptureStderr();
    EXPECT_THAT([&] { createReader(videoOptions(broken)); },
        testing::ThrowsMessage<std::runtime_error>("Could not open video: " + broken));
    testing::internal::GetCapturedStderr();

    VideoInputOptions images = videoOptions(folder.at("frames1"));
    images.isImageFolder = true;
    // Image folders must not depend on ffmpeg. With it disallowed, the error is still about the
    // missing first picture and not about the build. That folder does not exist yet.
    images.ffmpegAllowed = false;
    EXPECT_THAT([&] { createReader(images); },
        testing::ThrowsMessage<std::runtime_error>("No such file " + folder.at("frames1/00000000.png")));

    // The first file does not decode: why, with its name, goes to standard error.
    folder.write("frames1/00000000.png", "not a png");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The same options now find a first file, but one that does not decode. The exception names
    // the folder, while the warning checked below names the file and LodePNG's reason.
    EXPECT_THAT([&] { createReader(images); },
        testing::ThrowsMessage<std::runtime_error>("Could not open video: " + folder.at("frames1")));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(warnings, testing::StartsWith("Vexolan WARN: Could not read " +
                                              folder.at("frames1/00000000.png") + ": decode() error "));
}

TEST(FrameReaderTest, ImageFoldersGiveGreyPicturesUntilTheFirstMissingFile) {
    TemporaryFolder folder;
    for (int k = 0; k < 10; ++k) {
        test_support::writePng(
            util::format("%s/%08d.png", folder.at("frames1").c_str(), k), test_support::numberedPicture(k, 8, 6));
    }
    VideoInputOptions options = videoOptions(folder.at("frames1"));
    options.isImageFolder = true;
    // The whole sequence must be readable without ffmpeg.
    options.ffmpegAllowed = false;
    auto reader = createReader(options);
    vexolan::ColorFormat format;
    ASSERT_TRUE(reader->getColorFormat(format));
    EXPECT_EQ(format, vexolan::ColorFormat::GRAY);
    double fps = 0;
    // A folder of pictures carries no frame rate, so the reader reports that it has none.
    EXPECT_FALSE(reader->getFps(fps));
    cv::Mat frame;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(reader->readFrame(frame)) << k;
        EXPECT_EQ(cv::norm(frame, test_support::numberedPicture(k, 8, 6), cv::NORM_INF), 0.0) << k;
    }
    // The next name would be 00000010.png, which was not written, so the sequence ends here. The
    // resolution must still be available afterwards.
    EXPECT_FALSE(reader->readFrame(frame));
    int width = 0, height = 0;
    reader->getResolution(width, height);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
}

TEST(FrameReaderTest, PngDepthsAndColoursBecomeGrey) {
    TemporaryFolder folder;
    // The channels are in RGB order: 59.8 + 58.7 + 5.7 gives 124.2, hence 124. Taken as BGR the
    // same picture would give 96, so the case also catches swapped channels.
    cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(200, 100, 50));
    // 258 is the bytes 1 and 2, so a swapped byte order would turn it into 513. 40000 lies above
    // the signed 16-bit range and 65535 is the largest sample.
    cv::Mat depth = (cv::Mat_<std::uint16_t>(2, 2) << 1, 258, 40000, 65535);
    // These are the four values a 2-bit sample can take once spread over 0 to 255, in steps of 85,
    // so they survive the trip through the file unchanged. The 4-bit case uses multiples of 17 for
    // the same reason.
    cv::Mat levels = (cv::Mat_<std::uint8_t>(1, 4) << 0, 85, 170, 255);
    // A picture to write, the bit depth of its file, and the format and samples the reader must
    // give back for it.
    struct Case {
        cv::Mat image;
        unsigned bitDepth;
        vexolan::ColorFormat format;
        cv::Mat expected;
    };
    // RGB (200, 100, 50) in the rounded fixed-point weights 0.299, 0.587, 0.114.
    const std::vector<Case> cases = {
        {colour, 8, vexolan::ColorFormat::GRAY, cv::Mat(2, 3, CV_8UC1, cv::Scalar(124))},
        {depth, 16, vexolan::ColorFormat::GRAY16, depth},
        {levels, 2, vexolan::ColorFormat::GRAY, levels},
        {(cv::Mat_<std::uint8_t>(1, 2) << 0, 255), 1, vexolan::ColorFormat::GRAY,
            (cv::Mat_<std::uint8_t>(1, 2) << 0, 255)},
        {(cv::Mat_<std::uint8_t>(1, 2) << 17, 238), 4, vexolan::ColorFormat::GRAY,
            (cv::Mat_<std::uint8_t>(1, 2) << 17, 238)},
    };
    int index = 0;
    for (const Case &c : cases) {
        // Each case gets its own folder and reader, since the first file of a sequence settles the
        // format for the rest.
        const std::string images = folder.at("set" + std::to_string(index++));
        test_support::writePng(images + "/00000000.png", c.image, c.bitDepth);
        VideoInputOptions options = videoOptions(images);
        options.isImageFolder = true;
        auto reader = createReader(options);
        vexolan::ColorFormat format;
        ASSERT_TRUE(reader->getColorFormat(format));
        EXPECT_EQ(format, c.format) << "bit depth " << c.bitDepth;
        cv::Mat frame;
        ASSERT_TRUE(reader->readFrame(frame)) << "bit depth " << c.bitDepth;
        // Stops here on a wrong type, because cv::norm throws when its two matrices differ in type
        // or size.
        ASSERT_EQ(frame.type(), c.expected.type()) << "bit depth " << c.bitDepth;
        EXPECT_EQ(cv::norm(frame, c.expected, cv::NORM_INF), 0.0) << "bit depth " << c.bitDepth;
    }
}

// A grey PNG of exactly the given depth (8 or 16), optionally with a
// transparent grey value, whatever the samples are.
std::vector<unsigned char> encodeGreyPng(const cv::Mat &image, unsigned bitDepth, bool transparentKey) {
    std::vector<unsigned char> samples;
    for (int row = 0; row < image.rows; ++row) {
        for (int col = 0; col < image.cols; ++col) {
            // The element type must follow the matrix: reading 8-bit data through a 16-bit at
            // would fetch the wrong bytes.
            const int v = image.depth() == CV_16U ? image.at<std::uint16_t>(row, col) : image.at<std::uint8_t>(row, col);
            // PNG stores 16-bit samples with the high byte first, so 258 is written as 1, then 2.
            if (bitDepth == 16) samples.push_back(static_cast<unsigned char>(v >> 8));
            samples.push_back(static_cast<unsigned char>(v & 0xff));
        }
    }
    // info_raw describes the samples handed in and info_png the file to be written. Both are set
    // alike, so the encoder converts nothing.
    lodepng::State state;
    state.info_raw.colortype = LCT_GREY;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = LCT_GREY;
    state.info_png.color.bitdepth = bitDepth;
    // Left on, this would let LodePNG choose a smaller colour type or depth whenever the samples
    // allow it, and the file would no longer have the depth asked for.
    state.encoder.auto_convert = 0;
    if (transparentKey) {
        state.info_png.color.key_defined = 1;
        state.info_png.color.key_r = state.info_png.color.key_g = state.info_png.color.key_b = 7;
    }
    std::vector<unsigned char> file;
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // one.
    EXPECT_EQ(lodepng::encode(file, samples, image.cols, image.rows, state), 0u);
    return file;
}

cv::Mat noisePicture(int width, int height, int type, int seed) {
    cv::Mat picture(height, width, type);
    cv::RNG random(static_cast<std::uint64_t>(seed));
    // The upper bound is exclusive, so 65536 and 256 cover the full range of each type. The same
    // seed gives the same picture.
    random.fill(picture, cv::RNG::UNIFORM, 0, type == CV_16UC1 ? 65536 : 256);
    return picture;
}

// Every grey file, whichever decoder reads it, gives LodePNG's samples at the
// depth of the sequence's first file, or ends the sequence where LodePNG cannot.
TEST(FrameReaderTest, GreyFilesDecodeToLodePngSamples) {
    struct File {
        int type;
        unsigned bitDepth;
        bool transparentKey;
    };
    const std::vector<std::vector<File>> sequences = {
        {{CV_8UC1, 8, false}, {CV_8UC1, 8, false}},
        {{CV_16UC1, 16, false}, {CV_16UC1, 16, false}},
        // Files whose depth differs from the first file's.
        {{CV_16UC1, 16, false}, {CV_8UC1, 8, false}},
        {{CV_8UC1, 8, false}, {CV_16UC1, 16, false}},
        // A transparent grey value, which only LodePNG decodes.
        {{CV_8UC1, 8, true}, {CV_16UC1, 16, true}},
    };
    TemporaryFolder folder;
    int seed = 0;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        const std::string images = folder.at("sequence" + std::to_string(s));
        std::vector<std::vector<unsigned char>> files;
        // The width grows with k, 37 and then 39, so the pictures of one sequence also differ in
        // size and the reader must follow each file.
        for (std::size_t k = 0; k < sequences[s].size(); ++k) {
            const File &file = sequences[s][k];
            // Odd sizes, so that rows are not a multiple of any vector width.
            files.push_back(encodeGreyPng(noisePicture(37 + 2 * k, 23, file.type, ++seed), file.bitDepth,
                file.transparentKey));
            std::filesystem::create_directories(images);
            ASSERT_EQ(lodepng::save_file(files.back(), util::format("%s/%08zu.png", images.c_str(), k)), 0u);
        }
        VideoInputOptions options = videoOptions(images);
        options.isImageFolder = true;
        auto reader = createReader(options);
        // The first file's depth is used to decode every file of the sequence with LodePNG below,
        // which is the rule the reader is held to.
        const unsigned depth = sequences[s].front().bitDepth;
        cv::Mat frame;
        for (std::size_t k = 0; k < files.size(); ++k) {
            std::vector<unsigned char> samples;
            unsigned width = 0, height = 0;
            if (lodepng::decode(samples, width, height, files[k], LCT_GREY, depth) != 0) {
                // LodePNG widens no 8-bit file to 16 bits: the sequence ends there.
                EXPECT_FALSE(reader->readFrame(frame)) << "sequence " << s << ", file " << k;
                // The reader must pass on LodePNG's own complaint, and nothing after this file is
                // compared.
                EXPECT_THAT(reader->readProblem(), HasSubstr("decode() error "));
                break;
            }
            cv::Mat expected(static_cast<int>(height), static_cast<int>(width), depth == 16 ? CV_16UC1 : CV_8UC1);
            // One index runs through the matrix row by row, matching LodePNG's packed samples. At
            // 16 bits each pixel takes two bytes, high byte first: 1 and 2 give 258.
            for (std::size_t i = 0; i < expected.total(); ++i) {
                if (depth == 16) {
                    expected.at<std::uint16_t>(static_cast<int>(i)) =
                        static_cast<std::uint16_t>(samples[2 * i] << 8 | samples[2 * i + 1]);
                } else {
                    expected.at<std::uint8_t>(static_cast<int>(i)) = samples[i];
                }
            }
            ASSERT_TRUE(reader->readFrame(frame)) << "sequence " << s << ", file " << k;
            ASSERT_EQ(frame.type(), expected.type()) << "sequence " << s << ", file " << k;
            ASSERT_EQ(frame.size(), expected.size()) << "sequence " << s << ", file " << k;
            EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0) << "sequence " << s << ", file " << k;
        }
    }
}

// The file with a text chunk after its header, whose checksum is right or broken.
std::vector<unsigned char> withTextChunk(std::vector<unsigned char> file, bool goodChecksum) {
    // Length 3, type "tEXt", keyword "a", separator, text "b", checksum.
    std::vector<unsigned char> chunk = {0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b', 0, 0, 0, 0};
    // Computes the checksum over the chunk's type and data and stores it in the last four bytes,
    // so the rest of the chunk must already be complete.
    lodepng_chunk_generate_crc(chunk.data());
    // Inverting the last byte always changes the checksum, whatever it was. This has to come after
    // the checksum is generated, which would otherwise overwrite the damage.
    if (!goodChecksum) chunk.back() ^= 0xff;
    // The signature (8 bytes) and the header chunk (25 bytes) come first.
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
    return file;
}

// A chunk whose checksum LodePNG rejects ends the sequence, as LodePNG always
// did, though libpng would only drop that chunk; a sound one changes nothing.
TEST(FrameReaderTest, ChunkChecksumsAreJudgedAsLodePngJudgesThem) {
    TemporaryFolder folder;
    const cv::Mat picture = noisePicture(33, 17, CV_8UC1, 5);
    const std::vector<unsigned char> plain = encodeGreyPng(picture, 8, false);
    std::filesystem::create_directories(folder.at("frames1"));
    // All three files hold the same pixels. They differ only in the extra chunk: none, a sound
    // one, and one with a broken checksum.
    ASSERT_EQ(lodepng::save_file(plain, folder.at("frames1/00000000.png")), 0u);
    ASSERT_EQ(lodepng::save_file(withTextChunk(plain, true), folder.at("frames1/00000001.png")), 0u);
    ASSERT_EQ(lodepng::save_file(withTextChunk(plain, false), folder.at("frames1/00000002.png")), 0u);
    VideoInputOptions options = videoOptions(folder.at("frames1"));
    options.isImageFolder = true;
    auto reader = createReader(options);
    cv::Mat frame;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(reader->readFrame(frame)) << k;
        EXPECT_EQ(cv::norm(frame, picture, cv::NORM_INF), 0.0) << k;
    }
    EXPECT_FALSE(reader->readFrame(frame));
    // 57 is LodePNG's code for a chunk whose checksum does not match.
    EXPECT_THAT(reader->readProblem(), HasSubstr("decode() error 57"));
}

TEST(FrameReaderTest, BrokenFileEndsTheSequence) {
    TemporaryFolder folder;
    test_support::writePng(folder.at("frames1/00000000.png"), test_support::numberedPicture(0, 4, 4));
    folder.write("frames1/00000001.png", "broken");
    test_support::writePng(folder.at("frames1/00000002.png"), test_support::numberedPicture(2, 4, 4));
    VideoInputOptions options = videoOptions(folder.at("frames1"));
    options.isImageFolder = true;
    auto reader = createReader(options);
    cv::Mat frame;
    EXPECT_TRUE(reader->readFrame(frame));
    // The test stops at this failed read and does not ask for picture 2. That a further read goes
    // on to the next picture is checked in APictureThatCannotBeReadIsToldByFileAndCause.
    EXPECT_FALSE(reader->readFrame(frame));
    EXPECT_THAT(reader->readProblem(), HasSubstr("decode() error "));
}

// A valid picture file cut to its first half, as a copy cut short leaves it.
void writeCutShort(const std::string &path) {
    test_support::writePng(path, test_support::numberedPicture(1, 16, 12));
    // The size is taken from the complete file, so the cut loses its second half. Which decoding
    // error follows depends on where the cut falls, so the table below expects only the start of
    // the message.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

// A picture that cannot be read, or is missing before the last one, fails its
// read without a word on either output stream: the reader may be decoding ahead of the frames the
// replay uses, and the replay warns of the frames it drops. readProblem names
// the file and why, and the next picture is read all the same.
TEST(FrameReaderTest, APictureThatCannotBeReadIsToldByFileAndCause) {
    // One way to spoil picture 1: make is given its path, and cause is how the reason must begin.
    struct Damage {
        const char *name;
        std::function<void(const std::string &)> make;
        std::string cause;
    };
    // The garbage is 100 bytes long because LodePNG refuses a file shorter than signature and
    // header for its size, before it looks at the signature. A plain open of the FIFO would block,
    // as nothing writes to it.
    const Damage damages[] = {
        {"empty", [](const std::string &path) { std::ofstream(path, std::ios::trunc); },
            "decode() error 48: empty input buffer given to decoder. Maybe caused by non-existing file?"},
        {"garbage", [](const std::string &path) { std::ofstream(path, std::ios::trunc) << std::string(100, 'g'); },
            "decode() error 28: incorrect PNG signature, it's no PNG or corrupted"},
        {"cut short", writeCutShort, "decode() error "},
        // No longer a file when its turn comes: told without being opened.
        {"a folder", [](const std::string &path) { std::filesystem::create_directory(path); },
            "it is a folder, and only a file can be read here"},
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "it is a FIFO, and only a file can be read here"},
        // A gap in the sequence: a frame lost like a damaged one, not its end.
        {"missing", [](const std::string &) {}, "there is no such file"},
        // There, but what it leads to cannot be reached.
        {"a link to itself", [](const std::string &path) { std::filesystem::create_symlink(path, path); },
            util::linkLoopReason()},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        TemporaryFolder folder;
        test_support::writePng(folder.at("frames1/00000000.png"), test_support::numberedPicture(0, 16, 12));
        // Picture 2 is what makes a missing picture 1 a gap. Without a later file the same absence
        // would be the normal end of the sequence.
        test_support::writePng(folder.at("frames1/00000002.png"), test_support::numberedPicture(2, 16, 12));
        VideoInputOptions options = videoOptions(folder.at("frames1"));
        options.isImageFolder = true;
        auto reader = createReader(options);
        const std::string damaged = folder.at("frames1/00000001.png");
        // Done after the reader is opened and before the first read, so opening depends on picture
        // 0 alone and the damage is met only when the sequence reaches picture 1.
        damage.make(damaged);
        cv::Mat frame;
        ASSERT_TRUE(reader->readFrame(frame));
        EXPECT_EQ(reader->readProblem(), "");
        // The capture surrounds the failing read alone, so silence is demanded of exactly that
        // call.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reader->readFrame(frame));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_THAT(reader->readProblem(), testing::StartsWith("Could not read " + damaged + ": " + damage.cause));
        // The failed read has used up its place in the sequence: this one gives picture 2 and does
        // not try picture 1 again. Its success must also clear the problem told before.
        ASSERT_TRUE(reader->readFrame(frame));
        EXPECT_EQ(cv::norm(frame, test_support::numberedPicture(2, 16, 12), cv::NORM_INF), 0.0);
        EXPECT_EQ(reader->readProblem(), "");
        // Past the last file is the normal end of the sequence: nothing to tell.
        EXPECT_FALSE(reader->readFrame(frame));
        EXPECT_EQ(reader->readProblem(), "");
    }
}

} // namespace
