/*
 * Checks which engine call ReplayDispatcher makes for a record of a recording, and which records
 * it refuses. framedRecord builds the records, a FakeVio notes the calls it gets in a shared
 * VioLog, and the tests compare that log with what they expect. The dispatch helper makes a new
 * dispatcher for each record, which suits rules about one record alone. Tests of rules that span
 * records, such as a fixed picture size, keep one dispatcher and feed it several. The log belongs
 * to the fixture and grows until a test clears it.
 */
#include "replay/replay_dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test/replay/fake_vio.hpp"

namespace {

using odometry::InputData;
using test_support::FakeVio;
using test_support::VioCall;
using test_support::VioLog;
using vexolan::ColorFormat;

// A 32x24 picture with every byte set to value.
std::shared_ptr<util::Bitmap> picture(int value, int channels = 1,
    util::Bitmap::DataType dataType = util::Bitmap::DataType::UINT8) {
    auto bitmap = util::Bitmap::createZeroedWithDataType(32, 24, channels, dataType);
    // setTo fills whole channel elements. With UINT16 and the value 7, each 16-bit pixel is
    // therefore 7.
    bitmap->getOpenCvMat().setTo(cv::Scalar::all(value));
    return std::shared_ptr<util::Bitmap>(std::move(bitmap));
}

// What a frame record of the test carries.
struct FrameSpec {
    ColorFormat format = ColorFormat::GRAY;
    bool depth = false;
    // Set together with depth in the tests; it picks the calls that take depth of its own size and
    // alignment.
    bool unaligned = false;
    // How many features the frame gets; a count above 0 leads to the feature calls instead of the
    // plain picture ones.
    int features = 0;
};

// A framed record at line time 5.0 whose frames are timed 4.0 + camera index,
// with a picture of value 10 × (camera + 1) for every camera listed in `images`.
InputData framedRecord(const std::vector<FrameSpec> &frames, const std::vector<int> &images, int number = 7) {
    InputData record;
    // Differs from the frame times on purpose, so that a logged time tells whether the dispatcher
    // took it from the record or from a frame.
    record.time = 5.0;
    record.number = number;
    record.hasFrames = true;
    // Stays true even when no picture is listed, which lets a test describe a record that
    // announces images but holds none.
    record.hasImages = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        InputData::Frame frame(4.0 + static_cast<double>(i));
        frame.colorFormat = frames[i].format;
        frame.hasDepth = frames[i].depth;
        frame.unalignedDepth = frames[i].unaligned;
        // Frames without depth get a negative scale, so hasDepth and a positive depthScale go
        // together in these records.
        frame.depthScale = frames[i].depth ? 0.001 : -1.0;
        // The size of the pictures, as a recorder writes it.
        frame.width = frame.depthWidth = 32;
        frame.height = frame.depthHeight = 24;
        // The ids run from 0 and the other values are all alike, since the tests compare only the
        // number of features.
        for (int k = 0; k < frames[i].features; ++k) frame.features.push_back({k, 1.0f, 2.0f});
        record.frames.push_back(frame);
    }
    // Each picture holds as many bytes as its frame's colour format says.
    for (int c : images) {
        // The bounds check lets a test list a picture for a camera that has no frame; it is then
        // grey instead of an index past the end of frames.
        const ColorFormat format =
            static_cast<std::size_t>(c) < frames.size() ? frames[c].format : ColorFormat::GRAY;
        const bool colour = format == ColorFormat::RGB || format == ColorFormat::BGR;
        // Cameras 0, 1 and 2 get the values 10, 20 and 30, so the first and second values in a
        // logged call show which pictures were passed, and in which order.
        record.images[c] = picture(10 * (c + 1), colour ? 3 : 1,
            format == ColorFormat::GRAY16 ? util::Bitmap::DataType::UINT16 : util::Bitmap::DataType::UINT8);
    }
    return record;
}

