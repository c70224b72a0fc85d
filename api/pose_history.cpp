/*
 * Keeps time-stamped pose trails by integer source type, together with the styles and view state
 * used to draw them. Outputs are appended one by one to trail 0, and to trail 2 when they have a
 * global position, while reference trails are replaced whole or appended to. Growth of trail 0
 * drives the trimming of all the others. Readers get copies, so a drawing can work on them while
 * new outputs arrive.
 */
#include "api/pose_history.hpp"

#include <mutex>
#include <stdexcept>

#include "util/gnss_converter.hpp"
#include "vexolan/output.hpp"

namespace api {
namespace {

// The own trail is trimmed by this many poses once it reaches trimLength.
constexpr std::size_t trimCount = 200;
// Reaching 7501 poses leaves 7301, so a trim comes once in 200 outputs instead of at each one.
constexpr std::size_t trimLength = 7501;

const char *const missingKey = "invalid map<K, T> key";

// Types missing from the table, such as 3 and 4, get no style: setEnabled throws for them and
// isEnabled answers false. The rows leave enabled at its default, so the listed trails start out
// shown.
std::map<int, PoseTrailStyle> defaultStyles() {
    struct Row {
        int type;
        const char *name;
        std::array<double, 4> colour;
    };
    const Row rows[] = {
        {0, "Our", {0, 0, 255, 0}},
        {1, "Ground truth", {255, 165, 0, 0}},
        {2, "Our ENU", {0, 0, 0, 0}},
        {5, "External", {0, 255, 0, 0}},
        {6, "Our prev", {110, 110, 140, 0}},
        {7, "GPS", {170, 0, 0, 0}},
        {8, "RTK-GPS", {255, 255, 255, 0}},
        {9, "Altitude", {0, 255, 0, 0}},
        {10, "VPS", {0, 0, 0, 0}},
        {11, "External", {0, 255, 0, 0}},
        {12, "External", {0, 255, 0, 0}},
        {13, "External", {0, 255, 0, 0}},
        {14, "External", {0, 255, 0, 0}},
        {15, "Varjo", {255, 128, 0, 0}},
        {16, "VIVE tracker", {255, 255, 255, 0}},
        {17, "robot", {0, 255, 0, 0}},
        {18, "External", {0, 255, 0, 0}},
        {19, "Unknown", {255, 255, 255, 0}},
    };
    std::map<int, PoseTrailStyle> styles;
    for (const Row &row : rows) {
        PoseTrailStyle style;
        style.colour = row.colour;
        style.name = row.name;
        styles[row.type] = style;
    }
    return styles;
}

// The all-zero quaternion marks a pose without orientation; the pose view tests for it and draws a
// circle with no heading.
vexolan::Pose positionOnly(double time, const Eigen::Vector3d &position) {
    vexolan::Pose pose;
    pose.time = time;
    pose.position = {position.x(), position.y(), position.z()};
    pose.orientation = {0, 0, 0, 0};
    return pose;
}

class PoseHistoryHandlerImpl : public PoseHistoryHandler {
public:
    PoseHistoryHandlerImpl() {
        settings.styles = defaultStyles();
        // Makes the own trail exist from the start, since the pose view reads entry 0 with at(),
        // which throws on a missing key.
        poseTrails[0];
    }

    void setEnabled(int type, bool value) override {
        if (type == 11) {
            for (int member : {11, 5, 13, 12}) style(member).enabled = value;
        } else {
            style(type).enabled = value;
        }
    }

    bool isEnabled(int type) override {
        const auto found = settings.styles.find(type);
        return found != settings.styles.end() && found->second.enabled;
    }

    bool isSecondaryEnabled(int type) override {
        const auto found = settings.styles.find(type);
        return found != settings.styles.end() && found->second.secondary;
    }

    // Keeps the low byte, so 257 becomes 1.
    void setMode(int mode) override { settings.viewMode = static_cast<std::uint8_t>(mode & 0xff); }

    void setTrail(int type, const std::vector<vexolan::Pose> &poses) override {
        std::lock_guard<std::mutex> lock(mutex);
        poseTrails[type] = poses;
    }

