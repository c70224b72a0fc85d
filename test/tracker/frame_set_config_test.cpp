/*
 * Tests how FrameSetConfig::configure() turns a frame set into camera records, overlap rectangles
 * and tracking roles, and how it treats the sets that follow. The tests describe frames with
 * FrameSpec, let fill() build them, call configure() and read back the roles, records or per-frame
 * values. The first call decides the roles; later calls on the same configuration may add cameras
 * or change sizes, but a set that breaks a decided role ends the process. Expected overlaps come
 * from tables for the fixed modes and from pinhole geometry for the automatic one.
 */
#include "tracker/frame_set_config.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "util/parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_fixtures::greyBitmap;
using test_fixtures::opaqueHandle;
using tracker::Frame;
using tracker::FrameDescriptorKind;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;
using Roles = FrameSetConfig::Roles;
using Indices = std::vector<std::size_t>;

// Matrices are looked up by camera index. The sets configured with this list have at most three
// frames, so six entries leave room to spare.
const std::vector<Eigen::Matrix4d> IDENTITIES(6, Eigen::Matrix4d::Identity());

// What one frame of a test set carries.
struct FrameSpec {
    // Test cases fill these fields by position, as in {false, true, false, -1, true}, so
    // reordering them would silently change the cases.
    bool colour = true;
    bool depth = false;
    bool primary = false;
    // -1 means no partner; 0 cannot serve for that, as it is the index of a real frame.
    int partner = -1;
    // Adds a single feature, which is enough to make a depth frame the depth features frame.
    bool features = false;
};

FrameSpec colour() { return {}; }
FrameSpec depthOnly() { return {false, true}; }

// Fills the set with frames as specified, 64x48 unless given; frames without images get an own size.
void fill(FrameSet &frameSet, const std::vector<FrameSpec> &specs, const Indices &images = {}, int width = 64,
    int height = 48) {
    frameSet.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        Frame &frame = *frameSet.frames[i];
        frame.clear();
        if (specs[i].colour) frame.bitmap = greyBitmap(width, height);
        if (specs[i].depth) frame.depthBitmap = test_fixtures::depthBitmap(width, height);
        // Without pixels and without a size, configure() would end the process for a camera it has
        // no record of yet.
        if (!specs[i].colour && !specs[i].depth) {
            frame.setWidth(width);
            frame.setHeight(height);
        }
        // Flag and partner are written even when they are defaults, because configure() compares
        // both with what it recorded for the camera on earlier calls.
        frame.setPrimary(specs[i].primary);
        frame.setPartnerIndex(specs[i].partner);
        if (specs[i].features) frame.features.push_back({1, 2, 3});
    }
    // Prepared images from an earlier call are dropped first, so just the indices listed in images
    // hold one afterwards.
    frameSet.images = {};
    for (std::size_t i : images) frameSet.images[i] = opaqueHandle<tracker::Image>();
}

// Mode 1 leaves the cameras without overlaps. The role tests then need no lens models, which
// fill() does not provide.
odometry::Parameters noOverlaps() {
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 1;
    return parameters;
}

// Starts from default Roles and lets the callback write what differs. A case thus lists the roles
// it expects, and the remaining fields are checked against their defaults.
Roles roles(const std::function<void(Roles &)> &set) {
    Roles r;
    set(r);
    return r;
}

// Compares field by field so that a failure names the role that differs, with the case name added
// by the trace. A field added to Roles needs a line here, or a difference in it goes unnoticed.
void expectRoles(const Roles &a, const Roles &e, const std::string &name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(a.hasTrackingFrames, e.hasTrackingFrames);
    EXPECT_EQ(a.trackingFrames, e.trackingFrames);
    EXPECT_EQ(a.hasPrimaryFrames, e.hasPrimaryFrames);
    EXPECT_EQ(a.primaryFrames, e.primaryFrames);
    EXPECT_EQ(a.hasSecondaryFrames, e.hasSecondaryFrames);
    EXPECT_EQ(a.secondaryFrames, e.secondaryFrames);
    EXPECT_EQ(a.hasDepthFrames, e.hasDepthFrames);
    EXPECT_EQ(a.depthFrames, e.depthFrames);
    EXPECT_EQ(a.hasRgbdPair, e.hasRgbdPair);
    EXPECT_EQ(a.rgbdColorFrame, e.rgbdColorFrame);
    EXPECT_EQ(a.rgbdDepthFrame, e.rgbdDepthFrame);
    EXPECT_EQ(a.hasAlignedDepthFrame, e.hasAlignedDepthFrame);
    EXPECT_EQ(a.alignedDepthFrame, e.alignedDepthFrame);
    EXPECT_EQ(a.hasDepthFeaturesFrame, e.hasDepthFeaturesFrame);
    EXPECT_EQ(a.depthFeaturesFrame, e.depthFeaturesFrame);
    EXPECT_EQ(a.hasImageFrames, e.hasImageFrames);
    EXPECT_EQ(a.imageFrames, e.imageFrames);
    EXPECT_EQ(a.descriptorKind, e.descriptorKind);
    EXPECT_EQ(a.descriptorFrames, e.descriptorFrames);
}

