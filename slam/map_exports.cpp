/*
 * Writes a map out as point-cloud text, as a binary file or as one JSON line per key frame, and
 * reads AprilTag definitions from JSON. The path's ending picks the writer; the text writers share
 * one decision on whether rows come from key-frame clouds or from map points, which also gives the
 * count that PCD and PLY headers need before the first row. File output goes through a replacement
 * that must be committed, and the commit's result is what callers get. Bad JSON input ends in a
 * fatal error or an exception, so no partly checked definition is returned.
 */
#include "slam/map_exports.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <stdexcept>

#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/system.hpp"

namespace slam {

namespace {

bool endsWith(const std::string &text, const std::string &suffix) {
    // The size test comes first: with a shorter text the unsigned subtraction would wrap to a huge
    // position.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "name.sparse.ply": ".sparse." followed by exactly three characters.
bool isSparsePath(const std::string &path) {
    const std::string marker = ".sparse.";
    // For "a.sparse.ply" (12 characters) the marker is looked for at 12 - 3 - 8 = 1 and found;
    // "a.sparse.html" is compared at 2 and is not a sparse path.
    return path.size() >= marker.size() + 3 && path.compare(path.size() - 3 - marker.size(), marker.size(), marker) == 0;
}

// Where the text exports take their points from.
struct CloudSource {
    bool dense = false;
    std::size_t pointCount = 0;
    bool anyColors = false;
    bool anyNormals = false;
};

// Used both for counting and for visiting, which keeps the header's count and the rows in step; an
// empty cloud counts as none.
bool hasPoints(const KeyFrame &keyFrame) { return keyFrame.pointCloud && !keyFrame.pointCloud->positions.empty(); }

// Adds up the clouds that have points. A coloured cloud of 100 points and a plain one of 50 give
// 150 points with anyColors set, so the 50 plain rows get zero colours in PCD and PLY.
CloudSource cloudSource(const Map &map, bool sparse) {
    CloudSource source;
    if (!sparse) {
        for (const auto &entry : map.keyFrames()) {
            if (!hasPoints(entry.second)) continue;
            const util::PointCloud &cloud = *entry.second.pointCloud;
            source.dense = true;
            source.pointCount += cloud.positions.size();
            source.anyColors = source.anyColors || !cloud.colors.empty();
            source.anyNormals = source.anyNormals || !cloud.normals.empty();
        }
    }
    // Sparse output was asked for, or no key frame had points: the map points stand in, without
    // colour or normal columns.
    if (!source.dense) source = CloudSource{false, map.mapPointCount(), false, false};
    return source;
}

// One point of a dense cloud in map coordinates; clouds without colours or
// normals give zeros in those columns.
struct DensePoint {
    Eigen::Vector3d position;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::uint8_t rgb[3] = {0, 0, 0};
};

// Turns each cloud point into map coordinates and passes it to visit. The stream is tested once
// per key frame, so after a failed write the rest of that cloud is still visited but no further
// one.
template <class Visit>
bool forEachDensePoint(const Map &map, std::ostream &stream, Visit visit) {
    for (const auto &entry : map.keyFrames()) {
        if (!hasPoints(entry.second)) continue;
        const util::PointCloud &cloud = *entry.second.pointCloud;
        const util::Pose &pose = entry.second.pose;
        // toRotationMatrix expects a unit quaternion; one that has drifted from unit length would
        // scale the points.
        const Eigen::Matrix3d rotation = pose.normalized().orientation.toRotationMatrix();
        const Eigen::Matrix3f rotationF = rotation.cast<float>();
        for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
            DensePoint point;
            point.position = rotation * cloud.positions[i].cast<double>() + pose.position;
            // A normal is a direction: it is rotated but not shifted. Points beyond the end of the
            // normals keep the zero vector.
            if (i < cloud.normals.size()) point.normal = rotationF * cloud.normals[i];
            if (i < cloud.colors.size()) cloud.colors.getRgb(i, point.rgb);
            visit(point, cloud);
        }
        if (stream.fail()) return false;
    }
    return true;
}

// Undoes the fixed or scientific setting, which stays on a stream until changed. Six significant
// digits are then kept: 1234.5678 is written as 1234.57.
void generalNotation(std::ostream &stream) {
    stream.unsetf(std::ios::floatfield);
    stream.precision(6);
}

void fixed4(std::ostream &stream) { stream << std::fixed << std::setprecision(4); }

// One map point per line, in the map's own order. The notation is set here, so callers need not
// prepare the stream.
template <class Separator>
bool writeSparse(const Map &map, std::ostream &stream, Separator separator) {
    generalNotation(stream);
    for (const auto &entry : map.mapPoints()) {
        const Eigen::Vector3d &p = entry.second.position;
        stream << p.x() << separator << p.y() << separator << p.z() << '\n';
    }
    return !stream.fail();
}

// Puts the colour in the low 24 bits of a float, red highest: (1, 2, 3) gives the bits 0x00010203.
// The top byte stays zero, so the value is always a finite number, and memcpy moves the bits
// without converting them.
float packedColor(const std::uint8_t rgb[3]) {
    const std::uint32_t bits = (std::uint32_t(rgb[0]) << 16) | (std::uint32_t(rgb[1]) << 8) | std::uint32_t(rgb[2]);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

[[noreturn]] void notAMatrix(const std::string &key) {
    util::fatal("Json value of %s is not a 4x4 matrix of numbers", key.c_str());
}

const nlohmann::json &requiredKey(const nlohmann::json &object, const char *key, const std::string &path) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw std::out_of_range(std::string("AprilTag definition without \"") + key + "\" in " + path);
    }
    return *it;
}

double numberOrBool(const nlohmann::json &value, const char *key, const std::string &path) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // Tested before the signed case, because is_number_integer is true for unsigned numbers too
    // and one above the int64 maximum would come out negative.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    util::fatal("AprilTag \"%s\" in %s must be a number", key, path.c_str());
}

