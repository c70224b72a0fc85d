/*
 * Checks ReplayOutputDelivery without a replay around it: a test hands it frame sets, latency
 * entries or a video, calls deliver with a made-up output and reads what the two callbacks
 * recorded. The output's tag ties everything together, as it selects the frame set, the latency
 * entry and the video frame, where tag n goes with frame n - 1. Test pictures are uniform and
 * their grey value is computed from tag, camera or frame number, so one pixel tells where an
 * attached picture came from. The callbacks append to plainTags and received in the order of the
 * deliver calls.
 */
#include "replay/replay_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "util/time.hpp"

namespace {

using FrameList = std::vector<std::shared_ptr<const vexolan::Frame>>;

// An output whose camera i sits at x = i + 1 with the identity orientation.
class TestOutput : public vexolan::VioOutput {
public:
    explicit TestOutput(int tagValue, double time = 2.0) {
        tag = tagValue;
        pose.time = time;
    }
    vexolan::CameraPose getCameraPose(int cameraIndex) const override {
        vexolan::CameraPose result;
        result.pose.time = pose.time;
        result.pose.position = {cameraIndex + 1.0, 0, 0};
        result.pose.orientation.w = 1;
        return result;
    }
};

std::shared_ptr<util::Bitmap> grey(int value, int width = 8, int height = 6) {
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createZeroedWithDataType(width, height, 1, util::Bitmap::DataType::UINT8);
    bitmap->getOpenCvMat().setTo(value);
    return bitmap;
}

// One byte is enough because the test pictures are uniform. -1 lies outside the range of a byte,
// so a frame without a picture cannot be mistaken for a dark one.
int pixelOf(const vexolan::Frame &frame) { return frame.image ? frame.image->getData()[0] : -1; }

// A processed two-camera frame set with the given tag whose pictures have value 10 × tag + camera.
std::shared_ptr<const tracker::FrameSet> frameSet(int tag) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    set->config = tracker::FrameSetConfig::build();
    set->reset(1.0, tag, set->config);
    // Tag 3 gives pictures of value 30 and 31, so no two sets share a value.
    for (int i = 0; i < 2; ++i) set->frames[i]->bitmap = grey(10 * tag + i);
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 1;
    set->config->configure(*set, std::vector<Eigen::Matrix4d>(2, Eigen::Matrix4d::Identity()), {}, parameters);
    return set;
}

// A prepared tracker image that only carries a picture and, optionally, a depth frame.
class PreparedImage : public tracker::Image {
public:
    // The base is given the same 8 by 6 size that grey() uses by default. In the initialisers the
    // names inside std::move mean the parameters, not the members they fill.
    PreparedImage(std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<tracker::DepthFrame> depth)
        : Image(8, 6, 0), bitmap(std::move(bitmap)), depth(std::move(depth)) {}
    // Detection and tracking leave their output vectors untouched, as these tests look at pictures
    // and never at features.
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
        odometry::FrameVisualization *) override {}
    void trackFrom(Image &, const std::vector<cv::Point2f> &, std::vector<cv::Point2f> &,
        std::vector<tracker::TrackStatus> &, bool, int) override {}
    float getRange(const Eigen::Vector2f &) const override { return -1; }
    bool hasOwnPixels() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return false; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmapPointer() override { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return bitmap; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    void getDebugImage(cv::Mat &, int) override {}
    cv::Mat &getMat() override { return bitmap->getOpenCvMat(); }

private:
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<tracker::DepthFrame> depth;
};

// A frame set whose pictures come as prepared images: a stereo pair (values
// 10 × tag and 10 × tag + 1), or with `depthValue` a colour image with depth.
std::shared_ptr<const tracker::FrameSet> preparedSet(int tag, int depthValue = -1) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->reset(1.0, tag, nullptr);
    // A negative depth value chooses the stereo pair, so 0 would still count as a depth picture.
    if (depthValue < 0) {
        set->images = {std::make_shared<PreparedImage>(grey(10 * tag), nullptr),
            std::make_shared<PreparedImage>(grey(10 * tag + 1), nullptr)};
        return set;
    }
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(odometry::Parameters());
    depth->setDepthImage(grey(depthValue), nullptr);
    // Writes into an existing slot instead of replacing the list as the stereo branch does, so the
    // images list must already have an entry here.
    set->images[0] = std::make_shared<PreparedImage>(grey(10 * tag), depth);
    return set;
}

