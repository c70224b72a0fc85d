#include "odometry/input_jsonl.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "odometry/lidar_file.hpp"
#include "odometry/recording_format.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/system.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;

// Content that a line of the recording cannot have (a value that cannot be
// converted to its type without undefined behaviour, a camera the records
// cannot hold, an unknown name); the reader names the line.
class BadLineContent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A 32-bit integer member. A fractional value is truncated, as the JSON library
// converts, but one beyond the type's range (or not finite) is refused.
std::int32_t readInt32(const json &value, const char *key) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > static_cast<double>(INT32_MIN) - 1 && number < static_cast<double>(INT32_MAX) + 1))
            throw BadLineContent("Field `" + std::string(key) + "` is out of range");
    } else if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX))
            throw BadLineContent("Field `" + std::string(key) + "` is out of range");
    } else if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        if (number < INT32_MIN || number > INT32_MAX)
            throw BadLineContent("Field `" + std::string(key) + "` is out of range");
    }
    return value.get<std::int32_t>();
}

// Whether a line that is not JSON is a sensor line whose numbers the JSON
// grammar refuses: a non-finite literal, or a number beyond double.
bool hasNonFiniteSensorNumbers(const std::string &text) {
    if (text.find("\"sensor\"") == std::string::npos) return false;
    try {
        [[maybe_unused]] const json parsed = json::parse(text);
    } catch (const json::out_of_range &) {
        return true;
    } catch (const json::exception &) {
        for (const char *literal : {"NaN", "nan", "Infinity", "inf"}) {
            if (text.find(literal) != std::string::npos) return true;
        }
    }
    return false;
}

// Whether every value of a sensor line is a finite number.
bool finiteValues(const json &values) {
    if (!values.is_array()) return false;
    for (const json &value : values) {
        if (!value.is_number() || !std::isfinite(value.get<double>())) return false;
    }
    return true;
}

double norm3(const std::array<double, 3> &v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Lines that carry a pose track; a line of the engine's own earlier output is
// renamed so that it is not taken for the output of this run.
struct PoseTrackKey {
    const char *key;
    const char *newName;
};
const PoseTrackKey POSE_TRACK_KEYS[] = {
    {"groundTruth", nullptr},
    {"ARKit", nullptr},
    {"arengine", nullptr},
    {"arcore", nullptr},
    {"realsense", nullptr},
    {"output", "outputPrevious"},
};

} // namespace

bool staysInsideFolder(const std::string &relativePath) {
    if (relativePath.empty() || relativePath.front() == '/') return false;
    std::vector<std::string> components;
    util::split(relativePath, components, '/');
    for (const std::string &component : components) {
        if (component == "..") return false;
    }
    return true;
}

namespace {

void readVector3(const json &values, std::array<double, 3> &out) {
    for (std::size_t i = 0; i < 3; ++i) out[i] = values.at(i).get<double>();
}

void readMatrix3(const json &rows, std::array<double, 9> &out) {
    for (std::size_t r = 0; r < 3; ++r) {
        const json &row = rows.at(r);
        for (std::size_t c = 0; c < 3; ++c) out[3 * r + c] = row.at(c).get<double>();
    }
}

bool present(const json &object, const char *key) { return object.contains(key) && !object[key].is_null(); }

class InputJSONL : public InputI {
public:
    InputJSONL(const std::string &folder, const Parameters &parameters)
        : folder(folder), dataPath(util::joinPath(folder, "data.jsonl")), parameters(parameters) {
        // The lines are read more than once (the frame rate is estimated first): only from a file.
        util::refuseNonFileInput(dataPath);
        file.open(dataPath);
        if (!file.is_open()) {
            const int error = errno;
            // A file that is there but does not open is no missing recording: say why.
            if (util::fileExists(dataPath)) {
                throw std::runtime_error("Could not read " + dataPath + ": " + util::systemErrorText(error) + ".");
            }
            throw std::runtime_error("Could not open " + dataPath + ".");
        }
        bool isImageFolder = false;
        videoPath = findRecordedVideo(folder, 0, isImageFolder);
        if (!videoPath.empty()) {
            videoCount = 1;
            while (!findRecordedVideo(folder, videoCount, isImageFolder).empty()) videoCount++;
        }
    }

