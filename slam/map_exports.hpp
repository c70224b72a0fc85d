#ifndef VEXOLAN_SLAM_MAP_EXPORTS_HPP
#define VEXOLAN_SLAM_MAP_EXPORTS_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "util/pose.hpp"

namespace slam {

class Map;

// The text formats of writePointCloudText.
enum PointCloudTextFormat { POINT_CLOUD_PCD = 0, POINT_CLOUD_CSV = 1, POINT_CLOUD_PLY = 2 };

// One known AprilTag of the tag definition file.
struct AprilTagDefinition {
    std::int32_t id = 0;
    // Side length, in the map's unit.
    float size = 0;
    std::string family;
    // Pose of the tag in the map.
    util::Pose tagToWorld;
};

// Saves the map, choosing the output by the path's ending: ".csv", ".ply" and
// ".pcd" write a point cloud as text (".sparse.xyz" endings the map points),
// "._" writes base.pcd and base.bin (a binary map without clouds), anything else
// the binary map with clouds. Each file is written whole beside its final name
// and then renamed into place, so a save cut short (a full disk, a file-size
// limit) leaves the file there before as it was. A file that cannot be written
// is reported (util::reportWriteFailure) and the other one is still written;
// the result is false then.
bool saveMap(const Map &map, const std::string &path);

// The files saveMap writes for the path: base.pcd and base.bin for "<base>._",
// else the path itself.
std::vector<std::string> mapSaveFiles(const std::string &path);

// Writes the key frames' clouds in map coordinates, or the map points when
// sparse is set or no key frame has a cloud, in the format, replacing the file
// as saveMap does. False, reported, when the file could not be written; a format
// number out of range is fatal.
bool writePointCloudText(const Map &map, const std::string &path, int format, bool sparse);
// False when the stream failed.
bool writePcd(const Map &map, bool sparse, std::ostream &stream);
bool writePly(const Map &map, bool sparse, std::ostream &stream);
bool writeCsv(const Map &map, bool sparse, std::ostream &stream);

// Writes one JSON object per key frame and line: the pose of the output frame
// in the map, key frame pose ∘ imuToCamera ∘ imuToOutput⁻¹ (upper 3x4 blocks of
// the matrices used), its time, id and loop closures. The file is replaced as
// saveMap replaces its files; false, reported, when it could not be written.
bool writeKeyFrameJson(const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera,
    const std::string &path);

// "#rrggbb".
std::string colorToHex(int red, int green, int blue);

// The tag definitions of the file, in file order. A missing file, a repeated id,
// a tagToWorld that is not a rigid transform and values of the wrong type are
// fatal; a missing "id", "size" or "family" throws std::out_of_range.
std::vector<AprilTagDefinition> readAprilTagJson(const std::string &path);

// The 4x4 matrix stored under key as four rows of four numbers; anything else is fatal.
Eigen::Matrix4d jsonMatrix4d(const nlohmann::json &value, const std::string &key);

} // namespace slam

#endif
