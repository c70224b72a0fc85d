/*
 * Proves that a recorded session replays as the same engine calls. Each session feeds identical
 * inputs to a fake engine, which logs them directly, and to a recording engine that writes a
 * folder; the folder is then replayed into a second fake, and the two logs are compared call by
 * call. Colour pictures come back as red, green, blue, so the expected calls are converted before
 * the comparison. A lossless encoder must match exactly, while a lossy one only has to stay close
 * on average.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/command_line_parameters.hpp"
#include "test/replay/fake_vio.hpp"
#include "test/replay/replay_fixtures.hpp"
#include "vexolan/vio.hpp"

namespace {

using test_support::FakeVio;
using test_support::TemporaryFolder;
using test_support::VioCall;
using test_support::VioLog;
using vexolan::ColorFormat;

// The calibrations' principal point of 16, 12 is the centre of this size, so change them together.
constexpr int width = 32;
constexpr int height = 24;

// A textured picture of the size and format: smooth gradients with a moving
// pattern, different per frame k and camera c, as a camera would give.
std::vector<std::uint8_t> picture(int w, int h, ColorFormat format, int k, int c, int stride = 0) {
    // A stride counts bytes per row and may exceed the pixels' own bytes; the surplus stays zero.
    // Without one, rows are packed tightly.
    const std::size_t channels = test_support::bytesPerPixel(format);
    const std::size_t row = stride > 0 ? static_cast<std::size_t>(stride) : channels * w;
    std::vector<std::uint8_t> bytes(row * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (std::size_t ch = 0; ch < channels; ++ch) {
                // The sine part lies between 60 and 180 and the fourth channel adds 60, so the
                // result stays within 60 to 240 and the cast to a byte cannot wrap. Channels lie
                // 20 apart, so swapping red and blue shifts both by 40 and fails the exact
                // comparison.
                const double value = 120 + 60 * std::sin(0.3 * x + 0.2 * y + 0.5 * k + c) + 20.0 * ch;
                bytes[row * y + channels * x + ch] = static_cast<std::uint8_t>(std::lround(value));
            }
        }
    }
    return bytes;
}

std::vector<std::uint8_t> depthPicture(int w, int h, int k) {
    std::vector<std::uint16_t> depth(static_cast<std::size_t>(w) * h);
    // The largest value, at the last pixel of a 32 by 24 picture in frame 5, is 500 + 37 * 767 +
    // 5000 = 33879, which fits 16 bits. Values above 255 make both bytes of a pixel matter.
    for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<std::uint16_t>(500 + 37 * i + 1000 * k);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    // Copies the bytes in the machine's own order, since depth dies on return.
    return std::vector<std::uint8_t>(bytes, bytes + 2 * depth.size());
}

// One camera entry per size, in order; only the image size differs between entries.
std::string calibration(const std::vector<std::pair<int, int>> &sizes) {
    std::string list;
    for (const auto &size : sizes) {
        if (!list.empty()) list += ",";
        list += R"({"model":"pinhole","focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12,)"
                R"("imageWidth":)" + std::to_string(size.first) + R"(,"imageHeight":)" + std::to_string(size.second) +
                R"(,"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    }
    return R"({"cameras":[)" + list + "]}";
}

// Every kind of sample input, at times around t.
void feedSamples(vexolan::Vio &vio, double t, int k) {
    // Times rise within the call, up to t + 0.006, and the caller adds its frame at t + 0.01. With
    // frames 1/30 s apart, the whole session is therefore in time order, which matters because the
    // logs are compared by position.
    vio.addGyro(t, {0.1 * k, -0.2, 0.3});
    vio.addAcc(t + 0.001, {0.0, 1e-5 * k, 9.81});
    // Of the six frames, only 0 and 3 carry these slower inputs.
    if (k % 3 == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Frame 0 has an unknown vertical variance, given as NaN, and frame 3 has 9.0, so both
        // forms must survive the recording. The tiny latitude step of 1e-7 shows up any loss of
        // digits.
        vio.addGnss(t + 0.002, {60.1 + 1e-7 * k, 24.9, 12.5}, {{{4.0, 0.5, 0.0}, {0.5, 1.0, 0.0}, {0.0, 0.0, k ? 9.0 : nan}}});
        vio.addAltitude(t + 0.003, 0.1f * k);
        vio.addVps(t + 0.004, {{{0.1, 0.2, 1.0}, {1.0, 2.0, 3.0 + k}}});
        vexolan::Pose pose;
        pose.time = t + 0.005;
        pose.position = {1.0, -2.0, 0.5 * k};
        pose.orientation = {0.0, 0.0, 0.6, 0.8};
        vio.addAbsolutePose(pose, {{{0.01, 0, 0}, {0, 0.02, 0}, {0, 0, 0.03}}}, 0.001);
        vio.addTrigger(t + 0.006, k + 1);
    }
}

// One kind of input to record and replay: the rig, its settings and the function that feeds a
// frame. The two flags affect the replay only, not the recording.
struct Session {
    const char *name;
    std::string calibration;
    std::string configuration;
    // Feeds frame k with tag k at time t.
    std::function<void(vexolan::Vio &, double, int)> frame;
    bool inputFrameSets = false;
    // The replay reads the recorded FREAK descriptor files.
    bool recordedDescriptors = false;
};

// FREAK features of camera c in frame k: bytes, positions and levels differ
// per feature, the level spans 0 to 255 and the value's bytes form no number
// in particular. The flag byte is set but the recording does not keep it.
std::vector<vexolan::InputFreakDescriptor> freakFeatures(int k, int c) {
    // Between two and four features, so the count changes from frame to frame: camera 0 has 2, 3,
    // 4 and then 2 again, and camera 1 runs one step ahead.
    std::vector<vexolan::InputFreakDescriptor> features(static_cast<std::size_t>(2 + (k + c) % 3));
    for (std::size_t i = 0; i < features.size(); ++i) {
        vexolan::InputFreakDescriptor &f = features[i];
        // Stays at 67 or below for six frames and two cameras, so 255 - n further down cannot go
        // negative.
        const int n = static_cast<int>(i) + 7 * k + 31 * c;
        for (int b = 0; b < 64; ++b) f.descriptor[b] = static_cast<std::uint8_t>(n * 67 + b * 13);
        // Positions stay inside the 32 by 24 picture: x reaches at most about 29.76 and y starts
        // at 23.875 and falls. The small terms in k and c need nearly full float precision to
        // survive.
        f.x = 0.5f + 3.25f * static_cast<float>(n % 10) + 1e-3f * static_cast<float>(k);
        f.y = 23.875f - 1.5f * static_cast<float>(i) - 1e-4f * static_cast<float>(c);
        const std::uint8_t value[4] = {static_cast<std::uint8_t>(n), 0xff, 0x80, static_cast<std::uint8_t>(255 - n)};
        std::copy(value, value + 4, f.value);
        f.flag = 1;
        // The first feature gets 255, the top of the byte range; others wrap, as for n = 8, where
        // 296 becomes 40.
        f.level = (i == 0 ? 255 : 37 * n) % 256;
    }
    return features;
}

// The call as the replay gives it back: pictures of colour streams are red,
// green, blue; aligned RGB-D frames carry their depth size.
VioCall asReplayed(VioCall call) {
    auto toRgb = [](std::vector<std::uint8_t> &bytes, ColorFormat format) {
        const bool blueFirst = format == ColorFormat::BGR || format == ColorFormat::BGRA;
        const std::size_t channels = test_support::bytesPerPixel(format);
        // Grey and 16-bit depth pictures have fewer than three bytes per pixel and keep their
        // bytes.
        if (channels < 3) return;
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i + channels <= bytes.size(); i += channels) {
            // A BGRA pixel 10, 20, 30, 40 becomes 30, 20, 10; the alpha byte is dropped.
            rgb.insert(rgb.end(), {bytes[i + (blueFirst ? 2 : 0)], bytes[i + 1], bytes[i + (blueFirst ? 0 : 2)]});
        }
        bytes = rgb;
    };
    auto rgbName = [](ColorFormat format) {
        return test_support::bytesPerPixel(format) >= 3 && format != ColorFormat::FLOAT32 ? ColorFormat::RGB : format;
    };
    // The new name still contains RGBD, so the branch for colour pictures below catches it.
    if (call.name == "addRGBDFrame") call.name = "addRGBDFrameWithDepthSize";
    // Here the colour pictures are in secondPixels and the depth is in pixels, so only the second
    // set is converted.
    if (call.name == "addStereoDepthFeatures") {
        toRgb(call.secondPixels, call.secondFormat);
        call.secondFormat = rgbName(call.secondFormat);
    } else if (call.name.find("RGBD") != std::string::npos || call.name == "addMonoFrame" ||
               call.name == "addStereoFrames") {
        toRgb(call.pixels, call.format);
        // Both stereo pictures share call.format, so they must be converted before the next line
        // overwrites it; otherwise BGR pictures would be taken for RGB and keep their order.
        if (call.name == "addStereoFrames") toRgb(call.secondPixels, call.format);
        call.format = rgbName(call.format);
    } else if (call.name == "addUnalignedStereoDepth") {
        toRgb(call.secondPixels, call.secondFormat);
        call.secondFormat = rgbName(call.secondFormat);
    }
    return call;
}

bool sameValues(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // NaN never equals itself, so the NaN variance sent by feedSamples needs its own test. All
        // other values must match without tolerance.
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    }
    return true;
}

void expectSameCalls(const std::vector<VioCall> &expected, const std::vector<VioCall> &replayed) {
    // The sizes must agree before anything is indexed by position. An ASSERT leaves only this
    // function, not the test that called it.
    ASSERT_EQ(expected.size(), replayed.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Only the expected side is converted; the replayed call is taken as it came.
        const VioCall want = asReplayed(expected[i]);
        const VioCall &got = replayed[i];
        SCOPED_TRACE("call " + std::to_string(i) + " " + want.name);
        // A different name means the sequences have slipped, so the comparison ends here rather
        // than reporting every field of unrelated calls.
        ASSERT_EQ(got.name, want.name);
        EXPECT_EQ(got.time, want.time);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.tag, want.tag);
        EXPECT_EQ(got.featureCount, want.featureCount);
        EXPECT_EQ(got.format, want.format);
        EXPECT_EQ(got.secondFormat, want.secondFormat);
        EXPECT_TRUE(sameValues(got.values, want.values));
        // Compared as a plain truth value, so a mismatch does not print whole pictures.
        EXPECT_TRUE(got.pixels == want.pixels);
        EXPECT_TRUE(got.secondPixels == want.secondPixels);
        EXPECT_EQ(got.framePixels, want.framePixels);
        EXPECT_EQ(got.frameDescriptors, want.frameDescriptors);
        ASSERT_EQ(got.descriptors.size(), want.descriptors.size());
        for (std::size_t f = 0; f < want.descriptors.size(); ++f) {
            ASSERT_EQ(got.descriptors[f].size(), want.descriptors[f].size()) << "frame " << f;
            for (std::size_t d = 0; d < want.descriptors[f].size(); ++d) {
                const vexolan::InputFreakDescriptor &a = got.descriptors[f][d];
                const vexolan::InputFreakDescriptor &b = want.descriptors[f][d];
                SCOPED_TRACE("frame " + std::to_string(f) + " descriptor " + std::to_string(d));
                // The descriptor's flag is left out of these checks because the recording does not
                // keep it.
                EXPECT_TRUE(std::equal(a.descriptor, a.descriptor + 64, b.descriptor));
                EXPECT_EQ(a.x, b.x);
                EXPECT_EQ(a.y, b.y);
                EXPECT_TRUE(std::equal(a.value, a.value + 4, b.value));
                EXPECT_EQ(a.level, b.level);
            }
        }
    }
}

// Records the session with a recording-only engine, replays the folder into a
// fake engine and returns what the fake was given and what the inputs were.
void recordAndReplay(const Session &session, const std::string &encoder, std::vector<VioCall> &expected,
    std::vector<VioCall> &replayed) {
    // Declared first, so it outlives both the recording engine and the replay that use a path
    // inside it.
    TemporaryFolder folder("vexolan_round_trip");
    const std::string recording = folder.at("recording");
    auto expectedLog = std::make_shared<VioLog>();
    {
        FakeVio direct(expectedLog);
        std::unique_ptr<vexolan::Vio> vio = vexolan::Vio::builder()
                                                .setCalibrationJSON(session.calibration)
                                                .setConfigurationYAML(session.configuration + "\nvideoEncoderOptions: " + encoder)
                                                .setRecordingFolder(recording)
                                                .setRecordingOnly(true)
                                                .build();
        for (int k = 0; k < 6; ++k) {
            const double t = 1.0 + k / 30.0;
            // Both engines get the same t and k, so times can later be compared exactly. The cast
            // is needed because a braced list in a for loop must hold a single pointer type.
            for (vexolan::Vio *target : {static_cast<vexolan::Vio *>(&direct), vio.get()}) {
                feedSamples(*target, t, k);
                session.frame(*target, t + 0.01, k);
            }
        }
    }
    expected = expectedLog->snapshot();

    // The callback adjusts the builder before the replay is built. It installs fresh parameters
    // and then sets the two session flags in them.
    test_support::FakeReplay fake = test_support::buildFakeReplay(recording, [&](vexolan::Replay::Builder &builder) {
        auto &data = static_cast<ReplayBuilderData &>(*builder.data);
        data.parameters = std::make_shared<CommandLineParameters>();
        data.parameters->options.useInputFrameSets = session.inputFrameSets;
        data.parameters->parameters.tracker.recordedFreakDescriptors = session.recordedDescriptors;
    });
    fake.replay->runReplay();
    // Taken only after runReplay() has returned, so that the log holds the whole run.
    replayed = fake.log->snapshot();
}

// The order matters: the lossless suite picks sessions by index, and the encoder test takes index
// 2, the grey stereo session. Add new ones at the end and extend the suite's range.
std::vector<Session> sessions() {
    const std::string one = calibration({{width, height}});
    const std::string two = calibration({{width, height}, {width, height}});
    const std::string three = calibration({{width, height}, {width, height}, {width, height}});
    // The second size matches the 16 by 12 depth picture fed by the unaligned session.
    const std::string unalignedRig = calibration({{width, height}, {16, 12}});
    // The lambdas capture this array by value, so each has its own copy after sessions() returns.
    // The coordinates are exact binary fractions.
    const vexolan::MonocularFeature features[] = {{4, 1.5f, 2.25f}, {9, 30.0f, 0.125f}};
    return {
        {"mono RGB", one, "useStereo: false",
            [](vexolan::Vio &vio, double t, int k) {
                // The picture lives only until the lambda returns, so an engine that needs it
                // later must have copied it by then.
                const auto pixels = picture(width, height, ColorFormat::RGB, k, 0);
                vio.addMonoFrame(t, width, height, pixels.data(), ColorFormat::RGB, k);
            }},
        {"mono BGR", one, "useStereo: false",
            [](vexolan::Vio &vio, double t, int k) {
                const auto pixels = picture(width, height, ColorFormat::BGR, k, 0);
                vio.addMonoFrame(t, width, height, pixels.data(), ColorFormat::BGR, k);
            }},
        {"stereo grey", two, "useStereo: true",
            [](vexolan::Vio &vio, double t, int k) {
                const auto left = picture(width, height, ColorFormat::GRAY, k, 0);
                const auto right = picture(width, height, ColorFormat::GRAY, k, 1);
                vio.addStereoFrames(t, width, height, left.data(), right.data(), ColorFormat::GRAY, k);
            }},
        {"aligned RGB-D", two, "useStereo: true",
            [](vexolan::Vio &vio, double t, int k) {
                // Starts with four channels, so the comparison also covers the dropped alpha.
                const auto color = picture(width, height, ColorFormat::RGBA, k, 0);
                const auto depth = depthPicture(width, height, k);
                vio.addRGBDFrame(t, width, height, color.data(), depth.data(), ColorFormat::RGBA, ColorFormat::GRAY16,
                    0.001, k);
            }},
        {"unaligned RGB-D", unalignedRig, "useStereo: true",
            [](vexolan::Vio &vio, double t, int k) {
                const auto color = picture(width, height, ColorFormat::BGRA, k, 0);
                const auto depth = depthPicture(16, 12, k);
                vio.addUnalignedRGBDFrame(t, width, height, 16, 12, color.data(), depth.data(), ColorFormat::BGRA,
                    ColorFormat::GRAY16, 0.25, k);
            }},
        {"depth features", three, "useStereo: true",
            [features](vexolan::Vio &vio, double t, int k) {
                const auto depth = depthPicture(width, height, k);
                const auto first = picture(width, height, ColorFormat::RGB, k, 1);
                const auto second = picture(width, height, ColorFormat::RGB, k, 2);
                vio.addStereoDepthFeatures(t, width, height, features, 2, depth.data(), ColorFormat::GRAY16,
                    first.data(), second.data(), ColorFormat::RGB, 0.002, k);
            }},
        {"mono features", one, "useStereo: false",
            [features](vexolan::Vio &vio, double t, int k) {
                // Even frames carry one feature and odd frames two, so a fixed count in the
                // recording would be noticed.
                vio.addMonoFeatures(t, width, height, features, k % 2 ? 2 : 1, k);
            }},
        {"frame set", two, "useStereo: true",
            [features](vexolan::Vio &vio, double t, int k) {
                // Padded rows on the first camera: the recording keeps the pixels only.
                const int stride = width + 8;
                // Each row takes 40 bytes, 32 pixels and 8 zeros, so a reader that ignored the
                // stride would shift every row after the first.
                const auto left = picture(width, height, ColorFormat::GRAY, k, 0, stride);
                const auto right = picture(width, height, ColorFormat::GRAY, k, 1);
                vexolan::InputFrame frames[2] = {};
                frames[0] = {left.data(), width, height, stride, ColorFormat::GRAY, false, 1.0f, features, 2, nullptr, 0};
                // The second camera gets only the second feature, so mixing up the two cameras'
                // features would show. Its stride of 0 goes with tightly packed rows.
                frames[1] = {right.data(), width, height, 0, ColorFormat::GRAY, false, 1.0f, features + 1, 1, nullptr, 0};
                vio.addFrameSet({frames, 2, t, k});
            },
            true},
        {"frame set with FREAK descriptors", two, "useStereo: true",
            [](vexolan::Vio &vio, double t, int k) {
                const auto left = picture(width, height, ColorFormat::GRAY, k, 0);
                const auto right = picture(width, height, ColorFormat::GRAY, k, 1);
                // The lists below only point into these vectors, so the vectors must stay alive
                // until addFrameSet() returns. In frame 0 the left camera has 2 features and the
                // right 3.
                const std::vector<vexolan::InputFreakDescriptor> leftFeatures = freakFeatures(k, 0);
                const std::vector<vexolan::InputFreakDescriptor> rightFeatures = freakFeatures(k, 1);
                const vexolan::InputFreakDescriptorList lists[2] = {
                    {leftFeatures.data(), leftFeatures.size()}, {rightFeatures.data(), rightFeatures.size()}};
                vexolan::InputFrame frames[2] = {};
                for (int c = 0; c < 2; ++c) {
                    // Plain features are null with a count of 0; the descriptors come through the
                    // pointer to the camera's own list.
                    frames[c] = {(c ? right : left).data(), width, height, 0, ColorFormat::GRAY, false, 1.0f, nullptr,
                        0, &lists[c], vexolan::InputFrame::FREAK_DESCRIPTORS};
                }
                vio.addFrameSet({frames, 2, t, k});
            },
            true, true},
    };
}

// One case per input kind, so that the kinds run in parallel.
class LosslessRoundTripTest : public testing::TestWithParam<std::size_t> {};

TEST_P(LosslessRoundTripTest, ReplaysEveryCallExactly) {
    // Kept in a local because session below refers into it.
    const std::vector<Session> all = sessions();
    ASSERT_LT(GetParam(), all.size());
    const Session &session = all[GetParam()];
    SCOPED_TRACE(session.name);
    std::vector<VioCall> expected, replayed;
    // FFV1 is a lossless codec, so pictures can be required to match byte for byte.
    recordAndReplay(session, "ffv1", expected, replayed);
    expectSameCalls(expected, replayed);
}

// The upper end is exclusive, giving indices 0 to 8 for the nine sessions. A session added without
// raising it would not be run, while an index past the list fails the size check in the test.
INSTANTIATE_TEST_SUITE_P(InputKinds, LosslessRoundTripTest, testing::Range<std::size_t>(0, 9));

TEST(RecordingRoundTripTest, DefaultEncoderKeepsPicturesWithinTwoGreyLevels) {
    // Copies the session, since the list returned by sessions() is gone after this line.
    const Session session = sessions()[2];
    std::vector<VioCall> expected, replayed;
    recordAndReplay(session, "libx264 -crf 15", expected, replayed);
    ASSERT_EQ(expected.size(), replayed.size());
    double error = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Samples between the frames carry no pictures and are skipped.
        if (expected[i].name != "addStereoFrames") continue;
        ASSERT_EQ(replayed[i].name, "addStereoFrames");
        // Lossy grey streams come back as red, green, blue.
        const std::vector<std::uint8_t> *pairs[][2] = {{&expected[i].pixels, &replayed[i].pixels},
            {&expected[i].secondPixels, &replayed[i].secondPixels}};
        for (const auto &pair : pairs) {
            const std::vector<std::uint8_t> &grey = *pair[0];
            const std::vector<std::uint8_t> &rgb = *pair[1];
            ASSERT_EQ(rgb.size(), 3 * grey.size());
            // Three replayed bytes belong to each grey pixel: bytes 15, 16 and 17 are all compared
            // with grey pixel 5.
            for (std::size_t p = 0; p < rgb.size(); ++p) error += std::abs(int(rgb[p]) - int(grey[p / 3]));
            count += rgb.size();
        }
    }
    // Without any stereo frames the mean would be 0 divided by 0. Six frames of two pictures give
    // 6 * 2 * 2304 = 27648 compared bytes.
    ASSERT_GT(count, 0u);
    // The limit applies to the mean over all bytes, so single pixels may differ by more.
    EXPECT_LT(error / count, 2.0);
}

} // namespace
