/*
 * Drives frame sets the way a caller would: camera input goes in through setInput, assign or
 * reset, and the tests read back what the frames then hold. Pixel buffers are viewed and not
 * copied, so the input fixture has to stay alive for as long as a frame's bitmap is read. Settings
 * sit in a config object shared with the frame set, and they take effect when configure runs on a
 * set that already has its frames. The later tests use that state to ask for camera pairs, depth
 * frames and primary frames. One frame set is often filled several times in a row, because
 * leftovers of the previous step are what these tests look for.
 */
#include "tracker/frame.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_fixtures::GreyInput;
using test_fixtures::emptyInputFrame;
using test_fixtures::opaqueHandle;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Builds a descriptor whose bytes all equal fill, so descriptors made with different fills cannot
// be mistaken for one another when the tests compare them. Entries of value that are not set below
// stay zero from the value initialisation.
vexolan::InputFreakDescriptor freakDescriptor(float x, float y, int level, std::uint8_t fill) {
    vexolan::InputFreakDescriptor descriptor{};
    std::memset(descriptor.descriptor, fill, sizeof(descriptor.descriptor));
    descriptor.x = x;
    descriptor.y = y;
    descriptor.value[0] = fill;
    descriptor.value[3] = 0xAB;
    descriptor.flag = 1;
    descriptor.level = level;
    return descriptor;
}

// A null data pointer is legal input: the frame gets no bitmap but still reports its size and
// features.
TEST(FrameTest, InputFrameIsViewedWithoutCopyingAndKeepsItsSizeWithoutPixels) {
    GreyInput input(2, 64, 48);
    input.frames[1].data = nullptr;
    // Differs from the fixture's 64x48, so the size checked below can come from nothing but these
    // two fields.
    input.frames[1].width = 320;
    input.frames[1].height = 240;
    const vexolan::MonocularFeature features[] = {{7, 1.5f, 2.5f}, {9, 10, 20}};
    input.frames[1].features = features;
    input.frames[1].featureCount = 2;

    FrameSet frameSet;
    // A count of -1 takes as many frames as the input announces, here two.
    frameSet.setInput(input.frameSet(12.5, 3), FrameSetConfig::build(), -1);
    EXPECT_EQ(frameSet.time, 12.5);
    EXPECT_EQ(frameSet.tag, 3);
    ASSERT_EQ(frameSet.frames.size(), 2u);
    const Frame &withPixels = *frameSet.frames[0];
    ASSERT_TRUE(withPixels.bitmap);
    // Equal addresses, not just equal contents, show that the bitmap looks into the caller's
    // buffer.
    EXPECT_EQ(withPixels.bitmap->getData(), input.pixels[0].data());
    EXPECT_EQ(withPixels.getFrameWidth(), 64);
    const Frame &withoutPixels = *frameSet.frames[1];
    EXPECT_FALSE(withoutPixels.bitmap);
    EXPECT_EQ(withoutPixels.getFrameWidth(), 320);
    EXPECT_EQ(withoutPixels.getFrameHeight(), 240);
    ASSERT_EQ(withoutPixels.features.size(), 2u);
    EXPECT_EQ(withoutPixels.features[1].id, 9);
    EXPECT_EQ(withoutPixels.features[1].y, 20);

    // A count of 1 takes only the first camera.
    frameSet.setInput(input.frameSet(), FrameSetConfig::build(), 1);
    EXPECT_EQ(frameSet.frames.size(), 1u);
}

