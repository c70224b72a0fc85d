/*
 * Reads a recording line by line as JSON and collects reference tracks keyed by type number.
 * scanLines does the reading for both scans: it drops lines by a text search, parses the rest and
 * passes them to the scan's lambda, where a type or range error costs only that line. The lambdas
 * carry the last ground truth pose or GNSS fix from line to line, and altitude readings borrow
 * their position from it, so the order of lines in the file decides the result.
 */
#include "replay/track_scans.hpp"

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "odometry/input_data.hpp"
#include "odometry/input_jsonl.hpp"
#include "util/error.hpp"

namespace {

using json = nlohmann::json;

struct PoseTrackKey {
    const char *key;
    int type;
};

// Searched in this order; a line belongs to the first key it holds.
const PoseTrackKey POSE_TRACK_KEYS[] = {
    {"groundTruth", 1},
    {"ARKit", 5},
    {"arengine", 12},
    {"arcore", 13},
    {"realsense", 14},
    {"zed", 18},
    {"output", 6},
    {"robotArm", 17},
    {"externalPose", 11},
    {"varjo", 15},
    {"vive", 16},
    {"quest", 19},
    {"unknownPose", 19},
};

constexpr int GROUND_TRUTH = 1;
constexpr int GNSS_FIX = 7;
constexpr int RTK_GNSS_FIX = 8;
// Equal to RTK_GNSS_FIX without a clash, because the two scans return separate maps.
constexpr int GNSS_ENU = 8;
constexpr int ALTITUDE = 9;
constexpr int VPS = 10;

// IMU and frame lines make up most of a recording and hold no reference track.
bool worthParsing(const std::string &line) {
    // A plain substring search, cheaper than parsing: "acce" also matches "accelerometer", and a
    // match inside a value drops the line too.
    return line.find("gyro") == std::string::npos && line.find("acce") == std::string::npos &&
           line.find("frames") == std::string::npos;
}

// Calls handle with every line worth parsing; a line malformed for its kind
// (the JSON library's type or range errors) is skipped and counted.
void scanLines(const std::string &path, const std::function<void(const json &line)> &handle) {
    std::ifstream file(path);
    if (!file) return;
    std::string text;
    std::size_t malformed = 0;
    while (std::getline(file, text)) {
        if (!worthParsing(text)) continue;
        // Parsed outside the try, so text that is not JSON ends the scan with the parse error
        // instead of being counted as malformed.
        const json line = json::parse(text);
        try {
            handle(line);
        } catch (const json::type_error &) {
            malformed++;
        } catch (const json::out_of_range &) {
            malformed++;
        }
    }
    if (malformed > 0) util::warn("Skipped %zu malformed lines while scanning %s for reference tracks.", malformed, path.c_str());
}

bool has(const json &object, const char *key) { return object.is_object() && object.contains(key); }

vexolan::Pose toPose(const odometry::InputData::Pose &pose) {
    vexolan::Pose out;
    out.time = pose.time;
    out.position = {pose.position[0], pose.position[1], pose.position[2]};
    out.orientation = {pose.orientation[0], pose.orientation[1], pose.orientation[2], pose.orientation[3]};
    return out;
}

// The pose under key, or false (after the parser's warning) when it has no usable position:
// a reference track through the origin would be drawn as if it were measured.
bool readPose(const json &line, const char *key, vexolan::Pose &out) {
    odometry::InputData::Pose pose;
    if (!odometry::parsePoseObject(line, key, pose)) return false;
    if (!has(line.at(key), "position")) return false;
    out = toPose(pose);
    return true;
}

bool isAltitude(const json &line) {
    // Callers check for "sensor" first; at would otherwise throw and the line would count as
    // malformed. A sensor without a type is just not an altitude.
    const json &sensor = line.at("sensor");
    return has(sensor, "type") && sensor["type"] == "altitude";
}

} // namespace

