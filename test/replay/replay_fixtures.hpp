#ifndef VEXOLAN_TEST_REPLAY_REPLAY_FIXTURES_HPP
#define VEXOLAN_TEST_REPLAY_REPLAY_FIXTURES_HPP

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/builder_data.hpp"
#include "replay/internal_replay.hpp"
#include "test/replay/fake_vio.hpp"
#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/format.hpp"

namespace test_support {

// A calibration of `cameras` pinhole cameras of 32x24 pixels.
inline std::string calibrationJson(int cameras = 2) {
    std::string list;
    for (int i = 0; i < cameras; ++i) {
        if (i > 0) list += ",";
        list += R"({"model":"pinhole","focalLengthX":30,"focalLengthY":30,"principalPointX":16,)"
                R"("principalPointY":12,"imageWidth":32,"imageHeight":24,)"
                R"("imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    }
    return R"({"cameras":[)" + list + "]}";
}

inline std::string gyroLine(double t) {
    return util::format(R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":%.6f})", t);
}

inline std::string accLine(double t) {
    return util::format(R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.81]},"time":%.6f})", t);
}

// A frames line with one 32x24 entry per camera in the given colour format, and
// `extra` JSON members added to every entry.
inline std::string frameLine(int number, double t, int cameras, const std::string &colorFormat = "gray",
    const std::string &extra = "") {
    std::string entries;
    for (int i = 0; i < cameras; ++i) {
        if (i > 0) entries += ",";
        entries += util::format(R"({"cameraInd":%d,"colorFormat":"%s","width":32,"height":24,"time":%.6f%s})", i,
            colorFormat.c_str(), t, extra.c_str());
    }
    return util::format(R"({"frames":[%s],"number":%d,"time":%.6f})", entries.c_str(), number, t);
}

// Image folders for `cameras` cameras with `count` frames each: camera c's
// pictures are grey 32x24 with every pixel 10 × (c + 1).
inline void writeImageFolders(const TemporaryFolder &folder, int cameras, int count) {
    for (int c = 0; c < cameras; ++c) {
        for (int k = 0; k < count; ++k) {
            writePng(util::format("%s/frames%d/%08d.png", folder.path().c_str(), c + 1, k),
                cv::Mat(24, 32, CV_8UC1, cv::Scalar(10 * (c + 1))));
        }
    }
}

// A replay over a fake engine whose calls end up in `log`.
struct FakeReplay {
    std::shared_ptr<VioLog> log = std::make_shared<VioLog>();
    std::unique_ptr<InternalReplay> replay;
    // Settings the engine was made from, as the factory saw them.
    std::shared_ptr<CommandLineParameters> parameters;
    std::string configurationYaml;
};

// The replay builder over a fresh Vio builder, its engine a fake writing to `log`.
inline vexolan::Replay::Builder fakeReplayBuilder(const std::string &folder, FakeReplay &fake) {
    auto vioSettings = std::make_shared<api::BuilderData>();
    vexolan::Replay::Builder builder = vexolan::Replay::builder(folder, vexolan::Vio::Builder(vioSettings));
    auto &data = static_cast<ReplayBuilderData &>(*builder.data);
    std::shared_ptr<VioLog> log = fake.log;
    data.vioFactory = [log, &fake](vexolan::Vio::Builder &vioBuilder) -> std::unique_ptr<api::InternalAPI> {
        auto &settings = static_cast<api::BuilderData &>(*vioBuilder.data);
        fake.parameters = settings.presetParameters;
        fake.configurationYaml = settings.configurationYaml;
        return std::make_unique<FakeVio>(log);
    };
    return builder;
}

inline api::BuilderData &vioSettings(vexolan::Replay::Builder &builder) {
    return static_cast<api::BuilderData &>(*static_cast<ReplayBuilderData &>(*builder.data).vioBuilder.data);
}

// Builds the replay; `configure` may change the settings first.
template <class Configure>
FakeReplay buildFakeReplay(const std::string &folder, Configure configure) {
    FakeReplay fake;
    vexolan::Replay::Builder builder = fakeReplayBuilder(folder, fake);
    configure(builder);
    std::unique_ptr<vexolan::Replay> replay = builder.build();
    fake.replay.reset(static_cast<InternalReplay *>(replay.release()));
    return fake;
}

inline FakeReplay buildFakeReplay(const std::string &folder) {
    return buildFakeReplay(folder, [](vexolan::Replay::Builder &) {});
}

} // namespace test_support

#endif
