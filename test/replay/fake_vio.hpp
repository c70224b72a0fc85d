#ifndef VEXOLAN_TEST_REPLAY_FAKE_VIO_HPP
#define VEXOLAN_TEST_REPLAY_FAKE_VIO_HPP

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/internal_api.hpp"
#include "tracker/frame.hpp"
#include "util/lidar_sample.hpp"

namespace test_support {

// One engine call as the fake saw it.
struct VioCall {
    VioCall(std::string name = "", double time = 0, int width = 0, int height = 0, int tag = 0, int first = -1,
        int second = -1, std::size_t featureCount = 0, vexolan::ColorFormat format = vexolan::ColorFormat::NONE,
        vexolan::ColorFormat secondFormat = vexolan::ColorFormat::NONE)
        : name(std::move(name)), time(time), width(width), height(height), tag(tag), first(first), second(second),
          featureCount(featureCount), format(format), secondFormat(secondFormat) {}

    std::string name;
    double time;
    int width;
    int height;
    int tag;
    // First byte of the first and second pixel buffers; -1 for none.
    int first;
    int second;
    std::size_t featureCount;
    // The first and second colour formats of the call.
    vexolan::ColorFormat format;
    vexolan::ColorFormat secondFormat;
    // Per frame of a frame-set call: whether it has pixels, and its descriptor count (-1: no extra data).
    std::vector<bool> framePixels;
    std::vector<int> frameDescriptors;
};

// What a fake engine was asked, kept after the engine is gone.
struct VioLog {
    std::mutex mutex;
    std::vector<VioCall> calls;
    bool destroyed = false;
    vexolan::Vio::OutputCallback outputCallback;
    std::function<void(std::shared_ptr<const tracker::FrameSet>)> frameSetCallback;

    void add(VioCall call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<VioCall> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const VioCall &call : snapshot()) result.push_back(call.name);
        return result;
    }
};

inline int firstByte(const std::uint8_t *data) { return data ? data[0] : -1; }

// An engine that only writes down what it is given.
class FakeVio : public api::InternalAPI {
public:
    explicit FakeVio(std::shared_ptr<VioLog> log) : log(std::move(log)) {}
    ~FakeVio() override {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->destroyed = true;
    }