    bool process(InputData &data) final {
        data.resetForRefill();
        if (!std::getline(file, line)) {
            reportDroppedSamples();
            return false;
        }
        lineNumber++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const json value = json::parse(line, nullptr, false, false);
        if (value.is_discarded()) {
            // A recorder that stopped mid-write leaves the last line cut off;
            // everything before it is still a good recording.
            if (file.peek() == std::char_traits<char>::eof()) {
                util::warn("The last line (%d) of %s is cut off; the replay ends before it.", lineNumber,
                    dataPath.c_str());
                reportDroppedSamples();
                return false;
            }
            if (hasNonFiniteSensorNumbers(line)) {
                util::warn("Skipping line %d of data.jsonl: sensor values that are not finite numbers.", lineNumber);
                return true;
            }
            throw std::runtime_error("Malformed JSON line: " + line + " (" + whereLine() + ")");
        }
        try {
            fill(value, data);
        } catch (const json::exception &error) {
            throw std::runtime_error("Unexpected content (" + std::string(error.what()) + ") in " + whereLine() +
                                     ": " + line);
        } catch (const BadLineContent &error) {
            std::string what = error.what();
            if (!what.empty() && what.back() == '.') what.pop_back();
            throw std::runtime_error(what + " in " + whereLine() + ": " + line);
        }
        return true;
    }

    void rewind() final {
        file.close();
        file.clear();
        lineNumber = 0;
        imu = ImuChecks();
        // A file that is no longer one is not opened, and like a file that no
        // longer opens it leaves the stream failed: reading then ends at once.
        if (util::inputFileProblem(dataPath).empty()) file.open(dataPath);
        if (!file.is_open()) file.setstate(std::ios::failbit);
    }

    std::string findVideo(int cameraIndex, bool &isImageFolder) const final {
        return findRecordedVideo(folder, cameraIndex, isImageFolder);
    }

    std::string getPath() const final { return dataPath; }

    int getVideoCount() const final { return videoCount; }

    bool estimateFps(double &fps) const final {
        fps = -1;
        std::ifstream stream(dataPath);
        if (!stream.is_open()) return false;
        std::string text, lastFrameLine;
        int frameLines = 0;
        double firstNumber = 0, firstTime = 0;
        // The first frame line is skipped: recordings often start with a late frame.
        while (std::getline(stream, text)) {
            if (text.size() < 6 || text.find("frames") == std::string::npos) continue;
            frameLines++;
            lastFrameLine = text;
            if (frameLines == 2 && !numberAndTime(text, firstNumber, firstTime)) frameLines--;
        }
        double lastNumber = 0, lastTime = 0;
        if (frameLines < 3 || !numberAndTime(lastFrameLine, lastNumber, lastTime)) return false;
        const double frames = lastNumber - firstNumber;
        const double seconds = lastTime - firstTime;
        if (!(frames > 0 && seconds > 0)) return false;
        fps = std::round(frames / seconds);
        return true;
    }

private:
    // "line <n> of data.jsonl", counting from 1.
    std::string whereLine() const { return "line " + std::to_string(lineNumber) + " of data.jsonl"; }

    static bool numberAndTime(const std::string &text, double &number, double &time) {
        const json value = json::parse(text, nullptr, false, false);
        if (value.is_discarded()) return false;
        try {
            number = value.at("number").get<double>();
            time = value.at("time").get<double>();
        } catch (const json::exception &) {
            return false;
        }
        return true;
    }

    void fill(const json &line, InputData &data) {
        if (line.contains("version")) return;
        if (!line.contains("time")) return;
        if (line["time"].is_null() && line.contains("sensor")) {
            util::warn("Skipping line %d of data.jsonl: sensor values that are not finite numbers.", lineNumber);
            return;
        }
        data.time = line["time"].get<double>();
        if (line.contains("sensor")) {
            readSensor(line["sensor"], data);
        } else if (line.contains("frames")) {
            readFrames(line, data);
        } else if (line.contains("gps")) {
            readGnss(line["gps"], data);
        } else if (line.contains("rtkgps")) {
            readGnss(line["rtkgps"], data);
        } else if (line.contains("lidar")) {
            readLidar(line["lidar"], data);
        } else if (line.contains("depth")) {
            // Depth lines carry nothing the replay feeds.
        } else if (line.contains("externalPose") && !vpsPoseSeen) {
            readExternalPose(line, data);
        } else if (line.contains("trigger")) {
            const json &trigger = line["trigger"];
            if (trigger.contains("tag")) data.triggerTag = readInt32(trigger["tag"], "tag");
        } else if (line.contains("vps")) {
            readVps(line, data);
        } else {
            readPoseTrack(line, data);
        }
    }