// A new fixture for each test keeps parameters, options and log from leaking between tests. Tests
// that change an option halfway must still undo it themselves.
class ReplayDispatchTest : public testing::Test {
protected:
    // Dispatches the record with the given cameras and returns the engine calls it made.
    std::vector<VioCall> dispatch(const InputData &record, std::vector<int> cameras, bool stereo = true) {
        // Stays set in the fixture after the call. The default is stereo, so tests of monocular
        // input have to turn it off.
        parameters.parameters.tracker.useStereo = stereo;
        cameraIndices = std::move(cameras);
        // A new dispatcher knows nothing of earlier records, so a refusal from here depends on
        // this record alone. The returned log still holds the calls of earlier dispatches unless
        // the caller cleared it.
        ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
        dispatcher.dispatch(vio, record);
        return log->snapshot();
    }

    CommandLineParameters parameters;
    std::vector<int> cameraIndices;
    // Declared before vio, whose initializer takes it. Sharing it lets the tests read the calls
    // while the engine holds the same log.
    std::shared_ptr<VioLog> log = std::make_shared<VioLog>();
    FakeVio vio{log};
    odometry::TrackerParameters tracker;
    // Declared after tracker, which its initializer uses; swapping the two would pass an object
    // not yet constructed.
    ReplayOutputDelivery delivery{tracker, nullptr, AuxiliaryCamera(), nullptr};
};