    void setOutputCallback(OutputCallback callback) override { log->outputCallback = std::move(callback); }
    void addAcc(double t, const vexolan::Vector3d &) override { log->add({"addAcc", t}); }
    void addGyro(double t, const vexolan::Vector3d &) override { log->add({"addGyro", t}); }
    void addAltitude(double t, float) override { log->add({"addAltitude", t}); }
    void addGnss(double t, const vexolan::WgsCoordinates &, const Matrix3d &) override { log->add({"addGnss", t}); }
    void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &) override { log->add({"addVps", t}); }
    void addMonoFeatures(double t, int width, int height, const vexolan::MonocularFeature *, std::size_t count,
        int tag) override {
        VioCall call{"addMonoFeatures", t, width, height, tag};
        call.featureCount = count;
        log->add(call);
    }
    void addMonoFrame(double t, int width, int height, const std::uint8_t *data, vexolan::ColorFormat format,
        int tag) override {
        log->add({"addMonoFrame", t, width, height, tag, firstByte(data), -1, 0, format});
    }
    void addStereoFeaturesWithFrames(double t, int, int, const vexolan::StereoFeature *, std::size_t,
        const std::uint8_t *, const std::uint8_t *, vexolan::ColorFormat, int) override {
        log->add({"addStereoFeaturesWithFrames", t});
    }
    void addStereoFeatures(double t, int, int, const vexolan::StereoFeature *, std::size_t, int) override {
        log->add({"addStereoFeatures", t});
    }
    void addStereoFrames(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        vexolan::ColorFormat format, int tag) override {
        log->add({"addStereoFrames", t, width, height, tag, firstByte(left), firstByte(right), 0, format});
    }
    void addStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *,
        std::size_t count, const std::uint8_t *depth, vexolan::ColorFormat depthFormat, const std::uint8_t *first,
        const std::uint8_t *second, vexolan::ColorFormat imageFormat, double, int tag) override {
        log->add({"addStereoDepthFeatures", t, width, height, tag, firstByte(depth), firstByte(first), count,
            depthFormat, imageFormat});
    }
    void addUnalignedStereoDepth(double t, int width, int height, const vexolan::MonocularFeature *,
        std::size_t count, int, int, const std::uint8_t *depth, vexolan::ColorFormat depthFormat, double,
        const std::uint8_t *image, vexolan::ColorFormat imageFormat, int tag) override {
        log->add({"addUnalignedStereoDepth", t, width, height, tag, firstByte(depth), firstByte(image), count,
            depthFormat, imageFormat});
    }
    void addRGBDFrameWithDepthSize(double t, int width, int height, int, int, const std::uint8_t *rgb,
        const std::uint8_t *depth, vexolan::ColorFormat format, vexolan::ColorFormat depthFormat, double,
        int tag) override {
        log->add({"addRGBDFrameWithDepthSize", t, width, height, tag, firstByte(rgb), firstByte(depth), 0, format,
            depthFormat});
    }
    void addRGBDFrame(double t, int, int, const std::uint8_t *, const std::uint8_t *, vexolan::ColorFormat,
        vexolan::ColorFormat, double, int) override {
        log->add({"addRGBDFrame", t});
    }
    void addUnalignedRGBDFrame(double t, int width, int height, int, int, const std::uint8_t *rgb,
        const std::uint8_t *depth, vexolan::ColorFormat format, vexolan::ColorFormat depthFormat, double,
        int tag) override {
        log->add({"addUnalignedRGBDFrame", t, width, height, tag, firstByte(rgb), firstByte(depth), 0, format,
            depthFormat});
    }
    void addFrameSet(const vexolan::InputFrameSet &frameSet) override {
        VioCall call{"addFrameSet", frameSet.time};
        call.tag = frameSet.tag;
        for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
            const vexolan::InputFrame &frame = frameSet.frames[i];
            call.framePixels.push_back(frame.data != nullptr);
            const auto *list = static_cast<const vexolan::InputFreakDescriptorList *>(frame.extraData);
            call.frameDescriptors.push_back(list ? static_cast<int>(list->count) : -1);
        }
        log->add(call);
    }
    void addTrigger(double t, int tag) override { log->add({"addTrigger", t, 0, 0, tag}); }
    void addAbsolutePose(const vexolan::Pose &pose, const Matrix3d &, double) override {
        log->add({"addAbsolutePose", pose.time});
    }
    std::shared_ptr<vexolan::Visualization> createVisualization(const std::string &) override { return nullptr; }

    void addLidar(const util::LidarSample &scan) override { log->add({"addLidar", scan.time}); }
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override {
        VioCall call{"addTrackerFrameSet", frameSet.time};
        call.tag = frameSet.tag;
        for (const auto &frame : frameSet.frames) call.framePixels.push_back(frame->bitmap != nullptr);
        log->add(call);
    }
    void setFrameSetCallback(const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
        log->frameSetCallback = callback;
    }
    void connectDebugAPI(odometry::DebugAPI &) override {}
    void addStereoBitmaps(double leftTime, double, const api::CameraParameters *, const api::CameraParameters *,
        vexolan::ColorFormat, int, util::Bitmap *, util::Bitmap *) override {
        log->add({"addStereoBitmaps", leftTime});
    }
    void addStereoBitmapsWithFocalLengths(double leftTime, double, double, double, vexolan::ColorFormat, int,
        util::Bitmap *, util::Bitmap *) override {
        log->add({"addStereoBitmapsWithFocalLengths", leftTime});
    }
    void addFrameWithIntrinsics(double t, const api::CameraParameters &, int width, int height,
        const std::uint8_t *data, vexolan::ColorFormat format, int tag) override {
        log->add({"addFrameWithIntrinsics", t, width, height, tag, firstByte(data), -1, 0, format});
    }
    void glCleanup() override { log->add({"glCleanup"}); }
    void lockBiases() override { log->add({"lockBiases"}); }
    void conditionOnLastPose() override { log->add({"conditionOnLastPose"}); }
    util::GnssConverter *getGnssConverter() override { return nullptr; }
    void recordJsonString(const std::string &) override {}
    void recordJson(const nlohmann::json &) override {}

private:
    std::shared_ptr<VioLog> log;
};

} // namespace test_support

#endif
