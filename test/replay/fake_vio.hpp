/*
 * Stands in for the engine in replay tests: a call that feeds it data becomes a VioCall in a
 * VioLog, and nothing is computed. The test and the fake share the log through a shared_ptr, so
 * records and callbacks stay readable after the engine is gone. Records are added and read under
 * the log's mutex, as calls may come from another thread than the test's. Buffers and feature
 * arrays belong to the caller, so whatever a record keeps of them is copied before the call
 * returns. In the other direction, a test can invoke the stored callbacks to play the engine's
 * output.
 */
#ifndef VEXOLAN_TEST_REPLAY_FAKE_VIO_HPP
#define VEXOLAN_TEST_REPLAY_FAKE_VIO_HPP

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/internal_api.hpp"
#include "api/visualizations.hpp"
#include "tracker/frame.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "vexolan/input_frame.hpp"

namespace test_support {

// One engine call as the fake saw it.
struct VioCall {
    // Each parameter has a default and the constructor is not explicit, so a method can pass a
    // braced list such as {"addTrigger", t, 0, 0, tag} straight to VioLog::add. The vectors are no
    // parameters: a method that records them builds a named VioCall and fills them in before
    // adding it.
    VioCall(std::string name = "", double time = 0, int width = 0, int height = 0, int tag = 0, int first = -1,
        int second = -1, std::size_t featureCount = 0, vexolan::ColorFormat format = vexolan::ColorFormat::NONE,
        vexolan::ColorFormat secondFormat = vexolan::ColorFormat::NONE)
        : name(std::move(name)), time(time), width(width), height(height), tag(tag), first(first), second(second),
          featureCount(featureCount), format(format), secondFormat(secondFormat) {}

    std::string name;
    double time;
    int width;
    int height;
    // Also 0 where the record leaves the caller's tag out, as addStereoFeatures does.
    int tag;
    // First byte of the first and second pixel buffers; -1 for none.
    int first;
    int second;
    // The count as passed, even if the feature pointer is null and values therefore holds no
    // features. A frame set leaves it at 0.
    std::size_t featureCount;
    // The first and second colour formats of the call.
    vexolan::ColorFormat format;
    vexolan::ColorFormat secondFormat;
    // Per frame of a frame-set call: whether it has pixels, and its descriptor count (-1: no extra data).
    std::vector<bool> framePixels;
    std::vector<int> frameDescriptors;
    // Per frame of a frame-set call: copies of its FREAK descriptor records.
    std::vector<std::vector<vexolan::InputFreakDescriptor>> descriptors;
    // The call's numbers in argument order: sample values, coordinates and
    // covariances, poses, depth scales and sizes, and (id, x, y) per feature;
    // per frame of a frame set its size, format, depth flag and (for a depth
    // frame) depth scale, then its features.
    std::vector<double> values;
    // Copies of the first and second pixel buffers, packed rows; for a frame
    // set, every frame's pixels one after the other.
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> secondPixels;
};

// NONE gives 0, which makes pictureBytes return an empty copy even for a non-null pointer. Formats
// without a case of their own count as 4 bytes.
inline std::size_t bytesPerPixel(vexolan::ColorFormat format) {
    switch (format) {
    case vexolan::ColorFormat::GRAY:
        return 1;
    case vexolan::ColorFormat::GRAY16:
        return 2;
    case vexolan::ColorFormat::RGB:
    case vexolan::ColorFormat::BGR:
        return 3;
    case vexolan::ColorFormat::NONE:
        return 0;
    default:
        return 4;
    }
}

// Packed rows of a caller's picture; empty without pixels.
inline std::vector<std::uint8_t> pictureBytes(const std::uint8_t *data, int width, int height,
    vexolan::ColorFormat format, int stride = 0) {
    std::vector<std::uint8_t> bytes;
    if (!data || width <= 0 || height <= 0) return bytes;
    const std::size_t row = bytesPerPixel(format) * static_cast<std::size_t>(width);
    // A stride of 0 or less means packed rows. Otherwise the padding after each row is skipped: a
    // 4x2 RGB picture with stride 16 has row = 12 and step = 16, so bytes 0 to 11 and 16 to 27 are
    // copied, 24 in all.
    const std::size_t step = stride > 0 ? static_cast<std::size_t>(stride) : row;
    for (int y = 0; y < height; ++y) bytes.insert(bytes.end(), data + step * y, data + step * y + row);
    return bytes;
}

// Three numbers per feature, so feature i starts 3 * i places after the first. A null array adds
// nothing, whatever the count says.
inline void appendFeatures(std::vector<double> &values, const vexolan::MonocularFeature *features, std::size_t count) {
    for (std::size_t i = 0; features && i < count; ++i)
        values.insert(values.end(), {static_cast<double>(features[i].id), features[i].x, features[i].y});
}

inline void appendMatrix(std::vector<double> &values, const vexolan::Vio::Matrix3d &matrix) {
    for (const auto &row : matrix) values.insert(values.end(), row.begin(), row.end());
}

// What a fake engine was asked, kept after the engine is gone.
struct VioLog {
    // Guards calls and destroyed. The callbacks below are plain fields outside it, so they have to
    // be in place before another thread can use them.
    std::mutex mutex;
    std::vector<VioCall> calls;
    bool destroyed = false;
    vexolan::Vio::OutputCallback outputCallback;
    std::function<void(std::shared_ptr<const tracker::FrameSet>)> frameSetCallback;
    // Runs as the engine is destroyed, where a real one writes its last files.
    std::function<void()> onDestroyed;
    // Runs as the engine is closed, where a real one throws what one of its
    // threads kept.
    std::function<void()> onClose;