std::map<int, std::vector<vexolan::Pose>> scanPoseTracks(const std::string &dataJsonlPath) {
    std::map<int, std::vector<vexolan::Pose>> tracks;
    vexolan::Pose lastGroundTruth;
    bool groundTruthSeen = false;
    scanLines(dataJsonlPath, [&](const json &line) {
        if (!line.is_object()) return;
        for (const PoseTrackKey &entry : POSE_TRACK_KEYS) {
            if (!line.contains(entry.key)) continue;
            // The entry is made before the pose is read, so a type whose poses were all unusable
            // is still in the map, with an empty track.
            std::vector<vexolan::Pose> &track = tracks[entry.type];
            vexolan::Pose pose;
            if (readPose(line, entry.key, pose)) {
                track.push_back(pose);
                if (entry.type == GROUND_TRUTH) {
                    lastGroundTruth = pose;
                    groundTruthSeen = true;
                }
            }
            break;
        }
        // Checked apart from the pose keys, so one line can add both a ground truth pose and a
        // sample here. Of these three branches only the first that matches runs. If a field is
        // missing, at throws before push_back, but a pose added above stays.
        if (line.contains("gnssEnu")) {
            const json &mean = line["gnssEnu"].at("mean");
            vexolan::Pose pose;
            pose.time = line.at("time").get<double>();
            pose.position = {mean.at(0).get<double>(), mean.at(1).get<double>(), mean.at(2).get<double>()};
            tracks[GNSS_ENU].push_back(pose);
        } else if (groundTruthSeen && line.contains("sensor")) {
            std::vector<vexolan::Pose> &track = tracks[ALTITUDE];
            if (isAltitude(line)) {
                // With the last ground truth at (2, 3, 1), a reading of 7.5 at time 12 adds (2, 3,
                // 7.5) at time 12, with that pose's orientation.
                vexolan::Pose pose = lastGroundTruth;
                pose.time = line.at("time").get<double>();
                pose.position.z = line["sensor"].at("values").at(0).get<double>();
                track.push_back(pose);
            }
        } else if (line.contains("vps") && has(line["vps"], "pose")) {
            // The line is const, so its time goes into a copy, replacing a time that "vps" may
            // hold itself.
            json vps = line["vps"];
            vps["time"] = line.at("time");
            std::vector<vexolan::Pose> &track = tracks[VPS];
            vexolan::Pose pose;
            if (readPose(vps, "pose", pose)) track.push_back(pose);
        }
    });
    return tracks;
}

std::map<int, std::vector<GnssTrackSample>> scanGnssTracks(const std::string &dataJsonlPath) {
    std::map<int, std::vector<GnssTrackSample>> tracks;
    GnssTrackSample last;
    bool gnssSeen = false;
    auto readFix = [&](const json &line, const char *key, int type) {
        odometry::InputData::Gnss fix;
        odometry::readGnssFix(line.at(key), line.at("time").get<double>(), fix);
        // Filled by position, so this must follow the member order of GnssTrackSample; the first
        // four are all doubles, and a swap would still compile.
        last = {fix.latitude, fix.longitude, fix.altitude, fix.time, fix.covariance};
        gnssSeen = true;
        tracks[type].push_back(last);
    };
    scanLines(dataJsonlPath, [&](const json &line) {
        if (!line.is_object()) return;
        // A line with both keys gives only the "gps" fix. Either kind becomes the last fix that
        // later altitude readings build on.
        if (line.contains("gps")) {
            readFix(line, "gps", GNSS_FIX);
        } else if (line.contains("rtkgps")) {
            readFix(line, "rtkgps", RTK_GNSS_FIX);
        } else if (gnssSeen && line.contains("sensor")) {
            std::vector<GnssTrackSample> &track = tracks[ALTITUDE];
            if (isAltitude(line)) {
                // Latitude, longitude and covariance stay those of the last fix; only altitude and
                // time come from this line.
                GnssTrackSample sample = last;
                sample.altitude = line["sensor"].at("values").at(0).get<double>();
                sample.time = line.at("time").get<double>();
                last = sample;
                track.push_back(sample);
            }
        }
    });
    return tracks;
}