// Written so that NaN fails every test: huge entries overflow the determinant
// and the product to infinities whose differences are NaN.
bool isRigid(const Eigen::Matrix4d &matrix) {
    if (!matrix.allFinite()) return false;
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    // A reflection has determinant -1, differs from 1 by 2 and is refused.
    if (!(std::abs(1.0 - rotation.determinant()) <= 0.001)) return false;
    // Needed besides the determinant: a scaling by 2, 0.5 and 1 has determinant 1 but is no
    // rotation.
    if (!((rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.001)) return false;
    return matrix(3, 0) == 0.0 && matrix(3, 1) == 0.0 && matrix(3, 2) == 0.0 && matrix(3, 3) == 1.0;
}

// A tag id is an int32; a fraction is cut toward zero.
std::int32_t tagId(const nlohmann::json &value, const std::string &path) {
    const double id = std::trunc(numberOrBool(value, "id", path));
    // Tested before the cast, as converting a double outside the int32 range is undefined. The
    // negated form also refuses NaN.
    if (!(id >= static_cast<double>(INT32_MIN) && id <= static_cast<double>(INT32_MAX))) {
        util::fatal("AprilTag \"id\" in %s is out of range: %s", path.c_str(), value.dump().c_str());
    }
    return static_cast<std::int32_t>(id);
}

// A false result of writeBinaryMap means the stream failed, which the commit reports.
bool writeBinaryMapFile(const Map &map, const std::string &path, bool includePointClouds) {
    util::FileReplacement file(path);
    writeBinaryMap(map, file.stream(), includePointClouds);
    return file.commit();
}

} // namespace

bool saveMap(const Map &map, const std::string &path) {
    if (path.empty()) util::checkFailed(811);
    const bool sparse = isSparsePath(path);
    if (endsWith(path, ".csv")) return writePointCloudText(map, path, POINT_CLOUD_CSV, sparse);
    if (endsWith(path, ".ply")) return writePointCloudText(map, path, POINT_CLOUD_PLY, sparse);
    if (endsWith(path, ".pcd")) return writePointCloudText(map, path, POINT_CLOUD_PCD, sparse);
    if (endsWith(path, "._")) {
        const std::vector<std::string> files = mapSaveFiles(path);
        // The two files are separate outputs: the map is written even when the cloud could not be.
        const bool cloudWritten = writePointCloudText(map, files[0], POINT_CLOUD_PCD, sparse);
        const bool mapWritten = writeBinaryMapFile(map, files[1], false);
        return cloudWritten && mapWritten;
    }
    return writeBinaryMapFile(map, path, true);
}

// saveMap relies on this order, cloud first and binary map second: "room._" gives "room.pcd" and
// "room.bin".
std::vector<std::string> mapSaveFiles(const std::string &path) {
    if (!endsWith(path, "._")) return {path};
    const std::string base = path.substr(0, path.size() - 2);
    return {base + ".pcd", base + ".bin"};
}