// Each case runs the first configure() of a fresh configuration and checks two results: the roles,
// and the list from getFramesToTrack(). The two can differ: a set may have no tracking frames in
// its roles and still give frames to track.
TEST(FrameSetConfigTest, RolesFollowTheFramesOfTheFirstSet) {
    struct Case {
        const char *name;
        std::vector<FrameSpec> frames;
        Indices images;
        // Left empty by cases that keep the parameters from noOverlaps(); the loop tests it before
        // calling, as an empty std::function throws when called.
        std::function<void(odometry::TrackerParameters &)> tweak;
        Roles expected;
        // Indices into the frame set, in the order getFramesToTrack() must return them.
        Indices framesToTrack;
    };
    // By position: colour, no depth, primary, partner 0. This matches an undistorted copy that was
    // appended for frame 0.
    const FrameSpec copyOfFirst{true, false, true, 0};
    const std::vector<Case> cases = {
        {"one secondary frame", {colour()}, {}, {}, roles([](Roles &r) {
             r.hasTrackingFrames = true;
             r.trackingFrames = {0};
             r.hasSecondaryFrames = true;
             r.secondaryFrames = {0};
             // The colour index is set even though no depth frame exists and hasRgbdPair stays
             // false. Code that reads rgbdColorFrame has to check the flag first.
             r.rgbdColorFrame = 0;
         }),
            {0}},
        {"undistorted copy stands in for its source", {colour(), copyOfFirst}, {}, {}, roles([](Roles &r) {
             r.hasTrackingFrames = true;
             // The copy replaces its source in trackingFrames, but the source is still listed as a
             // secondary frame.
             r.trackingFrames = {1};
             r.hasPrimaryFrames = true;
             r.primaryFrames = {1};
             r.hasSecondaryFrames = true;
             r.secondaryFrames = {0};
             r.rgbdColorFrame = 0;
         }),
            {1}},
        {"stereo pair of secondaries", {colour(), colour()}, {}, {}, roles([](Roles &r) {
             r.hasTrackingFrames = true;
             r.trackingFrames = {0, 1};
             r.hasSecondaryFrames = true;
             r.secondaryFrames = {0, 1};
             r.rgbdColorFrame = 0;
         }),
            {0, 1}},
        {"colour frame and depth frame", {colour(), {false, true, false, -1, true}}, {0}, {}, roles([](Roles &r) {
             // depthFrames lists frame 0, the colour side, while frame 1, which carries the depth
             // bitmap, appears as rgbdDepthFrame and, having features, as depthFeaturesFrame. No
             // tracking or secondary frames are expected, yet frame 0 is still the one to track.
             r.hasDepthFrames = true;
             r.depthFrames = {0};
             r.hasRgbdPair = true;
             r.rgbdColorFrame = 0;
             r.rgbdDepthFrame = 1;
             r.hasDepthFeaturesFrame = true;
             r.depthFeaturesFrame = 1;
             r.hasImageFrames = true;
             r.imageFrames = {0};
         }),
            {0}},
        {"colour and depth on one frame", {{true, true}}, {0}, {}, roles([](Roles &r) {
             r.hasDepthFrames = true;
             r.depthFrames = {0};
             // Depth in the same frame as colour makes an aligned frame instead of a pair, so
             // hasRgbdPair and both of its indices keep their defaults.
             r.hasAlignedDepthFrame = true;
             r.alignedDepthFrame = 0;
             r.hasImageFrames = true;
             r.imageFrames = {0};
         }),
            {0}},
        {"prepared images without pixels", {{false}, {false}}, {0, 1}, {}, roles([](Roles &r) {
             // Frames without pixels get no tracking role, but their prepared images make them
             // image frames, and as such they are tracked.
             r.hasImageFrames = true;
             r.imageFrames = {0, 1};
         }),
            {0, 1}},
        {"ORB wins over FREAK", {colour(), colour()}, {},
            [](odometry::TrackerParameters &t) {
                // Both FREAK switches are on as well. The configuration holds a single descriptor
                // kind, so one of them has to win.
                t.orbDescriptors = true;
                t.computeFreakDescriptors = true;
                t.recordedFreakDescriptors = true;
            },
            roles([](Roles &r) {
                r.hasTrackingFrames = true;
                r.trackingFrames = {0, 1};
                r.hasSecondaryFrames = true;
                r.secondaryFrames = {0, 1};
                r.rgbdColorFrame = 0;
                r.descriptorKind = FrameDescriptorKind::ORB;
                r.descriptorFrames = {0, 1};
            }),
            {0, 1}},
        {"FREAK descriptor frames are tracked over the tracking frames", {colour(), copyOfFirst}, {},
            [](odometry::TrackerParameters &t) { t.recordedFreakDescriptors = true; }, roles([](Roles &r) {
                r.hasTrackingFrames = true;
                r.trackingFrames = {1};
                r.hasPrimaryFrames = true;
                r.primaryFrames = {1};
                r.hasSecondaryFrames = true;
                r.secondaryFrames = {0};
                r.rgbdColorFrame = 0;
                r.descriptorKind = FrameDescriptorKind::FREAK;
                // The source, frame 0, is a descriptor frame alongside its copy. That is why
                // getFramesToTrack() returns both frames here, while trackingFrames holds just the
                // copy.
                r.descriptorFrames = {0, 1};
            }),
            {0, 1}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = noOverlaps();
        if (c.tweak) c.tweak(parameters.tracker);
        // Roles are decided once and then kept, so reusing a configuration would carry one case's
        // roles into the next.
        const auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::build());
        FrameSet frameSet;
        fill(frameSet, c.frames, c.images);
        frameSet.config = config;
        config->configure(frameSet, IDENTITIES, {}, parameters);
        expectRoles(config->getRoles(), c.expected, c.name);
        std::vector<const Frame *> toTrack;
        frameSet.getFramesToTrack(toTrack);
        // Stops the test on a length mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(toTrack.size(), c.framesToTrack.size()) << c.name;
        for (std::size_t i = 0; i < toTrack.size(); ++i) {
            EXPECT_EQ(toTrack[i], frameSet.frames[c.framesToTrack[i]].get()) << c.name;
        }
        EXPECT_EQ(frameSet.getDescriptorKind(), static_cast<int>(c.expected.descriptorKind)) << c.name;
    }
}

