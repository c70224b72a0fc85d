/*
 * Checks what openVideoInputs makes of a recording: which cameras it opens, the frame step, the
 * size pictures are scaled to, how far preloading reaches, the auxiliary colour input and the
 * warning about surplus videos. Each test writes pictures or videos into its own temporary folder,
 * sets parameters and options, and then looks at the returned inputs and at the two output
 * arguments, cameraIndices and auxiliary. FakeRecording serves the tests that need to fix the
 * folders and the rate; the last test has the JSONL reader look the videos up instead.
 */
#include "replay/replay_video_inputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "odometry/input_jsonl.hpp"
#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

using test_support::TemporaryFolder;

// A recording whose cameras are the given image folders and whose frame lines imply a rate.
class FakeRecording : public odometry::InputI {
public:
    FakeRecording(std::vector<std::string> folders, bool fpsKnown, double fps)
        : folders(std::move(folders)), fpsKnown(fpsKnown), fps(fps) {}
    bool process(odometry::InputData &) final { return false; }
    std::string findVideo(int cameraIndex, bool &isImageFolder) const final {
        isImageFolder = true;
        // An index past the last folder throws std::out_of_range instead of returning an empty
        // path.
        return folders.at(cameraIndex);
    }
    std::string getPath() const final { return ""; }
    int getVideoCount() const final { return static_cast<int>(folders.size()); }
    bool estimateFps(double &out) const final {
        // The rate is written even when it is reported as unknown, so a caller must go by the
        // return value. The last case of the frame step test relies on this: it passes 60 with
        // fpsKnown false, and taking that 60 for real would give step 3 instead of -1.
        out = fps;
        return fpsKnown;
    }

private:
    std::vector<std::string> folders;
    bool fpsKnown;
    double fps;
};

// Image folders of `count` numbered pictures, one per camera.
std::vector<std::string> cameraFolders(const TemporaryFolder &folder, int cameras, int width, int height, int count = 1) {
    std::vector<std::string> folders;
    for (int c = 0; c < cameras; ++c) {
        const std::string path = folder.at("camera" + std::to_string(c));
        for (int k = 0; k < count; ++k) {
            // Zero-padded numbers from 00000000 up keep name order and frame order the same.
            test_support::writePng(
                util::format("%s/%08d.png", path.c_str(), k), test_support::numberedPicture(k, width, height));
        }
        folders.push_back(path);
    }
    return folders;
}

TEST(ReplayVideoInputsTest, CamerasAndFrameStepFollowStereoAndRates) {
    TemporaryFolder folder;
    const std::vector<std::string> folders = cameraFolders(folder, 2, 8, 6);
    struct Case {
        bool useStereo;
        bool fpsKnown;
        double fps;
        int stride;
        double targetRate;
        std::vector<int> cameras;
        int frameStep;
    };
    // The expected steps follow from the rates: 60 fps with a target of 20 is every third frame,
    // so 3. A target of 100 lies above 60, and the step stays at 1 rather than falling below it. A
    // stride of 2 wins over the 3 that the target of 20 would give, and with stride and target
    // both at -1 the step is -1 as well.
    const std::vector<Case> cases = {
        {false, true, 60, -1, -1, {0}, -1},
        {true, true, 60, -1, -1, {0, 1}, -1},
        {true, true, 60, -1, 20, {0, 1}, 3},
        {true, true, 60, -1, 100, {0, 1}, 1},
        {true, true, 60, 2, 20, {0, 1}, 2},
        // Neither the lines nor an image folder tell the rate: no thinning.
        {true, false, 60, -1, 20, {0, 1}, -1},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.tracker.useStereo = c.useStereo;
        parameters.tracker.replayFrameStride = c.stride;
        parameters.tracker.targetFrameRate = c.targetRate;
        FakeRecording recording(folders, c.fpsKnown, c.fps);
        // The stale 7 must be gone afterwards: the list is replaced, not added to.
        std::vector<int> cameraIndices = {7};
        std::unique_ptr<VideoInput> auxiliary;
        auto inputs = openVideoInputs(folder.path(), true, parameters, CommandLineOptions(), recording, cameraIndices,
            auxiliary);
        EXPECT_EQ(cameraIndices, c.cameras);
        EXPECT_EQ(inputs->inputs.size(), c.cameras.size());
        EXPECT_EQ(inputs->frameStep, c.frameStep) << "fps " << c.fps << ", target " << c.targetRate;
        // The folder holds image folders only, so there is no colour video to open.
        EXPECT_EQ(auxiliary, nullptr);
    }
}