    void readSensor(const json &sensor, InputData &data) {
        const std::string &type = sensor.at("type").get_ref<const std::string &>();
        const bool gyroscope = type == "gyroscope";
        if (!gyroscope && type != "accelerometer" && type != "altitude") return;
        const json &values = sensor.at("values");
        // A glitch of one sample must not end the replay, nor reach the filter as NaN.
        if (!finiteValues(values) || !std::isfinite(data.time)) {
            util::warn("Skipping line %d of data.jsonl: sensor values that are not finite numbers.", lineNumber);
            return;
        }
        if (type == "altitude") {
            // Converting a double beyond float would be undefined.
            const double altitude = values.at(0).get<double>();
            if (!(std::abs(altitude) <= FLT_MAX)) {
                util::warn("Skipping line %d of data.jsonl: sensor values that are not finite numbers.", lineNumber);
                return;
            }
            data.altitude = static_cast<float>(altitude);
            data.hasAltitude = true;
            return;
        }
        std::array<double, 3> sample;
        readVector3(values, sample);
        if (!acceptImuSample(gyroscope, data.time, sample)) return;
        if (gyroscope) {
            data.gyro = sample;
            data.hasGyro = true;
        } else {
            data.acc = sample;
            data.hasAcc = true;
        }
    }

    // Drops samples that go back in time or that no IMU could measure, with one
    // warning of each kind; the counts are reported at the end of the data.
    bool acceptImuSample(bool gyroscope, double time, const std::array<double, 3> &sample) {
        if (norm3(sample) > (gyroscope ? MAX_IMU_ANGULAR_RATE : MAX_IMU_ACCELERATION)) {
            if (imu.spikes++ == 0) {
                util::warn("Dropping IMU samples beyond any IMU's range (angular rate above %g rad/s or "
                           "acceleration above %g m/s^2), the first at line %d of data.jsonl.",
                    MAX_IMU_ANGULAR_RATE, MAX_IMU_ACCELERATION, lineNumber);
            }
            return false;
        }
        double &lastTime = gyroscope ? imu.lastGyroTime : imu.lastAccTime;
        if (time < lastTime) {
            if (imu.backwards++ == 0) {
                util::warn("IMU timestamp went backwards at line %d of data.jsonl; such samples are dropped.",
                    lineNumber);
            }
            return false;
        }
        if (time == lastTime) {
            if (imu.repeated++ == 0) {
                util::warn("IMU timestamp repeated at line %d of data.jsonl; such samples are dropped.", lineNumber);
            }
            return false;
        }
        lastTime = time;
        return true;
    }

    void reportDroppedSamples() {
        if (imu.reported) return;
        imu.reported = true;
        if (imu.backwards > 0) util::warn("Dropped %d IMU samples whose timestamp went backwards.", imu.backwards);
        if (imu.repeated > 0) util::warn("Dropped %d IMU samples whose timestamp repeated.", imu.repeated);
        if (imu.spikes > 0) util::warn("Dropped %d IMU samples beyond any IMU's range.", imu.spikes);
    }

    static void readFrames(const json &line, InputData &data) {
        data.hasFrames = true;
        data.frames.clear();
        if (!line.contains("number")) throw BadLineContent("x:272: a frames line without `number`");
        data.number = readInt32(line["number"], "number");
        for (const json &entry : line.at("frames")) {
            InputData::Frame frame(data.time);
            if (present(entry, "time")) frame.time = entry["time"].get<double>();
            if (present(entry, "cameraParameters")) readCameraParameters(entry["cameraParameters"], frame);
            const int cameraIndex = readInt32(entry.at("cameraInd"), "cameraInd");
            if (entry.contains("features")) {
                for (const json &feature : entry["features"]) {
                    const json &point = feature.at("point");
                    frame.features.push_back({readInt32(feature.at("id"), "id"), point.at(0).get<float>(),
                        point.at(1).get<float>()});
                }
            }
            if (entry.contains("colorFormat")) {
                const std::string &name = entry["colorFormat"].get_ref<const std::string &>();
                try {
                    frame.colorFormat = colorFormatFromJsonl(name);
                } catch (const std::runtime_error &error) {
                    throw BadLineContent(error.what());
                }
            }
            if (entry.contains("missingBitmap")) frame.missingBitmap = entry["missingBitmap"].get<bool>();
            if (entry.contains("depthScale")) {
                frame.depthScale = entry["depthScale"].get<double>();
                frame.hasDepth = true;
            }
            if (entry.contains("aligned")) frame.unalignedDepth = !entry["aligned"].get<bool>();
            if (entry.contains("width")) frame.width = readInt32(entry["width"], "width");
            if (entry.contains("height")) frame.height = readInt32(entry["height"], "height");
            frame.depthWidth =
                entry.contains("depthWidth") ? readInt32(entry["depthWidth"], "depthWidth") : frame.width;
            frame.depthHeight =
                entry.contains("depthHeight") ? readInt32(entry["depthHeight"], "depthHeight") : frame.height;
            if (entry.contains("descriptorPath")) {
                frame.descriptorPath = entry["descriptorPath"].get_ref<const std::string &>();
            }
            if (cameraIndex < 0 || cameraIndex > MAX_CAMERA_INDEX) {
                throw BadLineContent("x:349: field `cameraInd` is " + std::to_string(cameraIndex) +
                                     ", outside the camera indices 0 to " + std::to_string(MAX_CAMERA_INDEX));
            }
            while (data.frames.size() <= static_cast<std::size_t>(cameraIndex)) data.frames.emplace_back(data.time);
            data.frames[cameraIndex] = std::move(frame);
        }
    }