// A video whose frame k has every pixel k + 1; frames listed in `empty` decode to nothing.
class NumberedVideo : public VideoInput {
public:
    explicit NumberedVideo(std::vector<int> empty = {}) : empty(std::move(empty)) {}
    void getResolution(int &width, int &height) override { width = 8, height = 6; }
    bool getFps(double &) override { return false; }
    bool getColorFormat(vexolan::ColorFormat &format) override {
        format = vexolan::ColorFormat::GRAY;
        return true;
    }
    std::shared_ptr<util::Bitmap> read(int frameNumber) override {
        // Noted before the frame is looked up, so that frames which decode to nothing show up in
        // the list of reads too.
        reads.push_back(frameNumber);
        for (int k : empty) {
            if (k == frameNumber) return util::Bitmap::createEmpty();
        }
        return grey(frameNumber + 1);
    }
    void configure(int, int) override {}
    void preload() override {}
    void restart() override {}

    std::vector<int> empty;
    std::vector<int> reads;
};

// Collects what the callbacks deliver. The callbacks capture the fixture itself, so a delivery
// must not outlive its test; the tests hold it in a local pointer.
class ReplayOutputTest : public testing::Test {
protected:
    // A delivery whose extended callback appends to `received`.
    std::unique_ptr<ReplayOutputDelivery> makeDelivery(std::unique_ptr<VideoInput> video = nullptr,
        AuxiliaryCamera auxiliary = AuxiliaryCamera(), util::TimingStatistics *latency = nullptr) {
        auto delivery = std::make_unique<ReplayOutputDelivery>(tracker, std::move(video), std::move(auxiliary), latency);
        delivery->setOutputCallback([this](std::shared_ptr<const vexolan::VioOutput> output) {
            plainTags.push_back(output->tag);
        });
        delivery->setExtendedOutputCallback(
            [this](std::shared_ptr<const vexolan::VioOutput>, const FrameList &frames) { received.push_back(frames); });
        return delivery;
    }

    odometry::TrackerParameters tracker;
    std::vector<int> plainTags;
    std::vector<FrameList> received;
};

TEST_F(ReplayOutputTest, AttachesTheFrameSetWithTheOutputsTag) {
    auto delivery = makeDelivery();
    // Four sets stay below the limit of five, so none is pushed out before the first delivery.
    // Delivering tag 3 passes over the set of tag 2 in the same way as 5 later passes over 4.
    for (int tag : {2, 3, 4, 5}) delivery->addFrameSet(frameSet(tag));
    delivery->deliver(std::make_shared<TestOutput>(3));
    delivery->deliver(std::make_shared<TestOutput>(5));
    // Tag 4's set was dropped on the way to 5; nothing is left for 4.
    delivery->deliver(std::make_shared<TestOutput>(4));

    // The output with tag 4 still reaches both callbacks, in its turn; it merely comes without
    // frames.
    EXPECT_EQ(plainTags, (std::vector<int>{3, 5, 4}));
    ASSERT_EQ(received.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        const int tag = k == 0 ? 3 : 5;
        ASSERT_EQ(received[k].size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(received[k][i]->index, i);
            EXPECT_EQ(pixelOf(*received[k][i]), 10 * tag + i);
            // The pose is the one the output reports for that camera index, not something stored
            // in the frame set.
            EXPECT_EQ(received[k][i]->cameraPose.pose.position.x, i + 1.0);
        }
    }
    EXPECT_TRUE(received[2].empty());
}