// Each refill changes the size, so a width, height, stride or pointer left over from the step
// before would show.
TEST(FrameTest, RefilledBitmapFollowsTheNewPixelsAndSparesOtherHolders) {
    // The same frame set takes the next steps' buffers, of other sizes and strides.
    GreyInput first(1, 16, 8);
    GreyInput second(1, 10, 4);
    // Four rows of 12 bytes for a width of 10, which leaves two bytes of padding per row. Resizing
    // may move the buffer, so the data pointer has to be taken again afterwards.
    second.pixels[0].resize(12 * 4);
    second.frames[0].data = second.pixels[0].data();
    second.frames[0].stride = 12;
    GreyInput third(1, 6, 2);
    FrameSet frameSet;
    frameSet.setInput(first.frameSet(), nullptr, -1);
    frameSet.setInput(second.frameSet(), nullptr, -1);
    // Copying the pointer adds a second owner. The next setInput may therefore not redirect this
    // bitmap to the new pixels; it has to give the frame another one.
    const auto held = frameSet.frames[0]->bitmap;
    EXPECT_EQ(held->getWidth(), 10);
    EXPECT_EQ(held->getHeight(), 4);
    EXPECT_EQ(held->getData(), second.pixels[0].data());
    // The row step is the input's stride of 12, not the width of 10.
    EXPECT_EQ(held->getOpenCvMat().step[0], 12u);

    // A bitmap someone else still holds keeps viewing its own pixels.
    frameSet.setInput(third.frameSet(), nullptr, -1);
    EXPECT_EQ(frameSet.frames[0]->bitmap->getData(), third.pixels[0].data());
    EXPECT_EQ(frameSet.frames[0]->bitmap->getWidth(), 6);
    EXPECT_EQ(held->getData(), second.pixels[0].data());
    EXPECT_EQ(held->getWidth(), 10);
}

TEST(FrameTest, FreakExtraDataBecomesDescriptorFeatures) {
    const vexolan::InputFreakDescriptor descriptors[] = {
        freakDescriptor(1, 2, 0, 0x11), freakDescriptor(3, 4, 2, 0x22), freakDescriptor(5, 6, 5, 0x33)};
    // The list holds a pointer and a count, so the array above must outlive the setInput call that
    // reads it.
    const vexolan::InputFreakDescriptorList list{descriptors, 3};
    vexolan::InputFrame input = emptyInputFrame(64, 48);
    input.extraData = &list;
    input.extraDataType = vexolan::InputFrame::FREAK_DESCRIPTORS;

    const auto frame = Frame::build();
    frame->setInput(input);
    ASSERT_EQ(frame->freakFeatures.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const odometry::FreakDescriptorFeature &feature = frame->freakFeatures[i];
        EXPECT_EQ(std::memcmp(feature.descriptor, descriptors[i].descriptor, 64), 0);
        EXPECT_EQ(feature.x, descriptors[i].x);
        EXPECT_EQ(feature.y, descriptors[i].y);
        EXPECT_EQ(std::memcmp(feature.value, descriptors[i].value, 4), 0);
        // The level arrives as an integer and is stored as a float, hence the cast before
        // comparing.
        EXPECT_EQ(feature.level, static_cast<float>(descriptors[i].level));
        // The input descriptor sets no score, and the converted feature carries -1 in its place.
        EXPECT_EQ(feature.score, -1.0f);
    }

    // The next input without extra data leaves none behind.
    frame->setInput(emptyInputFrame(64, 48));
    EXPECT_TRUE(frame->freakFeatures.empty());
}