// One row for each way a record can reach the engine. The choice rests on the features, the depth,
// its alignment, the number of cameras and the stereo setting.
TEST_F(ReplayDispatchTest, ChoosesTheFrameInputByCase) {
    const FrameSpec grey;
    const FrameSpec rgb{ColorFormat::RGB};
    // The pictures that framedRecord adds for these frames must be ignored: the expected call has
    // -1 in both picture fields.
    const FrameSpec none{ColorFormat::NONE, false, false, 3};
    const FrameSpec alignedDepth{ColorFormat::GRAY16, true};
    const FrameSpec unalignedDepth{ColorFormat::GRAY16, true, true};
    const FrameSpec depthFeatures{ColorFormat::GRAY16, true, false, 4};
    const FrameSpec unalignedDepthFeatures{ColorFormat::GRAY16, true, true, 4};
    struct Case {
        const char *name;
        std::vector<FrameSpec> frames;
        std::vector<int> cameras;
        bool stereo;
        // In the first row, 4.0 is the time of frame 0, 32 and 24 the size, 7 the record's number
        // used as tag, and 10 and 20 the pictures of cameras 0 and 1. The third camera's 30
        // appears nowhere, as a stereo call takes two pictures. Values that a row leaves out are
        // compared with VioCall's defaults.
        VioCall expected;
    };
    const Case cases[] = {
        {"three cameras without depth", {grey, grey, grey}, {0, 1, 2}, true,
            {"addStereoFrames", 4.0, 32, 24, 7, 10, 20, 0, ColorFormat::GRAY}},
        {"features only, whatever the cameras", {none, none}, {0, 1}, false,
            {"addMonoFeatures", 4.0, 32, 24, 7, -1, -1, 3}},
        {"one camera", {rgb}, {0}, false, {"addMonoFrame", 4.0, 32, 24, 7, 10, -1, 0, ColorFormat::RGB}},
        {"colour and aligned depth", {rgb, alignedDepth}, {0, 1}, true,
            {"addRGBDFrameWithDepthSize", 4.0, 32, 24, 7, 10, 20, 0, ColorFormat::RGB, ColorFormat::GRAY16}},
        {"colour and unaligned depth", {rgb, unalignedDepth}, {0, 1}, true,
            {"addUnalignedRGBDFrame", 4.0, 32, 24, 7, 10, 20, 0, ColorFormat::RGB, ColorFormat::GRAY16}},
        {"features with aligned depth and two images", {depthFeatures, grey, grey}, {0, 1, 2}, true,
            {"addStereoDepthFeatures", 4.0, 32, 24, 7, 10, 20, 4, ColorFormat::GRAY16, ColorFormat::GRAY}},
        // The one image beside the depth goes in its own format, as two would.
        {"features with aligned depth and one image", {depthFeatures, grey}, {0, 1}, true,
            {"addStereoDepthFeatures", 4.0, 32, 24, 7, 10, 20, 4, ColorFormat::GRAY16, ColorFormat::GRAY}},
        {"features with unaligned depth and an image", {unalignedDepthFeatures, rgb}, {0, 1}, true,
            {"addUnalignedStereoDepth", 4.0, 32, 24, 7, 10, 20, 4, ColorFormat::GRAY16, ColorFormat::RGB}},
        {"depth without stereo is features only", {depthFeatures}, {0}, false,
            {"addMonoFeatures", 4.0, 32, 24, 7, -1, -1, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the rows, so without this the count below would include the calls
        // of earlier ones.
        log->calls.clear();
        const std::vector<VioCall> calls = dispatch(framedRecord(c.frames, c.cameras), c.cameras, c.stereo);
        // Ends the test before calls[0] is read from an empty list.
        ASSERT_EQ(calls.size(), 1u);
        const VioCall &call = calls[0];
        EXPECT_EQ(call.name, c.expected.name);
        EXPECT_EQ(call.time, c.expected.time);
        EXPECT_EQ(call.width, c.expected.width);
        EXPECT_EQ(call.height, c.expected.height);
        EXPECT_EQ(call.tag, c.expected.tag);
        EXPECT_EQ(call.first, c.expected.first);
        EXPECT_EQ(call.second, c.expected.second);
        EXPECT_EQ(call.featureCount, c.expected.featureCount);
        EXPECT_EQ(call.format, c.expected.format);
        EXPECT_EQ(call.secondFormat, c.expected.secondFormat);
    }
}

// A refused record must throw before anything reaches the engine. Each row breaks one rule, and
// the message must name the camera, the frame or the setting to look at.
TEST_F(ReplayDispatchTest, RefusesRecordsThatCannotBeFed) {
    const FrameSpec grey;
    struct Case {
        const char *name;
        InputData record;
        std::vector<int> cameras;
        std::string message;
    };
    // Only camera 0 gets its picture here; the next statement adds a three-channel one for the
    // depth camera.
    InputData colourDepth = framedRecord({grey, {ColorFormat::GRAY16, true}}, {0});
    colourDepth.images[1] = picture(7, 3);
    InputData noFrames = framedRecord({}, {});
    // Sizes of the frames line that differ from the pictures': the engine would read past them.
    const FrameSpec depthFeatures{ColorFormat::GRAY16, true, false, 4};
    const FrameSpec unalignedDepthFeatures{ColorFormat::GRAY16, true, true, 4};
    InputData alignedTooLarge = framedRecord({depthFeatures, grey, grey}, {0, 1, 2});
    // The line now claims 320 x 24 while the pictures stay 32 x 24. The expected message names
    // camera 1, not the changed frame 0, since the images are compared with these sizes before the
    // depth is.
    alignedTooLarge.frames[0].width = 320;
    InputData unalignedTooLarge = framedRecord({unalignedDepthFeatures, grey}, {0, 1});
    // Unaligned depth is compared with depthWidth and depthHeight, so width and height can stay
    // correct here.
    unalignedTooLarge.frames[0].depthHeight = 240;
    InputData imageTooSmall = framedRecord({unalignedDepthFeatures, grey}, {0, 1});
    // Here the line is right and the picture is too narrow, 16 pixels instead of 32.
    imageTooSmall.images[1] = std::shared_ptr<util::Bitmap>(
        util::Bitmap::createZeroedWithDataType(16, 24, 1, util::Bitmap::DataType::UINT8));
    // Pictures with fewer bytes per pixel than their frame's colour format says.
    InputData greyColour = framedRecord({{ColorFormat::RGB}, {ColorFormat::GRAY16, true}}, {0, 1});
    // One byte per pixel where RGB needs three: a reader going by the format would run past the
    // end of the picture.
    greyColour.images[0] = picture(7, 1);
    InputData byteDepth = framedRecord({depthFeatures, grey, grey}, {0, 1, 2});
    // GRAY16 needs two bytes per pixel and this picture has one, though its width and height are
    // right.
    byteDepth.images[0] = picture(7, 1);
    InputData colourBesideDepth = framedRecord({depthFeatures, grey, grey}, {0, 1, 2});
    // The opposite mismatch, with three bytes where grey needs one. It sits on camera 2, so the
    // second image beside the depth must be checked too.
    colourBesideDepth.images[2] = picture(7, 3);
    // Pictures the engine would read in another layout than they have.
    InputData wideRight = framedRecord({grey, grey}, {0, 1});
    wideRight.images[1] = picture(7, 1, util::Bitmap::DataType::UINT16);
    InputData wideMono = framedRecord({grey}, {0});
    wideMono.images[0] = picture(7, 1, util::Bitmap::DataType::UINT16);
    // Each picture fits its own frame's format; only the pair disagrees, which leaves the rule on
    // a shared colour format to refuse it.
    InputData greyAndColour = framedRecord({grey, {ColorFormat::RGB}}, {0, 1});
    // Format and picture agree on one byte per pixel, so the refusal can come only from the rule
    // that depth is 16-bit.
    InputData byteDepthOfRgbd = framedRecord({{ColorFormat::RGB}, {ColorFormat::GRAY, true}}, {0, 1});
    InputData byteDepthOfFeatures = framedRecord({{ColorFormat::GRAY, true, false, 4}, grey}, {0, 1});
    InputData tooWide = framedRecord({grey, grey}, {0, 1});
    // One pixel beyond the limit of 65534, and one row high to keep it small. The pair also
    // differs in size, so the expected message shows that the limit is checked before the two
    // pictures are compared.
    tooWide.images[0] = std::shared_ptr<util::Bitmap>(
        util::Bitmap::createZeroedWithDataType(65535, 1, 1, util::Bitmap::DataType::UINT8));
    // A copy shares the pictures through their pointers. Setting images[0] below replaces only the
    // copy's pointer, so imageTooSmall keeps its depth picture.
    InputData rightTooSmall = imageTooSmall;
    // Turns the depth frame into a plain grey one, which makes the record an ordinary stereo pair
    // with a right picture of 16 x 24.
    rightTooSmall.frames[0] = rightTooSmall.frames[1];
    rightTooSmall.images[0] = picture(10);
    // All rows run with stereo on, the default of dispatch. That is why a single camera, or
    // features alone, is already an error here.
    const Case cases[] = {
        // The pictures beside an aligned depth are checked against the same sizes first.
        {"aligned depth smaller than its line", alignedTooLarge, {0, 1, 2},
            "Fields `width` and `height` (320 x 24) of camera 1 in frame 7 differ from the size of its picture "
            "(32 x 24)."},
        {"unaligned depth smaller than its line", unalignedTooLarge, {0, 1},
            "Fields `depthWidth` and `depthHeight` (32 x 240) of camera 0 in frame 7 differ from the size of its "
            "picture (32 x 24)."},
        {"an image beside the depth smaller than the line", imageTooSmall, {0, 1},
            "Fields `width` and `height` (32 x 24) of camera 1 in frame 7 differ from the size of its picture "
            "(16 x 24)."},
        {"a right picture smaller than the left", rightTooSmall, {0, 1},
            "The right picture of frame 7 (16 x 24) differs in size from the left one (32 x 24)."},
        {"a mono recording replayed as stereo", framedRecord({grey}, {0}), {0},
            "Must set parameter `useStereo: False` if using monocular input."},
        {"pre-tracked features replayed as stereo", framedRecord({{ColorFormat::NONE}, {ColorFormat::NONE}}, {}), {},
            "Must set parameter `useStereo: False` if using monocular input."},
        {"images but no camera with a video", framedRecord({grey}, {}), {}, "Unknown data/video combination"},
        {"a listed camera without its image", framedRecord({grey, grey}, {0}), {0, 1},
            "Frame 7 of data.jsonl has a picture of camera 1, but the recording holds no video of it that can be "
            "read (data2.mov, .avi, .mp4 or .mkv, or frames2/00000000.png)"},
        {"a framed record without frames", noFrames, {0},
            "Frame 7 of data.jsonl has an empty \"frames\" list; a frames line names at least one camera."},
        {"depth with three channels", colourDepth, {0, 1}, "The depth images of camera 1 have 3 channels"},
        {"a grey picture in a colour format", greyColour, {0, 1},
            "The picture of camera 0 in frame 7 has 1-byte pixels; its colour format needs 3-byte ones."},
        {"8-bit depth in a 16-bit format", byteDepth, {0, 1, 2},
            "The picture of camera 0 in frame 7 has 1-byte pixels; its colour format needs 2-byte ones."},
        {"a colour image beside depth in a grey format", colourBesideDepth, {0, 1, 2},
            "The picture of camera 2 in frame 7 has 3-byte pixels; its colour format needs 1-byte ones."},
        {"a picture beyond the resampling tables", tooWide, {0, 1},
            "The picture of camera 0 in frame 7 is 65535 x 1 pixels; the engine takes pictures of at most 65534 "
            "pixels per side."},
        {"a 16-bit right picture", wideRight, {0, 1},
            "The picture of camera 1 in frame 7 has 16-bit channels; camera images are 8-bit grey or colour, and "
            "16-bit pictures are read only as depth, in frames that give a `depthScale`."},
        {"a grey left and a colour right picture", greyAndColour, {0, 1},
            "The right picture of frame 7 has 3 channels and the left one 1; the pictures of a stereo pair share one "
            "colour format."},
        {"8-bit depth beside a colour image", byteDepthOfRgbd, {0, 1},
            "The depth picture of camera 1 in frame 7 has 1-byte pixels; depth is read from 16-bit grey (gray16) "
            "pictures."},
        {"8-bit depth of features", byteDepthOfFeatures, {0, 1},
            "The depth picture of camera 0 in frame 7 has 1-byte pixels; depth is read from 16-bit grey (gray16) "
            "pictures."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            dispatch(c.record, c.cameras);
            // Notes the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception &error) {
            // Compares only the start of the message, as some go on after the part given in the
            // table.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
    // Checked once for all rows: the log is not cleared in between, so a single call made before a
    // refusal would show here.
    EXPECT_TRUE(log->snapshot().empty());
}

// The monocular counterpart of the 16-bit right picture. Stereo is off, because a single camera is
// refused under stereo for another reason.
TEST_F(ReplayDispatchTest, A16BitMonoPictureIsRefused) {
    InputData record = framedRecord({{}}, {0});
    record.images[0] = picture(7, 1, util::Bitmap::DataType::UINT16);
    try {
        dispatch(record, {0}, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("The picture of camera 0 in frame 7 has 16-bit channels;", 0), 0u)
            << error.what();
    }
    // The refusal must come before the call, not after the engine has been given the picture.
    EXPECT_TRUE(log->snapshot().empty());
}

// The table above refuses 8-bit depth beside a colour image. These are the two cases where the
// same record passes: stereo turned off, and an engine that only records.
TEST_F(ReplayDispatchTest, DepthThatTheEngineDoesNotReadMayBe8Bit) {
    const FrameSpec byteDepth{ColorFormat::GRAY, true};
    // Without stereo the colour image is tracked alone.
    std::vector<VioCall> calls = dispatch(framedRecord({{ColorFormat::RGB}, byteDepth}, {0, 1}), {0, 1}, false);
    ASSERT_EQ(calls.size(), 1u);
    // The depth picture is still handed over in the call although stereo is off.
    EXPECT_EQ(calls[0].name, "addRGBDFrameWithDepthSize");
    // An engine that only records keeps the depth as it came.
    log->calls.clear();
    parameters.options.recordingOnly = true;
    // Runs under stereo again, so this is the very record that is refused without recordingOnly.
    calls = dispatch(framedRecord({{ColorFormat::RGB}, byteDepth}, {0, 1}), {0, 1});
    ASSERT_EQ(calls.size(), 1u);
    // The format reaches the engine as GRAY, so the depth is not converted to 16 bits on the way.
    EXPECT_EQ(calls[0].secondFormat, ColorFormat::GRAY);
}

// Covers the two frame-set inputs one after the other. The public one refuses depth at once; the
// internal one refuses a camera that changes between image and depth.
TEST_F(ReplayDispatchTest, FrameSetInputsRefuseWhatTheirEngineCannotTake) {
    const FrameSpec grey;
    const FrameSpec depth{ColorFormat::GRAY16, true};
    // Set directly, because this test makes its own dispatchers and does not go through the
    // dispatch helper.
    cameraIndices = {0, 1};
    {
        // The public frame set stops the engine on a depth frame it processes.
        parameters.options.useInputFrameSets = true;
        ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
        EXPECT_THAT([&] { dispatcher.dispatch(vio, framedRecord({grey, depth}, {0, 1})); },
            testing::ThrowsMessage<std::runtime_error>(
                "Frame 7 of data.jsonl has a depth picture (camera 1), which the public frame-set input "
                "(-useInputFrameSets) does not process; replay the recording without that option."));
        // The options belong to the fixture, so this one must be off again before the next block
        // tries the other input alone.
        parameters.options.useInputFrameSets = false;
    }
    {
        // The internal frame sets keep the camera roles of the first one.
        parameters.options.useFrameSets = true;
        ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
        // Record 1 settles both cameras as image cameras. Depth on camera 1 in record 2 then
        // breaks that rule, although the record is fine by itself.
        dispatcher.dispatch(vio, framedRecord({grey, grey}, {0, 1}, 1));
        EXPECT_THAT([&] { dispatcher.dispatch(vio, framedRecord({grey, depth}, {0, 1}, 2)); },
            testing::ThrowsMessage<std::runtime_error>(
                "The pictures of camera 1 turn from images to depth in frame 2; with the internal frame-set input "
                "(-useFrameSets) a camera keeps its kind."));
        // Sent to the same dispatcher after a refusal: it must still check the next record, and
        // name frame 3 in the message.
        InputData wide = framedRecord({grey, grey}, {0, 1}, 3);
        wide.images[0] = picture(7, 1, util::Bitmap::DataType::UINT16);
        EXPECT_THAT([&] { dispatcher.dispatch(vio, wide); },
            testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(
                "The picture of camera 0 in frame 3 has 16-bit channels;")));
    }
    // Of the four records dispatched in this test, only the first one of the second block was
    // accepted.
    EXPECT_EQ(log->snapshot().size(), 1u);
}

// Features alone and a single grey picture are both refused under stereo in the table above. With
// recordingOnly they must pass, each as one monocular call.
TEST_F(ReplayDispatchTest, AnEngineThatOnlyRecordsTakesMonocularInputUnderStereo) {
    // It processes nothing, so it records what the recording holds.
    parameters.options.recordingOnly = true;
    const FrameSpec features{ColorFormat::NONE, false, false, 3};
    for (const InputData &record : {framedRecord({features}, {}), framedRecord({{}}, {0})}) {
        log->calls.clear();
        // The camera list follows the record: none for the features, which have no picture, and
        // camera 0 for the grey frame.
        const std::vector<VioCall> calls = dispatch(record, record.images.empty() ? std::vector<int>{} : std::vector<int>{0});
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].name == "addMonoFeatures" || calls[0].name == "addMonoFrame") << calls[0].name;
    }
}

// The first picture of a camera fixes its size for the rest of the recording, and a later one of
// another size is refused even if its own record is consistent.
TEST_F(ReplayDispatchTest, RefusesAPictureWhoseSizeChangesMidRecording) {
    parameters.parameters.tracker.useStereo = false;
    cameraIndices = {0};
    // One dispatcher for both records, since it has to remember the 32 x 24 of the first to refuse
    // the 16 x 12 of the second.
    ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
    dispatcher.dispatch(vio, framedRecord({{}}, {0}, 1));
    InputData smaller = framedRecord({{}}, {0}, 2);
    smaller.images[0] = std::shared_ptr<util::Bitmap>(
        util::Bitmap::createZeroedWithDataType(16, 12, 1, util::Bitmap::DataType::UINT8));
    // The line's sizes change along with the picture, so the two agree and only the change from
    // the first record is left to refuse.
    smaller.frames[0].width = 16;
    smaller.frames[0].height = 12;
    try {
        dispatcher.dispatch(vio, smaller);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "The pictures of camera 0 change size from 32 x 24 to 16 x 12 in frame 2; a "
                                   "camera's pictures must keep one size.");
    }
    // Only the first picture reached the engine.
    EXPECT_EQ(log->snapshot().size(), 1u);
}