TEST(ReplayVideoInputsTest, TargetWidthsScaleEitherWayAndMaximumWidthsOnlyShrink) {
    TemporaryFolder folder;
    const std::vector<std::string> folders = cameraFolders(folder, 2, 1280, 720);
    struct Case {
        std::vector<int> maximumWidths;
        std::vector<int> targetWidths;
        int width;
        int height;
        double scale;
    };
    // The source is 1280x720. A maximum of 640 gives 640 / 1280 = 0.5 and a height of 720 * 0.5 =
    // 360, while a maximum of 1920 leaves the size alone. A target of 1920 wins over the maximum
    // of 640 and enlarges by 1.5 to 1920x1080. A target of -1 leaves the maximum in charge, and
    // empty lists mean no scaling.
    const std::vector<Case> cases = {
        {{640}, {-1}, 640, 360, 0.5},
        {{1920}, {-1}, 1280, 720, 1.0},
        {{640}, {1920}, 1920, 1080, 1.5},
        {{}, {}, 1280, 720, 1.0},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        // Despite its name, this parameter carries the upper bound; the width to reach comes from
        // the option below.
        parameters.tracker.replayTargetWidths = c.maximumWidths;
        CommandLineOptions options;
        options.targetFrameWidthUpsample = c.targetWidths;
        FakeRecording recording(folders, false, 0);
        std::vector<int> cameraIndices;
        std::unique_ptr<VideoInput> auxiliary;
        auto inputs = openVideoInputs(folder.path(), true, parameters, options, recording, cameraIndices, auxiliary);
        // The second camera lies beyond the one-entry lists and takes their first entry.
        for (int camera : {0, 1}) {
            const CameraVideoInfo &info = inputs->cameras.at(camera);
            EXPECT_EQ(info.sourceWidth, 1280);
            EXPECT_EQ(info.sourceHeight, 720);
            EXPECT_EQ(info.width, c.width);
            EXPECT_EQ(info.height, c.height);
            // Exact comparison works because 0.5, 1.0 and 1.5 have no rounding error in binary.
            EXPECT_EQ(info.scale, c.scale);
            // Reading a picture shows that the pixels arrive at the announced size, not just that
            // the info reports it.
            std::shared_ptr<util::Bitmap> picture = inputs->inputs.at(camera)->read(0);
            EXPECT_EQ(picture->getWidth(), c.width);
            EXPECT_EQ(picture->getHeight(), c.height);
        }
    }
}

TEST(ReplayVideoInputsTest, PreloadingStopsAtTheStretchedFrameLimit) {
    TemporaryFolder folder;
    // Eight pictures reach past the limit, so the failure at frame 5 cannot come from the end of
    // the folder.
    const std::vector<std::string> folders = cameraFolders(folder, 1, 4, 4, 8);
    odometry::Parameters parameters;
    parameters.odometry.replayPreloadVideo = true;
    parameters.tracker.replayFrameStride = 2;
    CommandLineOptions options;
    // The limit counts replayed frames. With a step of 2 it is stretched to 2 * 2 = 4 in frames of
    // the video, so frame 4 can still be read and frame 5 throws.
    options.maxFrames = 2;
    FakeRecording recording(folders, false, 0);
    std::vector<int> cameraIndices;
    std::unique_ptr<VideoInput> auxiliary;
    auto inputs = openVideoInputs(folder.path(), true, parameters, options, recording, cameraIndices, auxiliary);
    EXPECT_EQ(inputs->frameStep, 2);
    VideoInput &input = *inputs->inputs.at(0);
    EXPECT_EQ(input.read(4)->getWidth(), 4);
    EXPECT_THROW(input.read(5), std::runtime_error);
}