    static void readCameraParameters(const json &parameters, InputData::Frame &frame) {
        api::CameraParameters &camera = frame.cameraParameters;
        if (present(parameters, "focalLengthX")) camera.focalLengthX = parameters["focalLengthX"].get<double>();
        if (present(parameters, "focalLengthY")) camera.focalLengthY = parameters["focalLengthY"].get<double>();
        if (present(parameters, "principalPointX")) {
            camera.principalPointX = parameters["principalPointX"].get<double>();
        }
        if (present(parameters, "principalPointY")) {
            camera.principalPointY = parameters["principalPointY"].get<double>();
        }
        // Older recordings give one focal length for both axes.
        if ((!(camera.focalLengthX > 0) || !(camera.focalLengthY > 0)) && present(parameters, "focalLength")) {
            camera.focalLengthX = camera.focalLengthY = parameters["focalLength"].get<double>();
        }
    }

    static void readGnss(const json &fix, InputData &data) {
        readGnssFix(fix, data.time, data.gnss);
        data.hasGnss = true;
    }

    void readLidar(const json &lidar, InputData &data) {
        const std::string &model = lidar.at("model").get_ref<const std::string &>();
        const std::string &dataFile = lidar.at("dataFile").get_ref<const std::string &>();
        const std::string path = util::joinPath(folder, dataFile);
        // A file outside the recording folder is not read: the line is outside input.
        bool read = false;
        try {
            read = staysInsideFolder(dataFile) &&
                   readLidarFile(path, model, data.time, parameters.odometry.replayTimeOffset, data.lidar, lidarBuffer);
        } catch (const std::runtime_error &error) {
            // An unknown sensor.
            throw BadLineContent(error.what());
        }
        if (!read) {
            if (!lidarWarningPrinted) util::warn("Lidar data file(s) not found: %s", path.c_str());
            lidarWarningPrinted = true;
            return;
        }
        data.hasLidar = true;
    }

    static void readExternalPose(const json &line, InputData &data) {
        InputData::ExternalPose &externalPose = data.externalPose;
        externalPose = InputData::ExternalPose();
        data.hasExternalPose = true;
        const json &pose = line.at("externalPose");
        externalPose.orientationVariance =
            pose.contains("orientationVariance") ? pose["orientationVariance"].get<double>() : -1.0;
        readMatrix3(pose.at("positionCovariance"), externalPose.positionCovariance);
        if (!parsePoseObject(line, "externalPose", externalPose.pose)) data.hasExternalPose = false;
    }

    void readVps(const json &line, InputData &data) {
        const json &vps = line.at("vps");
        data.hasVps = true;
        data.vpsRays.clear();
        const json &rays = vps.at("rays");
        const json &points = vps.at("points");
        for (std::size_t i = 0; i < rays.size() && i < points.size(); ++i) {
            InputData::VpsRay ray;
            readVector3(rays[i], ray.ray);
            readVector3(points[i], ray.point);
            data.vpsRays.push_back(ray);
        }
        if (!vps.contains("pose")) return;
        // Once the positioning service gives poses, recorded external poses would duplicate them.
        vpsPoseSeen = true;
        json timed = vps;
        timed["time"] = data.time;
        InputData::ExternalPose &externalPose = data.externalPose;
        externalPose = InputData::ExternalPose();
        data.hasExternalPose = parsePoseObject(timed, "pose", externalPose.pose);
        if (!data.hasExternalPose) return;
        const json &pose = vps["pose"];
        externalPose.orientationVariance =
            pose.contains("orientationVariance") ? pose["orientationVariance"].get<double>() : 1.0;
        if (pose.contains("positionCovariance")) {
            readMatrix3(pose["positionCovariance"], externalPose.positionCovariance);
        } else {
            externalPose.positionCovariance = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        }
    }