    void add(VioCall call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy, so a test can walk through it while calls are still being added; a reference
    // would be read outside the lock.
    std::vector<VioCall> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // Takes no lock itself: snapshot() does, and a std::mutex must not be locked twice by one
    // thread.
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
    // The hook runs before the lock is taken, so it may call add() or snapshot() without a
    // deadlock, and destroyed turns true after it has returned. It must not throw, since an
    // exception leaving this destructor ends the program.
    ~FakeVio() override {
        if (log->onDestroyed) log->onDestroyed();
        std::lock_guard<std::mutex> lock(log->mutex);
        log->destroyed = true;
    }

    // Kept in the log and not in the fake, so a test that holds the log can hand outputs to the
    // replay. The call itself leaves no record.
    void setOutputCallback(OutputCallback callback) override { log->outputCallback = std::move(callback); }
    void addAcc(double t, const vexolan::Vector3d &a) override { addValues({"addAcc", t}, {a.x, a.y, a.z}); }
    void addGyro(double t, const vexolan::Vector3d &w) override { addValues({"addGyro", t}, {w.x, w.y, w.z}); }
    void addAltitude(double t, float altitude) override { addValues({"addAltitude", t}, {altitude}); }
    void addGnss(double t, const vexolan::WgsCoordinates &fix, const Matrix3d &covariance) override {
        VioCall call{"addGnss", t};
        call.values = {fix.latitude, fix.longitude, fix.altitude};
        appendMatrix(call.values, covariance);
        log->add(call);
    }
    void addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) override {
        VioCall call{"addVps", t};
        for (const vexolan::CameraRayTo3DMatch &match : matches) {
            // Six numbers per match, the ray before the point, so match i starts at 6 * i. An
            // empty list still leaves a call, with no values.
            call.values.insert(call.values.end(),
                {match.ray.x, match.ray.y, match.ray.z, match.point.x, match.point.y, match.point.z});
        }
        log->add(call);
    }
    void addMonoFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, int tag) override {
        VioCall call{"addMonoFeatures", t, width, height, tag};
        call.featureCount = count;
        appendFeatures(call.values, features, count);
        log->add(call);
    }
    void addMonoFrame(double t, int width, int height, const std::uint8_t *data, vexolan::ColorFormat format,
        int tag) override {
        VioCall call{"addMonoFrame", t, width, height, tag, firstByte(data), -1, 0, format};
        call.pixels = pictureBytes(data, width, height, format);
        log->add(call);
    }
    // Keeps the name and time alone. The unnamed arguments are dropped, so the sizes and tag stay
    // 0 and the first bytes -1, whatever was passed.
    void addStereoFeaturesWithFrames(double t, int, int, const vexolan::StereoFeature *, std::size_t,
        const std::uint8_t *, const std::uint8_t *, vexolan::ColorFormat, int) override {
        log->add({"addStereoFeaturesWithFrames", t});
    }
    void addStereoFeatures(double t, int, int, const vexolan::StereoFeature *, std::size_t, int) override {
        log->add({"addStereoFeatures", t});
    }
    void addStereoFrames(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        vexolan::ColorFormat format, int tag) override {
        VioCall call{"addStereoFrames", t, width, height, tag, firstByte(left), firstByte(right), 0, format};
        call.pixels = pictureBytes(left, width, height, format);
        call.secondPixels = pictureBytes(right, width, height, format);
        log->add(call);
    }
    // The depth picture is the record's first buffer and the first image its second. The second
    // image has no first-byte field; its bytes follow the first image's in secondPixels, so 16x12
    // GRAY images give 192 bytes for one and 384 for both. The depth picture is read at the
    // images' size.
    void addStereoDepthFeatures(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, vexolan::ColorFormat depthFormat, const std::uint8_t *first,
        const std::uint8_t *second, vexolan::ColorFormat imageFormat, double depthScale, int tag) override {
        VioCall call{"addStereoDepthFeatures", t, width, height, tag, firstByte(depth), firstByte(first), count,
            depthFormat, imageFormat};
        call.values = {depthScale};
        appendFeatures(call.values, features, count);
        call.pixels = pictureBytes(depth, width, height, depthFormat);
        call.secondPixels = pictureBytes(first, width, height, imageFormat);
        const std::vector<std::uint8_t> third = pictureBytes(second, width, height, imageFormat);
        call.secondPixels.insert(call.secondPixels.end(), third.begin(), third.end());
        log->add(call);
    }
    // Depth has its own size here, which is needed to read pixels back into rows: values[0] is the
    // scale, [1] and [2] are the depth width and height, and the features follow from [3].
    void addUnalignedStereoDepth(double t, int width, int height, const vexolan::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, vexolan::ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, vexolan::ColorFormat imageFormat, int tag) override {
        VioCall call{"addUnalignedStereoDepth", t, width, height, tag, firstByte(depth), firstByte(image), count,
            depthFormat, imageFormat};
        call.values = {depthScale, static_cast<double>(depthWidth), static_cast<double>(depthHeight)};
        appendFeatures(call.values, features, count);
        call.pixels = pictureBytes(depth, depthWidth, depthHeight, depthFormat);
        call.secondPixels = pictureBytes(image, width, height, imageFormat);
        log->add(call);
    }
    void addRGBDFrameWithDepthSize(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat format,
        vexolan::ColorFormat depthFormat, double depthScale, int tag) override {
        addRGBD("addRGBDFrameWithDepthSize", t, width, height, depthWidth, depthHeight, rgb, depth, format,
            depthFormat, depthScale, tag);
    }
    void addRGBDFrame(double t, int width, int height, const std::uint8_t *rgb, const std::uint8_t *depth,
        vexolan::ColorFormat format, vexolan::ColorFormat depthFormat, double depthScale, int tag) override {
        addRGBD("addRGBDFrame", t, width, height, width, height, rgb, depth, format, depthFormat, depthScale, tag);
    }
    void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat format,
        vexolan::ColorFormat depthFormat, double depthScale, int tag) override {
        addRGBD("addUnalignedRGBDFrame", t, width, height, depthWidth, depthHeight, rgb, depth, format, depthFormat,
            depthScale, tag);
    }
    // Flattens the set into one record. In values a frame takes five numbers and then three per
    // feature, so with 2 features in frame 0, frame 1 starts at 5 + 3 * 2 = 11. Pixels are joined
    // without separators; the sizes and formats in values tell where a frame ends.
    void addFrameSet(const vexolan::InputFrameSet &frameSet) override {
        VioCall call{"addFrameSet", frameSet.time};
        call.tag = frameSet.tag;
        for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
            const vexolan::InputFrame &frame = frameSet.frames[i];
            call.framePixels.push_back(frame.data != nullptr);
            const auto *list = static_cast<const vexolan::InputFreakDescriptorList *>(frame.extraData);
            call.frameDescriptors.push_back(list ? static_cast<int>(list->count) : -1);
            // Added even for a frame without descriptors, which keeps the index equal to the
            // frame's.
            call.descriptors.emplace_back();
            if (list && list->descriptors) {
                call.descriptors.back().assign(list->descriptors, list->descriptors + list->count);
            }
            call.values.insert(call.values.end(), {static_cast<double>(frame.width),
                static_cast<double>(frame.height), static_cast<double>(frame.colorFormat),
                static_cast<double>(frame.hasDepth), frame.hasDepth ? frame.depthScale : 0.0});
            appendFeatures(call.values, frame.features, frame.featureCount);
            // A frame brings its own stride, and the padding is stripped, so padded and packed
            // sources of the same picture compare equal.
            const std::vector<std::uint8_t> bytes =
                pictureBytes(frame.data, frame.width, frame.height, frame.colorFormat, frame.stride);
            call.pixels.insert(call.pixels.end(), bytes.begin(), bytes.end());
        }
        log->add(call);
    }
    void addTrigger(double t, int tag) override { log->add({"addTrigger", t, 0, 0, tag}); }
    // values holds the position at 0 to 2, the orientation as x, y, z, w at 3 to 6, then the
    // covariance, with the orientation variance last.
    void addAbsolutePose(const vexolan::Pose &pose, const Matrix3d &covariance, double orientationVariance) override {
        VioCall call{"addAbsolutePose", pose.time};
        call.values = {pose.position.x, pose.position.y, pose.position.z, pose.orientation.x, pose.orientation.y,
            pose.orientation.z, pose.orientation.w};
        appendMatrix(call.values, covariance);
        call.values.push_back(orientationVariance);
        log->add(call);
    }
    // "POSE" is the engine's own kind, so that its trails can be read; the others are not drawn here.
    std::shared_ptr<vexolan::Visualization> createVisualization(const std::string &kind) override {
        visualizationKinds.push_back(kind);
        if (kind == "POSE") return std::make_shared<api::VisualizationPose>(this);
        return nullptr;
    }

    void addLidar(const util::LidarSample &scan) override { log->add({"addLidar", scan.time}); }
    // Records whether each frame has a picture but copies no pixels. The frame pointers are
    // dereferenced, so none may be null.
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override {
        VioCall call{"addTrackerFrameSet", frameSet.time};
        call.tag = frameSet.tag;
        for (const auto &frame : frameSet.frames) call.framePixels.push_back(frame->bitmap != nullptr);
        log->add(call);
    }
    void setFrameSetCallback(const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
        log->frameSetCallback = callback;
    }
    // Ignored without a record, like the other methods here with an empty body, so names() does
    // not show such calls.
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
    // Leaves no record. An exception from the hook passes on to the caller, so a test can play an
    // engine that fails on closing.
    void close() override {
        if (log->onClose) log->onClose();
    }
    void glCleanup() override { log->add({"glCleanup"}); }
    void lockBiases() override { log->add({"lockBiases"}); }
    void conditionOnLastPose() override { log->add({"conditionOnLastPose"}); }
    util::GnssConverter *getGnssConverter() override { return gnssConverter.get(); }
    void visualizeCovariance(cv::Mat &, bool) override {}
    void setDebugData(const api::DisplaySettings &settings) override { displaySettings = settings; }
    api_visualization_helpers::VisualizationHelper *getVisualizationHelper() override { return nullptr; }
    void recordJsonString(const std::string &) override {}
    void recordJson(const nlohmann::json &) override {}

    // The visualisation kinds asked for, and the last display settings given.
    std::vector<std::string> visualizationKinds;
    // Like visualizationKinds, this lives in the fake and not in the log: it has to be read before
    // the fake is destroyed, and the mutex does not cover it.
    api::DisplaySettings displaySettings;

private:
    void addValues(VioCall call, std::vector<double> values) {
        call.values = std::move(values);
        log->add(std::move(call));
    }
    // Shared by the three RGB-D calls, which differ in name and in where the depth size comes
    // from. The colour picture is the first buffer and depth the second, the reverse of the depth
    // calls that take features.
    void addRGBD(const char *name, double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat format,
        vexolan::ColorFormat depthFormat, double depthScale, int tag) {
        VioCall call{name, t, width, height, tag, firstByte(rgb), firstByte(depth), 0, format, depthFormat};
        call.values = {depthScale, static_cast<double>(depthWidth), static_cast<double>(depthHeight)};
        call.pixels = pictureBytes(rgb, width, height, format);
        call.secondPixels = pictureBytes(depth, depthWidth, depthHeight, depthFormat);
        log->add(call);
    }

    std::shared_ptr<VioLog> log;
    std::unique_ptr<util::GnssConverter> gnssConverter = util::GnssConverter::build();
};

} // namespace test_support

#endif