// An unrecognised type is no fatal error, unlike the bad fields in the death test below: the frame
// is still filled and a single warning goes to stderr.
TEST(FrameTest, UnknownExtraDataIsIgnoredWithAWarning) {
    const int unknown = 1234;
    vexolan::InputFrame input = emptyInputFrame(64, 48);
    input.extraData = &unknown;
    input.extraDataType = 3;
    const auto frame = Frame::build();
    // Capturing has to start before setInput, as the warning is written during that call. Fetching
    // the text also ends the capture.
    testing::internal::CaptureStderr();
    frame->setInput(input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (3)! Ignoring it\n");
    EXPECT_TRUE(frame->freakFeatures.empty());
}

// Each case spoils one property of an otherwise valid two-camera input and expects the process to
// end with a message naming the field.
TEST(FrameDeathTest, BadPublicInputIsRefusedNamingTheField) {
    GreyInput input(2, 16, 8);
    const vexolan::InputFreakDescriptorList nullList{nullptr, 2};
    struct Case {
        const char *name;
        // A plain function pointer takes lambdas without captures only, so the descriptor list
        // reaches the one case that needs it through the last argument.
        void (*spoil)(vexolan::InputFrameSet &, vexolan::InputFrame &, const void *);
        int count;
        // Matched as a regular expression, which is why the parentheses in the stride message are
        // escaped.
        const char *message;
    };
    const std::vector<Case> cases = {
        {"count above frameCount", [](vexolan::InputFrameSet &, vexolan::InputFrame &, const void *) {}, 3,
            "InputFrameSet.frameCount is 2 but 3 frames"},
        {"null frames", [](vexolan::InputFrameSet &s, vexolan::InputFrame &, const void *) { s.frames = nullptr; }, -1,
            "InputFrameSet.frames is nullptr"},
        {"null features",
            [](vexolan::InputFrameSet &, vexolan::InputFrame &f, const void *) { f.featureCount = 4; }, -1,
            "InputFrame.features is nullptr but InputFrame.featureCount is 4"},
        {"null descriptors",
            [](vexolan::InputFrameSet &, vexolan::InputFrame &f, const void *list) {
                f.extraData = list;
                f.extraDataType = vexolan::InputFrame::FREAK_DESCRIPTORS;
            },
            -1, "InputFrame.extraData holds 2 FREAK descriptors but its descriptor pointer is nullptr"},
        {"zero width", [](vexolan::InputFrameSet &, vexolan::InputFrame &f, const void *) { f.width = 0; }, -1,
            "InputFrame.width and InputFrame.height must be positive"},
        {"negative height", [](vexolan::InputFrameSet &, vexolan::InputFrame &f, const void *) { f.height = -8; }, -1,
            "InputFrame.width and InputFrame.height must be positive"},
        {"short stride",
            [](vexolan::InputFrameSet &, vexolan::InputFrame &f, const void *) {
                f.colorFormat = vexolan::ColorFormat::RGB;
                // An RGB row of 16 pixels needs 16 * 3 = 48 bytes, so 47 is the largest stride
                // that must be refused.
                f.stride = 47;
            },
            -1, "InputFrame.stride \\(47\\) is shorter than one row of 48 bytes"},
    };
    for (const Case &c : cases) {
        GreyInput spoilt = input;
        // Copying the fixture copies its data pointers too, and those still lead to the original's
        // pixels. They are redirected to the copy's own buffers.
        for (std::size_t i = 0; i < spoilt.frames.size(); ++i) spoilt.frames[i].data = spoilt.pixels[i].data();
        vexolan::InputFrameSet set = spoilt.frameSet();
        // The second frame is the one spoilt, so a check that looked at the first frame alone
        // would miss it. The set refers to the fixture's frames, so changes made after frameSet()
        // are still seen.
        c.spoil(set, spoilt.frames[1], &nullList);
        FrameSet frameSet;
        // The statement runs in a child process, so its death leaves the loop free to go on with
        // the next case.
        EXPECT_DEATH(frameSet.setInput(set, nullptr, c.count), std::string("Vexolan ERROR: ") + c.message) << c.name;
    }
    // Packed rows (stride 0) and a stride with padding are fine.
    for (int stride : {0, 20}) {
        GreyInput fine(1, 16, 8);
        // 20 bytes for each of the 8 rows is enough for both strides: packed rows use 16 of them,
        // padded rows all 20.
        fine.pixels[0].resize(20 * 8);
        fine.frames[0].data = fine.pixels[0].data();
        fine.frames[0].stride = stride;
        FrameSet frameSet;
        frameSet.setInput(fine.frameSet(), nullptr, -1);
        EXPECT_EQ(frameSet.frames[0]->bitmap->getWidth(), 16);
    }
}

// Frame objects are kept when the set shrinks and grows, so a pointer to the first frame stays
// valid across steps.
TEST(FrameSetTest, PooledSetKeepsItsFrameObjectsAcrossSizes) {
    GreyInput three(3, 16, 8);
    GreyInput one(1, 16, 8);
    FrameSet frameSet;
    frameSet.setInput(three.frameSet(), nullptr, -1);
    const Frame *first = frameSet.frames[0].get();
    frameSet.frames[2]->setPrimary(true);
    // Leaves a mark on the third frame before the set shrinks to one. If growing back brought that
    // frame up uncleared, the mark would still be there.
    frameSet.frames[2]->auxiliary = std::make_shared<int>(5);

    frameSet.setInput(one.frameSet(), nullptr, -1);
    ASSERT_EQ(frameSet.frames.size(), 1u);
    EXPECT_EQ(frameSet.frames[0].get(), first);

    frameSet.resize(3);
    ASSERT_EQ(frameSet.frames.size(), 3u);
    EXPECT_EQ(frameSet.frames[0].get(), first);
    // The appended frames start cleared.
    for (int i = 1; i < 3; ++i) {
        EXPECT_FALSE(frameSet.frames[i]->bitmap);
        EXPECT_FALSE(frameSet.frames[i]->auxiliary);
        // -1 is the width of a frame that has had no input since it was cleared.
        EXPECT_EQ(frameSet.frames[i]->getFrameWidth(), -1);
    }
    frameSet.setInput(three.frameSet(), nullptr, -1);
    EXPECT_EQ(frameSet.frames[0].get(), first);
    EXPECT_EQ(frameSet.frames[2]->bitmap->getData(), three.pixels[2].data());
}

// assign copies what came with the input, sharing bitmaps by pointer, and leaves out what later
// stages attach: camera, depth frame, pyramid, auxiliary data and the disparity matrix.
TEST(FrameSetTest, AssignSharesBitmapsAndDropsWhatIsAttachedDownstream) {
    GreyInput input(2, 16, 8);
    FrameSet source;
    source.setInput(input.frameSet(4.0, 9), nullptr, -1);
    Frame &frame = *source.frames[0];
    frame.camera = test_fixtures::pinhole(20, 16, 8);
    frame.depthBitmap = test_fixtures::depthBitmap(16, 8);
    frame.depthFrame = opaqueHandle<tracker::DepthFrame>();
    frame.pyramid = opaqueHandle<tracker::ImagePyramid>();
    // A non-zero matrix, since the copy is expected to hold an exactly zero one.
    frame.disparityToDepth = Eigen::Matrix4d::Identity();
    frame.auxiliary = std::make_shared<int>(1);
    frame.setPrimary(true);
    frame.setPartnerIndex(1);
    frame.setRelatedCameras({1});
    frame.orbFeatures.push_back({3, 4, {1, 2, 3}});
    source.pairEntries.push_back({1, 2, {{1, 2, 3, 4, 5}}});
    source.images[0] = opaqueHandle<tracker::Image>();

    FrameSet copy;
    // Set beforehand to show that assign does not touch the frame number, although it overwrites
    // time and tag.
    copy.frameNumber = 77;
    copy.assign(source, nullptr, -1);
    EXPECT_EQ(copy.time, 4.0);
    EXPECT_EQ(copy.tag, 9);
    EXPECT_EQ(copy.frameNumber, 77);
    ASSERT_EQ(copy.frames.size(), 2u);
    const Frame &copied = *copy.frames[0];
    EXPECT_EQ(copied.bitmap, frame.bitmap);
    EXPECT_EQ(copied.depthBitmap, frame.depthBitmap);
    EXPECT_FALSE(copied.camera);
    EXPECT_FALSE(copied.depthFrame);
    EXPECT_FALSE(copied.pyramid);
    EXPECT_FALSE(copied.auxiliary);
    EXPECT_TRUE(copied.disparityToDepth.isZero(0));
    EXPECT_EQ(copied.orbFeatures.size(), 1u);
    EXPECT_EQ(copied.getFrameWidth(), 16);
    EXPECT_EQ(copy.pairEntries.size(), 1u);
    EXPECT_EQ(copy.images[0], source.images[0]);

    // The copy's own settings came along: configuring it records them.
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 1;
    // assign was given no config, so the copy needs one before it can be configured. The primary
    // flag and partner index set on the source's frame are then read back from the copy.
    copy.config = FrameSetConfig::build();
    copy.config->configure(copy, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {}, parameters);
    EXPECT_TRUE(copied.isPrimary());
    EXPECT_EQ(copied.getPartnerIndex(), 1);

    // The source keeps everything.
    EXPECT_TRUE(frame.camera);
    EXPECT_TRUE(frame.depthFrame);
    EXPECT_TRUE(frame.pyramid);
}

// reset empties the frames in place: two remain, without bitmap, pyramid or size. The frame number
// and the visualization survive, while pair entries and images go.
TEST(FrameSetTest, ResetClearsFramesButKeepsCountAndVisualization) {
    GreyInput input(2, 16, 8);
    FrameSet frameSet;
    frameSet.setInput(input.frameSet(), nullptr, -1);
    frameSet.visualization = std::make_unique<odometry::FrameVisualization>();
    frameSet.frameNumber = 5;
    frameSet.images[1] = opaqueHandle<tracker::Image>();
    frameSet.pairEntries.resize(2);
    frameSet.frames[1]->pyramid = opaqueHandle<tracker::ImagePyramid>();
    const auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::build());

    frameSet.reset(2.0, 6, config);
    EXPECT_EQ(frameSet.config, config);
    EXPECT_EQ(frameSet.time, 2.0);
    EXPECT_EQ(frameSet.tag, 6);
    EXPECT_EQ(frameSet.frameNumber, 5);
    EXPECT_TRUE(frameSet.visualization);
    ASSERT_EQ(frameSet.frames.size(), 2u);
    EXPECT_FALSE(frameSet.frames[0]->bitmap);
    EXPECT_FALSE(frameSet.frames[1]->pyramid);
    EXPECT_EQ(frameSet.frames[0]->getFrameWidth(), -1);
    EXPECT_TRUE(frameSet.pairEntries.empty());
    EXPECT_FALSE(frameSet.images[1]);
}