    void readPoseTrack(const json &value, InputData &data) {
        for (const PoseTrackKey &entry : POSE_TRACK_KEYS) {
            if (!value.contains(entry.key)) continue;
            data.poseLine = line;
            if (entry.newName) {
                const std::size_t at = data.poseLine.find(entry.key);
                if (at != std::string::npos) data.poseLine.replace(at, std::strlen(entry.key), entry.newName);
            }
            data.hasPoseLine = true;
            return;
        }
    }

    // The recording folder.
    std::string folder;
    // The folder's "data.jsonl".
    std::string dataPath;
    // Camera 0's video or image folder, as found at construction.
    std::string videoPath;
    // The replay's parameters; only the lidar time offset is read.
    const Parameters &parameters;
    std::ifstream file;
    // The current line, reused for every line, and its number from 1.
    std::string line;
    int lineNumber = 0;
    // What the IMU checks remember between lines.
    struct ImuChecks {
        double lastGyroTime = -INFINITY;
        double lastAccTime = -INFINITY;
        int backwards = 0;
        int repeated = 0;
        int spikes = 0;
        bool reported = false;
    } imu;
    // Cameras counted from 0 without a gap that have a video or image folder.
    int videoCount = 0;
    // The missing-lidar-file warning is printed once per reader.
    bool lidarWarningPrinted = false;
    // A VPS line with a pose was read: external-pose lines are ignored from then on.
    bool vpsPoseSeen = false;
    // Bytes of the last lidar file, reused between scans.
    std::vector<char> lidarBuffer;
};

} // namespace

// The pose named `name` in `outer`, timed by outer's "time"; false (with a
// warning) when its position or orientation is malformed.
bool parsePoseObject(const json &outer, const char *name, InputData::Pose &pose) {
    const json &object = outer.at(name);
    pose = InputData::Pose();
    pose.time = outer.at("time").get<double>();
    if (!object.contains("position")) {
        util::warn("Missing position in `%s` pose.", name);
    } else {
        const json &position = object["position"];
        if (!position.contains("x") || position["x"].is_null()) {
            util::warn("Invalid position in `%s` pose.", name);
            return false;
        }
        pose.position = {
            position.at("x").get<double>(), position.at("y").get<double>(), position.at("z").get<double>()};
    }
    if (!object.contains("orientation")) return true;
    const json &orientation = object["orientation"];
    if (!orientation.contains("x") || orientation["x"].is_null()) {
        util::warn("Invalid orientation in `%s` pose.", name);
        return false;
    }
    pose.orientation = {orientation.at("x").get<double>(), orientation.at("y").get<double>(),
        orientation.at("z").get<double>(), orientation.at("w").get<double>()};
    return true;
}

void readGnssFix(const json &fix, double time, InputData::Gnss &gnss) {
    const double horizontal = fix.at("accuracy").get<double>();
    const double vertical = fix.contains("verticalAccuracy") ? fix["verticalAccuracy"].get<double>() : horizontal;
    gnss.latitude = fix.at("latitude").get<double>();
    gnss.longitude = fix.at("longitude").get<double>();
    gnss.altitude = fix.at("altitude").get<double>();
    gnss.time = time;
    if (fix.contains("enuPositionCovariance")) {
        // The recorded covariance as the engine was given it; its "accuracy"
        // is a summary that would not give it back.
        const json &rows = fix["enuPositionCovariance"];
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                const json &entry = rows.at(r).at(c);
                gnss.covariance[3 * r + c] =
                    entry.is_null() ? std::numeric_limits<double>::quiet_NaN() : entry.get<double>();
            }
        }
    } else {
        gnss.covariance = {
            horizontal * horizontal, 0, 0, 0, horizontal * horizontal, 0, 0, 0, vertical * vertical};
    }
}

std::unique_ptr<InputI> buildInputJSONL(const std::string &folder, const Parameters &parameters) {
    return std::make_unique<InputJSONL>(folder, parameters);
}

} // namespace odometry