TEST(ReplayVideoInputsTest, ColourVideoOfTheRecordingBecomesTheAuxiliaryInput) {
    TemporaryFolder folder;
    ASSERT_TRUE(test_support::makeColourVideo(folder.at("rgb_video.mp4"), 2, 32, 24));
    odometry::Parameters parameters;
    // With no cameras, findVideo has no folder to return, so the colour video has to be found
    // through the folder path passed in.
    FakeRecording recording({}, false, 0);
    std::vector<int> cameraIndices;
    std::unique_ptr<VideoInput> auxiliary;
    auto inputs = openVideoInputs(folder.path(), true, parameters, CommandLineOptions(), recording, cameraIndices,
        auxiliary);
    EXPECT_TRUE(cameraIndices.empty());
    ASSERT_NE(auxiliary, nullptr);
    std::shared_ptr<util::Bitmap> picture = auxiliary->read(0);
    EXPECT_EQ(picture->getWidth(), 32);
    EXPECT_EQ(picture->getColorFormat(), vexolan::ColorFormat::RGB);
}

TEST(ReplayVideoInputsTest, ACameraWithVideosOfTwoContainersWarnsOnceNamingWhatIsReadAndWhatIsLeft) {
    TemporaryFolder folder;
    // Only the videos read are decoded, whatever their file names say; the others need only exist.
    const std::string video = folder.at("video.mkv");
    ASSERT_TRUE(test_support::makeGreyVideo(video, 2, 32, 24));
    std::filesystem::copy_file(video, folder.at("data.mp4"));
    std::filesystem::copy_file(video, folder.at("data2.avi"));
    // None of these holds a video, so they cannot be decoded in place of the one expected. For
    // camera 0, data.mp4 comes ahead of data.mkv; for camera 1, data2.avi comes ahead of both
    // others.
    folder.write("data.mkv", "left");
    folder.write("data2.mp4", "left");
    folder.write("data2.mkv", "left");
    folder.write("data.jsonl", "");
    const std::string camera0 = "Vexolan WARN: Camera 0 has more than one video in " + folder.path() +
                                ": the replay reads " + folder.at("data.mp4") +
                                " (of mov, avi, mp4 and mkv the first found) and leaves " + folder.at("data.mkv") +
                                ". Remove the video that is not of this recording.\n";
    const std::string camera1 = "Vexolan WARN: Camera 1 has more than one video in " + folder.path() +
                                ": the replay reads " + folder.at("data2.avi") +
                                " (of mov, avi, mp4 and mkv the first found) and leaves " + folder.at("data2.mp4") +
                                " and " + folder.at("data2.mkv") +
                                ". Remove the video that is not of this recording.\n";
    // A mono replay reads, and so warns about, the first camera only.
    for (bool stereo : {false, true}) {
        odometry::Parameters parameters;
        parameters.tracker.useStereo = stereo;
        auto recording = odometry::buildInputJSONL(folder.path(), parameters);
        std::vector<int> cameraIndices;
        std::unique_ptr<VideoInput> auxiliary;
        // Capturing starts after the recording is built, so only the output of openVideoInputs is
        // compared. The full text must match, which rules out a repeated warning and puts camera 0
        // before camera 1.
        testing::internal::CaptureStderr();
        auto inputs = openVideoInputs(folder.path(), true, parameters, CommandLineOptions(), *recording,
            cameraIndices, auxiliary);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), stereo ? camera0 + camera1 : camera0);
        EXPECT_EQ(inputs->inputs.size(), stereo ? 2u : 1u);
    }
}

} // namespace