// Two cameras with a fixed half-image overlap, configured.
struct PairedSet {
    // Frames are 100 pixels wide and the overlap fraction is 0.5, so the overlap rectangles meet
    // at column 50. The third camera ends up without a partner. The input is set first, as
    // configure works on the frames it created.
    PairedSet() : input(3, 100, 50), config(FrameSetConfig::build()) {
        odometry::Parameters parameters;
        parameters.tracker.stereoOverlapMode = 3;
        parameters.tracker.stereoOverlapFraction = 0.5f;
        frameSet.setInput(input.frameSet(), config, -1);
        config->configure(frameSet, std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()), {}, parameters);
    }
    // Declared first and so destroyed last, after the frames that view its pixels.
    GreyInput input;
    std::shared_ptr<FrameSetConfig> config;
    FrameSet frameSet;
};

// A couple gives two entries, one from each side. The output vector is replaced on every call and
// not appended to, which lets the test reuse it.
TEST(FrameSetTest, CameraPairsFollowTheOverlapRectangles) {
    PairedSet paired;
    const auto &frames = paired.frameSet.frames;
    std::vector<tracker::CameraPair> pairs;
    FrameSet::getCameraPairs({frames[0].get(), frames[1].get(), frames[2].get()}, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].frame, frames[0].get());
    EXPECT_EQ(pairs[0].partner, frames[1].get());
    // The first camera's rectangle ends at 100 * 0.5 = 50, where its partner's begins.
    EXPECT_EQ(pairs[0].x1, 50);
    EXPECT_EQ(pairs[1].frame, frames[1].get());
    EXPECT_EQ(pairs[1].partner, frames[0].get());
    EXPECT_EQ(pairs[1].x0, 50);
    EXPECT_EQ(pairs[1].x1, 100);

    // Positions are those of the list, not camera indices.
    FrameSet::getCameraPairs({frames[2].get(), frames[1].get(), frames[0].get()}, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    // In the reversed list camera 1 sits at position 1 and its partner, camera 0, at position 2.
    // Camera 2 at position 0 adds no entry.
    EXPECT_EQ(pairs[0].frameIndex, 1u);
    EXPECT_EQ(pairs[0].partnerIndex, 2u);

    // One camera of the couple alone pairs with nothing.
    FrameSet::getCameraPairs({frames[1].get(), frames[2].get()}, pairs);
    EXPECT_TRUE(pairs.empty());
}