bool writePointCloudText(const Map &map, const std::string &path, int format, bool sparse) {
    // Checked before the replacement file is made. Past this line exactly one of the three writers
    // below runs.
    if (format < POINT_CLOUD_PCD || format > POINT_CLOUD_PLY) util::fatal("Unkown text format!");
    util::FileReplacement file(path);
    // A writer's false result means the stream failed, which the commit reports.
    if (format == POINT_CLOUD_PCD) writePcd(map, sparse, file.stream());
    if (format == POINT_CLOUD_CSV) writeCsv(map, sparse, file.stream());
    if (format == POINT_CLOUD_PLY) writePly(map, sparse, file.stream());
    return file.commit();
}

// Normals are not written in this format, even when the clouds have them.
bool writePcd(const Map &map, bool sparse, std::ostream &stream) {
    const CloudSource source = cloudSource(map, sparse);
    const bool colors = source.dense && source.anyColors;
    stream << "# .PCD v.7 - Point Cloud Data file format\n"
           << "VERSION .7\n";
    if (colors) {
        stream << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    } else {
        stream << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    }
    stream << "WIDTH " << source.pointCount << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
           << "POINTS " << source.pointCount << "\nDATA ascii\n";
    if (!source.dense) return writeSparse(map, stream, ' ');
    return forEachDensePoint(map, stream, [&](const DensePoint &point, const util::PointCloud &) {
        // Set again for each point, because writing the colour leaves the stream in scientific
        // notation with 18 digits.
        fixed4(stream);
        stream << point.position.x() << ' ' << point.position.y() << ' ' << point.position.z();
        // The float's bits are the colour, so it must read back exactly; nine significant digits
        // would do for that.
        if (colors) stream << ' ' << std::scientific << std::setprecision(18) << packedColor(point.rgb);
        stream << '\n';
    });
}

// The columns of a row must follow the order of the property lines: position, colour, normal.
// Colour and normal columns appear when at least one cloud has them.
bool writePly(const Map &map, bool sparse, std::ostream &stream) {
    const CloudSource source = cloudSource(map, sparse);
    const bool colors = source.dense && source.anyColors;
    const bool normals = source.dense && source.anyNormals;
    stream << "ply\nformat ascii 1.0\nelement vertex " << source.pointCount << '\n'
           << "property float x\nproperty float y\nproperty float z\n";
    if (colors) stream << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (normals) stream << "property float nx\nproperty float ny\nproperty float nz\n";
    stream << "end_header\n";
    if (!source.dense) return writeSparse(map, stream, ' ');
    fixed4(stream);
    return forEachDensePoint(map, stream, [&](const DensePoint &point, const util::PointCloud &) {
        stream << point.position.x() << ' ' << point.position.y() << ' ' << point.position.z() << ' ';
        if (colors) {
            // Without the cast a uint8_t would be streamed as a character: 65 would become "A".
            for (std::uint8_t value : point.rgb) stream << static_cast<unsigned>(value) << ' ';
        }
        if (normals) stream << point.normal.x() << ' ' << point.normal.y() << ' ' << point.normal.z() << ' ';
        stream << '\n';
    });
}

bool writeCsv(const Map &map, bool sparse, std::ostream &stream) {
    const CloudSource source = cloudSource(map, sparse);
    if (!source.dense) {
        stream << "x,y,z\n";
        return writeSparse(map, stream, ',');
    }
    // The first cloud fixes the columns.
    bool colors = false;
    bool normals = false;
    for (const auto &entry : map.keyFrames()) {
        if (!hasPoints(entry.second)) continue;
        colors = !entry.second.pointCloud->colors.empty();
        normals = !entry.second.pointCloud->normals.empty();
        // Later clouds do not change the columns: after a coloured first cloud a plain one gets
        // 0,0,0, and after a plain first cloud later colours are left out.
        break;
    }
    stream << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
    generalNotation(stream);
    return forEachDensePoint(map, stream, [&](const DensePoint &point, const util::PointCloud &) {
        stream << point.position.x() << ',' << point.position.y() << ',' << point.position.z();
        if (colors) {
            for (std::uint8_t value : point.rgb) stream << ',' << static_cast<unsigned>(value);
        }
        if (normals) stream << ',' << point.normal.x() << ',' << point.normal.y() << ',' << point.normal.z();
        stream << '\n';
    });
}