TEST_F(ReplayOutputTest, AttachesThePicturesOfPreparedImages) {
    struct Case {
        const char *name;
        int depthValue;
        // Depth keeps index 1 in all three depth cases. What changes is whose pose it gets: camera
        // 1 by default, camera 0 once the input is declared aligned. With depthOnly the colour
        // picture is left out, so depth is the only frame.
        bool depthOnly;
        bool aligned;
        // Per attached frame: index, picture value and the camera whose pose it has (x - 1).
        std::vector<std::array<int, 3>> expected;
    };
    const Case cases[] = {
        {"stereo pair", -1, false, false, {{0, 10, 0}, {1, 11, 1}}},
        {"colour with depth of camera 1", 77, false, false, {{0, 10, 0}, {1, 77, 1}}},
        {"colour with aligned depth", 77, false, true, {{0, 10, 0}, {1, 77, 0}}},
        {"features with depth", 77, true, true, {{1, 77, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list belongs to the fixture and would otherwise carry over from the case before. The
        // delivery is made anew for the same reason, since its two input flags are set and never
        // taken back here.
        received.clear();
        auto delivery = makeDelivery();
        if (c.depthOnly) delivery->setDepthOnlyInput();
        if (c.aligned) delivery->setAlignedDepthInput();
        delivery->addFrameSet(preparedSet(1, c.depthValue));
        delivery->deliver(std::make_shared<TestOutput>(1));
        ASSERT_EQ(received.size(), 1u);
        ASSERT_EQ(received[0].size(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(received[0][k]->index, c.expected[k][0]);
            EXPECT_EQ(pixelOf(*received[0][k]), c.expected[k][1]);
            EXPECT_EQ(received[0][k]->cameraPose.pose.position.x, c.expected[k][2] + 1.0);
        }
    }
}

TEST_F(ReplayOutputTest, KeepsTheFiveNewestFrameSetsAndSkipsUntaggedOutputs) {
    auto delivery = makeDelivery();
    // The sixth set pushes out the one with tag 1, which leaves 2 to 6. Outputs tagged 0 and -1
    // come without frames and must not drop any sets either, or the output with tag 2 would no
    // longer find its own, whose first picture is 20.
    for (int tag = 1; tag <= 6; ++tag) delivery->addFrameSet(frameSet(tag));
    for (int tag : {0, -1, 1, 2}) delivery->deliver(std::make_shared<TestOutput>(tag));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_TRUE(received[0].empty());
    EXPECT_TRUE(received[1].empty());
    EXPECT_TRUE(received[2].empty());
    ASSERT_EQ(received[3].size(), 2u);
    EXPECT_EQ(pixelOf(*received[3][0]), 20);
}

TEST_F(ReplayOutputTest, HandsOnCopiesThatOutliveTheFrameSet) {
    auto delivery = makeDelivery();
    auto set = frameSet(1);
    // Kept for comparing addresses. The set stays alive to the end of the test, so a copy cannot
    // happen to be placed at the same address.
    const util::Bitmap *original = set->frames[0]->bitmap.get();
    delivery->addFrameSet(set);
    delivery->deliver(std::make_shared<TestOutput>(1));
    // Paints over the source after delivery. A picture shared with the set would now read 99,
    // while a copy still reads 10.
    set->frames[0]->bitmap->getOpenCvMat().setTo(99);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 2u);
    EXPECT_NE(received[0][0]->image.get(), original);
    EXPECT_EQ(pixelOf(*received[0][0]), 10);
}

TEST_F(ReplayOutputTest, MeasuresLatencyOfMatchingTags) {
    util::TimingStatistics latency("Latency", false);
    auto delivery = makeDelivery(nullptr, AuxiliaryCamera(), &latency);
    const double now = util::currentTimeSeconds();
    // Backdated by 20 ms, so the recorded value must be at least 20.0 in milliseconds. There is no
    // upper bound because the real clock runs on until deliver is called.
    delivery->addLatencyEntry(7, now - 0.02);
    delivery->deliver(std::make_shared<TestOutput>(7));
    EXPECT_EQ(latency.getCount("totalLatency"), 1);
    EXPECT_GE(latency.getLastValue("totalLatency"), 20.0);

    // An output with a later tag drops the entries before it and records nothing without its own.
    delivery->addLatencyEntry(8, now);
    delivery->deliver(std::make_shared<TestOutput>(9));
    delivery->addLatencyEntry(9, now);
    delivery->deliver(std::make_shared<TestOutput>(9));
    // Tag 7 and the second output with tag 9 were measured. The first output with tag 9 came
    // before its entry existed, and counting it would make three.
    EXPECT_EQ(latency.getCount("totalLatency"), 2);
}

TEST_F(ReplayOutputTest, PoolsCopiesPerColourFormatAndNeverStopsWhenTheyAreHeld) {
    auto delivery = makeDelivery();
    std::shared_ptr<util::Bitmap> colour =
        util::Bitmap::createZeroedWithDataType(8, 6, 3, util::Bitmap::DataType::UINT8);
    // The copy itself is released at once and only its address is kept, so a free grey buffer is
    // at hand when the colour copy is made. Reusing it there would mix up the channel counts.
    const util::Bitmap *firstGrey = delivery->copyBitmap(*grey(1)).get();
    auto colourCopy = delivery->copyBitmap(*colour);
    EXPECT_EQ(colourCopy->getChannelCount(), 3);
    EXPECT_NE(colourCopy.get(), firstGrey);

    std::vector<std::shared_ptr<util::Bitmap>> held;
    // Holding all copies means none of their buffers can be used again, which drives the pool to
    // its limit.
    for (int i = 0; i < 100; ++i) held.push_back(delivery->copyBitmap(*grey(i)));
    // The capture starts after the hundred copies. As the warning comes once, one printed earlier
    // would be missing here and fail the count below.
    testing::internal::CaptureStderr();
    held.push_back(delivery->copyBitmap(*grey(200, 16, 12)));
    held.push_back(delivery->copyBitmap(*grey(201)));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held[100]->getWidth(), 16);
    EXPECT_EQ(held[100]->getData()[0], 200);
    EXPECT_EQ(held[101]->getData()[0], 201);
    // A copy handed out long before still has its own value, so running out did not recycle a
    // buffer that was in use.
    EXPECT_EQ(held[57]->getData()[0], 57);
    // Warned once for the replay.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
    EXPECT_NE(warnings.find("further copies are not pooled"), std::string::npos);

    // Released buffers are reused.
    const util::Bitmap *released = held[3].get();
    held[3].reset();
    bool reused = false;
    // Each copy is released again within its iteration. The loop does not ask for the released
    // buffer at the first attempt, as the order in which free buffers are handed out is left open.
    for (int i = 0; i < 100 && !reused; ++i) reused = delivery->copyBitmap(*grey(5)).get() == released;
    EXPECT_TRUE(reused);
}

TEST_F(ReplayOutputTest, AttachesTheAuxiliaryFramePlacedByItsCalibration) {
    AuxiliaryCamera auxiliary;
    auxiliary.model = tracker::Camera::build({50, 50, 4, 3, 0, {}, 180}, 8, 6);
    auxiliary.camera = vexolan::Camera::buildPinhole({{{50, 0, 4}, {0, 50, 3}, {0, 0, 1}}}, 8, 6);
    // Row 1, column 3 of the 4x4 transform is the translation in y.
    auxiliary.toPrimary[1][3] = 0.5;
    auto video = std::make_unique<NumberedVideo>(std::vector<int>{3});
    // The pointer is moved into the delivery on the next line, so the reference is taken first. It
    // stays valid as long as the delivery lives.
    NumberedVideo &reads = *video;
    auto delivery = makeDelivery(std::move(video), auxiliary);

    // Tag 3 stands for video frame 2, reached by reading 0, 1 and 2 in order. Frame 2 has the
    // pixel value 3.
    delivery->deliver(std::make_shared<TestOutput>(3, 7.5));
    // Frame 3 decodes to nothing: tag 4 gets a frame without a picture.
    delivery->deliver(std::make_shared<TestOutput>(4));
    EXPECT_EQ(reads.reads, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(received[0].size(), 1u);
    const vexolan::Frame &frame = *received[0][0];
    // The auxiliary camera comes after the two main cameras, 0 and 1, and keeps this index even
    // when it is the only frame.
    EXPECT_EQ(frame.index, 2);
    EXPECT_EQ(pixelOf(frame), 3);
    EXPECT_EQ(frame.cameraPose.camera, auxiliary.camera);
    EXPECT_EQ(frame.cameraPose.pose.time, 7.5);
    // Camera 0 of the output sits at x = 1 and the calibration adds 0.5 in y, which gives (1,
    // 0.5).
    EXPECT_DOUBLE_EQ(frame.cameraPose.pose.position.x, 1.0);
    EXPECT_DOUBLE_EQ(frame.cameraPose.pose.position.y, 0.5);
    ASSERT_EQ(received[1].size(), 1u);
    EXPECT_FALSE(received[1][0]->image);
}

TEST_F(ReplayOutputTest, AnUncalibratedAuxiliaryFrameGetsTheIdentityPose) {
    auto delivery = makeDelivery(std::make_unique<NumberedVideo>());
    delivery->deliver(std::make_shared<TestOutput>(2, 3.25));
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 1u);
    const vexolan::CameraPose &pose = received[0][0]->cameraPose;
    EXPECT_FALSE(pose.camera);
    EXPECT_EQ(pose.pose.time, 3.25);
    // An x of 0 shows that the pose was not taken from the output, whose camera 0 would give 1.
    // The time does come from the output.
    EXPECT_EQ(pose.pose.position.x, 0.0);
    EXPECT_EQ(pose.pose.orientation.w, 1.0);
    EXPECT_EQ(pixelOf(*received[0][0]), 2);
}

} // namespace