// One record that carries everything must give its calls in a fixed order, with the frames last.
// The order does not follow the times: the frames come after the trigger although 4.0 is earlier
// than 5.0.
TEST_F(ReplayDispatchTest, FeedsTheGroupsInRecordOrderAtTheirOwnTimes) {
    InputData record = framedRecord({{}, {}}, {0, 1});
    record.hasGyro = record.hasAcc = record.hasAltitude = record.hasVps = true;
    record.hasGnss = record.hasLidar = record.hasExternalPose = true;
    // These three groups have times of their own, each different, so a call that took the record's
    // 5.0 or a neighbour's time would be noticed.
    record.gnss.time = 4.5;
    record.lidar.time = 4.6;
    record.externalPose.pose.time = 4.7;
    record.triggerTag = 3;
    const std::vector<VioCall> calls = dispatch(record, {0, 1});
    const std::vector<std::string> expectedNames = {"addGyro", "addAcc", "addAltitude", "addVps", "addGnss",
        "addLidar", "addAbsolutePose", "addTrigger", "addStereoFrames"};
    // Gyro, accelerometer, altitude, VPS and trigger use the record's 5.0, while the stereo call
    // uses the 4.0 of its first frame.
    const std::vector<double> expectedTimes = {5.0, 5.0, 5.0, 5.0, 4.5, 4.6, 4.7, 5.0, 4.0};
    // The loop below indexes both expected lists by the number of calls, so the counts must match
    // first.
    ASSERT_EQ(calls.size(), expectedNames.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, expectedNames[i]);
        EXPECT_EQ(calls[i].time, expectedTimes[i]) << calls[i].name;
    }
    // Index 7 is the trigger in the list above; its tag is the record's triggerTag, not the frame
    // number 7.
    EXPECT_EQ(calls[7].tag, 3);
}