    void addPoses(int type, const std::vector<GnssFix> &fixes, util::GnssConverter &converter) override {
        if (type != 7 && type != 8) return;
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<vexolan::Pose> trail;
        trail.reserve(fixes.size());
        for (const GnssFix &fix : fixes) {
            const Eigen::Matrix3d covariance = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(
                fix.covariance.data());
            const double accuracy = util::horizontalUncertainty(covariance);
            trail.push_back(positionOnly(fix.time, converter.wgsToEnu(fix.coordinates, accuracy, -1)));
        }
        // Built aside and moved in last, so the old trail survives if a conversion throws.
        poseTrails[type] = std::move(trail);
    }

    std::vector<vexolan::Pose> getTrail(int type) override {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = poseTrails.find(type);
        return found == poseTrails.end() ? std::vector<vexolan::Pose>() : found->second;
    }

    void addPose(const vexolan::Pose &pose) override { append(5, pose); }
    void addTrail13Pose(const vexolan::Pose &pose) override { append(13, pose); }
    void addTrail12Pose(const vexolan::Pose &pose) override { append(12, pose); }

    void addOutput(const vexolan::VioOutput &output, util::GnssConverter &converter) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<vexolan::Pose> &own = poseTrails[0];
        own.push_back(output.pose);
        if (own.size() >= trimLength) {
            // Time of the first pose that stays, read before the erase shifts the indices.
            const double cut = own[trimCount].time;
            own.erase(own.begin(), own.begin() + trimCount);
            for (auto &[type, trail] : poseTrails) {
                if (type == 0) continue;
                // A trail that never reaches the cut stays whole.
                for (std::size_t i = 0; i < trail.size(); ++i) {
                    // With a cut at 40 s and poses at 39, 39.9 and 40.1 s, i is 2 and the first
                    // two are erased; with i = 0 nothing goes. This expects the trail in time
                    // order.
                    if (trail[i].time >= cut) {
                        trail.erase(trail.begin(), trail.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                }
            }
        }
        if (output.globalPose) {
            const Eigen::Vector3d local = converter.wgsToEnu(output.globalPose->coordinates, 1.0, -1);
            // Stamped with the time of the own pose, so the entries of trails 0 and 2 match in
            // time. The push is direct because append would lock the held mutex again.
            poseTrails[2].push_back(positionOnly(output.pose.time, local));
        }
    }

    std::map<int, std::vector<vexolan::Pose>> getTrails() override {
        std::lock_guard<std::mutex> lock(mutex);
        return poseTrails;
    }

    PoseTrailDisplaySettings getDisplaySettings() override {
        std::lock_guard<std::mutex> lock(mutex);
        return settings;
    }

    void setDisplaySettings(const PoseTrailDisplaySettings &given) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (&given != &settings) settings.styles = given.styles;
        settings.viewFlag = given.viewFlag;
        settings.viewMode = given.viewMode;
    }

private:
    // Looks up without inserting, so an unknown type cannot gain an empty style by being switched.
    PoseTrailStyle &style(int type) {
        const auto found = settings.styles.find(type);
        if (found == settings.styles.end()) throw std::out_of_range(missingKey);
        return found->second;
    }

    void append(int type, const vexolan::Pose &pose) {
        std::lock_guard<std::mutex> lock(mutex);
        poseTrails[type].push_back(pose);
    }

    std::map<int, std::vector<vexolan::Pose>> poseTrails;
    PoseTrailDisplaySettings settings;
    // Not recursive: a method that holds it must not call another that locks it.
    std::mutex mutex;
};

} // namespace

std::unique_ptr<PoseHistoryHandler> PoseHistoryHandler::build() { return std::make_unique<PoseHistoryHandlerImpl>(); }

// Scans from the front, so the first match wins even in an unsorted trail. An empty trail gives 0
// as well, so callers that index with the result must rule that out first.
std::size_t firstPoseAtOrAfter(const std::vector<vexolan::Pose> &poses, double t) {
    for (std::size_t i = 0; i < poses.size(); ++i) {
        if (poses[i].time >= t) return i;
    }
    return 0;
}

} // namespace api