bool writeKeyFrameJson(const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera,
    const std::string &path) {
    util::FileReplacement file(path);
    std::ostream &stream = file.stream();
    const util::Pose outputToImu = util::invertPose(util::poseFromMatrix(imuToOutput));
    const util::Pose imuToCameraPose = util::poseFromMatrix(imuToCamera);
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &keyFrame = entry.second;
        const util::Pose pose =
            util::composePoses(keyFrame.pose, util::composePoses(imuToCameraPose, outputToImu));
        nlohmann::json line;
        line["id"] = keyFrame.id;
        line["time"] = keyFrame.time;
        line["position"] = {{"x", pose.position.x()}, {"y", pose.position.y()}, {"z", pose.position.z()}};
        line["orientation"] = {{"w", pose.orientation.w()}, {"x", pose.orientation.x()},
            {"y", pose.orientation.y()}, {"z", pose.orientation.z()}};
        const auto closures = map.loopClosures(keyFrame.id);
        // Both keys are left out for a key frame without closures, so a reader must not expect
        // them.
        if (!closures.empty()) {
            nlohmann::json ids = nlohmann::json::array();
            nlohmann::json colors = nlohmann::json::array();
            for (const auto &closure : closures) {
                // Expected in 0 to 1. It fades the link from red to green: a weight of 1 gives
                // #00ff00, and 0.25 gives 191 and 63 after truncation, so #bf3f00.
                const double weight = closure.second.weight;
                ids.push_back(closure.second.keyFrameB);
                colors.push_back(colorToHex(static_cast<int>((1.0 - weight) * 255), static_cast<int>(weight * 255), 0));
            }
            line["loopClosureIds"] = ids;
            line["loopClosureLinkColors"] = colors;
        }
        stream << line.dump() << '\n';
    }
    return file.commit();
}

std::string colorToHex(int red, int green, int blue) {
    // Components should lie in 0 to 255 to give two digits each. A larger one widens the text, but
    // even three of eight digits need only 26 bytes.
    char text[32];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", red, green, blue);
    return text;
}

std::vector<AprilTagDefinition> readAprilTagJson(const std::string &path) {
    // Decided before opening: opening a FIFO waits for a writer.
    util::refuseNonFileInput(path);
    std::ifstream stream(path);
    if (!stream.is_open()) util::fatal("Cannot open file: %s", path.c_str());
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(stream);
    } catch (const nlohmann::json::exception &error) {
        util::fatal("AprilTag file %s is not valid JSON: %s", path.c_str(), error.what());
    }
    if (!document.is_array()) util::fatal("AprilTag file %s must hold an array of objects", path.c_str());
    std::vector<AprilTagDefinition> definitions;
    // Ids seen so far; a repeated id is looked for after the fraction was cut, so 3 and 3.7 clash.
    std::set<int> ids;
    for (const nlohmann::json &element : document) {
        if (!element.is_object()) util::fatal("AprilTag file %s must hold an array of objects", path.c_str());
        AprilTagDefinition definition;
        definition.id = tagId(requiredKey(element, "id", path), path);
        const Eigen::Matrix4d tagToWorld = jsonMatrix4d(element, "tagToWorld");
        if (!ids.insert(definition.id).second) {
            util::fatal("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str());
        }
        if (!isRigid(tagToWorld)) {
            util::fatal("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix! (%s)", definition.id,
                path.c_str());
        }
        // The checks below look at the float: a size such as 1e-60 becomes 0 here and is then
        // refused.
        definition.size = static_cast<float>(numberOrBool(requiredKey(element, "size", path), "size", path));
        // The detector's pose estimate divides by the size.
        if (!(definition.size > 0) || !std::isfinite(definition.size)) {
            util::fatal("AprilTag with id=%d in %s has a size that is not a positive number", definition.id, path.c_str());
        }
        const nlohmann::json &family = requiredKey(element, "family", path);
        if (!family.is_string()) util::fatal("AprilTag \"family\" in %s must be a string", path.c_str());
        definition.family = family.get<std::string>();
        definition.tagToWorld = util::poseFromMatrix(tagToWorld);
        definitions.push_back(definition);
    }
    return definitions;
}

Eigen::Matrix4d jsonMatrix4d(const nlohmann::json &value, const std::string &key) {
    if (!value.is_object() || !value.contains(key)) util::fatal("Json has no key: %s", key.c_str());
    const nlohmann::json &rows = value.at(key);
    // An object with four keys also has size 4, so the type is tested apart from the size.
    if (!rows.is_array()) notAMatrix(key);
    // The file's mistake, not the engine's: said as such rather than as a failed check.
    if (rows.size() != 4) notAMatrix(key);
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
        const nlohmann::json &row = rows[r];
        if (!row.is_array()) notAMatrix(key);
        if (row.size() != 4) notAMatrix(key);
        for (int c = 0; c < 4; ++c) {
            if (!row[c].is_number()) notAMatrix(key);
            matrix(r, c) = row[c].get<double>();
        }
    }
    return matrix;
}

} // namespace slam