// Elsewhere a frame's tag is the record's number. Once a callback for extended outputs is set, the
// frames are counted from 1 instead, so 40, 41 and 45 become 1, 2 and 3 and the gap leaves no
// trace.
TEST_F(ReplayDispatchTest, TagsFramesByCountWhenOutputsNeedTheirFrames) {
    // The callback does nothing; having one set is what switches the tagging. It is set before the
    // dispatcher is made.
    delivery.setExtendedOutputCallback([](auto, const auto &) {});
    cameraIndices = {0, 1};
    ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
    for (int number : {40, 41, 45}) dispatcher.dispatch(vio, framedRecord({{}, {}}, {0, 1}, number));
    const std::vector<VioCall> calls = log->snapshot();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tag, 1);
    EXPECT_EQ(calls[1].tag, 2);
    EXPECT_EQ(calls[2].tag, 3);
}

// Feeds a full record and then a poorer one through the same dispatcher, so a picture or
// descriptors left over from the first would show in the second call.
TEST_F(ReplayDispatchTest, FrameSetEntriesCarryNothingOfThePreviousRecord) {
    parameters.options.useInputFrameSets = true;
    cameraIndices = {0, 1};
    ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);

    InputData first = framedRecord({{}, {}}, {0, 1});
    // Gives camera 1 two descriptors and camera 0 none, which the log shows as 2 and -1.
    first.frames[1].descriptors.resize(2);
    dispatcher.dispatch(vio, first);
    // The next record has no picture for camera 1 and no descriptors at all.
    dispatcher.dispatch(vio, framedRecord({{}, {}}, {0}));

    const std::vector<VioCall> calls = log->snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "addFrameSet");
    EXPECT_EQ(calls[0].time, 4.0);
    EXPECT_EQ(calls[0].framePixels, (std::vector<bool>{true, true}));
    EXPECT_EQ(calls[0].frameDescriptors, (std::vector<int>{-1, 2}));
    // Camera 1 has a frame but no picture here. A frame set keeps its entry, without pixels, while
    // the plain stereo input refuses such a record.
    EXPECT_EQ(calls[1].framePixels, (std::vector<bool>{true, false}));
    EXPECT_EQ(calls[1].frameDescriptors, (std::vector<int>{-1, -1}));
}

// The same idea for the internal frame sets, but with the picture of the first camera missing in
// the second record.
TEST_F(ReplayDispatchTest, TrackerFrameSetsShareTheDecodedPictures) {
    parameters.options.useFrameSets = true;
    cameraIndices = {0, 1};
    ReplayDispatcher dispatcher(parameters, cameraIndices, delivery, nullptr, false);
    dispatcher.dispatch(vio, framedRecord({{}, {}}, {0, 1}));
    dispatcher.dispatch(vio, framedRecord({{}, {}}, {1}));
    const std::vector<VioCall> calls = log->snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "addTrackerFrameSet");
    EXPECT_EQ(calls[0].framePixels, (std::vector<bool>{true, true}));
    // The entries stay in camera order: the missing picture leaves its place empty, and camera 1
    // does not move up into it.
    EXPECT_EQ(calls[1].framePixels, (std::vector<bool>{false, true}));
}

} // namespace