TEST(FrameSetTest, DepthFramesStopAtTheFirstFrameWithoutPixels) {
    PairedSet paired;
    // The frame set shares this config, so a new order applies to the next query without
    // configuring again.
    paired.config->setDepthFrames({1, 0});
    std::vector<const Frame *> frames;
    paired.frameSet.getDepthFrames(frames);
    EXPECT_EQ(frames.size(), 2u);
    paired.frameSet.frames[0]->bitmap.reset();
    paired.frameSet.getDepthFrames(frames);
    ASSERT_EQ(frames.size(), 1u);
    // With the order {1, 0}, frame 1 still has pixels and is returned, then frame 0 ends the list.
    EXPECT_EQ(frames[0], paired.frameSet.frames[1].get());
    // Now the frame without pixels comes first, so the result is empty even though frame 1 could
    // serve.
    paired.config->setDepthFrames({0, 1});
    paired.frameSet.getDepthFrames(frames);
    EXPECT_TRUE(frames.empty());

    // Valid indices for three frames are 0 to 2, so 3 throws. The text is compared exactly, and
    // the call is wrapped in a lambda because the matcher has to invoke it itself.
    paired.config->setPrimaryFrames({0, 3});
    EXPECT_THAT([&] { paired.frameSet.getPrimaryFrames(frames); },
        testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
}

} // namespace