// Follows each value to its source. A frame's own matrix comes before the calibration's, its own
// size before that of its pixels, and the recorded size serves a later frame that has neither.
TEST(FrameSetConfigTest, RecordsTakeSizesMatricesAndTimingFromFramesAndCalibration) {
    const auto config = FrameSetConfig::build();
    FrameSet frameSet;
    fill(frameSet, {colour(), depthOnly(), {false}});
    // 640x480 differs from the 64x48 that fill() uses, so these numbers can only have come from
    // the frame itself.
    frameSet.frames[2]->setWidth(640);
    frameSet.frames[2]->setHeight(480);
    Eigen::Matrix4d own = Eigen::Matrix4d::Zero();
    // One entry other than zero is enough for the matrix to count as the frame's own and take
    // precedence over calibration[1].
    own(3, 3) = 1;
    frameSet.frames[1]->setCameraMatrix(own);
    // The factors 2, 3 and 4 make it possible to tell which entry a camera received.
    std::vector<Eigen::Matrix4d> calibration = {2 * Eigen::Matrix4d::Identity(), 3 * Eigen::Matrix4d::Identity(),
        4 * Eigen::Matrix4d::Identity()};
    // One timing entry is given for three cameras. Camera 0 takes it and camera 1 falls back to
    // time 0 and leftToRight false, so the timing list may be short where the matrix list may not.
    config->configure(frameSet, calibration, {{0.02, true}}, noOverlaps());

    const auto &cameras = config->getCameras();
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(frameSet.frames[0]->getImageWidth(), 64);
    EXPECT_EQ(frameSet.frames[1]->getImageHeight(), 48);
    EXPECT_EQ(frameSet.frames[2]->getImageWidth(), 640);
    EXPECT_EQ(frameSet.frames[2]->getImageHeight(), 480);
    EXPECT_EQ(frameSet.frames[2]->getCameraIndex(), 2);
    EXPECT_EQ(frameSet.frames[0]->getCameraMatrix(), calibration[0]);
    EXPECT_EQ(frameSet.frames[1]->getCameraMatrix(), own);
    EXPECT_EQ(frameSet.frames[0]->getRollingShutter().time, 0.02);
    EXPECT_TRUE(frameSet.frames[0]->getRollingShutter().leftToRight);
    EXPECT_EQ(frameSet.frames[1]->getRollingShutter().time, 0);
    EXPECT_FALSE(frameSet.frames[1]->getRollingShutter().leftToRight);

    // A later frame without pixels or size keeps the camera's size; the frame's own size overrides pixels.
    fill(frameSet, {colour(), depthOnly(), {false}});
    // A width of 0 marks the size as missing. Camera 2 already has a record, so its 640 is kept;
    // for a new camera the same frame would be fatal.
    frameSet.frames[2]->setWidth(0);
    frameSet.frames[0]->setWidth(32);
    frameSet.frames[0]->setHeight(16);
    config->configure(frameSet, calibration, {}, noOverlaps());
    EXPECT_EQ(frameSet.frames[2]->getImageWidth(), 640);
    EXPECT_EQ(frameSet.frames[0]->getImageWidth(), 32);
    EXPECT_EQ(frameSet.frames[0]->getImageHeight(), 16);

    // A new camera without its own matrix needs the calibration's.
    fill(frameSet, {colour(), depthOnly(), {false}, colour()});
    // The calibration has entries 0 to 2, so looking up the fourth camera at index 3 throws.
    EXPECT_THAT([&] { config->configure(frameSet, calibration, {}, noOverlaps()); },
        testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
}

// The roles belong to the first set: a third colour frame gets a record and overlaps but enters
// neither trackingFrames nor secondaryFrames.
TEST(FrameSetConfigTest, ANewCameraAddsARecordAndJoinsNoDecidedRole) {
    const auto config = FrameSetConfig::build();
    FrameSet frameSet;
    fill(frameSet, {colour(), colour()});
    odometry::Parameters parameters;
    // Mode 2 gives a camera one overlap with each other camera, so the counts are easy to predict:
    // one with two cameras, two with three.
    parameters.tracker.stereoOverlapMode = 2;
    config->configure(frameSet, IDENTITIES, {}, parameters);
    // The address is kept to show that adding a camera does not move the earlier records, so
    // pointers to them stay usable.
    const FrameSetConfig::CameraRecord *first = &config->getCameras()[0];
    // A snapshot is needed because configure() changes config in place.
    const auto before = FrameSetConfig::clone(*config);

    // The same shape again changes nothing.
    fill(frameSet, {colour(), colour()});
    config->configure(frameSet, IDENTITIES, {}, parameters);
    EXPECT_TRUE(config->equals(*before));

    fill(frameSet, {colour(), colour(), colour()});
    config->configure(frameSet, IDENTITIES, {}, parameters);
    ASSERT_EQ(config->getCameras().size(), 3u);
    EXPECT_EQ(&config->getCameras()[0], first);
    EXPECT_FALSE(config->equals(*before));
    expectRoles(config->getRoles(), before->getRoles(), "roles after a new camera");
    // Its overlaps were computed against both earlier cameras.
    EXPECT_EQ(config->getCameras()[2].overlaps.size(), 2u);
    // Adding a camera also extends the earlier records: camera 0 had one overlap and now has a
    // second, with camera 2.
    EXPECT_EQ(config->getCameras()[0].overlaps.size(), 2u);
}

// Here the rectangles follow from mode, fraction and image size, as the frames have no lens
// models. Mode 1 yields none, mode 2 gives the whole image for any two cameras, and mode 3 pairs
// cameras 0 and 1, with a strip at the left of the first and at the right of the second. Mode 0
// gives the same strips for a fraction of 0.25.
TEST(FrameSetConfigTest, FixedOverlapModes) {
    struct Case {
        const char *name;
        int mode;
        // 0 yields no overlaps even in modes 2 and 3, and 1 yields the whole image. A negative
        // value in mode 3 counts as unusable and also gives the whole image.
        float fraction;
        int cameras;
        // The outer index is the camera, the inner one its overlaps in order. A rectangle reads
        // camera, otherCamera, x0, y0, x1, y1, in pixels.
        std::vector<std::vector<OverlapRect>> expected;
        // Comes last so that cases with the usual width can leave it out.
        int width = 64;
    };
    const float w = 64, h = 48;
    // A strip is fraction times width: 0.25 * 640 = 160, so camera 0 gets columns 0 to 160 and
    // camera 1 gets 640 - 160 = 480 to 640. At width 64 the strip is 16 wide and the second one
    // starts at 48.
    const std::vector<Case> cases = {
        {"pairs with a quarter", 3, 0.25f, 2, {{{0, 1, 0, 0, 160, h}}, {{1, 0, 480, 0, 640, h}}}, 640},
        {"pairs with a quarter, narrow", 3, 0.25f, 2, {{{0, 1, 0, 0, 16, h}}, {{1, 0, 48, 0, w, h}}}},
        {"pairs without a usable fraction take the whole image", 3, -1, 2, {{{0, 1, 0, 0, w, h}}, {{1, 0, 0, 0, w, h}}}},
        {"an odd camera out gets nothing", 3, 0.5f, 3, {{{0, 1, 0, 0, 32, h}}, {{1, 0, 32, 0, w, h}}, {}}},
        {"full overlap", 2, 0.25f, 3,
            {{{0, 1, 0, 0, w, h}, {0, 2, 0, 0, w, h}}, {{1, 0, 0, 0, w, h}, {1, 2, 0, 0, w, h}},
                {{2, 0, 0, 0, w, h}, {2, 1, 0, 0, w, h}}}},
        {"fraction 1 is full overlap in any mode", 0, 1, 2, {{{0, 1, 0, 0, w, h}}, {{1, 0, 0, 0, w, h}}}},
        {"consecutive pairs from the first camera", 0, 0.25f, 3, {{{0, 1, 0, 0, 16, h}}, {{1, 0, 48, 0, w, h}}, {}}},
        {"no overlap", 1, 0.5f, 2, {{}, {}}},
        {"fraction 0, automatic", 0, 0, 2, {{}, {}}},
        {"fraction 0, full", 2, 0, 2, {{}, {}}},
        {"fraction 0, pairs", 3, 0, 2, {{}, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.stereoOverlapMode = c.mode;
        parameters.tracker.stereoOverlapFraction = c.fraction;
        const auto config = FrameSetConfig::build();
        FrameSet frameSet;
        fill(frameSet, std::vector<FrameSpec>(c.cameras, colour()), {}, c.width, 48);
        config->configure(frameSet, IDENTITIES, {}, parameters);
        for (int i = 0; i < c.cameras; ++i) {
            const auto &actual = config->getCameras()[i].overlaps;
            // The sizes must agree before the loop indexes both lists with k.
            ASSERT_EQ(actual.size(), c.expected[i].size()) << "camera " << i;
            for (std::size_t k = 0; k < actual.size(); ++k) {
                const OverlapRect &a = actual[k];
                const OverlapRect &e = c.expected[i][k];
                EXPECT_EQ(a.camera, e.camera);
                EXPECT_EQ(a.otherCamera, e.otherCamera);
                // Exact comparison works because the fractions 0.25 and 0.5 times these widths are
                // whole numbers that a float holds exactly.
                EXPECT_EQ(a.x0, e.x0);
                EXPECT_EQ(a.y0, e.y0);
                EXPECT_EQ(a.x1, e.x1);
                EXPECT_EQ(a.y1, e.y1);
            }
        }
    }
}

TEST(FrameSetConfigTest, AutomaticOverlapsComeFromTheCameraGeometry) {
    // Two parallel cameras 0.1 m apart: at 50 m the second sees almost all of the first's image.
    const auto config = FrameSetConfig::build();
    FrameSet frameSet;
    fill(frameSet, {colour(), colour(), colour()});
    frameSet.frames[0]->camera = test_fixtures::pinhole(60, 64, 48);
    frameSet.frames[1]->camera = test_fixtures::pinhole(60, 64, 48);
    std::vector<Eigen::Matrix4d> imuToCameras = IDENTITIES;
    // The IMU origin lies at x = -0.1 in camera 1, which puts that camera 0.1 m to the right of
    // camera 0.
    imuToCameras[1](0, 3) = -0.1;
    // The default parameters leave the overlaps to be worked out from the lens models and
    // matrices.
    config->configure(frameSet, imuToCameras, {}, odometry::Parameters());
    const auto &cameras = config->getCameras();
    ASSERT_EQ(cameras[0].overlaps.size(), 1u);
    ASSERT_EQ(cameras[1].overlaps.size(), 1u);
    // Frame 2 has no lens model, so nothing projects into or out of it.
    EXPECT_TRUE(cameras[2].overlaps.empty());
    // The edge midpoints are projected 50 m along their rays; the baseline
    // shifts them by focal * baseline / depth = 6 / z pixels.
    const double zLeft = 50 / Eigen::Vector3d(-31.5 / 60, 0.5 / 60, 1).norm();
    // The principal point of a 64x48 pinhole is (31.5, 23.5), so the right edge's midpoint (64,
    // 24) has the ray (32.5 / 60, 0.5 / 60, 1). Its length is about 1.137, which gives z = 43.96
    // and a shift of 0.136 pixels. The left edge, with -31.5, gives z = 44.27.
    const double zRight = 50 / Eigen::Vector3d(32.5 / 60, 0.5 / 60, 1).norm();
    // Camera 0's left edge lands left of column 0 in camera 1, outside, so x0 stays at the border.
    const OverlapRect &inOne = cameras[0].overlaps[0];
    EXPECT_EQ(inOne.camera, 0u);
    EXPECT_EQ(inOne.otherCamera, 1u);
    EXPECT_EQ(inOne.x0, 0);
    // Points move left when seen from the camera further right, so the right edge lands at 64 -
    // 0.136 = 63.864.
    EXPECT_NEAR(inOne.x1, 64 - 6 / zRight, 1e-4);
    // The baseline is horizontal, so rows do not move; the tolerance covers rounding from
    // projecting out and back.
    EXPECT_NEAR(inOne.y0, 0, 1e-4);
    EXPECT_NEAR(inOne.y1, 48, 1e-4);
    const OverlapRect &inZero = cameras[1].overlaps[0];
    EXPECT_EQ(inZero.camera, 1u);
    EXPECT_EQ(inZero.otherCamera, 0u);
    // In the other direction points move right: camera 1's left edge lands at column 0.136 of
    // camera 0. Its right edge falls beyond column 64, so x1 stays exactly at the border.
    EXPECT_NEAR(inZero.x0, 6 / zLeft, 1e-4);
    EXPECT_EQ(inZero.x1, 64);
}

TEST(FrameSetConfigTest, EqualsComparesEverythingAndCloneCopiesDeeply) {
    const auto config = FrameSetConfig::build();
    FrameSet frameSet;
    fill(frameSet, {colour(), colour()});
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 2;
    config->configure(frameSet, IDENTITIES, {{0.01, false}}, parameters);
    const auto copy = FrameSetConfig::clone(*config);
    EXPECT_TRUE(config->equals(*copy));
    EXPECT_TRUE(copy->equals(*config));
    EXPECT_FALSE(FrameSetConfig::build()->equals(*config));

    // The copy is independent: adding a camera to it changes only it.
    FrameSet larger;
    fill(larger, {colour(), colour(), colour()});
    // The third camera also adds overlaps to the first two records. If the clone shared its
    // records with config, these changes would show up there.
    copy->configure(larger, IDENTITIES, {}, parameters);
    EXPECT_FALSE(config->equals(*copy));
    EXPECT_EQ(config->getCameras().size(), 2u);

    // Role setters count as well.
    const auto other = FrameSetConfig::clone(*config);
    other->setDepthFeaturesFrame(1);
    EXPECT_FALSE(config->equals(*other));

    // Floats compare with ==, so a NaN entry makes a configuration unequal to itself.
    FrameSet nanSet;
    fill(nanSet, {colour()});
    Eigen::Matrix4d nanMatrix = Eigen::Matrix4d::Identity();
    nanMatrix(0, 3) = std::numeric_limits<double>::quiet_NaN();
    // Set on the frame because its own matrix takes precedence over the identity from the
    // calibration; this is how the NaN gets into the record that equals() compares.
    nanSet.frames[0]->setCameraMatrix(nanMatrix);
    const auto withNan = FrameSetConfig::build();
    withNan->configure(nanSet, IDENTITIES, {}, parameters);
    EXPECT_FALSE(withNan->equals(*withNan));
}

// A case configures once, then changes the frames or the roles, and expects the next configure()
// to end the process. The change runs in the test process; the fatal call runs in the child that
// EXPECT_DEATH starts.
TEST(FrameSetConfigDeathTest, FramesThatNoLongerMatchTheConfigurationAreFatal) {
    struct Case {
        const char *name;
        std::vector<FrameSpec> first;
        Indices firstImages;
        // Receives the configuration too, since two cases leave the frames alone and instead
        // assign a role to a frame without pixels.
        std::function<void(FrameSet &, FrameSetConfig &)> change;
        // A regular expression, so a literal dot needs escaping. The loop puts the common prefix
        // in front of it.
        const char *message;
        // False where the very first configure() has to fail, as a recorded size would otherwise
        // stand in for the missing one.
        bool configuredBefore = true;
    };
    // The starting set decides which check is reached. The colour and depth cases list a prepared
    // image because such sets get no tracking frames, as the role test shows; removing the bitmap
    // then trips the check for the pair and not the one for tracking frames.
    const std::vector<Case> cases = {
        {"own size 0 without pixels", {{false}}, {},
            [](FrameSet &s, FrameSetConfig &) { s.frames[0]->setWidth(0); }, "Missing bitmaps and frame dimensions in Frame\\.",
            false},
        {"fewer frames than records", {colour(), colour()}, {}, [](FrameSet &s, FrameSetConfig &) { s.resize(1); },
            "x:493"},
        {"tracking frame without pixels", {colour()}, {},
            [](FrameSet &s, FrameSetConfig &) { s.frames[0]->bitmap.reset(); }, "x:627"},
        {"primary frame without pixels", {colour(), {false}}, {},
            [](FrameSet &, FrameSetConfig &c) { c.setPrimaryFrames({1}); }, "x:632"},
        {"secondary frame without pixels", {colour(), {false}}, {},
            [](FrameSet &, FrameSetConfig &c) { c.setSecondaryFrames({0, 1}); }, "x:637"},
        {"colour frame of the pair without pixels", {colour(), depthOnly()}, {0},
            [](FrameSet &s, FrameSetConfig &) { s.frames[0]->bitmap.reset(); }, "x:641"},
        {"depth frame of the pair without depth", {colour(), depthOnly()}, {0},
            [](FrameSet &s, FrameSetConfig &) { s.frames[1]->depthBitmap.reset(); }, "x:642"},
        {"aligned frame without depth", {{true, true}}, {0},
            [](FrameSet &s, FrameSetConfig &) { s.frames[0]->depthBitmap.reset(); }, "x:646"},
        {"image frame without its prepared image", {{false}}, {0},
            [](FrameSet &s, FrameSetConfig &) { s.images[0].reset(); }, "x:649"},
        {"primary flag changed", {colour(), colour()}, {},
            [](FrameSet &s, FrameSetConfig &) { s.frames[1]->setPrimary(true); }, "x:654"},
        {"partner changed", {colour(), colour()}, {},
            [](FrameSet &s, FrameSetConfig &) { s.frames[1]->setPartnerIndex(0); }, "x:655"},
        {"related cameras changed", {colour(), colour()}, {},
            [](FrameSet &s, FrameSetConfig &) { s.frames[0]->setRelatedCameras({1}); }, "x:656"},
    };
    for (const Case &c : cases) {
        const auto config = FrameSetConfig::build();
        FrameSet frameSet;
        fill(frameSet, c.first, c.firstImages);
        if (c.configuredBefore) config->configure(frameSet, IDENTITIES, {}, noOverlaps());
        c.change(frameSet, *config);
        EXPECT_DEATH(config->configure(frameSet, IDENTITIES, {}, noOverlaps()), std::string("Vexolan ERROR: ") + c.message)
            << c.name;
    }
}

} // namespace
